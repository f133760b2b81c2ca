/*
 * Table-driven checks of small text helpers. They cover fixed-point and IPv4 text, word splitting,
 * UTF-8 validation, log escaping, quoted environment values, block counts, hex dumps and network
 * ids derived from names. Most tables also pin down the edge cases: zero divisors, the extremes of
 * the integer types, empty input, and how failure leaves the outputs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "Utilities/TextUtilities.h"

TEST(TextUtilitiesTest, FixedPointDropsTrailingZeros) {
    struct Case {
        int64_t value;
        uint64_t divisor;
        const char* expected;
    };
    // The quotient is written with only trailing fraction zeros dropped. 868100000/1000000 gives
    // "868.1", while 923200000/100 keeps its integer zeros as "9232000". A divisor of 0 prints the
    // value as is. INT64_MIN is rendered exactly, and a zero integer part still keeps its sign, as
    // in "-0.5".
    const Case cases[] = {
        {868100000, 1000000, "868.1"}, {1005, 1000, "1.005"},   {5, 1, "5"},
        {0, 1000000, "0"},             {-1500, 1000, "-1.5"},   {-5, 10, "-0.5"},
        {902300000, 1000000, "902.3"}, {923200000, 100, "9232000"}, {7, 0, "7"},
        {INT64_MIN, 10, "-922337203685477580.8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignedFixedPointToText(c.value, c.divisor), c.expected) << c.value << "/" << c.divisor;
        // The unsigned form must agree wherever the value fits it.
        if (c.value >= 0) {
            EXPECT_EQ(FixedPointToText(static_cast<uint64_t>(c.value), c.divisor), c.expected);
        }
    }
    EXPECT_EQ(FixedPointToText(UINT64_MAX, 1000), "18446744073709551.615");
}

TEST(TextUtilitiesTest, Ipv4TextsAndSocketAddresses) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t port;
    };
    // Each number keeps only its low 8 bits, so 300 becomes 0x2C. A blank after the colon is
    // accepted. In "localhost:80" the address fails, yet the port is still stored.
    const Case cases[] = {
        {"192.168.2.1", true, 0xC0A80201, 0},
        {"127.0.0.1:6677", true, 0x7F000001, 6677},
        {"10.0.0.1: 1780", true, 0x0A000001, 1780},
        {"300.1.2.3", true, 0x2C010203, 0},  // each number cut to 8 bits
        {"10.0.0", false, 0, 0},
        {"localhost:80", false, 0, 80},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting at 1 shows that ParseIpv4 writes 0 when it fails.
        uint32_t address = 1;
        EXPECT_EQ(ParseIpv4(c.text, address), c.ok) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
        sockaddr_in socketAddress{};
        EXPECT_EQ(ParseSocketAddress(c.text, socketAddress), c.ok) << c.text;
        // The family is set to AF_INET even when parsing fails.
        EXPECT_EQ(socketAddress.sin_family, AF_INET);
        EXPECT_EQ(HostOrderAddress(socketAddress), c.address) << c.text;
        EXPECT_EQ(ntohs(socketAddress.sin_port), c.port) << c.text;
    }
    // Addresses are in host order, and the most significant byte is written first.
    EXPECT_EQ(Ipv4ToText(0xC0A80201), "192.168.2.1");
    EXPECT_EQ(Ipv4ToText(0), "0.0.0.0");
    EXPECT_EQ(Ipv4ToText(0xFFFFFFFF), "255.255.255.255");
}

TEST(TextUtilitiesTest, WordsSplitAtWhiteSpaceWithoutQuoting) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    // Words split at blanks, tabs, carriage returns and newlines only, so quotes stay inside the
    // words they touch.
    const Case cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"device list", {"device", "list"}},
        {"  add\t\"a b\"  x\n", {"add", "\"a", "b\"", "x"}},
    };
    for (const Case& c : cases) {
        // SplitWords appends to the vector, so the existing "kept" entry must survive.
        std::vector<std::string> words{"kept"};
        SplitWords(c.text, words);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(words, expected) << c.text;
        EXPECT_EQ(FirstWord(c.text), c.words.empty() ? "" : c.words.front()) << c.text;
        EXPECT_EQ(IsBlank(c.text), c.words.empty()) << c.text;
    }
}

// A leading number after blanks is enough, so trailing text such as "abc" does not make it false.
TEST(TextUtilitiesTest, IsNumberNeedsALeadingNumber) {
    EXPECT_TRUE(IsNumber("42"));
    EXPECT_TRUE(IsNumber(" -1.5e3"));
    EXPECT_TRUE(IsNumber("12abc"));
    EXPECT_FALSE(IsNumber("abc"));
    EXPECT_FALSE(IsNumber(""));
}

// The edges of each sequence length: the last overlong form, the first and
// last code point, the surrogates and the first code point past Unicode.
TEST(TextUtilitiesTest, Utf8IsWellFormedOnlyWithoutOverlongsSurrogatesOrStrayBytes) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII with controls", std::string("a\x00\x7f", 3), true},
        {"two bytes", "Z\xc3\xa4hler", true},
        {"three bytes, first and last", "\xe0\xa0\x80\xef\xbf\xbf", true},
        {"four bytes, first and last", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
        {"Latin-1 byte", "Z\xe4hler", false},
        {"lone continuation", "\x80", false},
        {"overlong two bytes", "\xc1\xbf", false},
        {"overlong three bytes", "\xe0\x9f\xbf", false},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lead byte F5", "\xf5\x80\x80\x80", false},
        {"cut short", "ok\xe2\x82", false},
        {"continuation missing", "\xe2\x28\xa1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
}

// What a log line shows of a peer's text reads back to its bytes alone: a
// literal backslash sequence never looks like an escaped byte.
TEST(TextUtilitiesTest, LogSafeTextEscapesEveryByteThatCouldMakeOrFakeALine) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        std::string shown;
    };
    // Every byte outside printable ASCII becomes a lower-case \xNN, and each backslash is doubled.
    // That way a literal "\x0a" in the input shows as "\\x0a" and cannot pass for an escaped byte.
    // The limit counts input bytes, not output characters, and "..." marks a cut: "abc\n\n" with
    // limit 4 shows four bytes, one of them escaped.
    const Case cases[] = {
        {"printable", "TOO_LATE {\"a\":1}", 64, "TOO_LATE {\"a\":1}"},
        {"line breaks", "a\nFAKE|ERROR|x\r", 64, "a\\x0aFAKE|ERROR|x\\x0d"},
        {"ESC sequence", "\x1b[2Jred", 64, "\\x1b[2Jred"},
        {"NUL inside", std::string("a\0b", 3), 64, "a\\x00b"},
        {"DEL and non-ASCII", "\x7f\xc3\xa4\xff", 64, "\\x7f\\xc3\\xa4\\xff"},
        {"backslash", "C:\\dir", 64, "C:\\\\dir"},
        {"literal escape sequence", "\\x0aFAKE", 64, "\\\\x0aFAKE"},
        {"literal JSON escape", "\\u001b\\n", 64, "\\\\u001b\\\\n"},
        {"at the limit", "abcd", 4, "abcd"},
        {"past the limit", "abcde", 4, "abcd..."},
        {"escaped byte at the limit", "abc\n\n", 4, "abc\\x0a..."},
        {"empty", "", 4, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(LogSafeText(c.text, c.limit), c.shown) << c.name;
}

TEST(TextUtilitiesTest, EnvironmentValueRemovesOneQuotePairPerVariable) {
    // The process id in the prefix keeps these variable names distinct from those of other test
    // processes.
    const std::string prefix = "NIMBRA_TEXT_TEST_" + std::to_string(getpid()) + "_";
    struct Case {
        const char* suffix;
        const char* value;
        const char* expected;
    };
    // Exactly one pair of matching quotes is removed, and only when the same quote opens and
    // closes the value. A mixed pair, or a lone quote, stays as it is, and a nested pair loses
    // only its outer quotes.
    const Case cases[] = {
        {"PLAIN", "abc", "abc"},
        {"DOUBLE", "\"a b\"", "a b"},
        {"SINGLE", "'x'", "x"},
        {"MIXED", "\"x'", "\"x'"},
        {"NESTED", "\"\"x\"\"", "\"x\""},
        {"QUOTE", "\"", "\""},
    };
    for (const Case& c : cases) {
        setenv((prefix + c.suffix).c_str(), c.value, 1);
    }
    for (const Case& c : cases) {
        const auto value = EnvironmentValue(prefix + c.suffix);
        ASSERT_TRUE(value.has_value()) << c.suffix;
        EXPECT_EQ(*value, c.expected) << c.suffix;
    }
    EXPECT_FALSE(EnvironmentValue(prefix + "UNSET").has_value());
}

TEST(TextUtilitiesTest, LastErrorCodeIsTheThreadsErrno) {
    errno = EAGAIN;
    EXPECT_EQ(LastErrorCode(), EAGAIN);
}

TEST(TextUtilitiesTest, BlockCountRoundsUp) {
    struct Case {
        uint32_t length;
        uint32_t blockSize;
        uint32_t blocks;
    };
    // The count is length divided by block size, rounded up, and 0 for a block size of 0.
    // 0xFFFFFFFF/16 has remainder 15, so it rounds to 0x10000000 without wrapping 32 bits.
    const Case cases[] = {{0, 16, 0},  {16, 0, 0},  {1, 16, 1},          {16, 16, 1},
                          {17, 16, 2}, {255, 16, 16}, {0xFFFFFFFF, 16, 0x10000000}};
    for (const Case& c : cases) {
        EXPECT_EQ(BlockCount(c.length, c.blockSize), c.blocks) << c.length << "/" << c.blockSize;
    }
}

TEST(TextUtilitiesTest, HexDumpWritesTitleRuleAndLines) {
    std::vector<uint8_t> bytes(18);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Byte i is i*16+1 truncated to 8 bits, so byte 16 wraps to 0x01.
        bytes[i] = static_cast<uint8_t>(i * 16 + 1);
    }
    const std::string rule(32, '=');
    // Output is the title, a rule of 32 '=', then lines of up to the given number of bytes. With
    // offsets on, each line starts with a three-digit hex offset and three spaces, so byte 16
    // opens with "010". With no bytes, only the title and rule remain.
    EXPECT_EQ(HexDump("Frame", bytes.data(), 18, 8, true),
              "Frame\n" + rule +
                  "\n"
                  "000   01 11 21 31 41 51 61 71\n"
                  "008   81 91 a1 b1 c1 d1 e1 f1\n"
                  "010   01 11\n");
    EXPECT_EQ(HexDump("T", bytes.data(), 3, 16, false), "T\n" + rule + "\n01 11 21\n");
    EXPECT_EQ(HexDump("Empty", bytes.data(), 0, 16, true), "Empty\n" + rule + "\n");
}

TEST(TextUtilitiesTest, NetworkIdIsTheCrc64OfTheName) {
    uint8_t eui[8] = {};
    // The id of the check text "123456789" is returned as 16 lower-case digits, and the same 8
    // bytes are written most significant first. An empty name gives an all-zero id.
    EXPECT_EQ(NetworkIdFromName("123456789", eui), "e9c6d914c4b8d9ca");
    const uint8_t expected[8] = {0xE9, 0xC6, 0xD9, 0x14, 0xC4, 0xB8, 0xD9, 0xCA};
    EXPECT_EQ(memcmp(eui, expected, 8), 0);
    EXPECT_EQ(NetworkIdFromName("", eui), "0000000000000000");
    EXPECT_EQ(NetworkIdFromName("MyNetwork", eui), NetworkIdFromName("MyNetwork", eui));
    EXPECT_NE(NetworkIdFromName("MyNetwork", eui), NetworkIdFromName("MyNetworj", eui));
}
