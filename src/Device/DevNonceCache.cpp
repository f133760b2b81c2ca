/*
 * Remembers each DevEUI and DevNonce pair for WindowMs, so that a repeated join request can be
 * refused. seconds_ maps a device to its nonces and the second each was recorded. order_ lists the
 * same pairs in recording order, so DropExpired can drop the oldest from its front. Every public
 * call runs under mutex_.
 */
#include "Device/DevNonceCache.h"

#include "Utilities/Time.h"

bool DevNonceCache::IsFresh(uint64_t recordedSeconds, uint64_t nowMs) const {
    // Times are stored in whole seconds and compared in milliseconds. A time ahead of nowMs counts
    // as not fresh.
    const uint64_t recordedMs = recordedSeconds * 1000;
    return recordedMs <= nowMs && nowMs - recordedMs <= WindowMs;
}

void DevNonceCache::DropExpired(uint64_t nowMs) {
    // order_ is in ascending time because pushes use monotonic time. The loop therefore stops at
    // the first fresh entry.
    while (!order_.empty() && !IsFresh(order_.front().seconds, nowMs)) {
        const Recorded& oldest = order_.front();
        auto device = seconds_.find(oldest.devEui);
        // A pair recorded again later has a newer time and its own entry.
        if (device != seconds_.end()) {
            auto nonce = device->second.find(oldest.devNonce);
            // The pair is erased only when its stored time matches this entry's time.
            if (nonce != device->second.end() && nonce->second == oldest.seconds) {
                device->second.erase(nonce);
                if (device->second.empty()) seconds_.erase(device);
            }
        }
        order_.pop_front();
    }
}

bool DevNonceCache::IsDuplicate(const std::string& devEui, uint16_t devNonce) {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t nowMs = MonotonicMs();
    DropExpired(nowMs);
    auto device = seconds_.find(devEui);
    if (device == seconds_.end()) return false;
    auto nonce = device->second.find(devNonce);
    return nonce != device->second.end() && IsFresh(nonce->second, nowMs);
}

bool DevNonceCache::Record(const std::string& devEui, uint16_t devNonce) {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t nowMs = MonotonicMs();
    DropExpired(nowMs);
    // operator[] creates an empty nonce map for a device seen for the first time.
    std::map<uint16_t, uint64_t>& nonces = seconds_[devEui];
    auto nonce = nonces.find(devNonce);
    // A fresh duplicate is refused and its recorded time stays unchanged. A stale one is
    // overwritten below.
    if (nonce != nonces.end() && IsFresh(nonce->second, nowMs)) return false;
    // Floored to whole seconds, so a new record never lies ahead of nowMs.
    uint64_t seconds = nowMs / 1000;
    nonces[devNonce] = seconds;
    order_.push_back({seconds, devEui, devNonce});
    return true;
}

void DevNonceCache::Forget(const std::string& devEui, uint16_t devNonce) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto device = seconds_.find(devEui);
    if (device == seconds_.end()) return;
    // Its entry in order_ stays: DropExpired passes over a pair no longer held.
    device->second.erase(devNonce);
    if (device->second.empty()) seconds_.erase(device);
}

void DevNonceCache::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    seconds_.clear();
    order_.clear();
}

void DevNonceCache::Swap(DevNonceCache& other) {
    // Returning early on self-swap avoids locking the same mutex twice. scoped_lock takes both
    // mutexes without deadlocking against a swap running the other way.
    if (&other == this) return;
    std::scoped_lock guard(mutex_, other.mutex_);
    seconds_.swap(other.seconds_);
    order_.swap(other.order_);
}

// Counts the pairs across all devices, including ones not yet dropped as expired.
size_t DevNonceCache::Size() {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t count = 0;
    for (const auto& device : seconds_) count += device.second.size();
    return count;
}

DevNonceCache& JoinNonceCache() {
    static DevNonceCache cache;
    return cache;
}

bool IsDuplicateDevNonce(const std::string& devEuiText, uint16_t devNonce) {
    return JoinNonceCache().IsDuplicate(devEuiText, devNonce);
}
