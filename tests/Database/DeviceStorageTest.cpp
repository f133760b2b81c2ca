/*
 * Checks how LoraDatabase stores end devices, their sessions and frame counters, and address
 * ranges, using the database DatabaseFixture provides. Each test reads the tables back through the
 * fixture's Row, Rows and Exec. LogCapture is used to check which error lines a refused call
 * leaves. Join adds a device together with its first session, so the first device joined gets row
 * id 1 and the second id 2. Several tests then write rows for those ids into related tables by
 * hand.
 */
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "Support/LogCapture.h"
#include "Utilities/Exception.h"
#include "Vdr/Logger.h"

namespace {

// Given with dashes, the EUI is stored as sixteen digits without them, as the rows read back in
// these tests show (0011223344556677).
const Lora::EUI kEui(std::string("00-11-22-33-44-55-66-77"));
// No test adds this EUI by AddDevice; where it is joined it becomes the device with row id 2,
// stored as 0000000000000099.
const Lora::EUI kOtherEui(std::string("00-00-00-00-00-00-00-99"));
// Keys that Join passes with every session; no test reads them back.
const Lora::CypherKey kNetworkKey(std::string("000102030405060708090a0b0c0d0e0f"));
const Lora::CypherKey kAppKey(std::string("f0fbc4e6cc98292e97520c3d294b5ac9"));

class DeviceStorageTest : public DatabaseFixture {
protected:
    // Adds a device and its session under devAddr. The fatal ASSERT only returns from this helper,
    // so after a failed Join the calling test runs on and its later expectations fail instead.
    void Join(const Lora::EUI& eui, uint32_t devAddr) {
        ASSERT_TRUE(db->AddDeviceSession(devAddr, eui, eui, eui, 0x13, kNetworkKey, kAppKey, 10, 20, "", "", ""));
    }
    // The result of parse is ignored, so text that does not parse gives a null value; every call
    // here passes well-formed JSON.
    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }
};

TEST_F(DeviceStorageTest, AddDeviceWritesKeyListMembersAndTheRowIdsOfNamedProfiles) {
    // The fixture's profile maps resolve a profile's name to its row id. Both names map to 3 here,
    // and the stored row must hold 3 in place of each name.
    profiles.network["DEFAULT-CLASS-C"] = 3;
    profiles.device["LW102-OTA-EU868"] = 3;
    Json::Value device = Parse(R"({"deveui": "00-11-22-33-44-55-66-77", "name": "a\"b", "tags": "t",
        "network_profile_id": "DEFAULT-CLASS-C", "device_profile_id": "LW102-OTA-EU868", "rejoin_count": 4,
        "class": "B", "serial_number": "x'); DROP TABLE end_devices; --"})");
    EXPECT_TRUE(db->AddDevice(device));
    // The expected row drops the escaped quote from the name (a\"b becomes ab). The serial number
    // keeps its quote, parenthesis, semicolon and dashes as plain text, and end_devices is still
    // there to be read.
    EXPECT_EQ(Row("SELECT device_eui, name, tags, network_profile_id, device_profile_id, rejoin_count, serial_number "
                  "FROM end_devices;"),
              "0011223344556677|ab|t|3|3|4|x'); DROP TABLE end_devices; --");
    EXPECT_TRUE(db->DeviceExists(kEui));
    EXPECT_FALSE(db->DeviceExists(kOtherEui));
}

TEST_F(DeviceStorageTest, AddDeviceRefusesWhatItCannotStore) {
    struct Case {
        const char* json;
        const char* logged;  // "" when nothing is logged
    } cases[] = {
        {R"({"name": "no eui"})", ""},
        {R"({"deveui": "01", "network_profile_id": "NONE"})", "Failed to add device record, network profile not found"},
        {R"({"deveui": "01", "device_profile_id": "NONE"})", "Failed to add device record, device profile not found"},
        {R"({"deveui": "01", "last_seen": 5})", "SQL Query failed to add device record"},
        {R"({"deveui": "01", "rejoin_count": "many"})", "SQL Query failed to add device record"},
        {R"({"deveui": "00-11-22-33-44-55-66-77"})", "SQL Query failed to add device record"},  // already stored
    };
    // Stored first so that the last case meets a device with the same EUI, and so that the final
    // count shows none of the refused cases left a row.
    ASSERT_TRUE(db->AddDevice(Parse(R"({"deveui": "00-11-22-33-44-55-66-77"})")));
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(db->AddDevice(Parse(c.json))) << c.json;
        // A case with a message must log that text. A case with an empty message must log nothing
        // at error level, so a JSON with no deveui is refused without an error line.
        bool expected = *c.logged ? log.Contains(c.logged) : log.LinesAt(VDR::Logger::ERROR_LEVEL).empty();
        EXPECT_TRUE(expected) << c.json;
    }
    EXPECT_EQ(Row("SELECT count(*) FROM end_devices;"), "1");
}

TEST_F(DeviceStorageTest, DeviceAddressComesFromTheFirstSessionOfTheDevice) {
    // Join makes device 1 with its first session at 0x26011234.
    Join(kEui, 0x26011234);
    uint32_t devAddr = 7;
    // An EUI with no device makes GetDeviceAddress return false and leave devAddr as it was, 7
    // here.
    EXPECT_FALSE(db->GetDeviceAddress(kOtherEui, devAddr));
    EXPECT_EQ(devAddr, 7u);
    // A later session of device 1 with address 99 does not change the answer: the address comes
    // from the device's first session.
    Exec("INSERT INTO sessions (device_id, dev_addr, created_at) VALUES (1, 99, 'x');");
    EXPECT_TRUE(db->GetDeviceAddress(kEui, devAddr));
    EXPECT_EQ(devAddr, 0x26011234u);
}

TEST_F(DeviceStorageTest, GetDeviceByAddressReadsTheListedDevice) {
    profiles.network["DEFAULT-CLASS-B"] = 2;
    Join(kEui, 0x100);
    // The network profile id is set by hand to 2, the id the fixture gives DEFAULT-CLASS-B; the
    // test expects class B in the row read back.
    Exec("UPDATE end_devices SET name = 'meter', network_profile_id = 2;");
    // The two values land in last_nonce and last_app_nonce of the row read by address.
    db->SaveNonces(kEui, 513, 7);
    LoraDatabase::DeviceRow row = db->GetDeviceByAddress(0x100);
    EXPECT_EQ(row.id, 1);
    EXPECT_EQ(row.device_eui, kEui);
    EXPECT_EQ(row.name, "meter");
    EXPECT_EQ(row.class_, "B");
    EXPECT_TRUE(row.network_profile_id.IsSet());
    EXPECT_EQ(row.network_profile_id.value, 2u);
    EXPECT_EQ(row.last_nonce, 513u);
    EXPECT_EQ(row.last_app_nonce, 7u);
    // An address with no session gives a row whose id is -1 rather than a failure.
    EXPECT_EQ(db->GetDeviceByAddress(0x200).id, -1);
}

TEST_F(DeviceStorageTest, UpdateDeviceWritesListedMembersOfTheNamedDevice) {
    Join(kEui, 0x100);
    Join(kOtherEui, 0x101);
    Json::Value device = Parse(R"({"deveui": "00-11-22-33-44-55-66-77", "name": "tags", "product_id": "p\"1",
        "network_profile_id": 2, "unknown": 5, "device_profile_updated_at": "then"})");
    // Members are written by their names. The quoted quote is dropped from product_id as it is
    // from the name in AddDevice. The numeric profile id is stored as given, and a member with no
    // column ("unknown") is passed over without failing the update.
    EXPECT_TRUE(db->UpdateDevice(device));
    // UpdateDevice takes deveui out of the object it is given, which is why the same object cannot
    // be used for a second update (see onlyEui below).
    EXPECT_FALSE(device.isMember("deveui"));
    EXPECT_EQ(Row("SELECT name, product_id, network_profile_id, device_profile_updated_at FROM end_devices "
                  "WHERE id = 1;"),
              "tags|p1|2|then");
    // Device 2 keeps its empty name and product id and a profile id of 0: only the row of the
    // named EUI changes.
    EXPECT_EQ(Row("SELECT name, product_id, network_profile_id FROM end_devices WHERE id = 2;"), "||0");

    LogCapture log;
    Json::Value onlyEui = Parse(R"({"deveui": "00-11-22-33-44-55-66-77"})");
    // With deveui alone there is nothing to set, so the save fails and logs an error line.
    EXPECT_FALSE(db->UpdateDevice(onlyEui));
    EXPECT_TRUE(log.Contains("SQL Query failed to save device record"));
    EXPECT_FALSE(db->UpdateDevice(onlyEui));  // its "deveui" was taken out

    Json::Value badProfile = Parse(R"({"deveui": "01", "device_profile_id": "abc"})");
    // A profile id given as text that is not a number throws Json::LogicError out of UpdateDevice
    // instead of returning false.
    EXPECT_THROW(db->UpdateDevice(badProfile), Json::LogicError);

    // A device that is not stored changes no row: that is a failure.
    Json::Value unknown = Parse(R"({"deveui": "77-66-55-44-33-22-11-00", "name": "x"})");
    EXPECT_FALSE(db->UpdateDevice(unknown));
}

TEST_F(DeviceStorageTest, UpdateDeviceFieldWritesOnlyColumnsOfTheDeviceTable) {
    Join(kEui, 0x100);
    Exec("UPDATE end_devices SET network_profile_updated_at = 'old';");
    // Setting network_profile_id also stamps network_profile_updated_at, which the next check
    // finds no longer 'old'.
    EXPECT_TRUE(db->UpdateDeviceField(0x100, "network_profile_id", "2"));
    EXPECT_EQ(Row("SELECT network_profile_id, network_profile_updated_at != 'old' FROM end_devices;"), "2|1");
    EXPECT_TRUE(db->UpdateDeviceField(0x100, "rejoin_count", "7"));
    EXPECT_EQ(Row("SELECT rejoin_count FROM end_devices;"), "7");
    // Text written to a number column is still reported as success, and the column reads 0
    // afterwards.
    EXPECT_TRUE(db->UpdateDeviceField(0x100, "rejoin_count", "many"));
    EXPECT_EQ(Row("SELECT rejoin_count FROM end_devices;"), "0");
    // Text columns keep the text.
    EXPECT_TRUE(db->UpdateDeviceField(0x100, "serial_number", "SN-17"));
    EXPECT_EQ(Row("SELECT serial_number, typeof(serial_number) FROM end_devices;"), "SN-17|text");

    LogCapture log;
    // A column name that would also set a second column is refused and logged as given. The check
    // after it shows neither rejoin_count nor name changed.
    EXPECT_FALSE(db->UpdateDeviceField(0x100, "rejoin_count = 9, name", "3"));
    EXPECT_TRUE(log.Contains("SQL Query failed to update device field 'rejoin_count = 9, name' using '3'"));
    EXPECT_EQ(Row("SELECT rejoin_count, name FROM end_devices;"), "0|");
    // A name with no column in end_devices, and an address with no session, both return false and
    // change nothing.
    EXPECT_FALSE(db->UpdateDeviceField(0x100, "description", "words"));
    EXPECT_FALSE(db->UpdateDeviceField(0x999, "rejoin_count", "1"));
}

TEST_F(DeviceStorageTest, FrameCountersAreStoredInTheSessionOfTheAddress) {
    Join(kEui, 0x100);
    // The largest 32-bit counter comes back unchanged as 4294967295.
    db->SetUplinkCounter(0x100, 0xFFFFFFFF);
    db->SetDownlinkCounter(0x100, 300);
    // An address with no session writes nothing, as the single row of sessions read next bears
    // out.
    db->SetUplinkCounter(0x555, 1);
    EXPECT_EQ(Row("SELECT up_counter, nwk_down_counter FROM sessions;"), "4294967295|300");
}

TEST_F(DeviceStorageTest, DeletingByAddressRemovesTheCurrentSessionWithItsRecords) {
    Join(kEui, 0x100);
    Join(kOtherEui, 0x101);
    // Device 1 (0x100) and device 2 (0x101) each get one queued downlink, one uplink packet and
    // one downlink packet.
    Exec("INSERT INTO downlink_queue (device_id, device_eui, created_at) VALUES (1, '0011223344556677', 'x'), "
         "(2, '0000000000000099', 'x');"
         "INSERT INTO uplink_packets (device_id, session_id, created_at) VALUES (1, 1, 'x'), (2, 2, 'x');"
         "INSERT INTO downlink_packets (device_id, session_id, created_at) VALUES (1, 1, 'x'), (2, 2, 'x');");
    // An address with no session deletes nothing.
    db->DeleteDeviceByAddress(0x999);
    EXPECT_EQ(Row("SELECT count(*) FROM end_devices;"), "2");
    db->DeleteDeviceByAddress(0x100);
    // After deleting 0x100, every table keeps exactly device 2's one row.
    for (const char* table : {"end_devices", "sessions", "downlink_queue", "uplink_packets", "downlink_packets"})
        EXPECT_EQ(Row(std::string("SELECT count(*) FROM ") + table + ";"), "1") << table;
    EXPECT_EQ(Row("SELECT device_eui FROM end_devices;"), "0000000000000099");
}

TEST_F(DeviceStorageTest, DeletingByEuiRemovesEveryRecordOfTheDevice) {
    Join(kEui, 0x100);
    Join(kOtherEui, 0x101);
    // These rows are tied to kEui in ways a session lookup would miss. The queued downlink has no
    // device id and is found only by its EUI, and the packets' session ids 77 and 78 match no
    // session. Device 2's uplink packet must survive.
    Exec("INSERT INTO downlink_queue (device_id, device_eui, created_at) VALUES (NULL, '0011223344556677', 'x');"
         "INSERT INTO uplink_packets (device_id, session_id, created_at) VALUES (1, 77, 'x'), (2, 2, 'x');"
         "INSERT INTO downlink_packets (device_id, session_id, created_at) VALUES (1, 78, 'x');");
    db->DeleteDevice(kEui);
    EXPECT_EQ(Rows("SELECT device_eui FROM end_devices;"), std::vector<std::string>{"0000000000000099"});
    EXPECT_EQ(Row("SELECT count(*) FROM sessions;"), "1");
    EXPECT_EQ(Row("SELECT count(*) FROM downlink_queue;"), "0");
    EXPECT_EQ(Row("SELECT count(*) FROM uplink_packets;"), "1");
    EXPECT_EQ(Row("SELECT count(*) FROM downlink_packets;"), "0");

    // DeleteAllDevices then clears devices, sessions and uplink packets alike, device 2's
    // included.
    db->DeleteAllDevices();
    for (const char* table : {"end_devices", "sessions", "uplink_packets"})
        EXPECT_EQ(Row(std::string("SELECT count(*) FROM ") + table + ";"), "0") << table;
}

TEST_F(DeviceStorageTest, JoinTimeAndClassHaveNoColumnAtTheCurrentSchema) {
    Join(kEui, 0x100);
    LogCapture log;
    // Both updates fail against the tables as they are. The logged messages give the address as
    // eight hex digits: 0x100 becomes 00000100.
    db->SetDeviceJoinTime(0x100);
    db->SetDeviceClass(0x100, "C");
    EXPECT_TRUE(log.Contains("SQL Query failed to update join time no for device 00000100"));
    EXPECT_TRUE(log.Contains("SQL Query failed to update device class for device 00000100"));
}

TEST_F(DeviceStorageTest, AddressRangesUseTheirOwnTableWhenOneExists) {
    LogCapture log;
    // Without a ranges table the insert fails, yet AddAddressRange still reports true, while
    // DeleteAddressRange logs its failure.
    EXPECT_TRUE(db->AddAddressRange(0x100, 0x10));  // no table: the insert fails but counts
    db->DeleteAddressRange(0x100);
    EXPECT_TRUE(log.Contains("SQL Query failed to delete range"));

    // Both columns are text, and the row reader below reads them back as numbers.
    Exec("CREATE TABLE ranges (start TEXT, size TEXT);");
    EXPECT_TRUE(db->AddAddressRange(0x26000000, 0x100));
    // A second range at the same start is refused, even with another size.
    EXPECT_FALSE(db->AddAddressRange(0x26000000, 0x200));
    {
        // Each reader lives in its own braces, so it is gone before the next reader or the delete
        // runs.
        LoraDatabase::RangeClient reader(db->GetSqlDb(), "SELECT start, size FROM ranges;");
        LoraDatabase::RangeRow row(reader);
        EXPECT_EQ(row.start, 0x26000000u);
        EXPECT_EQ(row.size, 0x100u);
        // Once the rows run out, a RangeRow reads start 0xFFFFFFFF and size 0.
        LoraDatabase::RangeRow end(reader);
        EXPECT_EQ(end.start, 0xFFFFFFFFu);
        EXPECT_EQ(end.size, 0u);
    }
    {
        LoraDatabase::RangeClient reader(db->GetSqlDb(), "SELECT 'zz', '10';");
        // A start that cannot be read as a number makes the RangeRow constructor throw Exception.
        EXPECT_THROW(LoraDatabase::RangeRow row(reader), Exception);
    }
    // Deleting by start alone removes the range, size not given.
    db->DeleteAddressRange(0x26000000);
    EXPECT_EQ(Row("SELECT count(*) FROM ranges;"), "0");
}

}  // namespace
