#include <gtest/gtest.h>

#include <string>

#include "Utilities/JsonText.h"

namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTextTest, ParsesJsonAndRefusesTheRestWithoutThrowing) {
    struct Case {
        const char* name;
        std::string text;
        bool comments;
        bool parsed;
    };
    const Case cases[] = {
        {"object", R"({"data":"AQID","port":5})", false, true},
        {"comment refused", "// x\n{}", false, false},
        {"comment allowed", "// x\n{} /* y */", true, true},
        {"cut short", R"({"data":)", false, false},
        {"empty", "", false, false},
        {"at the depth limit", Nested(JsonTextDepthLimit), false, true},
        {"past the depth limit", Nested(JsonTextDepthLimit + 1), false, false},
        {"far past it", Nested(100000), false, false},
        {"open to the end", std::string(100000, '{'), false, false},
    };
    for (const Case& c : cases) {
        Json::Value value("unchanged");
        bool parsed = false;
        EXPECT_NO_THROW(parsed = ParseJsonText(c.text, value, c.comments)) << c.name;
        EXPECT_EQ(parsed, c.parsed) << c.name;
        if (!c.parsed) {
            EXPECT_EQ(value, Json::Value("unchanged")) << c.name;
        }
    }
}

}  // namespace
