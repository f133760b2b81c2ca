#include "Console/Listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "Console/CommandChannel.h"
#include "Console/Replies.h"
#include "Utilities/FileReplace.h"
#include "Utilities/Time.h"

namespace Console {

std::string Cell(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string RightCell(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string Decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void WriteListingText(const std::string& text) { Channel().Write(text); }

void PauseListing() { SleepMs(1); }

namespace {

// File text is written in pieces of about this size.
constexpr size_t FileWriteBytes = 65536;

}  // namespace

JsonArrayWriter::JsonArrayWriter(const ListingTarget& target, uint32_t pauseEvery)
    : target_(target), pauseEvery_(pauseEvery) {
    if (target_.form == ListingForm::JsonFile) {
        // Emptied only once it is known to be a regular file.
        opening_ = OpenRegularFile(target_.path, O_WRONLY | O_CREAT, 0666, descriptor_);
        failed_ = Opened() && ftruncate(descriptor_, 0) != 0;
    }
    Put("[");
}

JsonArrayWriter::~JsonArrayWriter() {
    if (descriptor_ >= 0) close(descriptor_);
}

void JsonArrayWriter::Add(const Json::Value& object) {
    if (count_ > 0) Put(",");
    Put(CompactText(object));
    ++count_;
    if (target_.form == ListingForm::Json && pauseEvery_ > 0 && count_ % pauseEvery_ == 0) SleepMs(1);
}

void JsonArrayWriter::Finish() {
    Put("]\r\n");
    if (target_.form != ListingForm::JsonFile) return;
    if (opening_ == FileOpening::NotRegular) {
        ReplyFail("Unable to write file '" + target_.path + "': not a regular file");
        return;
    }
    bool written = Opened() && Flush();
    if (descriptor_ >= 0 && close(descriptor_) != 0) written = false;
    descriptor_ = -1;
    if (written)
        ReplySuccess();
    else
        ReplyFail("Unable to write file '" + target_.path + "'");
}

void JsonArrayWriter::Put(const std::string& text) {
    if (target_.form != ListingForm::JsonFile) {
        Channel().Write(text);
        return;
    }
    if (!Opened()) return;
    pending_ += text;
    if (pending_.size() >= FileWriteBytes) Flush();
}

bool JsonArrayWriter::Flush() {
    if (!failed_ && WriteAll(descriptor_, pending_.data(), pending_.size()) != 0) failed_ = true;
    pending_.clear();
    return !failed_;
}

}  // namespace Console
