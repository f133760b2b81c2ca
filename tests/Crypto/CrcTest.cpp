#include <gtest/gtest.h>

#include <cstring>

#include "Crypto/Crc.h"

namespace {

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

}  // namespace

TEST(CrcTest, Crc64MatchesTheReflectedJonesCheckValue) {
    EXPECT_EQ(Crc64Update(0, Bytes("123456789"), 9), 0xE9C6D914C4B8D9CAULL);
    EXPECT_EQ(Crc64Update(0x1234, Bytes(""), 0), 0x1234u);  // no bytes, CRC unchanged
    // Fed in two pieces it gives the same result as fed at once.
    EXPECT_EQ(Crc64Update(Crc64Update(0, Bytes("1234"), 4), Bytes("56789"), 5), 0xE9C6D914C4B8D9CAULL);
    // Not the ECMA-182 / XZ CRC-64 (check value 0x995DC9BBDF1939FA).
    EXPECT_NE(Crc64Update(0, Bytes("123456789"), 9), 0x995DC9BBDF1939FAULL);
}

TEST(CrcTest, Crc16IsXmodemOverAnEightBitLength) {
    EXPECT_EQ(Crc16Xmodem(Bytes("123456789"), 9), 0x31C3);
    EXPECT_EQ(Crc16Xmodem(Bytes(""), 0), 0);
    EXPECT_EQ(Crc16Xmodem(Bytes("A"), 1), 0x58E5);
}
