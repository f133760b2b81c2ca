/*
 * Tests MatchEuiFilter, which reads a JSON array of filters. Each entry is either one EUI string,
 * written in any separator form, or a two-string array giving an inclusive range. Entries of any
 * other shape are skipped, and a filter that is not an array, or an empty array, matches nothing.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>

#include "Device/JoinFilters.h"

namespace {

// EXPECT_TRUE rather than ASSERT_TRUE, since an ASSERT cannot return from a function that returns
// a value. On a failed parse the case still runs, on a null value.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
    return value;
}

// A reversed range (low above high) matches nothing. So does a three-element array, even though
// its middle element equals the EUI.
TEST(JoinFiltersTest, SingleEuisAndInclusiveRangesAllow) {
    struct Case {
        const char* filters;
        const char* eui;
        bool match;
    };
    // The range cases include both bounds (…10 and …1f) and the values just outside them. The
    // 8000…–ffff… range checks values with the top bit set. The mixed array only matches through
    // its plain string entry.
    const Case cases[] = {
        {R"([["00-00-00-00-00-00-00-10","00-00-00-00-00-00-00-1f"]])", "000000000000001f", true},
        {R"([["00-00-00-00-00-00-00-10","00-00-00-00-00-00-00-1f"]])", "0000000000000010", true},
        {R"([["00-00-00-00-00-00-00-10","00-00-00-00-00-00-00-1f"]])", "0000000000000020", false},
        {R"([["00-00-00-00-00-00-00-10","00-00-00-00-00-00-00-1f"]])", "000000000000000f", false},
        {R"([["00-00-00-00-00-00-00-1f","00-00-00-00-00-00-00-10"]])", "0000000000000015", false},
        {R"([["0000000000000010","0000000000000015","000000000000001f"]])", "0000000000000015", false},
        {R"([["8000000000000000","ffffffffffffffff"]])", "f000000000000000", true},
        {R"(["00:11:22:33:44:55:66:77"])", "0011223344556677", true},
        {R"(["0011223344556677"])", "0011223344556678", false},
        {R"([5, {"eui":"0011223344556677"}, ["0011223344556677", 9], "0011223344556677"])", "0011223344556677",
         true},
        {R"([5, {"eui":"0011223344556677"}, ["0011223344556677", 9]])", "0011223344556677", false},
        {R"({"eui":"0011223344556677"})", "0011223344556677", false},
        {R"([])", "0011223344556677", false},
    };
    // The filter text and EUI are streamed on failure, since the table has no names for
    // SCOPED_TRACE.
    for (const Case& c : cases)
        EXPECT_EQ(MatchEuiFilter(Lora::EUI(std::string(c.eui)), Parse(c.filters)), c.match)
            << c.filters << " " << c.eui;
}

}  // namespace
