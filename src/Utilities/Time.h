#pragma once
// Interval clock, millisecond sleep and GPS time. Every reading goes through
// the clock seam (Utilities/Clock.h). Stateless and thread-safe.

#include <cstdint>
#include <ctime>

// Seconds between the Unix epoch and the GPS epoch (1980-01-06), less the 18
// leap seconds inserted since: GPS seconds = Unix seconds - GpsEpochOffsetSeconds.
constexpr uint64_t GpsEpochOffsetSeconds = 315964782;

// GPS time: whole seconds since the GPS epoch and the fraction of the
// current second in units of 4 ms (0..249).
struct GpsTime {
    uint32_t seconds = 0;
    uint8_t fraction = 0;
};

// The monotonic clock in milliseconds and in microseconds. Use these for every
// interval, time-out and receive window.
uint64_t MonotonicMs();
uint64_t MonotonicUs();

// Sleeps `ms` milliseconds; a signal ends the sleep early (no retry).
void SleepMs(uint32_t ms);

// The interval SleepMs hands to nanosleep.
timespec SleepInterval(uint32_t ms);

// The GPS time `backoffMs` milliseconds before now (real-time clock); a time
// before the GPS epoch gives 0 seconds.
GpsTime GpsTimeNow(uint32_t backoffMs = 0);

// The same moment in milliseconds since the GPS epoch (0 before it).
uint64_t GpsMsNow(uint32_t backoffMs = 0);
