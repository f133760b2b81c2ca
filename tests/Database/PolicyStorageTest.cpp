/*
 * Tests how ADR policies and application networks are stored, read back, updated and deleted
 * through the database fixture's `db`, checking the stored columns with raw SQL through `Row` and
 * `Rows`. Each test builds its input as JSON text parsed by `Parse` and then compares the method's
 * return value, the table contents and any logged errors. Setting `updated_at` to 'old' before an
 * update shows which rows the update touched.
 */
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "Support/LogCapture.h"
#include "Vdr/Logger.h"

namespace {

class PolicyStorageTest : public DatabaseFixture {
protected:
    // The return value of `parse` is not checked, so every literal passed here must be valid JSON
    // for the test to mean anything.
    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }
};

TEST_F(PolicyStorageTest, AdrPolicyKeepsItsLimitValuesAsJsonText) {
    // The policy is added with `limit_values` as a JSON array, and the next line expects the
    // column to hold that array as compact text with no spaces.
    EXPECT_EQ(db->AddAdrPolicy(Parse(R"({"adr_policy_id": "policy", "adr_policy_uuid": "uuid-1", "type": "fixed",
        "limit_type": "dr", "limit_values": [15, 15, 25, 45, 0], "adr_ack_limit_type": "count",
        "adr_ack_limit_value": 64, "adr_step": 2, "adr_min_dr": 0})")),
              1);
    EXPECT_EQ(Row("SELECT limit_values FROM adr_policies;"), "[15,15,25,45,0]");
    LoraDatabase::AdrPolicyRow row = db->GetAdrPolicy("uuid-1");
    EXPECT_EQ(row.id, 1);
    EXPECT_EQ(row.adr_policy_id, "policy");
    EXPECT_EQ(row.type, "fixed");
    EXPECT_EQ(row.limit_values, Parse("[15, 15, 25, 45, 0]"));
    EXPECT_EQ(row.adr_ack_limit_value, 64);
    EXPECT_EQ(row.adr_step.value, 2);
    // `adr_min_dr` was given as 0 and `adr_max_dr` was not given at all, so a stored zero counts
    // as set while a missing member does not.
    EXPECT_TRUE(row.adr_min_dr.IsSet());
    EXPECT_FALSE(row.adr_max_dr.IsSet());

    // Reading through a client built from `AdrPolicyRow::Select` must give the same row that
    // `GetAdrPolicy` returns, including the same creation time.
    LoraDatabase::AdrPolicyClient reader(db->GetSqlDb(), std::string(AdrPolicyRow::Select) + ";");
    LoraDatabase::AdrPolicyRow listed(reader);
    EXPECT_EQ(listed.adr_policy_uuid, row.adr_policy_uuid);
    EXPECT_EQ(listed.limit_values, row.limit_values);
    EXPECT_EQ(listed.created_at, row.created_at);

    EXPECT_EQ(db->AdrPolicyExists("policy"), 1);
    EXPECT_EQ(db->AdrPolicyUuidExists("uuid-1"), 1);
    EXPECT_EQ(db->AdrPolicyUuidExists("uuid-2"), 0);
    EXPECT_EQ(db->GetAdrPolicy("uuid-2").id, -1);
    LogCapture log;
    // A second add with a uuid that is already stored returns 0 and logs nothing at error level,
    // even though its `adr_policy_id` is new.
    EXPECT_EQ(db->AddAdrPolicy(Parse(R"({"adr_policy_id": "other", "adr_policy_uuid": "uuid-1"})")), 0);
    EXPECT_TRUE(log.LinesAt(VDR::Logger::ERROR_LEVEL).empty());
    // A string where `limit_values` expects an array makes the add fail, and that failure is
    // logged.
    EXPECT_EQ(db->AddAdrPolicy(Parse(R"({"adr_policy_id": "p", "limit_values": "x"})")), 0);
    EXPECT_TRUE(log.Contains("SQL Query failed to add adr policy record"));
}

TEST_F(PolicyStorageTest, AdrPolicyUpdatesKeepIdAndUuid) {
    ASSERT_EQ(db->AddAdrPolicy(Parse(R"({"adr_policy_id": "a", "adr_policy_uuid": "ua", "type": "t"})")), 1);
    ASSERT_EQ(db->AddAdrPolicy(Parse(R"({"adr_policy_id": "b", "adr_policy_uuid": "ub", "type": "t"})")), 1);
    Exec("UPDATE adr_policies SET updated_at = 'old';");
    // The policy is found by its uuid.
    EXPECT_EQ(db->UpdateAdrPolicy(Parse(R"({"adr_policy_id": "b", "adr_policy_uuid": "ua"})")), 1);
    // Row `ua` keeps its `adr_policy_id` "a" even though the update asked for "b". Only its
    // `updated_at` changes, and row `ub` is left alone.
    EXPECT_EQ(Rows("SELECT adr_policy_id, adr_policy_uuid, type, updated_at != 'old' FROM adr_policies ORDER BY id;"),
              (std::vector<std::string>{"a|ua|t|1", "b|ub|t|0"}));
    // An update that finds no policy changes nothing and says so.
    EXPECT_EQ(db->UpdateAdrPolicy(Parse(R"({"adr_policy_id": "a", "adr_policy_uuid": "nobody"})")), 0);
    // The row is chosen by the JSON's `id` member, 2, and a JSON null clears `adr_step` to SQL
    // NULL.
    EXPECT_EQ(db->UpdateAdrPolicyByRowId(0, Parse(R"({"id": 2, "type": "dynamic", "adr_step": null})")), 1);
    EXPECT_EQ(Row("SELECT type, adr_step IS NULL FROM adr_policies WHERE id = 2;"), "dynamic|1");
    db->DeleteAdrPolicy("ua");
    EXPECT_EQ(Rows("SELECT adr_policy_id FROM adr_policies;"), std::vector<std::string>{"b"});
}

TEST_F(PolicyStorageTest, ApplicationNetworkStoresEuiAndOptionsWithoutQuotes) {
    Json::Value network = Parse(R"({"app_net_id": "net", "app_net_uuid": "n-1", "eui": "01-23-45-67-89-AB-CD-EF",
        "url": "https://example.invalid/x", "options": {"username": "a\"b", "port": 8}})");
    EXPECT_EQ(db->AddApplicationNetwork(network), 1);
    // `AddApplicationNetwork` changes its argument: quote characters are stripped from option
    // strings in the caller's `Json::Value` as well as in the stored text.
    EXPECT_EQ(network["options"]["username"].asString(), "ab");
    // The EUI is stored as 16 lowercase hex digits with no dashes, and the options are stored as
    // compact JSON text.
    EXPECT_EQ(Row("SELECT eui, options FROM application_networks;"),
              "0123456789abcdef|{\"port\":8,\"username\":\"ab\"}");
    EXPECT_EQ(db->ApplicationNetworkEuiExists(Lora::EUI(std::string("01-23-45-67-89-ab-cd-ef"))), 1);
    // The EUI "01" is a different value from the stored one, so the lookup returns 0.
    EXPECT_EQ(db->ApplicationNetworkEuiExists(Lora::EUI(std::string("01"))), 0);
    EXPECT_EQ(db->ApplicationNetworkExists("n-1"), 1);

    LoraDatabase::ApplicationNetworkRow row = db->GetApplicationNetwork("n-1");
    EXPECT_EQ(row.id, 1);
    EXPECT_EQ(row.app_net_id, "net");
    EXPECT_EQ(row.eui.text, "01-23-45-67-89-ab-cd-ef");
    EXPECT_EQ(row.url, "https://example.invalid/x");
    EXPECT_EQ(row.options["username"].asString(), "ab");
    EXPECT_EQ(db->GetApplicationNetwork("n-2").id, -1);

    Json::Value again = Parse(R"({"app_net_uuid": "n-1", "eui": "02"})");
    // Adding the same uuid again returns 0, even with a different EUI.
    EXPECT_EQ(db->AddApplicationNetwork(again), 0);
}

TEST_F(PolicyStorageTest, ApplicationNetworkUpdatesMatchTheUuid) {
    for (const char* json : {R"({"app_net_id": "a", "app_net_uuid": "ua", "eui": "01", "url": "u"})",
                             R"({"app_net_id": "b", "app_net_uuid": "ub", "eui": "02", "url": "u"})"}) {
        Json::Value network = Parse(json);
        ASSERT_EQ(db->AddApplicationNetwork(network), 1);
    }
    Exec("UPDATE application_networks SET updated_at = 'old';");
    Json::Value update = Parse(R"({"app_net_uuid": "ub", "url": "v", "options": {"api_key": "k\"1"}})");
    EXPECT_EQ(db->UpdateApplicationNetwork(update), 1);
    // As with adds, the update strips the quote from the option value held by the caller.
    EXPECT_EQ(update["options"]["api_key"].asString(), "k1");
    EXPECT_EQ(Rows("SELECT app_net_id, url, options, updated_at != 'old' FROM application_networks ORDER BY id;"),
              (std::vector<std::string>{"a|u||0", "b|v|{\"api_key\":\"k1\"}|1"}));
    Json::Value byRow = Parse(R"({"id": 1, "app_net_id": "ignored", "eui": "ff"})");
    EXPECT_EQ(db->UpdateApplicationNetworkByRowId(0, byRow), 1);
    // The JSON's `id` picks row 1, and its `app_net_id` is not written. The short EUI "ff" is
    // left-padded with zeros to 16 hex digits.
    EXPECT_EQ(Row("SELECT app_net_id, eui FROM application_networks WHERE id = 1;"), "a|00000000000000ff");
    Json::Value idsOnly = Parse(R"({"app_net_id": "x", "app_net_uuid": "ua"})");
    // An update that carries only the two ids still finds its row by uuid and reports 1.
    EXPECT_EQ(db->UpdateApplicationNetwork(idsOnly), 1);
    db->DeleteApplicationNetwork("ua");
    EXPECT_EQ(Rows("SELECT app_net_uuid FROM application_networks;"), std::vector<std::string>{"ub"});
}

}  // namespace
