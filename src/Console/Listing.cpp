#include "Console/Listing.h"

#include <cstdio>

#include "Console/CommandChannel.h"
#include "Console/Replies.h"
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

JsonArrayWriter::JsonArrayWriter(const ListingTarget& target, uint32_t pauseEvery)
    : target_(target), pauseEvery_(pauseEvery) {
    if (target_.form == ListingForm::JsonFile) file_.open(target_.path, std::ios::out | std::ios::trunc);
    Put("[");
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
    file_.close();
    if (file_.fail())
        ReplyFail("Unable to write file '" + target_.path + "'");
    else
        ReplySuccess();
}

void JsonArrayWriter::Put(const std::string& text) {
    if (target_.form == ListingForm::JsonFile)
        file_ << text;
    else
        Channel().Write(text);
}

}  // namespace Console
