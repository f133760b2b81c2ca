#pragma once
// A clock for tests: installed while the object lives, moved only by the test.

#include <atomic>
#include <cstdint>

#include "Utilities/Clock.h"

class ManualClock : public Clock::Source {
public:
    // Starts at the given monotonic milliseconds and Unix time in microseconds.
    explicit ManualClock(uint64_t monotonicMs = 1000000, uint64_t unixUs = 1700000000000000ULL);
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    timespec Monotonic() const override;
    timespec Realtime() const override;

    // Moves both clocks forward.
    void AdvanceMs(uint64_t ms);
    void AdvanceUs(uint64_t us);
    // Moves the monotonic clock back, as no system clock does: a thread that
    // plans its sleep from the clock after that sleeps `ms` longer, so that a
    // test sees what wakes it before its planned time.
    void StepBackMs(uint64_t ms);
    void SetUnixUs(uint64_t unixUs);
    // From now on each reading of the monotonic clock first lets 0 to
    // `upToUs` pass (drawn from `seed`), as on a busy machine whose threads
    // are held up between two readings; 0 stops it.
    void MoveOnEveryReading(uint64_t seed, uint64_t upToUs);

private:
    mutable std::atomic<uint64_t> monotonicUs_;
    mutable std::atomic<uint64_t> unixUs_;
    std::atomic<uint64_t> readingStepUpToUs_{0};
    mutable std::atomic<uint64_t> readingStepState_{0};
};
