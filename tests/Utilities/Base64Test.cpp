#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utilities/Base64.h"

namespace {

std::vector<uint8_t> BytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

TEST(Base64Test, EncodesRfc4648VectorsWithAndWithoutPadding) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* padded;
        const char* unpadded;
    };
    const Case cases[] = {
        {BytesOf(""), "", ""},
        {BytesOf("f"), "Zg==", "Zg"},
        {BytesOf("fo"), "Zm8=", "Zm8"},
        {BytesOf("foo"), "Zm9v", "Zm9v"},
        {BytesOf("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
        {BytesOf("abc"), "YWJj", "YWJj"},
        {{0xFF}, "/w==", "/w"},
        {{0xFB, 0xEF, 0xBE}, "++++", "++++"},
    };
    for (const Case& c : cases) {
        char out[16];
        EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size(), out, true), strlen(c.padded));
        EXPECT_STREQ(out, c.padded);
        EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size(), out, false), strlen(c.unpadded));
        EXPECT_STREQ(out, c.unpadded);
        EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size()), c.padded);
    }
}

TEST(Base64Test, DecodeStopsAtPaddingQuoteOrEndAndRefusesBadInput) {
    struct Case {
        const char* text;
        uint16_t capacity;
        uint16_t result;
        std::vector<uint8_t> expected;  // the first bytes of the output
    };
    const Case cases[] = {
        {"AQI=", 16, 2, {0x01, 0x02, 0x00}},
        {"AQ", 16, 1, {0x01, 0x00}},
        {"A", 16, 0, {}},
        {"AQIDBA", 3, 0, {}},                  // a fourth byte would not fit
        {"AQIDBA", 4, 4, {0x01, 0x02, 0x03, 0x04}},
        {"AQID\",\"size\":3", 16, 3, {0x01, 0x02, 0x03, 0x00}},  // inside JSON text
        {"Zm9vYmFy", 6, 6, BytesOf("foobar")},
        {"Zm9v YmFy", 16, 0, {}},              // a blank is outside the alphabet
        {"Zm9v*", 16, 0, {}},
        {"", 16, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.capacity + 2, 0xEE);
        EXPECT_EQ(Base64Decode(c.text, out.data(), c.capacity), c.result) << c.text;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(out[i], c.expected[i]) << c.text << " byte " << i;
        }
        EXPECT_EQ(out[c.capacity], 0xEE) << c.text << ": wrote past the capacity";
    }
    uint8_t out[4];
    EXPECT_EQ(Base64Decode(nullptr, out, sizeof out), 0);
}

TEST(Base64Test, DecodeUndoesEncodeForEveryLength) {
    std::vector<uint8_t> bytes;
    for (size_t length = 0; length <= 255; ++length) {
        const std::string text = Base64Encode(bytes.data(), bytes.size());
        std::vector<uint8_t> out(255);
        EXPECT_EQ(Base64Decode(text.c_str(), out.data(), 255), length);
        out.resize(length);
        EXPECT_EQ(out, bytes) << length;
        bytes.push_back(static_cast<uint8_t>(length * 37 + 11));
    }
}
