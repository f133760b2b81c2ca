/*
 * Checks hex reading and writing. HexToBytes zeroes its buffer and fills it from the last byte
 * backwards as it reads digits from the right of the text, so short texts come out right-aligned.
 * The writers emit lower-case pairs, optionally split by a separator, and may drop leading zeros.
 * HexToInteger and ParseNetId read such text as a big-endian number.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Utilities/HexCodec.h"

namespace {

using Bytes = std::vector<uint8_t>;

}  // namespace

TEST(HexCodecTest, HexToBytesReadsFromTheRightIntoRightAlignedBytes) {
    struct Case {
        const char* text;
        size_t length;
        bool allowSeparators;
        bool ok;
        Bytes expected;
    };
    // Digits pair up from the right whatever separators lie between them, so "12:3" and "1:23"
    // both give 01 23. Reading stops at the first blank after digits, or once the buffer is full,
    // so nothing left of that point is looked at. A bad character or misplaced separator returns
    // false, but the bytes already read stay.
    const Case cases[] = {
        {"01-23-45-67-89-ab-cd-ef", 8, true, true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"01-23-45-67-89-ab-cd-ef", 8, false, false, {0, 0, 0, 0, 0, 0, 0, 0xEF}},  // read so far stays
        {"FF:FF:FF:FF:FF:FF:FF:FE", 8, true, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"1", 8, true, true, {0, 0, 0, 0, 0, 0, 0, 0x01}},
        {"123", 4, true, true, {0, 0, 0x01, 0x23}},
        {"12:3", 4, true, true, {0, 0, 0x01, 0x23}},  // separators do not realign pairs
        {"1:23", 4, true, true, {0, 0, 0x01, 0x23}},
        {"abc-", 2, true, false, {0, 0}},             // separator before any digit
        {"zz12", 2, true, false, {0, 0x12}},
        {" 12 34", 2, true, true, {0, 0x34}},          // reading stops at the inner blank
        {"abcd \t\r\n", 2, true, true, {0xAB, 0xCD}},  // trailing white space skipped
        {"0102030405", 2, true, true, {0x04, 0x05}},   // excess digits ignored
        {"zz0102030405", 2, true, true, {0x04, 0x05}}, // reading ends once full
        {"", 3, true, true, {0, 0, 0}},
        {"AbCdEf", 3, false, true, {0xAB, 0xCD, 0xEF}},
        {"12+34", 2, true, false, {0, 0x34}},
    };
    for (const Case& c : cases) {
        // The buffer is prefilled with 0x5A, so the expectations prove that every byte not read is
        // zeroed, even when reading fails.
        Bytes out(c.length, 0x5A);
        EXPECT_EQ(HexToBytes(c.text, out.data(), out.size(), c.allowSeparators), c.ok) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(HexCodecTest, BytesToHexWritesLowerCasePairsWithOptionalSeparator) {
    struct Case {
        Bytes bytes;
        bool keepLeadingZero;
        char separator;
        const char* expected;
    };
    // Without keepLeadingZero, leading zero bytes and the high zero digit of the first kept byte
    // are dropped: 00 00 01 23 gives "123". All-zero bytes give an empty text.
    const Case cases[] = {
        {{0x00, 0x00, 0x01, 0x23}, true, 0, "00000123"},
        {{0x00, 0x00, 0x01, 0x23}, false, 0, "123"},
        {{0x00, 0x00, 0x01, 0x23}, false, ':', "1:23"},
        {{0x00, 0x00, 0x00}, false, 0, ""},
        {{0xAB, 0x0C}, true, '-', "ab-0c"},
        {{0xFE}, false, 0, "fe"},
        {{}, true, '-', ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BytesToHex(c.bytes.data(), c.bytes.size(), c.keepLeadingZero, c.separator), c.expected);
    }
}

TEST(HexCodecTest, U64ToHexWritesWholeBytesOfAtLeastTheMinimumDigits) {
    struct Case {
        uint64_t value;
        uint32_t minDigits;
        char separator;
        const char* expected;
    };
    // Output is always whole bytes: 0x123 with no minimum gives "0123", and a minimum of 8 digits
    // gives four pairs. The value 0 with no minimum is the one case that yields a single "0".
    const Case cases[] = {
        {0, 0, 0, "0"},
        {0, 1, 0, "0"},
        {0, 2, 0, "00"},
        {42, 16, '-', "00-00-00-00-00-00-00-2a"},
        {0x123, 0, 0, "0123"},
        {0x123456, 6, 0, "123456"},
        {0x1, 8, ':', "00:00:00:01"},
        {0xFFFFFFFFFFFFFFFFULL, 2, 0, "ffffffffffffffff"},
        {0x0102030405060708ULL, 16, 0, "0102030405060708"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(U64ToHex(c.value, c.minDigits, c.separator), c.expected) << c.value;
    }
}

TEST(HexCodecTest, HexToIntegerAndNetIdReadTheBytesMostSignificantFirst) {
    EXPECT_EQ(HexToInteger("00-00-00-00-00-00-00-2a", 8), 42u);
    // A one-byte target keeps only the last pair, 0x34.
    EXPECT_EQ(HexToInteger("1234", 1), 0x34u);
    // Ten bytes are read, but the result holds only the low 8, from 03 to 0a.
    EXPECT_EQ(HexToInteger("0102030405060708090a", 10), 0x030405060708090aULL);  // only the last 8 bytes
    uint8_t netId[3] = {};
    EXPECT_EQ(ParseNetId("12:34:56", netId), 0x123456u);
    EXPECT_EQ(netId[0], 0x12);
    EXPECT_EQ(netId[2], 0x56);
    // A short net id is right-aligned in the 3 bytes, giving 0x13.
    EXPECT_EQ(ParseNetId("13", netId), 0x13u);
}
