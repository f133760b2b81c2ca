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

// A stamp that waited while the real-time clock stepped (either way, by any
// size) has no known age; stamps taken after the reading that saw the step
// (after it plus the step, for a step back) are measured again.
TEST(ClockTest, AStepOfTheRealTimeClockLeavesAStampsAgeRightOrUnknown) {
    constexpr int64_t Second = 1000000000LL;
    // Real time less monotonic before any step.
    constexpr int64_t Distance = 1700000000LL * Second;
    struct Case {
        const char* name;
        int64_t stepS;
        // When the stamp was taken and when it is read, in seconds after the
        // step (negative: before it); the step is seen at the first reading
        // after it, 1 s after it.
        int64_t takenS;
        int64_t readS;
        int64_t expectedAgeS;  // -1: unknown
    };
    const Case cases[] = {
        {"no step", 0, -2, 1, 3},
        {"20 s ahead while it waited", 20, -2, 1, -1},
        {"600 s ahead while it waited", 600, -2, 1, -1},
        {"20 s back while it waited", -20, -2, 1, -1},
        {"600 s back while it waited", -600, -2, 1, -1},
        {"two hours ahead while it waited", 7200, -2, 1, -1},
        {"two hours back while it waited", -7200, -2, 1, -1},
        {"20 s ahead, taken after the step was seen", 20, 2, 3, 1},
        {"20 s back, taken within its size after it was seen", -20, 2, 3, -1},
        {"20 s back, taken after it was seen and its size", -20, 22, 23, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::KernelStampAges ages;
        // Readings before the step, then the one that sees it 1 s after it.
        const int64_t stepMonotonic = 100 * Second;
        const int64_t after = Distance + c.stepS * Second;
        EXPECT_EQ(ages.AgeNs(0, stepMonotonic - 5 * Second + Distance, stepMonotonic - 5 * Second), -1);
        const int64_t taken = stepMonotonic + c.takenS * Second;
        const int64_t stamp = taken + (c.takenS < 0 ? Distance : after);
        if (c.readS > 1) ages.AgeNs(0, stepMonotonic + Second + after, stepMonotonic + Second);
        const int64_t read = stepMonotonic + c.readS * Second;
        const int64_t age = ages.AgeNs(stamp, read + after, read);
        EXPECT_EQ(age, c.expectedAgeS < 0 ? -1 : c.expectedAgeS * Second);
    }
}
