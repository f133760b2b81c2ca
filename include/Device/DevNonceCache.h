#pragma once
// The DevNonces of recent join requests, per DevEUI, kept for a window of 600
// seconds from the time each was recorded (whole seconds of the monotonic
// clock, compared in milliseconds: a pair blocks up to and including 600 s
// after the whole second it was recorded in, and is free again 1 ms later,
// so for 599 to 600 s after its request). Memory only;
// pairs past the window are dropped. Thread-safe: every
// test and record runs under the cache's own mutex.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class DevNonceCache {
public:
    static constexpr uint64_t WindowMs = 600000;

    DevNonceCache() = default;
    DevNonceCache(const DevNonceCache&) = delete;
    DevNonceCache& operator=(const DevNonceCache&) = delete;

    // True when the pair was recorded within the window. Records nothing.
    bool IsDuplicate(const std::string& devEui, uint16_t devNonce);

    // Records the pair unless it was recorded within the window (then false and
    // the stored time is kept). Call it once the request has proved itself
    // (its MIC fits), so that forged requests cannot block a device's nonces.
    bool Record(const std::string& devEui, uint16_t devNonce);

    // Takes back a pair this caller's Record took (true): its join wrote
    // nothing after all, so a later copy of the request may still be answered.
    void Forget(const std::string& devEui, uint16_t devNonce);

    // Forgets every pair.
    void Clear();
    // Exchanges the pairs of two caches (a simulation runs the join roads of
    // two nodes in one process, each with its own cache).
    void Swap(DevNonceCache& other);
    // Number of pairs held.
    size_t Size();

private:
    bool IsFresh(uint64_t recordedSeconds, uint64_t nowMs) const;
    void DropExpired(uint64_t nowMs);

    struct Recorded {
        uint64_t seconds;
        std::string devEui;
        uint16_t devNonce;
    };
    std::mutex mutex_;
    std::map<std::string, std::map<uint16_t, uint64_t>> seconds_;
    std::deque<Recorded> order_;  // oldest first
};

// The process-wide cache of the join road.
DevNonceCache& JoinNonceCache();

// JoinNonceCache().IsDuplicate: the replay check made before any key is tried.
bool IsDuplicateDevNonce(const std::string& devEuiText, uint16_t devNonce);
