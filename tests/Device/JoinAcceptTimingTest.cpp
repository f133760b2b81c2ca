// The decision whether a join accept can still reach the device, judged from
// when its request was heard: a request read late (a paused node) is too late
// however it is read, one read in time is answered in the first window ahead.

#include <gtest/gtest.h>

#include "Device/JoinAcceptTiming.h"

namespace {

// Monotonic milliseconds at which the request was heard. Every due time below is checked relative
// to it.
constexpr uint64_t HeardMs = 1000000;
// One second before the 32-bit concentrator counter wraps. Adding RX1's 5000000 µs gives
// 0xFFFFFFFF + 4000000, which wraps to 3999999.
constexpr uint64_t BeforeWrapUs = 0xFFFFFFFFull - 1000000;

// Only the hearing moment and the counter are set; the join delay and lead time keep
// JoinAcceptTimes' own values.
JoinAcceptTimes HeardAt(uint64_t heardMs, uint64_t counterUs = 7000000) {
    JoinAcceptTimes times;
    times.heardMs = heardMs;
    times.heardCounterUs = counterUs;
    return times;
}

// With counter 7000000, RX1 airs at 12000000 and RX2 one second later at 13000000. Each hand-over
// is due 500 ms before its window's air.
TEST(JoinAcceptTimingTest, WindowsFollowTheRequestHeardNotTheMomentItIsRead) {
    const JoinWindowTime rx1 = JoinWindowAt(HeardAt(HeardMs), JoinWindow::Rx1);
    const JoinWindowTime rx2 = JoinWindowAt(HeardAt(HeardMs), JoinWindow::Rx2);
    EXPECT_EQ(rx1.dueMs, HeardMs + 4500);
    EXPECT_EQ(rx1.gatewayTime, 12000000u);
    EXPECT_EQ(rx2.dueMs, HeardMs + 5500);
    EXPECT_EQ(rx2.gatewayTime, 13000000u);
}

// A window is chosen while now is still before its due time. At readAfterMs 4499 RX1 is kept; at
// 4500 it has passed, so RX2 is used; from 5500 neither remains. A disabled window is skipped
// rather than ending the search.
TEST(JoinAcceptTimingTest, FirstWindowStillAheadOfNowIsChosen) {
    struct Case {
        const char* name;
        uint64_t counterUs;
        uint64_t readAfterMs;
        bool rx1Usable;
        bool rx2Usable;
        JoinWindow expected;
    };
    const Case cases[] = {
        {"read at once", 7000000, 5, true, true, JoinWindow::Rx1},
        {"read at the last moment of RX1", 7000000, 4499, true, true, JoinWindow::Rx1},
        {"RX1 handed over now is late", 7000000, 4500, true, true, JoinWindow::Rx2},
        {"read at the last moment of RX2", 7000000, 5499, true, true, JoinWindow::Rx2},
        {"RX2 handed over now is late", 7000000, 5500, true, true, JoinWindow::None},
        {"read 13 s late by a paused node", 7000000, 13000, true, true, JoinWindow::None},
        {"no gateway for RX1", 7000000, 5, false, true, JoinWindow::Rx2},
        {"both windows switched off", 7000000, 5, false, false, JoinWindow::None},
        {"heard just before the counter wraps, read at once", BeforeWrapUs, 5, true, true, JoinWindow::Rx1},
        {"heard just before the counter wraps, read late", BeforeWrapUs, 13000, true, true, JoinWindow::None},
        {"heard just after the counter wrapped, read late", 20, 13000, true, true, JoinWindow::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FirstReachableJoinWindow(HeardAt(HeardMs, c.counterUs), HeardMs + c.readAfterMs, c.rx1Usable,
                                           c.rx2Usable),
                  c.expected);
        // Too-late depends only on RX2's due time, 5500 ms after hearing. "Both windows switched
        // off" yields None yet is not too late.
        EXPECT_EQ(IsJoinAcceptTooLate(HeardAt(HeardMs, c.counterUs), HeardMs + c.readAfterMs),
                  c.readAfterMs >= 5500);
    }
}

// Gateway times wrap modulo 2^32 with the counter, while dueMs still follows the monotonic clock.
TEST(JoinAcceptTimingTest, GatewayTimesWrapWithTheCounter) {
    const JoinAcceptTimes times = HeardAt(HeardMs, BeforeWrapUs);
    EXPECT_EQ(JoinWindowAt(times, JoinWindow::Rx1).gatewayTime, 3999999u);
    EXPECT_EQ(JoinWindowAt(times, JoinWindow::Rx2).gatewayTime, 4999999u);
    EXPECT_EQ(JoinWindowAt(times, JoinWindow::Rx2).dueMs, HeardMs + 5500);
}

// RX2 would be due at 1000 + 1000 − 3000 ms, below zero. dueMs comes out as 0, and a read at 0
// already counts as too late.
TEST(JoinAcceptTimingTest, LeadTimeLongerThanTheWaitLeavesNoWindow) {
    JoinAcceptTimes times = HeardAt(0);
    times.joinDelayMs = 1000;
    times.leadMs = 3000;
    EXPECT_EQ(JoinWindowAt(times, JoinWindow::Rx2).dueMs, 0u);
    EXPECT_TRUE(IsJoinAcceptTooLate(times, 0));
}

}  // namespace
