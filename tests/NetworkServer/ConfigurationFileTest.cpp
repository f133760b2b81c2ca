/*
 * Checks LoadConfigurationFile, which reads a JSON configuration that may contain comments and
 * reports Loaded, Missing, Invalid or TooDeep. Nested builds an object whose one member holds the
 * given depth of nested arrays, so the total nesting is the array depth plus one for the object.
 */
#include <gtest/gtest.h>

#include <string>

#include "NetworkServer/ConfigurationFile.h"
#include "Support/TempDir.h"
#include "Utilities/JsonText.h"

namespace {

// For depth 2 the text is {"a":[[]]}, which is three levels of nesting.
std::string Nested(size_t depth) { return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST(ConfigurationFileTest, ReadsJsonWithCommentsAndRefusesWhatIsNoConfiguration) {
    struct Case {
        const char* name;
        std::string text;
        ConfigurationFileResult expected;
    };
    // JsonNestingLimit - 1 arrays plus the object reach exactly the limit and load. One more
    // array, or 100000, is reported as TooDeep rather than Invalid.
    const Case cases[] = {
        {"comments", "// gateway\n{\"lora\": {\"frequencyBand\": \"EU868\"} /* region */}", ConfigurationFileResult::Loaded},
        {"as deep as outside JSON may nest", Nested(JsonNestingLimit - 1), ConfigurationFileResult::Loaded},
        {"a level deeper", Nested(JsonNestingLimit), ConfigurationFileResult::TooDeep},
        {"cut short", "{\"lora\": {", ConfigurationFileResult::Invalid},
        {"garbage", std::string("\xff\xfe\x00{", 4), ConfigurationFileResult::Invalid},
        {"far deeper", Nested(100000), ConfigurationFileResult::TooDeep},
    };
    TempDir folder;
    for (const Case& c : cases) {
        Json::Value document(Json::objectValue);
        document["kept"] = true;
        const ConfigurationFileResult result = LoadConfigurationFile(folder.Write("nimbra.conf", c.text), document);
        EXPECT_EQ(result, c.expected) << c.name;
        // A file that fails to load leaves the caller's document untouched, which the pre-set kept
        // member shows.
        if (result != ConfigurationFileResult::Loaded) {
            EXPECT_TRUE(document["kept"].asBool()) << c.name;
        }
    }
    Json::Value document;
    EXPECT_EQ(LoadConfigurationFile(folder.File("absent.conf"), document), ConfigurationFileResult::Missing);
}

TEST(ConfigurationFileTest, LoadedDocumentHoldsTheFileContent) {
    TempDir folder;
    Json::Value document;
    ASSERT_EQ(LoadConfigurationFile(folder.Write("nimbra.conf", "{\"udp\": {\"upstreamPort\": 1700}}"), document),
              ConfigurationFileResult::Loaded);
    EXPECT_EQ(document["udp"]["upstreamPort"].asInt(), 1700);
}

}  // namespace
