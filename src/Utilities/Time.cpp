/*
 * Reads the monotonic and real-time clocks through Clock and converts them to ms, µs, sleep
 * intervals and GPS time. GPS values come from real time minus a back-off, counted from
 * GpsEpochOffsetSeconds.
 */
#include "Utilities/Time.h"

#include "Utilities/Clock.h"

uint64_t MonotonicMs() {
    const timespec now = Clock::Monotonic();
    return static_cast<uint64_t>(now.tv_sec) * 1000ULL + static_cast<uint64_t>(now.tv_nsec) / 1000000ULL;
}

uint64_t MonotonicUs() {
    const timespec now = Clock::Monotonic();
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_nsec) / 1000ULL;
}

timespec SleepInterval(uint32_t ms) {
    timespec interval{};
    interval.tv_sec = static_cast<time_t>(ms / 1000U);
    // 1500 ms gives 1 s and 500000000 ns; tv_nsec stays below one second, as nanosleep requires.
    interval.tv_nsec = static_cast<long>(ms % 1000U) * 1000000L;
    return interval;
}

void SleepMs(uint32_t ms) {
    if (ms == 0) {
        return;
    }
    const timespec interval = SleepInterval(ms);
    nanosleep(&interval, nullptr);
}

namespace {

GpsTime GpsTimeFromUnixMs(uint64_t unixMs) {
    GpsTime gps;
    const uint64_t unixSeconds = unixMs / 1000ULL;
    // Before the GPS epoch the seconds are left at GpsTime's default instead of wrapping.
    if (unixSeconds >= GpsEpochOffsetSeconds) {
        gps.seconds = static_cast<uint32_t>(unixSeconds - GpsEpochOffsetSeconds);
    }
    // The fraction counts 4 ms steps within the second: 999 ms gives 249.
    gps.fraction = static_cast<uint8_t>((unixMs % 1000ULL) / 4ULL);
    return gps;
}

uint64_t UnixMsBefore(uint32_t backoffMs) {
    const timespec now = Clock::Realtime();
    const uint64_t unixMs =
        static_cast<uint64_t>(now.tv_sec) * 1000ULL + static_cast<uint64_t>(now.tv_nsec) / 1000000ULL;
    // A back-off larger than the clock's ms count clamps to 0 instead of wrapping.
    return unixMs >= backoffMs ? unixMs - backoffMs : 0;
}

}  // namespace

GpsTime GpsTimeNow(uint32_t backoffMs) { return GpsTimeFromUnixMs(UnixMsBefore(backoffMs)); }

uint64_t GpsMsNow(uint32_t backoffMs) {
    const uint64_t unixMs = UnixMsBefore(backoffMs);
    const uint64_t epochMs = GpsEpochOffsetSeconds * 1000ULL;
    return unixMs >= epochMs ? unixMs - epochMs : 0;
}
