/*
 * Tests that an EUI's 64-bit value, its lowercase dash-separated text and its eight bytes, most
 * significant first, describe one identifier however it was built. Text may use ':' or '-'
 * separators or none, and shorter text gains leading zeros.
 */
#include <gtest/gtest.h>

#include "Lora/EUI.h"

TEST(EUITest, TextValueAndBytesDescribeOneIdentifier) {
    struct Case {
        const char* input;
        bool ok;
        uint64_t value;
        const char* text;
    };
    const Case cases[] = {
        {"1", true, 1, "00-00-00-00-00-00-00-01"},
        {"FF:FF:FF:FF:FF:FF:FF:FE", true, 0xFFFFFFFFFFFFFFFEULL, "ff-ff-ff-ff-ff-ff-ff-fe"},
        {"0102030405060708", true, 0x0102030405060708ULL, "01-02-03-04-05-06-07-08"},
        {"00-80-00-00-0a-00-01-b3", true, 0x008000000A0001B3ULL, "00-80-00-00-0a-00-01-b3"},
        {"", true, 0, "00-00-00-00-00-00-00-00"},
        {"xx-01", false, 1, "00-00-00-00-00-00-00-01"},  // keeps what was read before the bad character
    };
    for (const Case& c : cases) {
        const Lora::EUI eui(c.input);
        EXPECT_EQ(eui.value, c.value) << c.input;
        EXPECT_EQ(eui.text, c.text) << c.input;
        EXPECT_EQ(eui.bytes[0], static_cast<uint8_t>(c.value >> 56)) << c.input;
        EXPECT_EQ(eui.bytes[7], static_cast<uint8_t>(c.value)) << c.input;
        Lora::EUI parsed;
        // SetText reports whether the whole text parsed; empty text counts as parsed and yields 0.
        EXPECT_EQ(parsed.SetText(c.input), c.ok) << c.input;
        EXPECT_EQ(parsed, eui) << c.input;
        EXPECT_EQ(Lora::EUI(c.value).text, c.text) << c.input;
    }
}

TEST(EUITest, DefaultIsAllOnes) {
    const Lora::EUI eui;
    EXPECT_EQ(eui.value, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(eui.text, "ff-ff-ff-ff-ff-ff-ff-ff");
    EXPECT_EQ(eui.length, 8);
}

TEST(EUITest, RefreshFollowsDirectByteWritesAndCopiesCarryEverything) {
    Lora::EUI eui(uint64_t{0});
    eui.bytes[0] = 0xAB;
    // Refresh rebuilds value and text from the bytes and returns the value.
    EXPECT_EQ(eui.Refresh(), 0xAB00000000000000ULL);
    EXPECT_EQ(eui.text, "ab-00-00-00-00-00-00-00");
    Lora::EUI copy;
    copy = eui;
    EXPECT_EQ(copy.value, eui.value);
    EXPECT_EQ(copy.text, eui.text);
    EXPECT_EQ(copy.bytes[0], 0xAB);
    EXPECT_TRUE(Lora::EUI(uint64_t{1}) < Lora::EUI(uint64_t{2}));
    EXPECT_NE(Lora::EUI(uint64_t{1}), Lora::EUI(uint64_t{2}));
}
