#include <gtest/gtest.h>

#include "Device/DevNonceCache.h"
#include "Support/ManualClock.h"

namespace {

const char* const Device1 = "00-11-22-33-44-55-66-77";
const char* const Device2 = "00-11-22-33-44-55-66-78";

// The clock starts on a whole second, so a pair still blocks exactly 600 s
// later and is free again 1 ms after that.
class DevNonceCacheTest : public ::testing::Test {
protected:
    ManualClock clock{1000000};
    DevNonceCache cache;
};

TEST_F(DevNonceCacheTest, RecordedPairBlocksForSixHundredSeconds) {
    EXPECT_FALSE(cache.IsDuplicate(Device1, 16));
    EXPECT_TRUE(cache.Record(Device1, 16));
    EXPECT_TRUE(cache.IsDuplicate(Device1, 16));
    EXPECT_FALSE(cache.IsDuplicate(Device2, 16));
    EXPECT_FALSE(cache.IsDuplicate(Device1, 17));

    clock.AdvanceMs(600000);
    EXPECT_TRUE(cache.IsDuplicate(Device1, 16));
    EXPECT_FALSE(cache.Record(Device1, 16));
    clock.AdvanceMs(1);
    EXPECT_FALSE(cache.IsDuplicate(Device1, 16));
    EXPECT_TRUE(cache.Record(Device1, 16));
    // The window starts again from the new record.
    clock.AdvanceMs(599000);
    EXPECT_TRUE(cache.IsDuplicate(Device1, 16));
}

TEST_F(DevNonceCacheTest, RecordTimeIsCutToWholeSeconds) {
    clock.AdvanceMs(999);
    EXPECT_TRUE(cache.Record(Device1, 1));
    clock.AdvanceMs(599001);
    EXPECT_TRUE(cache.IsDuplicate(Device1, 1));
    clock.AdvanceMs(1);
    EXPECT_FALSE(cache.IsDuplicate(Device1, 1));
}

TEST_F(DevNonceCacheTest, CheckingRecordsNothing) {
    EXPECT_FALSE(cache.IsDuplicate(Device1, 5));
    EXPECT_FALSE(cache.IsDuplicate(Device1, 5));
    EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(DevNonceCacheTest, PairsPastTheWindowAreDropped) {
    // One pair a second for 500 s, then the first 250 age out, then the rest.
    for (uint16_t nonce = 0; nonce < 500; ++nonce) {
        cache.Record(nonce % 2 ? Device1 : Device2, nonce);
        clock.AdvanceMs(1000);
    }
    EXPECT_EQ(cache.Size(), 500u);
    clock.AdvanceMs(600000 - 500000 + 249001);
    EXPECT_FALSE(cache.IsDuplicate(Device1, 1));
    EXPECT_EQ(cache.Size(), 250u);
    EXPECT_TRUE(cache.IsDuplicate(Device2, 250));
    clock.AdvanceMs(250000);
    EXPECT_FALSE(cache.IsDuplicate(Device2, 498));
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(DevNonceCacheProcessTest, ReplayCheckUsesTheProcessWideCache) {
    ManualClock clock;
    EXPECT_FALSE(IsDuplicateDevNonce("01-01-01-01-01-01-01-01", 7));
    ASSERT_TRUE(JoinNonceCache().Record("01-01-01-01-01-01-01-01", 7));
    EXPECT_TRUE(IsDuplicateDevNonce("01-01-01-01-01-01-01-01", 7));
}

}  // namespace
