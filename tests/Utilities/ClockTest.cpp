#include <gtest/gtest.h>

#include <cstdint>

#include "Support/ManualClock.h"
#include "Utilities/Clock.h"

TEST(ClockTest, ManualClockReplacesBothClocksWhileItLives) {
    {
        ManualClock clock(5000, 1000000000200000ULL);
        EXPECT_EQ(Clock::Monotonic().tv_sec, 5);
        EXPECT_EQ(Clock::Realtime().tv_sec, 1000000000);
        EXPECT_EQ(Clock::Realtime().tv_nsec, 200000000);
        clock.AdvanceMs(1500);
        EXPECT_EQ(Clock::Monotonic().tv_sec, 6);
        EXPECT_EQ(Clock::Monotonic().tv_nsec, 500000000);
    }
    EXPECT_GT(Clock::Realtime().tv_sec, 1600000000);
}

// A kernel stamp (system real time) lands on the seam's monotonic clock by its
// age; a stamp whose age cannot be (the real-time clock was set since) is now.
TEST(ClockTest, KernelStampsLandOnTheMonotonicClockByTheirAge) {
    ManualClock clock(5000000, 1000000000000000ULL);
    timespec systemNow{};
    clock_gettime(CLOCK_REALTIME, &systemNow);
    struct Case {
        const char* name;
        int64_t ageMs;
        uint64_t expected;
    };
    const Case cases[] = {
        {"2 s old", 2000, 4998000},
        {"read at once", 0, 5000000},
        {"from the future", -60000, 5000000},
        {"older than an hour", 2 * 3600000, 5000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timespec stamp = systemNow;
        stamp.tv_sec -= static_cast<time_t>(c.ageMs / 1000);
        const uint64_t monotonic = Clock::MonotonicMsOfKernelStamp(stamp);
        // The system clock moves on while the test runs: a few ms of room.
        EXPECT_LE(monotonic, c.expected);
        EXPECT_GE(monotonic + 50, c.expected);
    }
}
