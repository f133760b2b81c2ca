/*
 * Checks the JSON reader's outcomes and its nesting guard. ReadJsonText returns Parsed, NotJson or
 * TooDeep and never throws, including on very deep or unterminated input. ParseJsonText gives the
 * same result as a bool. The target value is left untouched on every outcome but Parsed.
 * JsonNestingWithinLimit is a bracket scanner that ignores strings and comments.
 */
#include <gtest/gtest.h>

#include <string>

#include "Utilities/JsonText.h"

namespace {

// Makes depth nested arrays: Nested(2) is "[[]]".
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTextTest, ParsesJsonAndRefusesTheRestWithoutThrowing) {
    struct Case {
        const char* name;
        std::string text;
        bool comments;
        JsonTextOutcome outcome;
    };
    const Case cases[] = {
        {"object", R"({"data":"AQID","port":5})", false, JsonTextOutcome::Parsed},
        {"comment refused", "// x\n{}", false, JsonTextOutcome::NotJson},
        {"comment allowed", "// x\n{} /* y */", true, JsonTextOutcome::Parsed},
        {"cut short", R"({"data":)", false, JsonTextOutcome::NotJson},
        {"empty", "", false, JsonTextOutcome::NotJson},
        {"at the depth limit", Nested(JsonNestingLimit), false, JsonTextOutcome::Parsed},
        {"past the depth limit", Nested(JsonNestingLimit + 1), false, JsonTextOutcome::TooDeep},
        {"far past it", Nested(100000), false, JsonTextOutcome::TooDeep},
        {"open to the end", std::string(100000, '{'), false, JsonTextOutcome::TooDeep},
    };
    for (const Case& c : cases) {
        // A sentinel value shows that a refused text leaves the target as it was.
        Json::Value value("unchanged");
        JsonTextOutcome outcome = JsonTextOutcome::Parsed;
        // The outcome is preset to Parsed, so if the call threw, the check that follows would also
        // fail.
        EXPECT_NO_THROW(outcome = ReadJsonText(c.text, value, c.comments)) << c.name;
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(ParseJsonText(c.text, value, c.comments), c.outcome == JsonTextOutcome::Parsed) << c.name;
        if (c.outcome != JsonTextOutcome::Parsed) {
            EXPECT_EQ(value, Json::Value("unchanged")) << c.name;
        }
    }
    // Only TooDeep gets a note, and it spells out the limit of 16 levels.
    EXPECT_EQ(JsonDepthNote(JsonTextOutcome::TooDeep), ": JSON nested deeper than 16 levels");
    EXPECT_EQ(JsonDepthNote(JsonTextOutcome::NotJson), "");
}

// Brackets count only in JSON proper: not inside strings (escaped quotes
// included) or comments, and a closing bracket never counts below zero.
TEST(JsonTextTest, NestingCountsOnlyTheBracketsOfJsonProper) {
    const std::string limit = Nested(JsonNestingLimit);
    const std::string past = Nested(JsonNestingLimit + 1);
    struct Case {
        const char* name;
        std::string text;
        bool within;
    };
    // In "objects past it", the outer object plus the limit of inner braces is one level too many.
    // In "backslash ending a string", the escaped backslash leaves the next quote free to close
    // the string, so the brackets after it count. A carriage return ends a line comment. A quote
    // inside a comment starts no string. A lone slash is neither a comment nor a bracket. Closing
    // brackets never take the count below zero, so the limit still fits after 100 of them.
    const Case cases[] = {
        {"at the limit", limit, true},
        {"past it", past, false},
        {"objects past it", "{\"a\":" + std::string(JsonNestingLimit, '{') + std::string(JsonNestingLimit + 1, '}'),
         false},
        {"brackets in a string", "[\"" + past + "\"]", true},
        {"escaped quote in a string", "[\"\\\"" + past + "\"]", true},
        {"backslash ending a string", "[\"\\\\\"," + past + "]", false},
        {"brackets in a line comment", "// " + past + "\n" + limit, true},
        {"line comment ended by a carriage return", "// x\r" + past, false},
        {"brackets in a block comment", "/* " + past + " */" + limit, true},
        {"block comment closed by stars", "/* x **/" + past, false},
        {"a slash that starts no comment", "[/" + past + "]", false},
        {"quote in a comment", "/* \" */" + past, false},
        {"closing brackets first", std::string(100, ']') + limit, true},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonNestingWithinLimit(c.text.data(), c.text.size()), c.within) << c.name;
}

}  // namespace
