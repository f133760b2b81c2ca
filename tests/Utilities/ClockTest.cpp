#include <gtest/gtest.h>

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
