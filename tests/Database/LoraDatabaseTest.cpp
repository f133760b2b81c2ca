/*
 * Exercises the database wrapper's save and reload cycle and how its readers report a failed
 * statement. It also covers the free Db* forwarders, which act on whichever database
 * SetProcessDatabase has published, and the conversion of legacy node tables during Initialize.
 * Each TEST_F gets a fresh db from DatabaseFixture. Tests that publish a database set the
 * published pointer back to nullptr before ending. LegacyImportTest fills configuration in its
 * constructor and clears it in its destructor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Database/LoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "DatabaseFixture.h"
#include "DatabaseTestSupport.h"
#include "Support/LogCapture.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"

namespace {

using LoraDatabaseTest = DatabaseFixture;

TEST_F(LoraDatabaseTest, BackupSavesOnlyWhenChangedAndReopenDropsUnsavedChanges) {
    // The first Backup writes the work copy to disk.db; the sqlite3 command line then confirms
    // that the saved file carries schema version 23.
    ASSERT_EQ(db->Backup(false), 0);
    EXPECT_EQ(SqliteCli(temp.Path(), temp.Path() + "/disk.db", "SELECT version FROM schema;"), "23\n");
    {
        LogCapture log;
        // Nothing changed since the last Backup, so the call still returns 0 but only logs that
        // the database is not dirty.
        EXPECT_EQ(db->Backup(false), 0);
        EXPECT_TRUE(log.Contains("DB not dirty"));
    }
    // This gateway lives only in the work copy; no Backup follows.
    db->AddGateway(0x0102030405060708ULL, 2, Address("10.0.0.1", 1700));
    EXPECT_EQ(Rows("SELECT gateway_eui FROM gateways;").size(), 1u);
    // Reopen reloads from disk.db, so the unsaved gateway row is gone while the database stays
    // open.
    EXPECT_TRUE(db->Reopen());
    EXPECT_TRUE(db->IsOpen());
    EXPECT_TRUE(Rows("SELECT gateway_eui FROM gateways;").empty());
}

TEST_F(LoraDatabaseTest, ReaderOfFailingStatementYieldsNoRowAndLastErrorNamesIt) {
    LoraDatabase::DeviceClient reader(db->GetSqlDb(), "SELECT * FROM nowhere;");
    // A reader whose statement failed yields a row with id -1, the same marker a reader gives when
    // its rows run out.
    EXPECT_EQ(LoraDatabase::DeviceRow(reader).id, -1);
    // GetLastError carries the SQLite message of the failed statement.
    EXPECT_EQ(db->GetLastError(), "no such table: nowhere");
    EXPECT_EQ(db->GetDefaultEui().value, 0xFFFFFFFFFFFFFFFFULL);
}

TEST_F(LoraDatabaseTest, ForwardersDoNothingUntilADatabaseIsPublished) {
    // With nothing published, each forwarder returns without writing, even though db itself is
    // open.
    SetProcessDatabase(nullptr);
    DbAddGateway(0x1122334455667788ULL, 2, Address("10.0.0.2", 1700));
    DbUpdateGatewayStatus(0x1122334455667788ULL, 2, GatewayStatusRecord());
    DbDeleteDeviceByAddress(1);
    EXPECT_TRUE(Rows("SELECT id FROM gateways;").empty());

    SetProcessDatabase(db.get());
    DbAddGateway(0x1122334455667788ULL, 2, Address("10.0.0.2", 1700));
    EXPECT_EQ(Row("SELECT gateway_eui, ip_address, ip_port FROM gateways;"), "1122334455667788|10.0.0.2|1700");
    DbDeleteGateway(0x1122334455667788ULL);
    EXPECT_TRUE(Rows("SELECT id FROM gateways;").empty());
    // Unpublish so no later test writes through a pointer to this fixture's database after it is
    // destroyed.
    SetProcessDatabase(nullptr);
}

TEST_F(LoraDatabaseTest, ReadsByIdUseThePublishedDatabase) {
    std::filesystem::create_directories(temp.Path() + "/other-run");
    // A second database with its own file and run directory, so its rows cannot appear in db.
    LoraDatabase other(temp.Path() + "/other.db", temp.Path() + "/other-run");
    other.Initialize();
    Json::Value profile;
    profile["device_profile_id"] = "ONLY-IN-OTHER";
    ASSERT_EQ(other.AddDeviceProfile(profile), 1);
    EXPECT_EQ(db->GetDeviceProfile("ONLY-IN-OTHER").id, -1);
    SetProcessDatabase(&other);
    // Once other is published, the same call on db returns other's row, so this lookup follows the
    // published database rather than the object it is called on.
    EXPECT_EQ(db->GetDeviceProfile("ONLY-IN-OTHER").id, 7);
    SetProcessDatabase(nullptr);
}

class LegacyImportTest : public DatabaseFixture {
protected:
    LegacyImportTest() {
        // The conversion takes the net id from here: netID 000013 becomes net_id 19 in every
        // converted session.
        ConfigurationDocument()["lora"]["netID"] = "000013";
        ConfigurationDocument()["network"]["key"] = "00112233445566778899aabbccddeeff";
        std::filesystem::create_directories(temp.Path() + "/legacy-run");
        std::filesystem::create_directories(temp.Path() + "/home/root");
    }
    ~LegacyImportTest() override { ConfigurationDocument() = Json::Value(); }

    // Builds a file holding the legacy tables plus the caller's inserts; Initialize on it runs the
    // conversion.
    std::unique_ptr<LoraDatabase> OpenLegacy(const std::string& nodes) {
        std::string disk = temp.Path() + "/legacy.db";
        BuildDatabase(disk,
                      "CREATE TABLE nodes (address TEXT, appeui TEXT, deveui TEXT, authenticationkey TEXT, "
                      "encryptionkey TEXT, lastdownmsgseqno TEXT, lastmessagems TEXT, jointime TEXT, class TEXT);"
                      "CREATE TABLE packets (node TEXT, seqno TEXT);"
                      "CREATE TABLE appkeys (deveui TEXT, appeui TEXT, appkey TEXT);"
                      "CREATE TABLE network (x TEXT); CREATE TABLE statistics (x TEXT);" +
                          nodes);
        auto legacy = std::make_unique<LoraDatabase>(disk, temp.Path() + "/legacy-run");
        legacy->Initialize();
        return legacy;
    }
};

TEST_F(LegacyImportTest, NodesBecomeDevicesAndForeignRootKeysAreExportedPrivately) {
    auto legacy = OpenLegacy(
        "INSERT INTO nodes VALUES ('0a0b0c0d', '01-01-01-01-01-01-01-01', '02-02-02-02-02-02-02-02', "
        "'000102030405060708090a0b0c0d0e0f', '0f0e0d0c0b0a09080706050403020100', '41', '1000', "
        "'2020-01-02T03:04:05Z', 'C');"
        "INSERT INTO packets VALUES ('0a0b0c0d', '77');"
        "INSERT INTO appkeys VALUES ('02-02-02-02-02-02-02-02', '01-01-01-01-01-01-01-01', "
        "'a0d2eebaa5bcf54bff675019b79e54f3');"
        "INSERT INTO nodes VALUES ('00000022', '01-01-01-01-01-01-01-01', '03-03-03-03-03-03-03-03', "
        "'00000000000000000000000000000001', '00000000000000000000000000000002', '5', '1', '', 'A');"
        "INSERT INTO packets VALUES ('00000022', '9');"
        "INSERT INTO appkeys VALUES ('03-03-03-03-03-03-03-03', '01-01-01-01-01-01-01-01', "
        "'00112233445566778899aabbccddeeff');");
    // Sessions are joined to their devices and ordered by dev_addr, so the node at 0x22 comes
    // first.
    SqlDb::Client client(&legacy->GetSqlDb());
    ASSERT_TRUE(client.Execute(
        "SELECT device_eui, network_profile_id, dev_addr, net_id, join_eui, app_eui, fnwk_sint_key, app_senc_key, "
        "up_counter, nwk_down_counter FROM end_devices JOIN sessions ON sessions.device_id = end_devices.id "
        "ORDER BY dev_addr;",
        true));
    std::vector<std::string> rows;
    while (client.Next()) {
        std::string row;
        for (int32_t c = 0; c < client.GetColumnCount(); ++c) row += (c ? "|" : "") + client.GetItem(c);
        rows.push_back(row);
    }
    // Address 0a0b0c0d becomes dev_addr 168496141 and 00000022 becomes 34. The packets seqno
    // becomes up_counter (77 and 9). lastdownmsgseqno plus one becomes nwk_down_counter (41 gives
    // 42, 5 gives 6). Dashes are dropped from the EUIs. The class C node gets network profile 3
    // and the class A node gets 1.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "0303030303030303|1|34|19|0101010101010101|0101010101010101|"
                        "00000000000000000000000000000001|00000000000000000000000000000002|9|6",
                        "0202020202020202|3|168496141|19|0101010101010101|0101010101010101|"
                        "000102030405060708090a0b0c0d0e0f|0f0e0d0c0b0a09080706050403020100|77|42"}));
    ASSERT_TRUE(client.Execute("SELECT name FROM sqlite_master WHERE name IN ('nodes', 'packets', 'appkeys', "
                               "'network', 'statistics');",
                               true));
    // None of the five legacy tables remain after conversion.
    EXPECT_EQ(client.GetRowCount(), 0u);

    std::string exportPath = temp.Path() + "/home/root/whitelist.jsonlines";
    std::ifstream in(exportPath);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // Only the node whose appkey differs from the configured network key is exported, together
    // with its class.
    EXPECT_EQ(content,
              "{\"appeui\":\"0101010101010101\",\"appkey\":\"a0d2eebaa5bcf54bff675019b79e54f3\",\"class\":\"C\","
              "\"deveui\":\"0202020202020202\"}\n");
    struct stat info {};
    ASSERT_EQ(stat(exportPath.c_str(), &info), 0);
    // The export file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LegacyImportTest, UnreadableNodeAddressRaisesTheRowException) {
    // The address zz is not hex, so converting that node throws Exception out of Initialize.
    EXPECT_THROW(OpenLegacy("INSERT INTO nodes VALUES ('zz', '', '', '', '', '1', '1', '', 'A');"
                            "INSERT INTO packets VALUES ('zz', '1');"),
                 Exception);
}

}  // namespace
