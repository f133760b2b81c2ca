/*
 * Tests the fixed-capacity byte records: DataRecordFL always reports its capacity as its length,
 * DataRecordVL starts empty and tracks what it holds, and both copy at most their capacity,
 * leaving later bytes zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Lora/DataRecord.h"

TEST(DataRecordTest, NewRecordsHoldZeroBytes) {
    const DataRecord<25> plain;
    EXPECT_EQ(plain.length, 25);
    const DataRecordFL<16> fixed;
    EXPECT_EQ(fixed.length, 16);
    const DataRecordVL<255> variable;
    EXPECT_EQ(variable.length, 0);
    for (uint8_t byte : variable.bytes) {
        EXPECT_EQ(byte, 0);
    }
}

TEST(DataRecordTest, VariableRecordKeepsAtMostItsCapacity) {
    std::vector<uint8_t> source(300);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(i + 1);
    }
    struct Case {
        size_t count;
        uint16_t length;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {255, 255}, {256, 255}, {300, 255}};
    for (const Case& c : cases) {
        DataRecordVL<255> record;
        record.Assign(source.data(), 300);  // earlier, longer content must not survive
        record.Assign(source.data(), c.count);
        EXPECT_EQ(record.length, c.length) << c.count;
        for (size_t i = 0; i < 255; ++i) {
            EXPECT_EQ(record.bytes[i], i < c.length ? source[i] : 0) << c.count << " byte " << i;
        }
    }
}

TEST(DataRecordTest, AssignFromRecordOfOtherCapacityCutsToOwnCapacity) {
    DataRecordVL<255> large;
    std::vector<uint8_t> source(40, 0xAB);
    large.Assign(source.data(), source.size());
    DataRecordVL<25> small;
    // The 40 bytes of large are cut to 25; copying back keeps 25, so back equals small but not the
    // 40-byte large.
    small.Assign(large);
    EXPECT_EQ(small.length, 25);
    EXPECT_EQ(small.bytes[24], 0xAB);
    DataRecordVL<255> back;
    back.Assign(small);
    EXPECT_EQ(back.length, 25);
    EXPECT_TRUE(back == small);
    EXPECT_FALSE(back == large);
}

TEST(DataRecordTest, FixedRecordStaysFullLength) {
    const uint8_t source[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    DataRecordFL<8> full(source, 20);
    EXPECT_EQ(full.length, 8);
    EXPECT_EQ(full.bytes[7], 8);
    // Three source bytes fill bytes 0–2; bytes 3–7 stay zero while length stays 8.
    DataRecordFL<8> partial(source, 3);
    EXPECT_EQ(partial.length, 8);
    EXPECT_EQ(partial.bytes[2], 3);
    EXPECT_EQ(partial.bytes[3], 0);
}
