/*
 * Checks two configuration readers. ConfigFlag turns a JSON value of any type into a bool without
 * throwing. CheckedCount reads a bounded, non-negative whole count, and when it cannot, it logs
 * one warning that names the setting, shows the value and says what is wrong.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include "NetworkServer/ConfigurationValues.h"
#include "Support/LogCapture.h"

namespace {

TEST(ConfigurationValuesTest, FlagOfEveryJsonTypeIsReadWithoutThrowing) {
    struct Case {
        Json::Value value;
        bool flag;
    };
    // Only booleans and numbers can give true. Any nonzero integer, including both 64-bit
    // extremes, is true, and 2.0 is true while 0.5 is false. Strings, even "true", arrays, objects
    // and null are all false.
    const Case cases[] = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {-3, true},
        {Json::Value(Json::UInt64(18446744073709551615ULL)), true},
        {Json::Value(Json::Int64(-9223372036854775807LL - 1)), true},
        {2.0, true},
        {0.5, false},
        {"true", false},
        {Json::Value(Json::arrayValue), false},
        {Json::Value(Json::objectValue), false},
        {Json::Value(), false},
    };
    for (const Case& c : cases) {
        Json::Value section(Json::objectValue);
        section["enabled"] = c.value;
        bool flag = false;
        EXPECT_NO_THROW(flag = ConfigFlag(section, "enabled")) << c.value;
        EXPECT_EQ(flag, c.flag) << c.value;
    }
    // A section that is not an object gives false.
    EXPECT_FALSE(ConfigFlag(Json::Value("not a section"), "enabled"));
}

// A count that cannot be read says why, in text and in number form alike.
TEST(ConfigurationValuesTest, CheckedCountSaysWhatIsWrongWithTheValue) {
    struct Case {
        Json::Value value;
        const char* warning;  // null: read as 42, or (null value) absent without a word
    };
    // Strings are trimmed and read as numbers, so " 42 " counts but "4 2" does not, and doubles
    // must be whole. Values from text are quoted in the warning while other types are printed as
    // JSON. -1 is reported as negative, and 1001, a 20-digit string or 1e30 as above the maximum
    // of 1000.
    const Case cases[] = {
        {42, nullptr},
        {" 42 ", nullptr},
        {42.0, nullptr},
        {Json::Value(), nullptr},
        {"abc", "Lease time \"abc\" is not a whole number, using the default"},
        {"", "Lease time \"\" is not a whole number, using the default"},
        {"4 2", "Lease time \"4 2\" is not a whole number, using the default"},
        {42.5, "Lease time 42.5 is not a whole number, using the default"},
        {true, "Lease time true is not a whole number, using the default"},
        {Json::Value(Json::arrayValue), "Lease time [] is not a whole number, using the default"},
        {-1, "Lease time -1 is negative, using the default"},
        {" -7", "Lease time \" -7\" is negative, using the default"},
        {1001, "Lease time 1001 is above the maximum of 1000, using the default"},
        {"18446744073709552000", "Lease time \"18446744073709552000\" is above the maximum of 1000, using the default"},
        {1e30, "Lease time 1e+30 is above the maximum of 1000, using the default"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const std::optional<uint64_t> count = CheckedCount("Lease time", c.value, 1000, "using the default");
        // A null value returns no count and logs nothing, just like an absent key.
        EXPECT_EQ(count.has_value(), c.warning == nullptr && !c.value.isNull()) << c.value;
        EXPECT_EQ(count.value_or(42), 42u) << c.value;
        // Only lines logged at level 20 are collected, and each failing case must produce exactly
        // its one expected line.
        const std::vector<std::string> warnings = log.LinesAt(20);
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty()) << c.value;
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.value;
        }
    }
}

}  // namespace
