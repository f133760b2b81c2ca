/*
 * Tests the fixed-width little- and big-endian readers and writers, plus the conversions between a
 * uint64_t and a given count of bytes. Each writer returns the pointer just past what it stored,
 * so chained calls fill a buffer with no gaps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Utilities/ByteOrder.h"

namespace {

// The last byte, 0x88, has its top bit set. It becomes the highest byte of the little-endian
// 64-bit read and must show no sign extension.
const uint8_t Sample[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};

}  // namespace

TEST(ByteOrderTest, ReadersTakeTheirByteOrder) {
    EXPECT_EQ(ReadU16LittleEndian(Sample), 0x0201u);
    EXPECT_EQ(ReadU32LittleEndian(Sample), 0x04030201u);
    EXPECT_EQ(ReadU64LittleEndian(Sample), 0x8807060504030201ULL);
    EXPECT_EQ(ReadU16BigEndian(Sample), 0x0102u);
    EXPECT_EQ(ReadU32BigEndian(Sample), 0x01020304u);
    EXPECT_EQ(ReadU64BigEndian(Sample), 0x0102030405060788ULL);
    // Count 3 reads the first three bytes as one big-endian number; count 0 reads nothing and
    // gives 0.
    EXPECT_EQ(BytesToU64BigEndian(Sample, 3), 0x010203u);
    EXPECT_EQ(BytesToU64BigEndian(Sample, 0), 0u);
}

TEST(ByteOrderTest, WritersStoreTheirByteOrderAndAdvance) {
    uint8_t out[14] = {};
    uint8_t* next = WriteU16LittleEndian(out, 0x0201);
    next = WriteU32LittleEndian(next, 0x06050403);
    next = WriteU64LittleEndian(next, 0x0E0D0C0B0A090807ULL);
    // 2 + 4 + 8 bytes end exactly at out + 14.
    EXPECT_EQ(next, out + 14);
    for (size_t i = 0; i < sizeof out; ++i) {
        // The values were chosen so that, in either byte order, each byte holds its index plus
        // one.
        EXPECT_EQ(out[i], i + 1) << i;
    }
    next = WriteU16BigEndian(out, 0x0102);
    next = WriteU32BigEndian(next, 0x03040506);
    next = WriteU64BigEndian(next, 0x0708090A0B0C0D0EULL);
    EXPECT_EQ(next, out + 14);
    for (size_t i = 0; i < sizeof out; ++i) {
        EXPECT_EQ(out[i], i + 1) << i;
    }
}

TEST(ByteOrderTest, U64ToBytesWritesOnlyTheLowCountBytes) {
    struct Case {
        uint64_t value;
        size_t count;
        bool bigEndian;
        std::vector<uint8_t> expected;
    };
    // Only count bytes, taken from the low end of the value, are stored. For example, 0xAABBCCDD
    // with count 2 little-endian writes 0xDD 0xCC, and the 0xEE bytes stay as they were.
    const Case cases[] = {
        {0x123456, 3, true, {0x12, 0x34, 0x56, 0xEE}},
        {0x123456, 3, false, {0x56, 0x34, 0x12, 0xEE}},
        {0xAABBCCDD, 2, false, {0xDD, 0xCC, 0xEE, 0xEE}},
        {0xAABBCCDD, 0, true, {0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(4, 0xEE);
        if (c.bigEndian) {
            U64ToBytesBigEndian(c.value, c.count, out.data());
        } else {
            U64ToBytesLittleEndian(c.value, c.count, out.data());
        }
        EXPECT_EQ(out, c.expected) << c.value << " count " << c.count;
    }
}
