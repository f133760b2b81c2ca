#include "Device/DevNonceCache.h"

#include "Utilities/Time.h"

bool DevNonceCache::IsFresh(uint64_t recordedSeconds, uint64_t nowMs) const {
    return nowMs - recordedSeconds * 1000 < WindowMs;
}

void DevNonceCache::DropExpired(uint64_t nowMs) {
    while (!order_.empty() && !IsFresh(order_.front().seconds, nowMs)) {
        // Each held pair has exactly one entry in order_.
        const Recorded& oldest = order_.front();
        auto device = seconds_.find(oldest.devEui);
        device->second.erase(oldest.devNonce);
        if (device->second.empty()) seconds_.erase(device);
        order_.pop_front();
    }
}

bool DevNonceCache::IsDuplicate(const std::string& devEui, uint16_t devNonce) {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t nowMs = MonotonicMs();
    DropExpired(nowMs);
    auto device = seconds_.find(devEui);
    if (device == seconds_.end()) return false;
    return device->second.count(devNonce) != 0;
}

bool DevNonceCache::Record(const std::string& devEui, uint16_t devNonce) {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t nowMs = MonotonicMs();
    DropExpired(nowMs);
    // Whatever is still held after DropExpired lies within the window.
    std::map<uint16_t, uint64_t>& nonces = seconds_[devEui];
    if (nonces.count(devNonce) != 0) return false;
    uint64_t seconds = nowMs / 1000;
    nonces[devNonce] = seconds;
    order_.push_back({seconds, devEui, devNonce});
    return true;
}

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
