#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Database/StoredDevAddrs.h"

namespace {

std::vector<int64_t> Span(int64_t first, int64_t last) {
    std::vector<int64_t> values;
    for (int64_t value = first; value <= last; ++value) values.push_back(value);
    return values;
}

// Runs of held addresses, gaps inside and at the ends of a run, the highest
// DevAddr, and stored values that are no DevAddr.
TEST(StoredDevAddrsTest, FirstFreeAndCountFollowTheRunsOfHeldAddresses) {
    StoredDevAddrs stored;
    EXPECT_FALSE(stored.IsCurrent());
    stored.Reset({5, 6, 7, 9, 9, 20, 0xFFFFFFFF, -1, int64_t(1) << 33});
    EXPECT_TRUE(stored.IsCurrent());
    struct Case {
        uint32_t first;
        uint32_t last;
        bool found;
        uint32_t free;
    };
    const Case cases[] = {
        {1, 10, true, 1},   {5, 10, true, 8},   {6, 7, false, 0},           {9, 9, false, 0},
        {9, 10, true, 10},  {20, 20, false, 0}, {19, 30, true, 19},         {8, 8, true, 8},
        {10, 9, false, 0},  {0, 0, true, 0},    {0xFFFFFFFF, 0xFFFFFFFF, false, 0},
        {0xFFFFFFFE, 0xFFFFFFFF, true, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        uint32_t free = 0;
        EXPECT_EQ(stored.FirstFree(c.first, c.last, free), c.found) << c.first << ".." << c.last;
        EXPECT_EQ(free, c.free) << c.first << ".." << c.last;
    }
    EXPECT_EQ(stored.CountHeld(5, 9), 4u);
    EXPECT_EQ(stored.CountHeld(0, 0xFFFFFFFF), 6u);
    EXPECT_EQ(stored.CountHeld(9, 5), 0u);
}

// An address two rows hold stays held until both let go; a change of many
// rows (merged in one pass) leaves the same as one row at a time.
TEST(StoredDevAddrsTest, AddressesStayHeldWhileAnyRowHoldsThem) {
    StoredDevAddrs stored;
    stored.Reset({9, 9});
    stored.Apply({}, {9});
    EXPECT_TRUE(stored.Holds(9));
    stored.Apply({3}, {9, 3});
    EXPECT_FALSE(stored.Holds(9));
    EXPECT_FALSE(stored.Holds(3));

    // The row at 90 moves away and another row takes 90: it stays held.
    for (bool many : {false, true}) {
        SCOPED_TRACE(many ? "merged" : "row by row");
        const uint32_t last = many ? 200 : 110;
        const uint32_t lastGiven = many ? 70 : 20;
        StoredDevAddrs changed;
        changed.Reset(Span(1, 100));
        std::vector<int64_t> taken = Span(101, last);
        taken.push_back(90);
        std::vector<int64_t> given = Span(1, lastGiven);
        given.push_back(90);
        ASSERT_EQ(taken.size() + given.size() > StoredDevAddrs::MergeFromChanges, many);
        changed.Apply(taken, given);
        EXPECT_EQ(changed.CountHeld(1, last), last - lastGiven);
        uint32_t free = 0;
        ASSERT_TRUE(changed.FirstFree(1, last, free));
        EXPECT_EQ(free, 1u);
        EXPECT_FALSE(changed.FirstFree(lastGiven + 1, last, free));
        EXPECT_TRUE(changed.Holds(90));
    }
}

}  // namespace
