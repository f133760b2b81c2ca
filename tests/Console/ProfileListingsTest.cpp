// The profile, application-network and ADR-policy listings through the
// command port, on the profiles the schema brings.

#include "Console/ConsoleFixture.h"

namespace ConsoleTest {
namespace {

// Checks the profile, application network and ADR policy commands against the rows the schema
// stores. The three network profiles come back as JSON with fixed ids, names, classes and member
// counts. The plain table starts with its header, and each further command's reply is compared
// byte for byte, including syntax reports, empty JSON lists and a not-found failure.
TEST_F(BlackBoxConsoleTest, ListsTheStoredProfilesAndPolicies) {
    Start();
    const Json::Value profiles = JsonReply("profiles network list json");
    ASSERT_EQ(profiles.size(), 3u) << Log();
    const char* const classes[] = {"A", "B", "C"};
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        EXPECT_EQ(profiles[i]["id"].asUInt(), i + 1);
        EXPECT_EQ(profiles[i]["network_profile_id"], std::string("DEFAULT-CLASS-") + classes[i]);
        EXPECT_EQ(profiles[i]["device_class"], classes[i]);
        // The three ADR settings are listed as members but hold nothing, so each reads as JSON
        // null.
        for (const char* unread : {"adr_step", "adr_min", "adr_max"}) EXPECT_TRUE(profiles[i][unread].isNull());
        EXPECT_EQ(profiles[i].size(), 28u);
    }
    const std::string table = Reply("profile network");
    // rfind from position 0 can only match at the start, so this is a prefix test on the table's
    // header.
    EXPECT_EQ(table.rfind("ID         Network Profile ID Channel Mask", 0), 0u);
    EXPECT_NE(table.find("\n1          DEFAULT-CLASS-A    "), std::string::npos) << table;

    const struct {
        const char* command;
        std::string reply;
    } table2[] = {
        {"profiles", SyntaxReport("profiles", 1)},
        {"profile device json", SyntaxReport("profile device json", 3)},
        {"appnet list json", "[]\r\n"},
        {"adr json", SyntaxReport("adr json", 2)},
        {"adr list json", "[]\r\n"},
        {"adr",
         "Adr Policy ID            ADR Policy UUIDLimit Type  Values      ADR ACK Type"
         "ADR ACK LimitADR Step    ADR Min     ADR Max     Created               \n"},
        {"appnet get 0e-5a-3c-00-00-00-e1-9c",
         "{\"message\":\"application network not found\",\"status\":\"fail\"}\n"},
    };
    for (const auto& exchange : table2) EXPECT_EQ(Reply(exchange.command), exchange.reply) << exchange.command;
}

}  // namespace
}  // namespace ConsoleTest
