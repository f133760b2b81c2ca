/*
 * Holds both times as atomic microsecond counts and installs itself as the Clock source for its
 * lifetime. Advance moves both counts, StepBackMs moves only the monotonic one and SetUnixUs only
 * the Unix one. Once MoveOnEveryReading is set, each Monotonic reading first adds a drawn step to
 * both counts.
 */
#include "Support/ManualClock.h"

namespace {

timespec FromMicroseconds(uint64_t us) {
    timespec value{};
    value.tv_sec = static_cast<time_t>(us / 1000000ULL);
    // For example, 1500001 µs becomes 1 s and 1000 ns.
    value.tv_nsec = static_cast<long>((us % 1000000ULL) * 1000ULL);
    return value;
}

}  // namespace

// The default 1000000 ms is a monotonic start of 1000 s.
ManualClock::ManualClock(uint64_t monotonicMs, uint64_t unixUs)
    : monotonicUs_(monotonicMs * 1000ULL), unixUs_(unixUs) {
    Clock::Install(this);
}

ManualClock::~ManualClock() { Clock::Install(nullptr); }

timespec ManualClock::Monotonic() const {
    const uint64_t upToUs = readingStepUpToUs_;
    if (upToUs != 0) {
        // splitmix64: one draw per reading, also from several threads.
        uint64_t draw = readingStepState_.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
        draw = (draw ^ (draw >> 30)) * 0xBF58476D1CE4E5B9ULL;
        draw = (draw ^ (draw >> 27)) * 0x94D049BB133111EBULL;
        draw ^= draw >> 31;
        // The step ranges from 0 to upToUs inclusive: with upToUs 50 it is 0 to 50 µs.
        const uint64_t stepUs = draw % (upToUs + 1);
        unixUs_ += stepUs;
        return FromMicroseconds(monotonicUs_ += stepUs);
    }
    return FromMicroseconds(monotonicUs_);
}
timespec ManualClock::Realtime() const { return FromMicroseconds(unixUs_); }

void ManualClock::AdvanceMs(uint64_t ms) { AdvanceUs(ms * 1000ULL); }

void ManualClock::AdvanceUs(uint64_t us) {
    monotonicUs_ += us;
    unixUs_ += us;
}

void ManualClock::StepBackMs(uint64_t ms) { monotonicUs_ -= ms * 1000ULL; }

void ManualClock::SetUnixUs(uint64_t unixUs) { unixUs_ = unixUs; }

void ManualClock::MoveOnEveryReading(uint64_t seed, uint64_t upToUs) {
    readingStepState_ = seed;
    readingStepUpToUs_ = upToUs;
}
