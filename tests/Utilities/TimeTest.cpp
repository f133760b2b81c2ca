/*
 * Checks the time helpers against ManualClock, which sets the monotonic and wall-clock readings,
 * and checks how a sleep is split into seconds and nanoseconds.
 */
#include <gtest/gtest.h>

#include "Support/ManualClock.h"
#include "Utilities/Time.h"

TEST(TimeTest, MonotonicClockReadsTheSeamInMillisecondsAndMicroseconds) {
    ManualClock clock(5000);
    clock.AdvanceUs(1234);
    // Readings truncate: 5000 ms plus 1234 us is 5001234 us, read as 5001 ms.
    EXPECT_EQ(MonotonicMs(), 5001u);
    EXPECT_EQ(MonotonicUs(), 5001234u);
    clock.AdvanceMs(999);
    EXPECT_EQ(MonotonicMs(), 6000u);
}

TEST(TimeTest, GpsTimeNowSubtractsBackoffAndEpochOffset) {
    struct Case {
        uint64_t unixUs;
        uint32_t backoffMs;
        uint32_t seconds;
        uint8_t fraction;
    };
    // The fraction counts 4 ms units. In the first case 200 ms minus a 1500 ms backoff borrows two
    // seconds to leave 700 ms, so 175. In the last, 4610932079 minus the offset is 2^32 + 1, which
    // wraps to 1.
    const Case cases[] = {
        {1000000000200000ULL, 1500, 1000000000u - 315964782u - 2u, 175},  // borrows across two seconds
        {1000000000200000ULL, 0, 1000000000u - 315964782u, 50},
        {1000000000999999ULL, 0, 1000000000u - 315964782u, 249},          // last 4 ms unit
        {315964782000000ULL, 0, 0, 0},                                    // the GPS epoch itself
        {1000ULL, 5000, 0, 0},                                            // before the Unix epoch
        {2147483648000000ULL, 0, 2147483648u - 315964782u, 0},           // past a 32-bit time_t
        {2214131696789000ULL, 0, 2214131696u - 315964782u, 197},         // 2040-02-29T12:34:56.789Z
        {4610932079000000ULL, 0, 1, 0},                                   // GPS seconds wrap at 2^32 (2116)
    };
    for (const Case& c : cases) {
        ManualClock clock(1000, c.unixUs);
        const GpsTime gps = GpsTimeNow(c.backoffMs);
        EXPECT_EQ(gps.seconds, c.seconds) << c.unixUs << " - " << c.backoffMs;
        EXPECT_EQ(gps.fraction, c.fraction) << c.unixUs << " - " << c.backoffMs;
    }
}

TEST(TimeTest, SleepSplitsMillisecondsIntoSecondsAndNanoseconds) {
    struct Case {
        uint32_t ms;
        time_t seconds;
        long nanoseconds;
    };
    const Case cases[] = {{0, 0, 0}, {999, 0, 999000000L}, {1000, 1, 0}, {2500, 2, 500000000L}};
    for (const Case& c : cases) {
        // 2500 ms becomes 2 s and 500000000 ns, so tv_nsec stays below one second.
        const timespec interval = SleepInterval(c.ms);
        EXPECT_EQ(interval.tv_sec, c.seconds) << c.ms;
        EXPECT_EQ(interval.tv_nsec, c.nanoseconds) << c.ms;
    }
}

TEST(TimeTest, SleepWaitsAtLeastTheInterval) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    SleepMs(0);
    SleepMs(20);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // The nanosecond difference may be negative; added to the milliseconds of the seconds
    // difference, the total stays right.
    const int64_t elapsedMs = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
    EXPECT_GE(elapsedMs, 20);
}
