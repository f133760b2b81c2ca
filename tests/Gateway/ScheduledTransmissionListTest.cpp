/*
 * Unit tests that pin down how ScheduledTransmissionList behaves: the due-time order, the late
 * window in which FindDue hands an entry over, the FindDue/Claim handshake that lets a found entry
 * be taken at most once, wake-up signalling, expiry of the head, and walks limited to one gateway.
 * Entries go in through ScheduleTransmission, whose arguments are devAddr, gatewayEui, dueTimeMs,
 * gatewayTime, window, timeOnAirMs, displaceable and gpsTime, as the field test shows. Claimed or
 * displaced entries read back with devAddr 0, and some tests add devAddr 0 directly to stand for
 * such a spent entry.
 */
#include <gtest/gtest.h>

#include "Gateway/ScheduledTransmissionList.h"

namespace {

class ScheduledTransmissionListTest : public ::testing::Test {
protected:
    // Uses gatewayTime 0, window 1 and neither displaceable nor gpsTime. The default gateway 7 is
    // the one that the walk tests visit.
    void Add(uint32_t devAddr, uint64_t dueTimeMs, int32_t timeOnAirMs = 50, uint64_t gatewayEui = 7) {
        ScheduleTransmission(list, devAddr, gatewayEui, dueTimeMs, 0, 1, timeOnAirMs, 0, 0);
    }
    std::vector<uint32_t> Order() const {
        std::vector<uint32_t> addresses;
        for (const ScheduledTransmission& entry : list.Snapshot()) addresses.push_back(entry.devAddr);
        return addresses;
    }

    ScheduledTransmissionList list;
};

// Entries 1@100, 2@50 and 3@100 give 2 first, then 3 ahead of 1, because among equal due times the
// newest goes first. Entries due at 0 and at UINT64_MAX land at the two ends.
TEST_F(ScheduledTransmissionListTest, KeepsDueOrderWithLastInsertedFirstAmongEquals) {
    Add(1, 100);
    Add(2, 50);
    Add(3, 100);
    EXPECT_EQ(Order(), (std::vector<uint32_t>{2, 3, 1}));
    Add(4, 0);
    Add(5, UINT64_MAX);
    EXPECT_EQ(Order(), (std::vector<uint32_t>{4, 2, 3, 1, 5}));
}

TEST_F(ScheduledTransmissionListTest, StoresEveryFieldOfTheEntry) {
    ScheduleTransmission(list, 0x26011b2c, 0x0102030405060708ULL, 12345, 987654321, 3, 41, 1, 1);
    const std::vector<ScheduledTransmission> entries = list.Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].devAddr, 0x26011b2cu);
    EXPECT_EQ(entries[0].gatewayEui, 0x0102030405060708ULL);
    EXPECT_EQ(entries[0].dueTimeMs, 12345u);
    EXPECT_EQ(entries[0].gatewayTime, 987654321u);
    EXPECT_EQ(entries[0].window, 3);
    EXPECT_EQ(entries[0].timeOnAirMs, 41);
    EXPECT_EQ(entries[0].displaceable, 1);
    EXPECT_EQ(entries[0].gpsTime, 1);
}

// FindDue accepts entries from now-999 up to now inclusive. Each case uses a fresh list, so no
// earlier entry can answer for it.
TEST_F(ScheduledTransmissionListTest, FindsDueEntryAtMost999MsLate) {
    struct Case {
        uint64_t dueTimeMs;
        bool found;
    };
    const uint64_t now = 100000;
    for (const Case& c : {Case{now, true}, Case{now - 500, true}, Case{now - 999, true}, Case{now - 1000, false},
                          Case{now + 1, false}}) {
        ScheduledTransmissionList fresh;
        ScheduleTransmission(fresh, 9, 7, c.dueTimeMs, 0, 1, 50, 0, 0);
        EXPECT_EQ(fresh.FindDue(now).has_value(), c.found) << "due " << c.dueTimeMs;
    }
}

// Entry 1 is 2000 ms late, outside the 999 ms window, so entry 2 (now-300) is the earliest one
// eligible. After entries 2 and 3 are claimed, only entry 4 remains, and it is not yet due.
TEST_F(ScheduledTransmissionListTest, HandsOverOneEntryAtATimeSkippingSpentAndLateOnes) {
    const uint64_t now = 100000;
    Add(1, now - 2000);  // too late
    Add(2, now - 300);
    Add(3, now - 100);
    Add(4, now + 10);  // not due yet

    std::optional<ScheduledTransmissionList::DueEntry> due = list.FindDue(now);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->values.devAddr, 2u);
    std::optional<ScheduledTransmission> claimed = list.Claim(due->handle);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->devAddr, 2u);
    EXPECT_FALSE(list.Claim(due->handle)) << "a spent entry cannot be claimed twice";

    due = list.FindDue(now);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->values.devAddr, 3u);
    ASSERT_TRUE(list.Claim(due->handle));
    EXPECT_FALSE(list.FindDue(now));
    EXPECT_EQ(Order(), (std::vector<uint32_t>{1, 0, 0, 4})) << "spent entries keep their place";
}

// The beacon reservation, due at now-10, is what FindDue returns ahead of entry 5, due at now-5.
TEST_F(ScheduledTransmissionListTest, DueBeaconReservationHoldsBackLaterEntries) {
    const uint64_t now = 100000;
    Add(ScheduledTransmissionList::BeaconDevAddr, now - 10);
    Add(5, now - 5);
    std::optional<ScheduledTransmissionList::DueEntry> due = list.FindDue(now);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->values.devAddr, ScheduledTransmissionList::BeaconDevAddr);
}

TEST_F(ScheduledTransmissionListTest, OnlyALiveEntryDueBeforeTheWakeMarkWakesTheTimeThread) {
    // A zero time-out makes WaitReadable a poll of the wake-up descriptor.
    auto woken = [this] { return WaitReadable({list.WakeUp().Descriptor()}, 0); };
    Add(1, 1000);
    EXPECT_FALSE(woken());  // no mark set yet
    // The mark is exclusive: an entry due at 500 does not wake, one due at 499 does, and the
    // signal stays raised until Clear.
    list.WakeForEntriesBefore(500);
    Add(2, 500);
    Add(0, 100);  // spent: nothing to hand over
    EXPECT_FALSE(woken());
    Add(3, 499);
    EXPECT_TRUE(woken());
    list.WakeUp().Clear();
    EXPECT_FALSE(woken());
}

// NextDueAfter(t) gives the earliest live due time strictly after t. The spent entry at 200 is
// skipped, so after 100 the next one is 300, and after 300 there is none.
TEST_F(ScheduledTransmissionListTest, NextDueAfterPassesOverEntriesDueByThen) {
    Add(ScheduledTransmissionList::BeaconDevAddr, 100);  // stays live once due
    Add(2, 300);
    Add(0, 200);
    EXPECT_EQ(list.NextDueAfter(0), std::optional<uint64_t>(100));
    EXPECT_EQ(list.NextDueAfter(100), std::optional<uint64_t>(300));
    EXPECT_EQ(list.NextDueAfter(300), std::nullopt);
}

TEST_F(ScheduledTransmissionListTest, DisplacedEntryCannotBeClaimed) {
    Add(1, 100);
    std::optional<ScheduledTransmissionList::DueEntry> due = list.FindDue(100);
    ASSERT_TRUE(due);
    // Displacing an entry between FindDue and Claim makes its handle unclaimable. The snapshot
    // shows that its air time is zeroed as well.
    list.VisitGateway(7, [](ScheduledTransmission& entry) {
        ScheduledTransmissionList::Displace(entry);
        return true;
    });
    EXPECT_FALSE(list.Claim(due->handle));
    EXPECT_EQ(list.Snapshot()[0].timeOnAirMs, 0);
}

// A withdrawn entry leaves the list at once; one the time thread found due
// just before cannot be claimed any more.
TEST_F(ScheduledTransmissionListTest, WithdrawnEntryLeavesAndCannotBeClaimed) {
    Add(1, 100);
    Add(2, 100);
    std::optional<ScheduledTransmissionList::DueEntry> due = list.FindDue(100);
    ASSERT_TRUE(due);
    ASSERT_EQ(due->values.devAddr, 2u);
    // Withdraw reports one entry for devAddr 2 due at 100. Entry 1, with the same due time, stays.
    EXPECT_EQ(list.Withdraw(2, 100, 1), 1u);
    EXPECT_EQ(Order(), std::vector<uint32_t>{1});
    EXPECT_FALSE(list.Claim(due->handle));
}

// Expiry is dueTimeMs + timeOnAirMs + 1000. The head gives 500+0+1000 = 1500, so it goes at 1501.
// Entry 1 gives 1000+50+1000 = 2050, so it goes at 2051. An empty list returns false even at
// UINT64_MAX.
TEST_F(ScheduledTransmissionListTest, RemovesOnlyTheHeadOnceItsAirTimeAndASecondHavePassed) {
    Add(1, 1000, 50);
    Add(2, 500, 0);
    // Head (due 500) leaves once 500 + 0 + 1000 lies before now.
    EXPECT_FALSE(list.RemoveExpiredHead(1500));
    EXPECT_TRUE(list.RemoveExpiredHead(1501));
    EXPECT_EQ(Order(), (std::vector<uint32_t>{1}));
    EXPECT_FALSE(list.RemoveExpiredHead(2050));
    EXPECT_TRUE(list.RemoveExpiredHead(2051));
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_FALSE(list.RemoveExpiredHead(UINT64_MAX));
}

TEST_F(ScheduledTransmissionListTest, SpentEntryWaitsBehindAnUnexpiredHead) {
    // Entry 1 expires at 1000+5000+1000 = 7000. Entry 2 expires at 1100+10+1000 = 2110, which is
    // before 3000, but it is not the head.
    Add(1, 1000, 5000);  // long transmission at the head
    Add(2, 1100, 10);
    // At 1100, entry 1 is 100 ms late and due earlier, so it is found before entry 2.
    std::optional<ScheduledTransmissionList::DueEntry> due = list.FindDue(1100);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->values.devAddr, 1u);
    list.Claim(due->handle);
    due = list.FindDue(1100);
    ASSERT_TRUE(due);
    ASSERT_TRUE(list.Claim(due->handle));
    EXPECT_FALSE(list.RemoveExpiredHead(3000)) << "entry 2 has expired but is not the head";
    EXPECT_EQ(list.Size(), 2u);
}

TEST_F(ScheduledTransmissionListTest, VisitGatewayWalksOnlyThatGatewayAndStopsOnRequest) {
    Add(1, 10, 50, 7);
    Add(2, 20, 50, 8);
    Add(3, 30, 50, 7);
    Add(4, 40, 50, 7);
    std::vector<uint32_t> seen;
    // Gateway 7 holds entries 1, 3 and 4. The visitor returns false on 3, so 4 is never seen and
    // the walk reports false. Gateway 9 has no entries, so its walk completes without calling the
    // visitor.
    const bool completed = list.VisitGateway(7, [&](ScheduledTransmission& entry) {
        seen.push_back(entry.devAddr);
        return entry.devAddr != 3;
    });
    EXPECT_FALSE(completed);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(list.VisitGateway(9, [](ScheduledTransmission&) { return false; }));
}

TEST_F(ScheduledTransmissionListTest, GatewayWalkFollowsListOrderAndLosesRemovedHeads) {
    Add(1, 100, 50, 7);
    Add(2, 50, 50, 8);
    Add(3, 100, 50, 7);
    Add(4, 20, 50, 7);
    Add(5, 300, 50, 7);
    // The list order is 4(20), 2(50, gateway 8), 3(100), 1(100), 5(300), with 3 ahead of 1 because
    // it was inserted later.
    auto walk = [this](uint64_t gateway) {
        std::vector<uint32_t> seen;
        list.VisitGateway(gateway, [&](ScheduledTransmission& entry) {
            seen.push_back(entry.devAddr);
            if (entry.devAddr == 3) ScheduledTransmissionList::Displace(entry);
            return true;
        });
        return seen;
    };
    EXPECT_EQ(walk(7), (std::vector<uint32_t>{4, 3, 1, 5}));
    EXPECT_EQ(Order(), (std::vector<uint32_t>{4, 2, 0, 1, 5}));  // the walk changed the listed entry

    // With expiry at due+air+1000, the entries give 4→1070, 2→1100, 3→1100 (air zeroed by
    // Displace), 1→1150 and 5→1350. All entries before 5 are below 1151.
    EXPECT_EQ(list.RemoveExpiredHeads(1151), 4u);  // every head up to the one due at 300
    EXPECT_EQ(walk(7), (std::vector<uint32_t>{5}));
    EXPECT_TRUE(walk(8).empty());
}

TEST_F(ScheduledTransmissionListTest, DisplacedAndClaimedEntriesAreNoLongerDue) {
    const uint64_t now = 100000;
    // Sorted by due time, the entries are 4, 1, 2, 3. Entry 4 is 1000 ms late and entry 2 is
    // displaced, so only 1 and 3 are due.
    Add(1, now - 30);
    Add(2, now - 20);
    Add(3, now - 10);
    Add(4, now - 1000);  // too late
    list.VisitGateway(7, [](ScheduledTransmission& entry) {
        if (entry.devAddr == 2) ScheduledTransmissionList::Displace(entry);
        return true;
    });
    std::vector<uint32_t> due;
    for (const auto& entry : list.FindAllDue(now)) due.push_back(entry.values.devAddr);
    EXPECT_EQ(due, (std::vector<uint32_t>{1, 3}));
    ASSERT_TRUE(list.Claim(list.FindDue(now)->handle));
    EXPECT_EQ(list.FindDue(now)->values.devAddr, 3u);
    EXPECT_EQ(list.FindAllDue(now).size(), 1u);
    // RemoveExpiredHeads removes all four entries at UINT64_MAX, whether they are claimed,
    // displaced, late or live.
    EXPECT_EQ(list.RemoveExpiredHeads(UINT64_MAX), 4u);
    EXPECT_TRUE(list.FindAllDue(UINT64_MAX).empty());
}

TEST_F(ScheduledTransmissionListTest, OverlapWalkVisitsOnlyEntriesThatCanOverlapInListOrder) {
    // Server intervals [100, 150], [100, 400], [500, 550]; gateway intervals
    // of entry 4 [9000000, 9050000] and of entry 5 [2000000, 2050000].
    Add(1, 100, 50);
    Add(2, 100, 300);
    Add(3, 500, 50);
    ScheduleTransmission(list, 4, 7, 5000, 9000000, 1, 50, 0, 0);
    ScheduleTransmission(list, 5, 7, 20, 2000000, 1, 50, 0, 0);
    // Entry 6 belongs to gateway 8 and is never visited by these walks on gateway 7.
    Add(6, 200, 50, 8);
    struct Case {
        const char* name;
        ScheduledTransmissionList::Span span;
        std::vector<uint32_t> visited;
    };
    // A span is {start, length, gateway time}, and intervals are closed: [150, 500] touches entry
    // 1's end and entry 3's start. A span gateway time of 0 matches no entry on the gateway side,
    // even entries whose own gateway time is 0. Entry 4 matches at 5000 on both sides but is
    // visited once.
    const std::vector<Case> cases = {
        {"inside the long entry", {300, 10, 0}, {2}},
        {"touching both ends", {150, 350, 0}, {2, 1, 3}},
        {"before all", {0, 10, 0}, {}},
        {"after all", {5051, 10, 0}, {}},
        {"gateway time of an entry long over", {3000, 10, 2050000}, {5}},
        {"both ways, visited once", {5000, 10, 9000000}, {4}},
        {"server and gateway side, in list order", {120, 10, 2000000}, {5, 2, 1}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> seen;
        EXPECT_TRUE(list.VisitGatewayOverlapping(7, c.span, [&](ScheduledTransmission& entry) {
            seen.push_back(entry.devAddr);
            return true;
        }));
        EXPECT_EQ(seen, c.visited) << c.name;
    }
}

}  // namespace
