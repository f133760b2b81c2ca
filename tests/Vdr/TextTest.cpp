/*
 * Checks the text helpers on edge cases: empty pieces in splits, whitespace trimming, replacement
 * and case change.
 */
#include <gtest/gtest.h>

#include "Vdr/Text.h"

using VDR::Text::replace;
using VDR::Text::split;
using VDR::Text::toLowerCase;
using VDR::Text::toUpperCase;
using VDR::Text::trim;

TEST(TextTest, SplitKeepsEmptyPieces) {
    EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(split("abc", ','), (std::vector<std::string>{"abc"}));
}

TEST(TextTest, TrimReplaceAndCase) {
    EXPECT_EQ(trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(replace("\"a\"b\"", "\"", ""), "ab");
    // Replacement scans left to right without overlap, so "aaa" gives "ba", and an empty pattern
    // changes nothing.
    EXPECT_EQ(replace("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace("abc", "", "x"), "abc");
    EXPECT_EQ(toUpperCase("Ab-9z"), "AB-9Z");
    // Bytes other than ASCII letters, such as 0xC3, pass through unchanged.
    EXPECT_EQ(toLowerCase("Ab-9Z\xC3"), "ab-9z\xC3");
}
