#include "Gateway/RecentTextList.h"

void RecentTextList::Append(std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.push_back(std::move(text));
}

void RecentTextList::TrimTo(size_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    while (texts_.size() > count) texts_.pop_front();
}

std::vector<std::string> RecentTextList::Snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::vector<std::string>(texts_.begin(), texts_.end());
}

size_t RecentTextList::Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_.size();
}

RecentTextList& RecentPackets() {
    static RecentTextList list;
    return list;
}
