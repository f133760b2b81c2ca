/*
 * Keeps the DevAddrs of stored rows as a sorted vector of distinct addresses plus a count map for
 * repeats, all under one mutex. Reset replaces the whole set from a column read, and Apply adds
 * taken values and removes given ones after each commit. Unsure only clears the current flag. The
 * queries bisect the vector. Hold, Release, Merge, Assign and Rows assume the caller already holds
 * the mutex.
 */
#include "Database/StoredDevAddrs.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// The DevAddrs among stored values, once per row, ascending; a value that is
// no 32-bit DevAddr names none.
std::vector<uint32_t> SortedDevAddrs(const std::vector<int64_t>& values) {
    std::vector<uint32_t> devAddrs;
    devAddrs.reserve(values.size());
    for (int64_t value : values)
        if (value >= 0 && value <= static_cast<int64_t>(UINT32_MAX)) devAddrs.push_back(static_cast<uint32_t>(value));
    std::sort(devAddrs.begin(), devAddrs.end());
    return devAddrs;
}

}  // namespace

bool StoredDevAddrs::IsCurrent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return current_;
}

bool StoredDevAddrs::Holds(uint32_t devAddr) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::binary_search(addrs_.begin(), addrs_.end(), devAddr);
}

uint32_t StoredDevAddrs::CountHeld(uint32_t first, uint32_t last) const {
    if (first > last) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto from = std::lower_bound(addrs_.begin(), addrs_.end(), first);
    // Counts distinct addresses, since extra_ is not consulted: two rows on one DevAddr count
    // once.
    return static_cast<uint32_t>(std::upper_bound(from, addrs_.end(), last) - from);
}

bool StoredDevAddrs::FirstFree(uint32_t first, uint32_t last, uint32_t& devAddr) const {
    if (first > last) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto at = std::lower_bound(addrs_.begin(), addrs_.end(), first);
    // When first itself is not held, it is the answer.
    if (at == addrs_.end() || *at != first) {
        devAddr = first;
        return true;
    }
    // From `at` on the DevAddrs are distinct and ascending, so they follow
    // each other without a gap exactly as far as each lies as many above the
    // first as it stands places after it: the end of that run by bisection.
    const size_t start = static_cast<size_t>(at - addrs_.begin());
    size_t low = start;
    size_t high = addrs_.size() - 1;
    while (low < high) {
        // Rounding the middle up makes low = middle always move forward, so the loop ends.
        // Example: with 5, 6, 7 and 9 held and first 5, index 2 holds 7, two above 5, so low
        // becomes 2. Index 3 holds 9, four above, so high drops to 2. The run ends at 7, and 8 is
        // free.
        const size_t middle = low + (high - low + 1) / 2;
        if (static_cast<uint64_t>(addrs_[middle] - addrs_[start]) == middle - start)
            low = middle;
        else
            high = middle - 1;
    }
    // Widened so that a run ending at UINT32_MAX yields 2^32, above any last, instead of wrapping
    // to 0.
    const uint64_t next = static_cast<uint64_t>(addrs_[low]) + 1;
    if (next > last) return false;
    devAddr = static_cast<uint32_t>(next);
    return true;
}

void StoredDevAddrs::Reset(std::vector<int64_t> values) {
    // Converted and sorted before the lock is taken, so readers wait only for the swap.
    const std::vector<uint32_t> rows = SortedDevAddrs(values);
    std::lock_guard<std::mutex> guard(mutex_);
    Assign(rows);
    current_ = true;
}

void StoredDevAddrs::Apply(const std::vector<int64_t>& taken, const std::vector<int64_t>& given) {
    std::vector<uint32_t> takenAddrs = SortedDevAddrs(taken);
    std::vector<uint32_t> givenAddrs = SortedDevAddrs(given);
    std::lock_guard<std::mutex> guard(mutex_);
    if (takenAddrs.size() + givenAddrs.size() > MergeFromChanges) {
        Merge(std::move(takenAddrs), std::move(givenAddrs));
        return;
    }
    // Taken first: a row added and deleted again in one commit leaves
    // nothing held.
    for (uint32_t devAddr : takenAddrs) Hold(devAddr);
    for (uint32_t devAddr : givenAddrs) Release(devAddr);
}

void StoredDevAddrs::Unsure() {
    std::lock_guard<std::mutex> guard(mutex_);
    current_ = false;
}

void StoredDevAddrs::Hold(uint32_t devAddr) {
    const auto at = std::lower_bound(addrs_.begin(), addrs_.end(), devAddr);
    // A DevAddr already held only gains a count in extra_; addrs_ keeps each address once.
    if (at != addrs_.end() && *at == devAddr)
        ++extra_[devAddr];
    else
        addrs_.insert(at, devAddr);
}

void StoredDevAddrs::Release(uint32_t devAddr) {
    const auto at = std::lower_bound(addrs_.begin(), addrs_.end(), devAddr);
    // Releasing an address that is not held changes nothing.
    if (at == addrs_.end() || *at != devAddr) return;
    const auto more = extra_.find(devAddr);
    if (more == extra_.end()) {
        addrs_.erase(at);
    } else if (--more->second == 0) {
        extra_.erase(more);
    }
}

void StoredDevAddrs::Merge(std::vector<uint32_t> taken, std::vector<uint32_t> given) {
    const std::vector<uint32_t> before = Rows();
    std::vector<uint32_t> merged;
    merged.reserve(before.size() + taken.size());
    // Example: rows 3, 3, 5 with 5 taken and 3 given merge to 3, 3, 5, 5 and leave 3, 5, 5.
    std::merge(before.begin(), before.end(), taken.begin(), taken.end(), std::back_inserter(merged));
    std::vector<uint32_t> after;
    after.reserve(merged.size());
    // On sorted ranges with repeats, one row given up removes one row held.
    std::set_difference(merged.begin(), merged.end(), given.begin(), given.end(), std::back_inserter(after));
    Assign(after);
}

void StoredDevAddrs::Assign(const std::vector<uint32_t>& rows) {
    std::vector<uint32_t> addrs;
    std::unordered_map<uint32_t, uint32_t> extra;
    addrs.reserve(rows.size());
    for (uint32_t devAddr : rows) {
        if (!addrs.empty() && addrs.back() == devAddr)
            ++extra[devAddr];
        else
            addrs.push_back(devAddr);
    }
    addrs_.swap(addrs);
    extra_.swap(extra);
}

std::vector<uint32_t> StoredDevAddrs::Rows() const {
    if (extra_.empty()) return addrs_;
    std::vector<uint32_t> rows;
    rows.reserve(addrs_.size() + extra_.size());
    for (uint32_t devAddr : addrs_) {
        rows.push_back(devAddr);
        const auto more = extra_.find(devAddr);
        if (more != extra_.end()) rows.insert(rows.end(), more->second, devAddr);
    }
    return rows;
}
