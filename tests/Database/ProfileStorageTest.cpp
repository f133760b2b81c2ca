/*
 * Tests how device and network profiles are added, checked for existence, read, updated and
 * deleted, using the fixture's seeded rows. There are six device profiles, and network profiles
 * with ids 1 to 3 named DEFAULT-CLASS-A, -B and -C. Inputs are JSON texts parsed by `Parse`, and
 * raw SQL through `Row` and `Rows` checks what the columns hold. The tests cover type conversion,
 * quote stripping, duplicate ids (including two threads adding at once), ids equal to column names
 * and partial updates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "DatabaseFixture.h"
#include "Support/LogCapture.h"
#include "Vdr/Logger.h"

namespace {

class ProfileStorageTest : public DatabaseFixture {
protected:
    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }
    // Selects the given column expressions for the one device profile whose id is bound as a
    // parameter, so an id is always compared as text.
    std::string Profile(const char* columns, const char* id) {
        return Row(std::string("SELECT ") + columns + " FROM device_profiles WHERE device_profile_id = ?;", {id});
    }
};

TEST_F(ProfileStorageTest, AddDeviceProfileWritesListedMembersAsTheirColumnsTake) {
    // The quote in "P\"1" is stripped, so the row is stored under "P1". The unknown member and the
    // given `created_at` are not stored as given.
    EXPECT_EQ(db->AddDeviceProfile(Parse(R"({"device_profile_id": "P\"1", "rx1_delay": 1, "rx2_frequency": 869.5251,
        "supports_join": false, "supports_class_b": 2.5, "mac_version": "1.0.3", "created_at": "then",
        "unknown": 4, "class_b_timeout": null})")),
              1);
    // The expected values show that 869.5251 reads back as 869.525, false becomes 0 and 2.5
    // becomes 2. A JSON null gives SQL NULL, and `created_at` matches `updated_at` instead of
    // taking "then".
    EXPECT_EQ(Profile("rx1_delay, rx2_frequency, supports_join, supports_class_b, mac_version, class_b_timeout IS "
                      "NULL, created_at != 'then', created_at = updated_at",
                      "P1"),
              "1|869.525|0|2|1.0.3|1|1|1");
    LogCapture log;
    EXPECT_EQ(db->AddDeviceProfile(Parse(R"({"device_profile_id": "P1", "rx1_delay": 2})")), 0);  // the id is taken
    EXPECT_TRUE(log.LinesAt(VDR::Logger::ERROR_LEVEL).empty());
    // The failed second add left the first row alone: there is still one "P1" row, and its
    // `rx1_delay` is still 1.
    EXPECT_EQ(Row("SELECT count(*), max(rx1_delay) FROM device_profiles WHERE device_profile_id = 'P1';"), "1|1");
    EXPECT_EQ(db->DeviceProfileExists("P1"), 1);
    // The lookup strips the quote the same way the add did, so "P\"1" finds "P1".
    EXPECT_EQ(db->DeviceProfileExists("P\"1"), 1);
    EXPECT_EQ(db->DeviceProfileExists("P2"), 0);
}

// Each case is a value its column cannot take, or a missing required id. Each must return 0 and
// log the failure for its own profile kind.
TEST_F(ProfileStorageTest, ValuesAColumnCannotTakeFailTheWholeStatement) {
    struct Case {
        bool network;
        const char* json;
    } cases[] = {
        {false, R"({"device_profile_id": "P1", "rx1_delay": true})"},
        {false, R"({"device_profile_id": "P1", "rx2_frequency": "fast"})"},
        {true, R"({"network_profile_id": "N1", "redundancy": {"a": 1}})"},
        {true, R"({"rx1_delay": 1})"},  // no id: the NOT NULL column is missing
    };
    for (const Case& c : cases) {
        LogCapture log;
        int32_t result = c.network ? db->AddNetworkProfile(Parse(c.json)) : db->AddDeviceProfile(Parse(c.json));
        EXPECT_EQ(result, 0) << c.json;
        EXPECT_TRUE(log.Contains(c.network ? "SQL Query failed to add network profile record"
                                           : "SQL Query failed to add device profile record"))
            << c.json;
    }
    // 6 and 3 are the seeded counts, so none of the failing cases added a row.
    EXPECT_EQ(Row("SELECT count(*) FROM device_profiles;"), "6");
    EXPECT_EQ(Row("SELECT count(*) FROM network_profiles;"), "3");
    // A non-string id, or a string where a boolean is expected, throws `Json::LogicError` out of
    // the add instead of returning 0.
    EXPECT_THROW(db->AddDeviceProfile(Parse(R"({"device_profile_id": ["P1"]})")), Json::LogicError);
    EXPECT_THROW(db->AddDeviceProfile(Parse(R"({"device_profile_id": "P1", "supports_join": "yes"})")),
                 Json::LogicError);
}

TEST_F(ProfileStorageTest, AddNetworkProfileSkipsAKnownIdAndTakesBooleansAsIntegers) {
    LogCapture log;
    // DEFAULT-CLASS-A is seeded, so adding it returns 0 without logging an error.
    EXPECT_EQ(db->AddNetworkProfile(Parse(R"({"network_profile_id": "DEFAULT-CLASS-A"})")), 0);
    EXPECT_TRUE(log.LinesAt(VDR::Logger::ERROR_LEVEL).empty());
    // For a network profile, `rx1_delay` true is stored as 1.
    EXPECT_EQ(db->AddNetworkProfile(Parse(R"({"network_profile_id": "N1", "rx1_delay": true, "device_class": "C",
        "ping_slot_frequency": 869.525, "channel_mask": "00ff"})")),
              1);
    EXPECT_EQ(Row("SELECT rx1_delay, device_class, ping_slot_frequency, channel_mask FROM network_profiles WHERE "
                  "network_profile_id = 'N1';"),
              "1|C|869.525|00ff");
    EXPECT_EQ(db->NetworkProfileExists("N1"), 1);
}

// The test for a stored id and the insert are one statement: threads adding
// the same ids at once store one row per id, of every kind.
TEST_F(ProfileStorageTest, ThreadsAddingTheSameIdsStoreOneRowPerId) {
    // `column` is the id column that must stay distinct, and `add` stores one row with the given
    // id in `table`.
    struct Kind {
        const char* table;
        const char* column;
        std::function<int32_t(const std::string&)> add;
    };
    const Kind kinds[] = {
        {"device_profiles", "device_profile_id",
         [this](const std::string& id) {
             return db->AddDeviceProfile(Parse("{\"device_profile_id\":\"" + id + "\"}"));
         }},
        {"network_profiles", "network_profile_id",
         [this](const std::string& id) {
             // The ADR policy and application network entries keep other members fixed and vary
             // only their uuid, so uniqueness is checked per uuid and not per `adr_policy_id` or
             // `app_net_id`.
             return db->AddNetworkProfile(Parse("{\"network_profile_id\":\"" + id + "\"}"));
         }},
        {"adr_policies", "adr_policy_uuid",
         [this](const std::string& id) {
             return db->AddAdrPolicy(Parse("{\"adr_policy_id\":\"p\",\"adr_policy_uuid\":\"" + id + "\"}"));
         }},
        {"application_networks", "app_net_uuid",
         [this](const std::string& id) {
             // `AddApplicationNetwork` changes its argument, so it is given a named value rather
             // than a temporary.
             Json::Value network =
                 Parse("{\"app_net_id\":\"a\",\"eui\":\"01\",\"app_net_uuid\":\"" + id + "\"}");
             return db->AddApplicationNetwork(network);
         }},
    };
    constexpr int Ids = 100;
    for (const Kind& kind : kinds) {
        // Both threads add to this counter at once, so it is atomic.
        std::atomic<int32_t> added{0};
        auto addAll = [&] {
            // Each thread tries the same 100 ids. The return values summing to 100 means exactly
            // one of each pair of attempts reported success.
            for (int i = 0; i < Ids; ++i) added += kind.add("race-" + std::to_string(i));
        };
        std::thread first(addAll), second(addAll);
        first.join();
        second.join();
        EXPECT_EQ(added.load(), Ids) << kind.table;
        // The `LIKE 'race-%'` filter leaves out seeded rows. `count(*)` equal to `count(DISTINCT)`
        // equal to 100 means no id was stored twice and none was lost.
        EXPECT_EQ(Row(std::string("SELECT count(*), count(DISTINCT ") + kind.column + ") FROM " + kind.table +
                      " WHERE " + kind.column + " LIKE 'race-%';"),
                  std::to_string(Ids) + "|" + std::to_string(Ids))
            << kind.table;
    }
}

// Each id is also the name of its table's id column. If it were taken as a column name, the
// comparison would hold for every row, and the deletes would remove the seeded rows too.
TEST_F(ProfileStorageTest, IdEqualToAColumnNameIsTextAndMatchesOnlyItsOwnRow) {
    ASSERT_EQ(db->AddNetworkProfile(Parse(R"({"network_profile_id": "network_profile_id"})")), 1);
    ASSERT_EQ(db->AddDeviceProfile(Parse(R"({"device_profile_id": "device_profile_id"})")), 1);
    EXPECT_EQ(db->GetNetworkProfile("network_profile_id").network_profile_id, "network_profile_id");
    db->DeleteNetworkProfile("network_profile_id");
    db->DeleteDeviceProfile("device_profile_id");
    EXPECT_EQ(Rows("SELECT network_profile_id FROM network_profiles ORDER BY id;"),
              (std::vector<std::string>{"DEFAULT-CLASS-A", "DEFAULT-CLASS-B", "DEFAULT-CLASS-C"}));
    EXPECT_EQ(Row("SELECT count(*) FROM device_profiles;"), "6");
    // The trailing quote is stripped before matching, so this deletes the seeded LW102-OTA-EU868
    // and the count drops from 6 to 5.
    db->DeleteDeviceProfile("LW102-OTA-EU868\"");
    EXPECT_EQ(Row("SELECT count(*) FROM device_profiles;"), "5");
}

TEST_F(ProfileStorageTest, ReadsFillMembersAndMarkEmptyColumnsNotSet) {
    ASSERT_EQ(db->AddDeviceProfile(Parse(R"({"device_profile_id": "P1", "device_profile_uuid": "u-1",
        "rx1_delay": 5, "class_c_timeout": 300, "ping_slot_frequency": 869.525, "supports_class_c": true,
        "factory_preset_freqs": "868.1,868.3", "rf_region": "EU868"})")),
              1);
    LoraDatabase::DeviceProfileRow device = db->GetDeviceProfile("P1");
    // The six seeded device profiles come first, so the new one gets id 7.
    EXPECT_EQ(device.id, 7);
    EXPECT_EQ(device.device_profile_uuid, "u-1");
    EXPECT_TRUE(device.rx1_delay.IsSet());
    EXPECT_EQ(device.rx1_delay.value, 5);
    EXPECT_EQ(device.class_c_timeout.value, 300);
    EXPECT_FLOAT_EQ(device.ping_slot_frequency.value, 869.525f);
    // Columns the JSON never mentioned read as not set, while `supports_join` and `mac_version`
    // come back as true and "1.0.2" though they were not given either.
    EXPECT_FALSE(device.rx2_frequency.IsSet());
    EXPECT_FALSE(device.max_eirp.IsSet());
    EXPECT_TRUE(device.supports_class_c);
    EXPECT_TRUE(device.supports_join);
    EXPECT_EQ(device.mac_version, "1.0.2");
    EXPECT_EQ(device.factory_preset_freqs, "868.1,868.3");
    EXPECT_EQ(db->GetDeviceProfile("none").id, -1);

    LoraDatabase::NetworkProfileRow network = db->GetNetworkProfile("DEFAULT-CLASS-B");
    EXPECT_EQ(network.id, 2);
    EXPECT_EQ(network.device_class, "B");
    EXPECT_FALSE(network.rx1_delay.IsSet());
    EXPECT_FALSE(network.adr_step.IsSet());
    EXPECT_EQ(db->GetNetworkProfile("none").id, -1);

    LoraDatabase::DeviceProfileClient reader(db->GetSqlDb(), std::string(DeviceProfileRow::Select) + ";");
    int32_t count = 0;
    // A row read from an exhausted client keeps `id` -1, which ends the loop after the six seeded
    // rows plus "P1".
    for (LoraDatabase::DeviceProfileRow row(reader); row.id != -1; row = LoraDatabase::DeviceProfileRow(reader))
        ++count;
    EXPECT_EQ(count, 7);
}

TEST_F(ProfileStorageTest, UpdatesChangeListedMembersButNeverTheId) {
    Exec("UPDATE network_profiles SET updated_at = 'old';");
    // An update that names only the id still changes that row's `updated_at`, and the other two
    // rows stay 'old'.
    EXPECT_EQ(db->UpdateNetworkProfile(Parse(R"({"network_profile_id": "DEFAULT-CLASS-A"})")), 1);
    EXPECT_EQ(Row("SELECT updated_at != 'old' FROM network_profiles WHERE id = 1;"), "1");
    EXPECT_EQ(Row("SELECT count(*) FROM network_profiles WHERE updated_at = 'old';"), "2");

    EXPECT_EQ(db->UpdateNetworkProfile(Parse(R"({"network_profile_id": "DEFAULT-CLASS-B", "rx1_delay": true,
        "network_profile_uuid": "new-uuid", "updated_at": "cloud", "rx2_frequency": null})")),
              1);
    // The uuid is replaced, but `updated_at` gets neither 'old' nor the given "cloud".
    EXPECT_EQ(Row("SELECT network_profile_id, network_profile_uuid, rx1_delay, updated_at NOT IN ('old', 'cloud') "
                  "FROM network_profiles WHERE id = 2;"),
              "DEFAULT-CLASS-B|new-uuid|1|1");

    // Row 3 is picked by the JSON's `id`. Its `network_profile_id` stays DEFAULT-CLASS-C while
    // `max_eirp` becomes 16.
    EXPECT_EQ(db->UpdateNetworkProfileByRowId(0, Parse(R"({"id": 3, "network_profile_id": "X", "max_eirp": 16})")),
              1);
    EXPECT_EQ(Row("SELECT network_profile_id, max_eirp FROM network_profiles WHERE id = 3;"), "DEFAULT-CLASS-C|16");

    EXPECT_EQ(db->UpdateDeviceProfile(Parse(R"({"device_profile_id": "LW102-OTA-EU868", "rx1_delay": true,
        "supports_class_b": true})")),
              1);
    EXPECT_EQ(Profile("rx1_delay, supports_class_b", "LW102-OTA-EU868"), "1|1");
    // Row id 1 is the seeded LW102-OTA-US915, and that is where the new `mac_version` lands.
    EXPECT_EQ(db->UpdateDeviceProfileByRowId(0, Parse(R"({"id": 1, "mac_version": "1.1"})")), 1);
    EXPECT_EQ(Profile("mac_version", "LW102-OTA-US915"), "1.1");

    LogCapture log;
    // A string that `max_eirp` cannot take makes the update return 0 and log the failure, while a
    // non-integer `id` throws instead.
    EXPECT_EQ(db->UpdateDeviceProfile(Parse(R"({"device_profile_id": "LW102-OTA-EU868", "max_eirp": "high"})")),
              0);
    EXPECT_TRUE(log.Contains("SQL Query failed to update device profile record"));
    EXPECT_THROW(db->UpdateDeviceProfileByRowId(0, Parse(R"({"id": "one"})")), Json::LogicError);
}

}  // namespace
