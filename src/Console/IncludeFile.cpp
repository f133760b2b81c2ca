/*
 * Reads an include file in chunks through a heap buffer and hands it out one line at a time. Fill
 * refills the buffer, retries on EINTR and records a read error in failed_. Next joins chunks
 * until a line feed appears, and start_ and end_ mark the unread bytes.
 */
#include "Console/IncludeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

IncludeFile::IncludeFile(const std::string& name) : status_(OpenRegularFile(name, O_RDONLY, 0, descriptor_)) {}

IncludeFile::~IncludeFile() {
    if (descriptor_ >= 0) close(descriptor_);
}

bool IncludeFile::Fill() {
    if (descriptor_ < 0 || failed_) return false;
    for (;;) {
        const ssize_t count = read(descriptor_, buffer_.data(), buffer_.size());
        if (count > 0) {
            start_ = 0;
            end_ = static_cast<size_t>(count);
            return true;
        }
        if (count == 0) return false;
        if (errno != EINTR) {
            failed_ = true;
            return false;
        }
    }
}

bool IncludeFile::AtEnd() {
    if (start_ < end_) return false;
    // False on a read error as well as when data remains, so the following Next reports
    // Unreadable.
    return !Fill() && !failed_;
}

IncludeFile::Line IncludeFile::Next(std::string& line) {
    line.clear();
    for (;;) {
        if (start_ == end_ && !Fill()) return failed_ ? Line::Unreadable : Line::Last;
        const char* from = buffer_.data() + start_;
        const void* feed = std::memchr(from, '\n', end_ - start_);
        const size_t length = feed ? static_cast<size_t>(static_cast<const char*>(feed) - from) : end_ - start_;
        // start_ is not moved, so the next call starts again at this chunk, not after the long
        // line.
        if (line.size() + length > LineLimit) {
            line.clear();
            return Line::TooLong;
        }
        line.append(from, length);
        if (feed) {
            start_ += length + 1;
            return Line::Ended;
        }
        start_ = end_;
    }
}
