#include <gtest/gtest.h>

#include <json/json.h>

#include "NetworkServer/ConfigurationValues.h"

namespace {

TEST(ConfigurationValuesTest, FlagOfEveryJsonTypeIsReadWithoutThrowing) {
    struct Case {
        Json::Value value;
        bool flag;
    };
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
    EXPECT_FALSE(ConfigFlag(Json::Value("not a section"), "enabled"));
}

}  // namespace
