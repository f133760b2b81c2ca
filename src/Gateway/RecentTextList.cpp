/*
 * A mutex-guarded deque of strings: Append adds at the back, TrimTo drops from the front, and
 * Snapshot and TakeAll return its contents as a vector, with TakeAll also emptying it.
 */
#include "Gateway/RecentTextList.h"

#include <iterator>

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

std::vector<std::string> RecentTextList::TakeAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    // The strings are moved, not copied, and the deque is cleared under the same lock.
    std::vector<std::string> texts(std::make_move_iterator(texts_.begin()), std::make_move_iterator(texts_.end()));
    texts_.clear();
    return texts;
}

size_t RecentTextList::Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_.size();
}

RecentTextList& RecentPackets() {
    // The function-local static is built once, on the first call, even when several threads make
    // that call at once.
    static RecentTextList list;
    return list;
}
