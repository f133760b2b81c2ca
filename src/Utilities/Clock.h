#pragma once
// The one seam through which the server reads time: the monotonic clock (all
// intervals, time-outs and receive windows) and the real-time clock (UTC dates,
// GPS time). Production reads the system clocks; tests install a Source they
// control. Install() before the threads that read time start.

#include <cstdint>
#include <ctime>
#include <mutex>

namespace Clock {

class Source {
public:
    virtual ~Source() = default;
    virtual timespec Monotonic() const = 0;
    virtual timespec Realtime() const = 0;
};

// Makes `source` the clock of the process; nullptr restores the system clocks.
// The caller keeps `source` alive while it is installed.
void Install(const Source* source);

timespec Monotonic();
timespec Realtime();

// A kernel stamp older than this (or one from the future) says the system's
// real-time clock was set after the stamp was taken: its age is unknown.
constexpr uint64_t MaximumKernelStampAgeMs = 3600000;

// The age of kernel stamps (taken on the system's real-time clock) measured
// against readings of the system's real-time and monotonic clocks. A step of
// the real-time clock (set by hand or by NTP) shows as a change of the
// distance between the two clocks from one reading to the next. Once one is
// seen, a stamp that may have been taken before it has no known age: only a
// stamp that lies after the reading that saw the step (and, for a step back,
// after that reading plus the step's size) is measured. So a stamp's age is
// right or unknown, never longer or shorter by a step. Two steps that cancel
// out between two readings go unseen.
//
// Thread-safe: readings of several threads are taken under one mutex.
class KernelStampAges {
public:
    // A change of the distance larger than this is a step (slewing moves it
    // by well under a millisecond a second).
    static constexpr int64_t StepToleranceNs = 50000000;

    // The stamp's age in ns at the readings `realNs` and `monotonicNs`
    // (nanoseconds of the system's clocks, read together); -1 when unknown:
    // from the future, older than MaximumKernelStampAgeMs, or possibly taken
    // on the other side of a step of the real-time clock.
    int64_t AgeNs(int64_t stampNs, int64_t realNs, int64_t monotonicNs);

private:
    std::mutex mutex_;
    bool read_ = false;
    // The distance at the last reading (real-time less monotonic).
    int64_t distanceNs_ = 0;
    // Stamps measured from the current distance lie at or after this
    // monotonic time when they were taken after every step seen.
    int64_t measuredFromNs_ = INT64_MIN;
};

// When something happened that the kernel stamped on the system's real-time
// clock (a datagram's receive stamp), in milliseconds of Monotonic(): now
// less the stamp's age (KernelStampAges, over the system's own clocks: a
// Source's real-time clock may be another). An age that is unknown counts as
// 0, so such a stamp gives now.
uint64_t MonotonicMsOfKernelStamp(const timespec& stamp);

}  // namespace Clock
