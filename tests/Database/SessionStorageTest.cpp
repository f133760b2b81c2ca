/*
 * Checks the session storage of the fixture's LoraDatabase `db`: adding a session when a device
 * joins, reading a session by address or by EUI, nonces, key and join-info writes, JSON-driven
 * UpdateSession and AddSession, and deletes. Each test seeds rows with Exec, calls one storage
 * method, and compares stored columns as text through Row or Rows. The expected texts therefore
 * show each conversion: dashed EUIs are stored as hex digits without dashes, and hex addresses are
 * stored as decimal integers. Failures show up as false returns, sentinel fields (dev_addr
 * 0xFFFFFFFF, id -1), thrown Exception or warnings caught by LogCapture. The fixture's profiles
 * maps must name a profile before a join can store its id.
 */
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "Support/LogCapture.h"
#include "Utilities/Exception.h"
#include "Vdr/Logger.h"

namespace {

// Given with dashes; the expected rows store them as 16 lowercase hex digits without dashes.
const Lora::EUI kEui(std::string("00-11-22-33-44-55-66-77"));
const Lora::EUI kJoinEui(std::string("00-aa-00-00-00-00-00-01"));
const Lora::EUI kAppEui(std::string("70-b3-d5-7e-d0-00-00-02"));
const Lora::CypherKey kNetworkKey(std::string("000102030405060708090a0b0c0d0e0f"));
const Lora::CypherKey kAppKey(std::string("f0fbc4e6cc98292e97520c3d294b5ac9"));

class SessionStorageTest : public DatabaseFixture {
protected:
    // Every join uses net id 0x13, up counter 10 and down counter 20, with an empty string in the
    // tenth argument. The profile names are empty unless given.
    bool Join(uint32_t devAddr, const std::string& deviceProfile = "", const std::string& networkProfile = "") {
        return db->AddDeviceSession(devAddr, kEui, kJoinEui, kAppEui, 0x13, kNetworkKey, kAppKey, 10, 20, "",
                                    deviceProfile, networkProfile);
    }
    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        // The parse result is not checked; callers pass literal JSON.
        Json::Reader().parse(text, value);
        return value;
    }
};

TEST_F(SessionStorageTest, JoinedDeviceGetsItsProfilesAndOneSession) {
    // The ids placed in profiles here are the ones the expected end_devices row stores.
    profiles.device["LW102-OTA-EU868"] = 3;
    profiles.network["DEFAULT-CLASS-C"] = 3;
    EXPECT_TRUE(Join(0x26011234, "LW102-OTA-EU868", "DEFAULT-CLASS-C"));
    EXPECT_EQ(Row("SELECT device_eui, device_profile_id, network_profile_id FROM end_devices;"),
              "0011223344556677|3|3");
    // 0x26011234 is stored as 637604404 and net id 0x13 as 19. rx1_delay and redundancy read 1
    // although Join does not pass them.
    EXPECT_EQ(Row("SELECT device_id, join_eui, app_eui, dev_addr, net_id, fnwk_sint_key, app_senc_key, up_counter, "
                  "nwk_down_counter, rx1_delay, redundancy FROM sessions;"),
              "1|00aa000000000001|70b3d57ed0000002|637604404|19|000102030405060708090a0b0c0d0e0f|"
              "f0fbc4e6cc98292e97520c3d294b5ac9|10|20|1|1");

    EXPECT_FALSE(Join(0x26015678));  // the device already has a session
    EXPECT_EQ(Row("SELECT count(*) FROM sessions;"), "1");

    LogCapture log;
    // 0xFFFFFFFF is rejected as an address, with a logged warning.
    EXPECT_FALSE(db->AddDeviceSession(0xFFFFFFFF, Lora::EUI(std::string("05")), kJoinEui, kAppEui, 0, kNetworkKey,
                                      kAppKey, 0, 0, "", "", ""));
    EXPECT_TRUE(log.Contains("Add device called with invalid address"));
}

TEST_F(SessionStorageTest, ExistingDeviceWithoutSessionKeepsItsRowAndGetsUnknownProfilesAsZero) {
    // A device that already exists keeps its id and name. Profile names missing from `profiles`
    // are stored as 0, which overwrites the 5 set here.
    Exec("INSERT INTO end_devices (device_eui, name, device_profile_id, created_at) VALUES ('0011223344556677', "
         "'kept', 5, 'x');");
    EXPECT_TRUE(Join(0x100, "NOPE", "NOPE"));
    EXPECT_EQ(Row("SELECT id, name, device_profile_id, network_profile_id FROM end_devices;"), "1|kept|0|0");
    EXPECT_EQ(Row("SELECT device_id FROM sessions;"), "1");
}

TEST_F(SessionStorageTest, UnversionedDeviceFormFailsAtTheCurrentSchemaButStoresTheSession) {
    LogCapture log;
    // A non-empty tenth argument makes the device insert fail, but the session row is still
    // written, with a NULL device_id and dev_addr 256 (0x100).
    EXPECT_TRUE(db->AddDeviceSession(0x100, kEui, kJoinEui, kAppEui, 0, kNetworkKey, kAppKey, 0, 0, "A", "", ""));
    EXPECT_TRUE(log.Contains("SQL Query failed to add device 00-11-22-33-44-55-66-77"));
    EXPECT_EQ(Row("SELECT device_id IS NULL, dev_addr FROM sessions;"), "1|256");
}

TEST_F(SessionStorageTest, DeviceSessionRowJoinsDeviceSessionProfilesNoncesAndNewestUplink) {
    profiles.network["DEFAULT-CLASS-B"] = 2;
    ASSERT_TRUE(Join(0x100, "", "DEFAULT-CLASS-B"));
    db->SaveNonces(kEui, 0x1234, 99);
    // Two of the three uplinks share the newest time, 2024-02-01T10:00:00Z. The expected gateway
    // is a2, from the uplink inserted last, and last_seen is that shared time.
    Exec("INSERT INTO gateways (gateway_eui, protocol_version, ip_address, ip_port, last_seen, created_at) VALUES "
         "('00000000000000a1', 2, '', '', '', ''), ('00000000000000a2', 2, '', '', '', '');"
         "INSERT INTO uplink_packets (device_id, gateway_id, snr, created_at) VALUES "
         "(1, 1, 2.5, '2024-01-01T00:00:00Z'), (1, 1, 1.0, '2024-02-01T10:00:00Z'), "
         "(1, 2, 7.5, '2024-02-01T10:00:00Z');");
    // Both readers are expected to return the same joined row.
    for (const LoraDatabase::DeviceSessionRow& row :
         {db->GetDeviceSessionByAddress(0x100), db->GetDeviceSessionByEui(kEui)}) {
        EXPECT_EQ(row.dev_addr, 0x100u);
        EXPECT_EQ(row.device_eui, kEui);
        EXPECT_EQ(row.join_eui, kJoinEui);
        EXPECT_EQ(row.app_eui, kAppEui);
        EXPECT_EQ(row.fnwk_sint_key.text, kNetworkKey.text);
        EXPECT_EQ(row.app_senc_key.text, kAppKey.text);
        EXPECT_EQ(row.net_id, 19u);
        EXPECT_EQ(row.up_counter, 10u);
        EXPECT_EQ(row.nwk_down_counter, 20u);
        EXPECT_TRUE(row.created_at.valid);
        EXPECT_EQ(DateTime::FormatIso(row.last_seen), "2024-02-01T10:00:00Z");
        EXPECT_EQ(row.last_gweui.value, 0xa2u);
        EXPECT_EQ(row.network_profile_id, "DEFAULT-CLASS-B");
        EXPECT_EQ(row.device_profile_id, "");
        EXPECT_EQ(row.last_nonce, 0x1234);
        EXPECT_EQ(row.last_app_nonce, 99);
    }
    // An address with no session gives the sentinel address 0xFFFFFFFF.
    EXPECT_EQ(db->GetDeviceSessionByAddress(0x999).dev_addr, 0xFFFFFFFFu);
    Exec("INSERT INTO end_devices (device_eui, created_at) VALUES ('0000000000000009', 'x');");
    // EUI "09" names the device inserted just above, but that device has no session, so the
    // sentinel is returned again.
    EXPECT_EQ(db->GetDeviceSessionByEui(Lora::EUI(std::string("09"))).dev_addr, 0xFFFFFFFFu);
}

TEST_F(SessionStorageTest, RowReadersParseTheirColumnsByTheirOwnRules) {
    ASSERT_TRUE(Join(0x100));
    // With net_id stored as the text '0x13', GetDeviceSessionByAddress reads 19 while GetSession
    // reads 0. With no uplinks, last_seen is invalid in one reader and empty in the other.
    Exec("UPDATE sessions SET net_id = '0x13';");
    EXPECT_EQ(db->GetDeviceSessionByAddress(0x100).net_id, 19u);
    EXPECT_EQ(db->GetSession(0x100).net_id, 0u);
    EXPECT_FALSE(db->GetDeviceSessionByAddress(0x100).last_seen.valid);
    EXPECT_EQ(db->GetSession(0x100).last_seen, "");

    Exec("UPDATE sessions SET nwk_down_counter = 'none';");
    // A non-numeric down counter makes GetDeviceSessionByAddress throw instead of defaulting.
    EXPECT_THROW(db->GetDeviceSessionByAddress(0x100), Exception);
}

TEST_F(SessionStorageTest, SessionRowHoldsEveryColumn) {
    ASSERT_TRUE(Join(0x100));
    Exec("UPDATE sessions SET snwk_sint_key = 'a0', tx_power = -3, rx2_frequency = 869.525, channel_mask = 'ff00', "
         "redundancy = 3, uplink_channels = 'u', ping_slot_periodicity = 4, ping_slot_frequency = 869.5, "
         "beacon_frequency = 869.525, status_battery = 254, status_snr = -12, remote_join = 2, is_class_b = 1, "
         "multicast = 2;");
    LoraDatabase::SessionRow row = db->GetSession(0x100);
    EXPECT_EQ(row.id, 1);
    EXPECT_EQ(row.device_eui, kEui);
    EXPECT_EQ(row.dev_addr, 0x100u);
    // The two-digit key text 'a0' lands in the last of the 16 bytes, so a short key is placed at
    // the end.
    EXPECT_EQ(row.snwk_sint_key.bytes[15], 0xa0);
    EXPECT_EQ(row.tx_power, -3);
    EXPECT_EQ(row.rx1_delay, 1);
    EXPECT_FLOAT_EQ(row.rx2_frequency, 869.525f);
    EXPECT_EQ(row.channel_mask, "ff00");
    EXPECT_EQ(row.redundancy, 3);
    EXPECT_EQ(row.uplink_channels, "u");
    EXPECT_EQ(row.ping_slot_periodicity, 4);
    EXPECT_FLOAT_EQ(row.ping_slot_frequency, 869.5f);
    EXPECT_FLOAT_EQ(row.beacon_frequency, 869.525f);
    EXPECT_EQ(row.status_battery, 254);
    EXPECT_EQ(row.status_snr, -12);
    // Both the stored 2 and the 1 in SetSessionJoinInfo below read as a true remote_join.
    EXPECT_TRUE(row.remote_join);
    EXPECT_EQ(row.is_class_b, 1);
    EXPECT_EQ(row.multicast, 2);
    EXPECT_EQ(db->GetSession(0x999).id, -1);
    Exec("INSERT INTO sessions (dev_addr, created_at) VALUES (256, 'x');");
    // A second session row with dev_addr 256 (0x100) makes the lookup ambiguous, and GetSession
    // returns id -1.
    EXPECT_EQ(db->GetSession(0x100).id, -1);  // two sessions with one address
}

TEST_F(SessionStorageTest, NoncesKeepOneRowPerDevice) {
    ASSERT_TRUE(Join(0x100));
    EXPECT_TRUE(db->SaveNonces(kEui, 1, 2));
    // The second save replaces the first: one row per device, holding the latest nonces.
    EXPECT_TRUE(db->SaveNonces(kEui, 3, 4));
    EXPECT_EQ(Rows("SELECT device_id, nonce, app_nonce FROM nonces;"), std::vector<std::string>{"1|3|4"});
    // An EUI with no device still returns true and stores a row whose device_id is NULL.
    EXPECT_TRUE(db->SaveNonces(Lora::EUI(std::string("77")), 5, 6));
    EXPECT_EQ(Row("SELECT count(*) FROM nonces WHERE device_id IS NULL;"), "1");
    Exec("DROP TABLE nonces;");
    EXPECT_FALSE(db->SaveNonces(kEui, 7, 8));
}

TEST_F(SessionStorageTest, KeysJoinInfoAndClassBAreWrittenToTheSession) {
    ASSERT_TRUE(Join(0x100));
    // created_at is reset to 'old' before each write, so the check shows that the write refreshed
    // it.
    Exec("UPDATE sessions SET created_at = 'old';");
    Lora::CypherKey newNetwork(std::string("11111111111111111111111111111111"));
    Lora::CypherKey newApp(std::string("22222222222222222222222222222222"));
    db->SaveSessionKeys(0x100, newNetwork, newApp);
    EXPECT_EQ(Row("SELECT fnwk_sint_key, app_senc_key, created_at != 'old' FROM sessions;"),
              newNetwork.text + "|" + newApp.text + "|1");
    Exec("UPDATE sessions SET created_at = 'old';");
    EXPECT_TRUE(db->SetSessionJoinInfo(kEui, Lora::EUI(std::string("0a")), Lora::EUI(std::string("0b")), 7));
    // SetSessionJoinInfo's second argument ("0a") lands in app_eui and its third ("0b") in
    // join_eui. The non-zero 7 is stored as 1.
    EXPECT_EQ(Row("SELECT join_eui, app_eui, remote_join, created_at != 'old' FROM sessions;"),
              "000000000000000b|000000000000000a|1|1");
    db->SetSessionClassB(0x100, 1);
    EXPECT_EQ(Row("SELECT is_class_b FROM sessions;"), "1");
}

TEST_F(SessionStorageTest, UpdateSessionWritesSessionColumnsOnly) {
    ASSERT_TRUE(Join(0x100));
    // The expected row shows how each member is taken. deveui and beacon_datarate are removed from
    // the JSON. joineui is stored as '1234' without padding, while appeui is padded. dev_addr "0a"
    // becomes 10 and 869.5251 reads back as 869.525. The quote in channel_mask is dropped.
    // created_at is not taken from the JSON. The key "name = 1, id" leaves id at 1.
    Json::Value session = Parse(R"({"deveui": "00-11-22-33-44-55-66-77", "beacon_datarate": 3,
        "joineui": "00-00-00-00-00-00-12-34", "appeui": "01-00-00-00-00-00-00-02", "dev_addr": "0a",
        "rx2_frequency": 869.5251, "tx_power": -2, "up_counter": 4294967295, "channel_mask": "ff\"00",
        "created_at": "later", "remote_join": true, "nosuch": 5, "name = 1, id": 3})");
    EXPECT_TRUE(db->UpdateSession(session));
    EXPECT_FALSE(session.isMember("deveui"));
    EXPECT_FALSE(session.isMember("beacon_datarate"));
    EXPECT_EQ(Row("SELECT join_eui, app_eui, dev_addr, rx2_frequency, tx_power, up_counter, channel_mask, "
                  "created_at != 'later', remote_join, id FROM sessions;"),
              "1234|0100000000000002|10|869.525|-2|4294967295|ff00|1|0|1");
    EXPECT_EQ(db->GetDeviceSessionByAddress(10).join_eui.value, 0x1234u);

    LogCapture log;
    Json::Value onlyEui = Parse(R"({"deveui": "00-11-22-33-44-55-66-77", "beacon_datarate": 1})");
    // With deveui and beacon_datarate taken out, nothing is left to write, so the call fails with
    // a logged message. The repeat call on the same value fails as well.
    EXPECT_FALSE(db->UpdateSession(onlyEui));
    EXPECT_TRUE(log.Contains("SQL Query failed to update session record"));
    EXPECT_FALSE(db->UpdateSession(onlyEui));
    // A device without a stored session has nothing that could take the write.
    Json::Value unknown = Parse(R"({"deveui": "00-11-22-33-44-55-66-78", "tx_power": 3})");
    EXPECT_FALSE(db->UpdateSession(unknown));
}

TEST_F(SessionStorageTest, AddSessionNeedsEveryIdentityMember) {
    Exec("INSERT INTO end_devices (device_eui, created_at) VALUES ('0011223344556677', 'x');");
    // joineui "01" is expected as 0000000000000001, dev_addr "26011234" as 637604404 and net_id
    // "13" as 19. up_counter and rx1_delay take 0 and 1.
    const char* complete = R"({"deveui": "00-11-22-33-44-55-66-77", "joineui": "01", "appeui": "02",
        "app_senc_key": "f0fbc4e6cc98292e97520c3d294b5ac9", "fnwk_sint_key": "000102030405060708090a0b0c0d0e0f",
        "dev_addr": "26011234", "net_id": "13"})";
    struct Case {
        const char* remove;
        const char* dev_addr;
        const char* warning;
    } cases[] = {
        {"net_id", nullptr, "missing field net_id"},
        {"joineui", nullptr, "missing field joineui"},
        {nullptr, "00000000", nullptr},
        {nullptr, "ffffffff", nullptr},
    };
    for (const Case& c : cases) {
        Json::Value session = Parse(complete);
        if (c.remove) session.removeMember(c.remove);
        if (c.dev_addr) session["dev_addr"] = c.dev_addr;
        LogCapture log;
        EXPECT_FALSE(db->AddSession(session));
        // The address cases 00000000 and ffffffff are rejected without any WARNING-level line; the
        // missing-member cases log a warning that names the member.
        EXPECT_TRUE(c.warning ? log.Contains(c.warning) : log.LinesAt(VDR::Logger::WARNING_LEVEL).empty());
    }
    EXPECT_TRUE(db->AddSession(Parse(complete)));
    EXPECT_EQ(Row("SELECT device_id, join_eui, dev_addr, net_id, app_senc_key, up_counter, rx1_delay FROM sessions;"),
              "1|0000000000000001|637604404|19|f0fbc4e6cc98292e97520c3d294b5ac9|0|1");
}

TEST_F(SessionStorageTest, DeletesRemoveSessionsOnly) {
    ASSERT_TRUE(Join(0x100));
    Exec("INSERT INTO sessions (dev_addr, created_at) VALUES (5, 'x'), (6, 'x');");
    // Only the session at 0x100 is removed; the two seeded rows stay.
    db->DeleteSession(0x100);
    EXPECT_EQ(Rows("SELECT dev_addr FROM sessions ORDER BY dev_addr;"), (std::vector<std::string>{"5", "6"}));
    db->DeleteAllSessions();
    EXPECT_EQ(Row("SELECT count(*) FROM sessions;"), "0");
    // DeleteAllSessions leaves the joined device's end_devices row in place.
    EXPECT_EQ(Row("SELECT count(*) FROM end_devices;"), "1");
}

}  // namespace
