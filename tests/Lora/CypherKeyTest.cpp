/*
 * Checks that a key's 16 bytes and its lowercase hex text stay in step: the default is all zeros,
 * text may use upper case and '-' separators, short text gains leading zeros, bad text makes
 * SetText return false, and Refresh rebuilds the text after a direct byte write.
 */
#include <gtest/gtest.h>

#include "Lora/CypherKey.h"

TEST(CypherKeyTest, BytesAndTextAgree) {
    const Lora::CypherKey zero;
    EXPECT_EQ(zero.text, std::string(32, '0'));
    EXPECT_EQ(zero.length, 16);

    const uint8_t bytes[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                               0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
    const Lora::CypherKey fromBytes(bytes);
    EXPECT_EQ(fromBytes.text, "2b7e151628aed2a6abf7158809cf4f3c");

    const Lora::CypherKey fromText(std::string("2B7E1516-28AED2A6-ABF71588-09CF4F3C"));
    EXPECT_TRUE(fromText == fromBytes);
    EXPECT_EQ(fromText.text, fromBytes.text);

    Lora::CypherKey key;
    EXPECT_TRUE(key.SetText("1"));
    EXPECT_EQ(key.text, "00000000000000000000000000000001");
    EXPECT_FALSE(key.SetText("not a key"));
    EXPECT_FALSE(key == fromBytes);

    key.bytes[0] = 0xF0;
    key.Refresh();
    EXPECT_EQ(key.text.substr(0, 2), "f0");
}
