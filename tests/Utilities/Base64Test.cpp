/*
 * Tests the Base64 encoder and three decoders against fixed vectors. Base64Encode either writes
 * into a caller buffer, with or without padding, and returns the text length, or returns a padded
 * std::string. Base64Decode stops at padding, a quote or the end of the text, and returns 0 for
 * any text it refuses. Base64DecodeStrict takes a pointer and a length, and reports a Base64Fault
 * along with the count of bytes written. Base64StrictLength runs the same checks without writing
 * anything. A round-trip test ties the encoder to both decoders for every length from 0 to 255.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utilities/Base64.h"

namespace {

// Copies the characters as bytes with no terminating NUL, so "" gives an empty vector.
std::vector<uint8_t> BytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

TEST(Base64Test, EncodesRfc4648VectorsWithAndWithoutPadding) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* padded;
        const char* unpadded;
    };
    // Unpadded text drops the '=' that fill the last four-character group. For example, the single
    // byte "f" carries 8 bits, which need two characters, "Zg", and the two '=' are the fill. The
    // 0xFF and 0xFB 0xEF 0xBE cases exercise the '/' and '+' characters.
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
        // EXPECT_STREQ relies on the encoder putting a NUL after the returned count. Sixteen bytes
        // hold the longest text here, eight characters, with room to spare.
        char out[16];
        EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size(), out, true), strlen(c.padded));
        EXPECT_STREQ(out, c.padded);
        EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size(), out, false), strlen(c.unpadded));
        EXPECT_STREQ(out, c.unpadded);
        // The overload without a buffer returns a std::string and pads by default.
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
    // A trailing 0x00 in an expected vector, where the buffer was prefilled with 0xEE, shows that
    // the decoder writes a zero after the bytes when room is left. "AQ" gives one byte because two
    // characters carry 12 bits, 8 of which make a byte. "A" alone carries only 6 bits, so the
    // result is 0.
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
        // The two 0xEE bytes past the capacity stay untouched unless the decoder overruns.
        std::vector<uint8_t> out(c.capacity + 2, 0xEE);
        EXPECT_EQ(Base64Decode(c.text, out.data(), c.capacity), c.result) << c.text;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(out[i], c.expected[i]) << c.text << " byte " << i;
        }
        // With capacity 4 and four decoded bytes, this also proves that no terminating zero lands
        // past a full buffer.
        EXPECT_EQ(out[c.capacity], 0xEE) << c.text << ": wrote past the capacity";
    }
    uint8_t out[4];
    // A null text decodes to nothing.
    EXPECT_EQ(Base64Decode(nullptr, out, sizeof out), 0);
}

TEST(Base64Test, DecodeUndoesEncodeForEveryLength) {
    std::vector<uint8_t> bytes;
    // Lengths 0 through 255 hit every remainder modulo 3 many times. On each pass, bytes holds
    // exactly `length` bytes.
    for (size_t length = 0; length <= 255; ++length) {
        const std::string text = Base64Encode(bytes.data(), bytes.size());
        std::vector<uint8_t> out(255);
        EXPECT_EQ(Base64Decode(text.c_str(), out.data(), 255), length);
        out.resize(length);
        EXPECT_EQ(out, bytes) << length;
        // The strict decode takes the padded and the unpadded text, into room
        // for just their bytes.
        for (bool pad : {true, false}) {
            const std::string written = Base64Encode(bytes.data(), bytes.size(), pad);
            std::vector<uint8_t> strict(255);
            size_t count = 0;
            // The room given equals the byte count exactly, so the strict decoder must need no
            // slack, and count reports the bytes written.
            ASSERT_EQ(Base64DecodeStrict(written.data(), written.size(), strict.data(), length, count),
                      Base64Fault::None)
                << written;
            strict.resize(count);
            EXPECT_EQ(strict, bytes) << written;
        }
        // The cast wraps length * 37 + 11 modulo 256, so neighbouring bytes differ.
        bytes.push_back(static_cast<uint8_t>(length * 37 + 11));
    }
}

TEST(Base64Test, StrictDecodeTakesOnlyCleanTextsAndTakesThemWhole) {
    struct Case {
        std::string text;
        size_t capacity;
        Base64Fault fault;
        std::vector<uint8_t> bytes;
    };
    using F = Base64Fault;
    // Every faulty case expects zero bytes written, so the strict decoder writes nothing on
    // failure. "AQ=" fails because a two-character final group needs "==" to complete it. "A==="
    // is a single data character before padding.
    const Case cases[] = {
        {"AQID", 16, F::None, {0x01, 0x02, 0x03}},
        {"AQI=", 16, F::None, {0x01, 0x02}},
        {"AQ==", 16, F::None, {0x01}},
        {"AQI", 16, F::None, {0x01, 0x02}},  // unpadded
        {"AQ", 16, F::None, {0x01}},
        {"", 16, F::None, {}},
        {"Zm9vYmFy", 6, F::None, BytesOf("foobar")},
        {"AR==", 16, F::None, {0x01}},  // bits past the last byte are not looked at
        // A NUL, a blank or any other character outside the alphabet, wherever it is.
        {std::string("AQ\0ID", 5), 16, F::OutsideAlphabet, {}},
        {std::string("\0AQID", 5), 16, F::OutsideAlphabet, {}},
        {std::string("AQID\0", 5), 16, F::OutsideAlphabet, {}},
        {"AQ ID", 16, F::OutsideAlphabet, {}},
        {"AQID\n", 16, F::OutsideAlphabet, {}},
        {"!!!!", 16, F::OutsideAlphabet, {}},
        {"AQ-_", 16, F::OutsideAlphabet, {}},  // the URL alphabet is another one
        {"AQID\",\"x", 16, F::OutsideAlphabet, {}},
        // Padding only at the end and only as much as completes the last group.
        {"AQ=ID", 16, F::MisplacedPadding, {}},
        {"AQ==AQ==", 16, F::MisplacedPadding, {}},
        {"AQ=", 16, F::MisplacedPadding, {}},
        {"AQI==", 16, F::MisplacedPadding, {}},
        {"AQID=", 16, F::MisplacedPadding, {}},
        {"AQID====", 16, F::MisplacedPadding, {}},
        {"=", 16, F::MisplacedPadding, {}},
        {"A", 16, F::LoneCharacter, {}},
        {"AQIDB", 16, F::LoneCharacter, {}},
        {"A===", 16, F::LoneCharacter, {}},
        {"AQIDBA", 3, F::TooLong, {}},
        {"AQIDBA==", 4, F::None, {0x01, 0x02, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        // One 0xEE guard byte sits just past the capacity.
        std::vector<uint8_t> out(c.capacity + 1, 0xEE);
        // The 99 sentinel shows that written is assigned on every path, failures included.
        size_t written = 99;
        EXPECT_EQ(Base64DecodeStrict(c.text.data(), c.text.size(), out.data(), c.capacity, written), c.fault)
            << c.text;
        ASSERT_EQ(written, c.bytes.size()) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)), c.bytes)
            << c.text;
        EXPECT_EQ(out[c.capacity], 0xEE) << c.text << ": wrote past the capacity";
        // Base64FaultText gives an empty message for None and a non-empty one for each fault used
        // here.
        EXPECT_EQ(Base64FaultText(c.fault)[0] == '\0', c.fault == F::None) << c.text;
        // The check alone finds the same fault, and the length whatever the room.
        size_t bytes = 99;
        const Base64Fault checked = Base64StrictLength(c.text.data(), c.text.size(), bytes);
        // TooLong depends on the room, which Base64StrictLength does not take, so the check alone
        // reports None there.
        EXPECT_EQ(checked, c.fault == F::TooLong ? F::None : c.fault) << c.text;
        if (c.fault != F::TooLong) {
            EXPECT_EQ(bytes, c.bytes.size()) << c.text;
        }
    }
    size_t bytes = 0;
    // "AQIDBA" is four characters giving 3 bytes plus two giving 1, so 4 bytes.
    EXPECT_EQ(Base64StrictLength("AQIDBA", 6, bytes), F::None);
    EXPECT_EQ(bytes, 4u);
}
