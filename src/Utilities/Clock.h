#pragma once
// The one seam through which the server reads time: the monotonic clock (all
// intervals, time-outs and receive windows) and the real-time clock (UTC dates,
// GPS time). Production reads the system clocks; tests install a Source they
// control. Install() before the threads that read time start.

#include <cstdint>
#include <ctime>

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

// When something happened that the kernel stamped on the system's real-time
// clock (a datagram's receive stamp), in milliseconds of Monotonic(): now
// less the stamp's age, which is measured against the system's real-time
// clock itself (a Source's real-time clock may be another). An age that is
// unknown (see above) counts as 0, so such a stamp gives now.
uint64_t MonotonicMsOfKernelStamp(const timespec& stamp);

}  // namespace Clock
