/*
 * Checks that Schema::Initialize brings a disk file to the latest layout from several starting
 * points: an empty file, files built at stored versions 17, 19 and 20, and files whose stored
 * version text was changed. Each test builds the file with BuildDatabase or BuildAtVersion, runs
 * InitializeAndSave under a LogCapture, and then reads the saved file back through Cli to compare
 * log lines, layout, version and rows. kLayoutQuery and WithoutComments let the whole layout be
 * compared with the text in schema-v23.txt. All helpers share the fixture's temp directory and its
 * `disk` path, which one test reassigns for each case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "Database/Schema.h"
#include "Database/SchemaScripts.h"
#include "Database/SqlDb.h"
#include "DatabaseTestSupport.h"
#include "Support/LogCapture.h"
#include "Support/TempDir.h"

namespace {

// Two statements. The first lists each column of each table not named sqlite_%, with its position,
// type, not-null flag, default and primary-key position. The second lists each index with its
// table, its uniqueness and its column names joined by commas. Sorting by name makes the output
// stable, so it can be compared as text.
const char* const kLayoutQuery =
    "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master m, "
    "pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid;"
    "SELECT m.tbl_name, m.name, l.\"unique\", group_concat(i.name) FROM sqlite_master m, "
    "pragma_index_list(m.tbl_name) l, pragma_index_info(m.name) i WHERE m.type = 'index' AND l.name = m.name "
    "GROUP BY m.name ORDER BY m.tbl_name, m.name;";

// Keeps only the lines that do not start with '#'; rfind("#", 0) can match only at position 0.
// Every kept line ends in '\n', even if the input's last line had none.
std::string WithoutComments(const std::string& text) {
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("#", 0) != 0) kept += line + "\n";
    return kept;
}

// Joins the scripts of the upgrades numbered at or below `last`, in kUpgrades order. For example,
// last = 20 leaves the scripts from 21 on for Initialize to run.
std::string UpgradesTo(int32_t last) {
    std::string text;
    for (const SchemaScripts::Upgrade& upgrade : SchemaScripts::kUpgrades)
        if (upgrade.version <= last) text += upgrade.script;
    return text;
}

class SchemaTest : public ::testing::Test {
protected:
    const std::string& DiskPath() const { return disk; }

    // Initializes the disk file's database and saves it back.
    void InitializeAndSave() {
        SqlDb db(DiskPath(), temp.Path());
        Schema::Initialize(db, [] {});
        // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
        // running after a failed save.
        ASSERT_EQ(db.Save(true), SQLITE_OK);
    }

    // Reads the file the SqlDb saved, after that SqlDb has been destroyed, so each check sees only
    // what reached disk.
    std::string Cli(const std::string& sql) { return SqliteCli(temp.Path(), DiskPath(), sql); }

    // A database at the oldest upgradable layout, upgraded to `version`.
    void BuildAtVersion(int32_t version, const std::string& extra = "") {
        // The schema table is created holding version 17, followed by kCreate and the upgrades up
        // to `version`. The stored version is then set to `version`, and `extra` runs last,
        // against the upgraded layout.
        BuildDatabase(DiskPath(), std::string(SchemaScripts::kSchemaTable) + "17);" + SchemaScripts::kCreate +
                                      UpgradesTo(version) + "UPDATE schema SET version = '" +
                                      std::to_string(version) + "';" + extra);
    }

    TempDir temp;
    // This depends on declaration order: temp is declared before disk, so temp.Path() is ready
    // when disk is initialized.
    std::string disk = temp.Path() + "/disk.db";
};

// A file with no schema table reads as v0, so Initialize creates the layout and then runs every
// upgrade from 18 to 23. The one SQL error expected is that first read of the missing schema
// table.
TEST_F(SchemaTest, EmptyFileIsCreatedAtTheLatestLayoutWithDefaultRows) {
    LogCapture log;
    InitializeAndSave();
    std::vector<std::string> expected = {"Database version: v0", "Latest version:   v23", "Creating database",
                                         "Updated database to v18", "Updated database to v19",
                                         "Updated database to v20", "Updated database to v21",
                                         "Updated database to v22", "Updated database to v23"};
    std::vector<std::string> lines;
    // Matching "atabase" catches both "Database" and "database" lines.
    for (const std::string& line : log.Lines())
        if (line.find("atabase") != std::string::npos || line.find("version") != std::string::npos)
            lines.push_back(line);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(log.Count("SQL error"), 1u);
    EXPECT_TRUE(log.Contains("SQL error: [no such table: schema] on first call"));

    EXPECT_EQ(Cli(kLayoutQuery), WithoutComments(TestData("schema-v23.txt")));
    EXPECT_EQ(Cli("SELECT version FROM schema;"), "23\n");
    EXPECT_EQ(Cli("SELECT id, device_profile_id, rf_region, supports_class_c, mac_version FROM device_profiles;"),
              "1|LW102-OTA-US915|US915|1|1.0.2\n2|LW102-OTA-AU915|AU915|1|1.0.2\n3|LW102-OTA-EU868|EU868|1|1.0.2\n"
              "4|LW102-OTA-AS923|AS923|1|1.0.2\n5|LW102-OTA-IN865|IN865|1|1.0.2\n6|LW102-OTA-KR920|KR920|1|1.0.2\n");
    EXPECT_EQ(Cli("SELECT id, network_profile_id, device_class FROM network_profiles;"),
              "1|DEFAULT-CLASS-A|A\n2|DEFAULT-CLASS-B|B\n3|DEFAULT-CLASS-C|C\n");
    EXPECT_EQ(Cli("SELECT count(*), sum(mic_fails + pkt_ping_slot + tx_ping_slot + tx_ack_dups), min(id) FROM "
                  "network_statistics WHERE created_at GLOB '20[0-9][0-9]-[01][0-9]-[0-3][0-9]T*Z';"),
              "1|0|1\n");
}

// At v17, devices carry a class letter. The expected rows map A, B and C to network profiles 1, 2
// and 3, and the unknown class X also to 3. Device 8, whose session address is 4294967295
// (0xFFFFFFFF), is expected to be gone along with its session.
TEST_F(SchemaTest, Version17DevicesMoveToTheNetworkProfileOfTheirClass) {
    BuildAtVersion(17,
                   "INSERT INTO end_devices (id, device_eui, name, class, created_at) VALUES "
                   "(4, '0000000000000004', 'a', 'A', 'c4'), (5, '0000000000000005', 'b', 'B', 'c5'), "
                   "(6, '0000000000000006', 'c', 'C', 'c6'), (7, '0000000000000007', 'x', 'X', 'c7'), "
                   "(8, '0000000000000008', 'bad', 'A', 'c8');"
                   "INSERT INTO sessions (device_id, dev_addr, created_at) VALUES (4, 1, 'n'), (8, 4294967295, 'n');");
    LogCapture log;
    InitializeAndSave();
    EXPECT_FALSE(log.Contains("Creating database"));
    EXPECT_TRUE(log.Contains("Updated database to v18"));
    EXPECT_TRUE(log.Contains("Updated database to v23"));
    EXPECT_EQ(Cli("SELECT version FROM schema;"), "23\n");
    EXPECT_EQ(Cli("SELECT id, device_eui, name, network_profile_id, device_profile_id, created_at FROM end_devices;"),
              "4|0000000000000004|a|1|(none)|c4\n5|0000000000000005|b|2|(none)|c5\n"
              "6|0000000000000006|c|3|(none)|c6\n7|0000000000000007|x|3|(none)|c7\n");
    EXPECT_EQ(Cli("SELECT device_id, dev_addr, is_class_b, multicast FROM sessions;"), "4|1|0|0\n");
    EXPECT_EQ(Cli(kLayoutQuery), WithoutComments(TestData("schema-v23.txt")));
}

TEST_F(SchemaTest, Version20KeepsTheFirstOfDuplicateNonceRows) {
    // The three nonce rows get ids 1, 2 and 3. Only ids 1 and 3 are expected afterward: the second
    // row for device 1 is dropped, and app_nonce reads 0.
    BuildAtVersion(20, "INSERT INTO nonces (device_id, nonce) VALUES (1, 5), (1, 6), (2, 7);");
    LogCapture log;
    InitializeAndSave();
    EXPECT_FALSE(log.Contains("Updated database to v20"));
    EXPECT_TRUE(log.Contains("Updated database to v21"));
    EXPECT_TRUE(log.Contains("Updated database to v22"));
    EXPECT_TRUE(log.Contains("Updated database to v23"));
    EXPECT_EQ(Cli("SELECT id, device_id, nonce, app_nonce FROM nonces;"), "1|1|5|0\n3|2|7|0\n");
}

TEST_F(SchemaTest, StoredVersionTextDecidesWhatRuns) {
    struct Case {
        const char* setup;     // applied to a database at the latest layout
        bool created;
        bool badDeviceDeleted;
        bool upgraded;
    } cases[] = {
        {"", false, false, false},
        {"UPDATE schema SET version = '24';", false, true, false},
        {"UPDATE schema SET version = '23 ';", false, true, false},
        {"UPDATE schema SET version = '16';", true, true, true},
        {"DELETE FROM schema;", true, true, true},
    };
    int32_t number = 0;
    for (const Case& c : cases) {
        // Each case gets its own file; the pre-increment makes the first case1.db.
        disk = temp.Path() + "/case" + std::to_string(++number) + ".db";
        InitializeAndSave();
        BuildDatabase(DiskPath(), std::string(c.setup) +
                                      "INSERT INTO end_devices (device_eui, created_at) VALUES ('00000000000000aa', 'x');"
                                      "INSERT INTO sessions (device_id, dev_addr, created_at) VALUES (1, 4294967295, 'x');");
        LogCapture log;
        InitializeAndSave();
        // The trace covers only the checks after it, not the two InitializeAndSave calls before.
        SCOPED_TRACE(c.setup);
        EXPECT_EQ(log.Contains("Creating database"), c.created);
        EXPECT_EQ(log.Contains("Updated database to v23"), c.upgraded);
        EXPECT_EQ(Cli("SELECT count(*) FROM end_devices;"), c.badDeviceDeleted ? "0\n" : "1\n");
    }
}

TEST_F(SchemaTest, FailedUpgradeIsRolledBackAndLaterUpgradesStillRun) {
    // Without nonces_device, the v20 step fails. The checks then expect v22 to fail too, v21 and
    // v23 to apply, the version to end at 23, sessions to have no multicast column and nonces to
    // have app_nonce.
    BuildAtVersion(19, "DROP INDEX nonces_device;");
    LogCapture log;
    InitializeAndSave();
    EXPECT_TRUE(log.Contains("Failed to update database to v20"));
    EXPECT_TRUE(log.Contains("Updated database to v21"));
    EXPECT_TRUE(log.Contains("Failed to update database to v22"));
    EXPECT_TRUE(log.Contains("Updated database to v23"));
    EXPECT_EQ(Cli("SELECT version FROM schema;"), "23\n");
    EXPECT_EQ(Cli("SELECT count(*) FROM pragma_table_info('sessions') WHERE name = 'multicast';"), "0\n");
    EXPECT_EQ(Cli("SELECT count(*) FROM pragma_table_info('nonces') WHERE name = 'app_nonce';"), "1\n");
}

}  // namespace
