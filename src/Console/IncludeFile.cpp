#include "Console/IncludeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool IsRegularFile(const struct stat& status) { return S_ISREG(status.st_mode); }

}  // namespace

IncludeFile::IncludeFile(const std::string& name) {
    // A device is not even opened (opening one may act on it); the type is
    // checked again on what was opened, in case the name changed meanwhile.
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    struct stat status {};
    if (stat(name.c_str(), &status) != 0) return;
    if (!IsRegularFile(status)) {
        status_ = Opened::NotRegular;
        return;
    }
    descriptor_ = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor_ < 0) return;
    if (fstat(descriptor_, &status) != 0 || !IsRegularFile(status)) {
        close(descriptor_);
        descriptor_ = -1;
        status_ = Opened::NotRegular;
        return;
    }
    status_ = Opened::Regular;
}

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
    return !Fill() && !failed_;
}

IncludeFile::Line IncludeFile::Next(std::string& line) {
    line.clear();
    for (;;) {
        if (start_ == end_ && !Fill()) return failed_ ? Line::Unreadable : Line::Last;
        const char* from = buffer_.data() + start_;
        const void* feed = std::memchr(from, '\n', end_ - start_);
        const size_t length = feed ? static_cast<size_t>(static_cast<const char*>(feed) - from) : end_ - start_;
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
