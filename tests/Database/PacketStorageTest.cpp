/*
 * Checks how uplink and downlink frames, the downlink queue and gateway reports are written and
 * read back. The fixture registers one gateway and one session at dev_addr 0x26011234 so that
 * stored packets can link to them. Received wraps bytes in a frame with fixed radio fields, and
 * Uplink reads chosen columns of one uplink row. The Client and Row reader pairs take columns by
 * position from the query they are given. Each reader yields id -1 or an all-ones EUI once its
 * rows run out.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "DatabaseFixture.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"

namespace {

// The fixture session's device; it is written with dashes and stored as 16 hex digits.
const Lora::EUI kEui(std::string("00-11-22-33-44-55-66-77"));
const uint64_t kGateway = 0x00800000a0001234ULL;

int64_t FileSize(const std::string& path) {
    struct stat info {};
    // Returns -1 when stat fails, so an absent file fails the size comparisons instead of reading
    // as zero.
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

Lora::ReceivedFrame Received(const std::vector<uint8_t>& bytes) {
    Lora::ReceivedFrame frame;
    // Every test frame comes from the same gateway with the same radio settings; tests change
    // single fields on their copy.
    frame.Assign(bytes.data(), bytes.size());
    frame.gatewayEui = kGateway;
    frame.tmst = 0x12345678;
    frame.rxTime.Parse("2024-03-05T07:08:09.123456Z");
    frame.frequencyHz = 868100000;
    frame.channel = 2;
    frame.rfChain = 1;
    frame.spreadingFactor = 7;
    frame.bandwidthKhz = 125;
    frame.codingRateLow = 4;
    frame.codingRateHigh = 5;
    frame.rssi = -57;
    // snr is held in tenths of a dB, so -75 is stored as -7.5.
    frame.snr = -75;
    return frame;
}

// Unconfirmed up from 0x26011234, FCnt 5, FOpts 02 03, FPort 10, payload 01 02 03, MIC a1 a2 a3 a4.
const std::vector<uint8_t> kDataUp = {0x40, 0x34, 0x12, 0x01, 0x26, 0x02, 0x05, 0x00, 0x02, 0x03,
                                      0x0a, 0x01, 0x02, 0x03, 0xa1, 0xa2, 0xa3, 0xa4};
// Join request: JoinEUI 01..08 (little-endian 0807..01), DevEUI, DevNonce 0x3412, MIC.
const std::vector<uint8_t> kJoinRequest = {0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x77, 0x66, 0x55,
                                           0x44, 0x33, 0x22, 0x11, 0x00, 0x12, 0x34, 0xb1, 0xb2, 0xb3, 0xb4};

class PacketStorageTest : public DatabaseFixture {
protected:
    PacketStorageTest() {
        db->AddGateway(kGateway, 2, Address("192.168.1.20", 1700));
        // Frames from 0x26011234 resolve to this session; it and its device get id 1.
        db->AddDeviceSession(0x26011234, kEui, kEui, kEui, 0, Lora::CypherKey(), Lora::CypherKey(), 0, 0, "", "", "");
    }
    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }
    std::string Uplink(const char* columns, int32_t id) {
        // The id is bound as a parameter, not pasted into the query text.
        return Row(std::string("SELECT ") + columns + " FROM uplink_packets WHERE id = ?;", {id});
    }
};

TEST_F(PacketStorageTest, QueuedUplinkKeepsTheTimeItWasReceivedNotTheTimeItIsWritten) {
    // 2023-11-14T22:13:20Z, then written an hour later.
    ManualClock clock(1000000, 1700000000000000ULL);
    Lora::ReceivedFrame withoutTime = Received(kDataUp);
    // An empty rxTime makes the store take the clock instead, for both rx_time and created_at.
    withoutTime.rxTime = DateTime();
    withoutTime.spreadingFactor = 12;
    withoutTime.bandwidthKhz = 500;
    withoutTime.codingRateLow = 4;
    withoutTime.codingRateHigh = 8;
    // The third argument is the counter that is stored, here 7.
    db->AddUplinkPacket(withoutTime, 0x26011234, 7);
    // The row is read after the clock moved an hour, and both times still show the moment of
    // AddUplinkPacket.
    clock.AdvanceMs(3600 * 1000);
    EXPECT_EQ(Uplink("rx_time, created_at, datarate, coderate, counter", 1),
              "2023-11-14T22:13:20Z|2023-11-14T22:13:20Z|SF12BW500|4/8|7");
}

TEST_F(PacketStorageTest, DataUplinkIsStoredWithItsRadioAndMacFields) {
    // AddUplinkPacket returns the counter it was given. 0x10005 has the frame's FCnt 5 in its low
    // 16 bits and is stored as 65541.
    EXPECT_EQ(db->AddUplinkPacket(Received(kDataUp), 0x26011234, 0x10005), 0x10005u);
    // 0x26011234 is stored as 637604404 and tmst as 16 hex digits. 868100000 Hz becomes 868.1.
    // 0x40 gives message type 2. FCtrl 2 means two FOpts bytes, stored as 0203. Payload 01 02 03
    // is stored in base64 as AQID. The frame is 18 bytes long.
    EXPECT_EQ(Uplink("device_id, gateway_id, session_id, protocol_version, rx_time, tmst, frequency, channel, "
                     "rf_chain, modulation, datarate, coderate, rssi, snr, data_size, major_version, message_type, "
                     "dev_addr, control, counter, commands, port, data, mic",
                     1),
              "1|1|1|0|2024-03-05T07:08:09Z|0000000012345678|868.1|2|1|LORA|SF7BW125|4/5|-57|-7.5|18|0|2|"
              "637604404|2|65541|0203|10|AQID|a1a2a3a4");

    Lora::ReceivedFrame noSession = Received(kDataUp);
    noSession.isFsk = 1;
    // An address with no session leaves device_id and session_id NULL, yet the row is still
    // stored. An FSK frame stores FSK for both modulation and datarate.
    db->AddUplinkPacket(noSession, 0x0badcafe, 1);
    EXPECT_EQ(Uplink("device_id IS NULL, session_id IS NULL, modulation, datarate", 2), "1|1|FSK|FSK");

    // FCtrl 0 means no FOpts, so the byte after FCnt is the port and nothing remains before the
    // MIC.
    std::vector<uint8_t> portOnly = {0x40, 0x34, 0x12, 0x01, 0x26, 0x00, 0x05, 0x00, 0x0a, 0xa1, 0xa2, 0xa3, 0xa4};
    db->AddUplinkPacket(Received(portOnly), 0x26011234, 5);
    EXPECT_EQ(Uplink("commands, port, data, mic", 3), "|10||a1a2a3a4");

    // With no bytes between FCnt and the MIC there is no port, which is stored as 0, and data is
    // empty.
    std::vector<uint8_t> noPort = {0x40, 0x34, 0x12, 0x01, 0x26, 0x00, 0x05, 0x00, 0xa1, 0xa2, 0xa3, 0xa4};
    db->AddUplinkPacket(Received(noPort), 0x26011234, 5);
    EXPECT_EQ(Uplink("port, data", 4), "0|");

    // Too short to parse, so the address is 0 and the MIC is empty, but the row and the counter
    // argument are still stored.
    std::vector<uint8_t> truncated = {0x40, 0x34};
    db->AddUplinkPacket(Received(truncated), 0x26011234, 6);
    EXPECT_EQ(Uplink("dev_addr, mic, counter", 5), "0||6");
}

TEST_F(PacketStorageTest, JoinRequestsAreStoredWholeAndClearedSeparately) {
    // A join request is stored as message type 0 with its MAC columns at zero and the whole frame
    // in data.
    db->AddUplinkPacket(Received(kJoinRequest), 0, 99);
    db->AddUplinkPacket(Received(kDataUp), 0x26011234, 5);
    EXPECT_EQ(Uplink("message_type, dev_addr, control, counter, commands, port, data, mic", 1),
              "0|0|0|0||0|AAgHBgUEAwIBd2ZVRDMiEQASNLGys7Q=|b1b2b3b4");

    // The subquery fills in the device EUI, and the LEFT JOIN keeps the row even when its gateway
    // is gone.
    LoraDatabase::JoinRequestClient reader(
        db->GetSqlDb(),
        "SELECT uplink_packets.id, (SELECT device_eui FROM end_devices WHERE id = device_id), gateways.gateway_eui, "
        "rx_time, tmst, frequency, datarate, rssi, snr, data, mic, 'up' FROM uplink_packets LEFT JOIN gateways ON "
        "gateways.id = gateway_id WHERE message_type = 0;");
    LoraDatabase::JoinRequestRow join(reader);
    EXPECT_EQ(join.id, 1);
    EXPECT_EQ(join.gateway_eui.value, kGateway);
    EXPECT_EQ(join.tmst, 0x12345678u);
    EXPECT_FLOAT_EQ(join.frequency, 868.1f);
    EXPECT_EQ(join.rssi, -57);
    // JoinRequestRow decodes the join EUI and DevNonce from the stored frame little-endian, so
    // bytes 12 34 give 0x3412.
    EXPECT_EQ(join.join_eui.value, 0x0102030405060708ULL);
    EXPECT_EQ(join.dev_nonce, 0x3412);
    // The reader turns the stored base64 back into lowercase hex of the whole frame.
    EXPECT_EQ(join.data, "0008070605040302017766554433221100123" "4b1b2b3b4");
    EXPECT_EQ(join.direction, "up");
    EXPECT_EQ(LoraDatabase::JoinRequestRow(reader).id, -1);

    // ClearUplinkPackets keeps join requests (type 0). ClearJoinRequests removes only those, so
    // the data uplink added afterwards survives.
    db->ClearUplinkPackets();
    EXPECT_EQ(Rows("SELECT message_type FROM uplink_packets;"), std::vector<std::string>{"0"});
    db->AddUplinkPacket(Received(kDataUp), 0x26011234, 5);
    db->ClearJoinRequests();
    EXPECT_EQ(Rows("SELECT message_type FROM uplink_packets;"), std::vector<std::string>{"2"});
}

TEST_F(PacketStorageTest, DownlinkIsStoredFromItsFrameAndTxpk) {
    // Unconfirmed down to 0x26011234, FOpts 06, FPort 3, payload 09, MIC.
    std::vector<uint8_t> bytes = {0x60, 0x34, 0x12, 0x01, 0x26, 0x01, 0x07, 0x00, 0x06, 0x03, 0x09,
                                  0xc1, 0xc2, 0xc3, 0xc4};
    // 0x60 gives message type 3, and FCtrl 0x01 means one FOpts byte, 06. The frame's own FCnt is
    // 7, but the counter argument 42 is what gets stored.
    Lora::Frame frame(bytes.data(), bytes.size());
    Json::Value txpk = Parse(R"({"tmst": 305419896, "freq": 869.525, "powe": 14, "rfch": 0, "modu": "LORA",
        "datr": "SF9BW125", "codr": "4/5", "size": 15, "data": "YDQSASYBBwAGAwnBwsPE", "twnd": 1})");
    // tmst 305419896 is 0x12345678. twnd becomes rx_window, and both ack flags start at 0.
    EXPECT_EQ(db->AddDownlinkPacket(frame, txpk, kGateway, 0x26011234, 42), 42u);
    EXPECT_EQ(Row("SELECT device_id, gateway_id, session_id, tmst, frequency, tx_power, rf_chain, modulation, "
                  "datarate, coderate, data_size, major_version, message_type, dev_addr, control, counter, commands, "
                  "port, data, mic, rx_window, rx_ack_received, tx_ack_received FROM downlink_packets;"),
              "1|1|1|0000000012345678|869.525|14|0|LORA|SF9BW125|4/5|15|1|3|637604404|1|42|06|3|"
              "YDQSASYBBwAGAwnBwsPE|c1c2c3c4|1|0|0");

    Lora::Frame accept(bytes.data(), bytes.size());
    accept.isJoinAccept = 1;
    // For a join accept with an FSK txpk, the absent tmst stores 0, the numeric datr stores FSK,
    // and control, counter and port stay zero.
    Json::Value fsk = Parse(R"({"freq": 868.8, "datr": 50000, "twnd": 2})");
    EXPECT_EQ(db->AddDownlinkPacket(accept, fsk, kGateway, 0x26011234, 43), 43u);
    EXPECT_EQ(Row("SELECT tmst, datarate, control, counter, commands, port, rx_window FROM downlink_packets WHERE id "
                  "= 2;"),
              "0|FSK|0|0||0|2");

    LoraDatabase::DownlinkPacketClient reader(
        db->GetSqlDb(),
        "SELECT downlink_packets.id, device_id, gateway_id, session_id, '0011223344556677', gateways.gateway_eui, "
        "'', downlink_packets.protocol_version, tx_time, tmst, frequency, tx_power, rf_chain, modulation, datarate, coderate, "
        "data_size, major_version, message_type, dev_addr, control, counter, commands, port, data, mic, rx_window, "
        "rx_ack_received, tx_ack_received, downlink_packets.created_at FROM downlink_packets LEFT JOIN gateways ON "
        "gateways.id = gateway_id ORDER BY downlink_packets.id;");
    LoraDatabase::DownlinkPacketRow row(reader);
    EXPECT_EQ(row.gateway_eui.value, kGateway);
    EXPECT_EQ(row.tmst, 0x12345678u);
    EXPECT_EQ(row.tx_power, 14);
    EXPECT_EQ(row.counter, 42u);
    EXPECT_EQ(row.port, 3);
    EXPECT_EQ(row.rx_window, 1);
    EXPECT_FALSE(row.tx_ack_received);

    // ClearDownlinkPackets empties the downlink table.
    db->ClearDownlinkPackets();
    EXPECT_EQ(Row("SELECT count(*) FROM downlink_packets;"), "0");
}

TEST_F(PacketStorageTest, UplinkListingReaderTakesItsColumnsByPosition) {
    db->AddUplinkPacket(Received(kDataUp), 0x26011234, 5);
    // Columns map by position, so this SELECT order must match UplinkPacketRow; the quoted EUI is
    // read as device_eui.
    LoraDatabase::UplinkPacketClient reader(
        db->GetSqlDb(),
        "SELECT uplink_packets.id, device_id, gateway_id, session_id, '0011223344556677', gateways.gateway_eui, '', "
        "uplink_packets.protocol_version, rx_time, tmst, frequency, channel, rf_chain, modulation, datarate, coderate, rssi, snr, "
        "data_size, major_version, message_type, dev_addr, control, counter, commands, port, data, mic, "
        "uplink_packets.created_at FROM uplink_packets LEFT JOIN gateways ON gateways.id = gateway_id;");
    LoraDatabase::UplinkPacketRow row(reader);
    EXPECT_EQ(row.id, 1);
    EXPECT_EQ(row.device_eui, kEui);
    EXPECT_EQ(row.rx_time, "2024-03-05T07:08:09Z");
    EXPECT_EQ(row.channel, 2);
    EXPECT_EQ(row.rssi, -57);
    EXPECT_FLOAT_EQ(row.snr, -7.5f);
    EXPECT_EQ(row.dev_addr, 0x26011234u);
    EXPECT_EQ(row.commands, "0203");
    EXPECT_EQ(row.data, "AQID");

    // PacketRow reads a layout shared by both directions, and its last column gives the direction.
    LoraDatabase::PacketClient combined(
        db->GetSqlDb(),
        "SELECT id, device_id, gateway_id, session_id, '', '', '', protocol_version, rx_time, tmst, frequency, "
        "modulation, datarate, coderate, data_size, major_version, message_type, dev_addr, control, counter, snr, "
        "rssi, commands, port, data, mic, created_at, date(created_at), 'up' FROM uplink_packets;");
    LoraDatabase::PacketRow packet(combined);
    EXPECT_EQ(packet.time, "2024-03-05T07:08:09Z");
    EXPECT_EQ(packet.datarate, "SF7BW125");
    EXPECT_FLOAT_EQ(packet.snr, -7.5f);
    EXPECT_EQ(packet.rssi, -57);
    EXPECT_EQ(packet.port, 10);
    EXPECT_EQ(packet.direction, "up");
}

TEST_F(PacketStorageTest, TrimKeepsTheNewestRowsOfEachPacketTable) {
    // These rows sit outside the packet tables and must survive every trim; they are counted after
    // the loop.
    db->QueueDownlink(Parse(R"({"deveui": "0011223344556677", "data_size": 1, "data": "AQ=="})"));
    db->AddGateway(kGateway, 2, Address("127.0.0.1", 1700));
    struct Case {
        int32_t present;  // rows written to each table
        bool gaps;        // every third row deleted before the trim
        int32_t rows;     // the argument of the trim
        size_t kept;
    } cases[] = {
        {105, false, 0, 100},
        {105, false, -5, 100},
        {105, false, 3, 3},
        {105, false, 500, 105},
        // Several batches, ids with gaps, and more rows kept than one step of the walk.
        {3 * LoraDatabase::TrimBatchRows, true, LoraDatabase::TrimBatchRows + 7, LoraDatabase::TrimBatchRows + 7},
        {2 * LoraDatabase::TrimWalkRows, true, LoraDatabase::TrimWalkRows + 3, LoraDatabase::TrimWalkRows + 3},
    };
    // A rows argument of 0 or below trims to 100 rows. 3 keeps 3, and 500 keeps all 105. The last
    // two cases exceed TrimBatchRows and TrimWalkRows, so the trim must work in several steps
    // across id gaps.
    for (const Case& c : cases) {
        db->ClearPackets();
        // Join requests (message type 0) and data uplinks alternate: both count as uplinks.
        const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                    std::to_string(c.present) + ") ";
        // (i % 2) * 2 makes odd ids join requests (type 0) and even ids data uplinks (type 2).
        Exec(numbers + "INSERT INTO uplink_packets (message_type, created_at) SELECT (i % 2) * 2, 'now' FROM n;");
        Exec(numbers + "INSERT INTO downlink_packets (message_type, created_at) SELECT 3, 'now' FROM n;");
        // Each table gets a different gap pattern, so the trim cannot rely on ids being dense or
        // matching between tables.
        if (c.gaps) Exec("DELETE FROM uplink_packets WHERE id % 3 = 0; DELETE FROM downlink_packets WHERE id % 3 = 1;");
        const std::string limit = " ORDER BY id DESC LIMIT " + std::to_string(c.kept) + ";";
        // The expected survivors are taken before the trim: the c.kept highest ids.
        std::vector<std::string> newestUp = Rows("SELECT id FROM uplink_packets" + limit);
        std::vector<std::string> newestDown = Rows("SELECT id FROM downlink_packets" + limit);
        ASSERT_EQ(newestUp.size(), c.kept);
        ASSERT_EQ(newestDown.size(), c.kept);
        db->TrimPackets(c.rows);
        SCOPED_TRACE("trim " + std::to_string(c.rows) + " of " + std::to_string(c.present));
        EXPECT_EQ(Rows("SELECT id FROM uplink_packets ORDER BY id DESC;"), newestUp);
        EXPECT_EQ(Rows("SELECT id FROM downlink_packets ORDER BY id DESC;"), newestDown);
    }
    EXPECT_EQ(Row("SELECT (SELECT count(*) FROM downlink_queue), (SELECT count(*) FROM gateways), "
                  "(SELECT count(*) FROM gateway_statistics);"),
              "1|1|1");
    db->ClearPackets();
    EXPECT_EQ(Row("SELECT (SELECT count(*) FROM uplink_packets) + (SELECT count(*) FROM downlink_packets);"), "0");
}

// The work copy gives its free pages back after a trim without a VACUUM; a
// disk file written without that mode gets it when it is loaded.
TEST_F(PacketStorageTest, TrimGivesTheFreePagesBackAndTheSavedFileShrinks) {
    // auto_vacuum 2 is SQLite's incremental mode, set on the work copy.
    EXPECT_EQ(Row("PRAGMA auto_vacuum;"), "2");
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
         "INSERT INTO uplink_packets (message_type, data, created_at) SELECT 2, hex(randomblob(40)), 'now' FROM n;");
    // The full table is saved once to measure the file before the trim.
    ASSERT_EQ(db->Backup(true), 0);
    const int64_t fullPages = std::stoll(Row("PRAGMA page_count;"));
    const int64_t fullBytes = FileSize(temp.Path() + "/disk.db");
    db->TrimPackets(100);
    // No free pages remain after the trim, so the work copy released them without a VACUUM.
    EXPECT_EQ(Row("PRAGMA freelist_count;"), "0");
    EXPECT_LT(std::stoll(Row("PRAGMA page_count;")) * 4, fullPages);
    ASSERT_EQ(db->Backup(true), 0);
    // The disk file saved after the trim is under a quarter of its earlier size.
    EXPECT_LT(FileSize(temp.Path() + "/disk.db") * 4, fullBytes);

    // A file from before: no auto-vacuum mode.
    const std::string old = temp.Path() + "/old.db";
    sqlite3* file = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &file), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(file, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(file);
    // Loading a file created by plain sqlite3_open switches it to auto_vacuum 2 and keeps its
    // rows.
    LoraDatabase loaded(old, temp.Path() + "/lora");
    SqlDb::Client client(&loaded.GetSqlDb());
    ASSERT_TRUE(client.Execute("PRAGMA auto_vacuum; SELECT x FROM t;", true));
    ASSERT_TRUE(client.Next());
    EXPECT_EQ(client.GetItem(0), "2");
    ASSERT_TRUE(client.Next());
    EXPECT_EQ(client.GetItem(0), "1");
}

TEST_F(PacketStorageTest, QueuedDownlinkTakesItsOptionsFromTheRequest) {
    // ack true alone gives retry_max 8, and ack_retries sets it even when ack is false. A
    // non-boolean ack reads as 0. port defaults to 1, and priority and rx_window default to 0.
    struct Case {
        const char* json;
        const char* stored;  // port|priority|ack|rx_window|retry_max
    } cases[] = {
        {R"({"ack": true})", "1|0|1|0|8"},
        {R"({"ack": true, "ack_retries": 2})", "1|0|1|0|2"},
        {R"({"ack": false, "ack_retries": 3})", "1|0|0|0|3"},
        {R"({"port": 7, "priority": 2, "rx_wnd": 2, "ack": "yes"})", "7|2|0|2|0"},
    };
    for (const Case& c : cases) {
        Json::Value request = Parse(c.json);
        request["deveui"] = "00-11-22-33-44-55-66-77";
        request["data_size"] = 3;
        request["data"] = "AQID";
        int64_t id = db->QueueDownlink(request);
        ASSERT_GT(id, 0) << c.json;
        EXPECT_EQ(Row("SELECT port, priority, ack, rx_window, retry_max FROM downlink_queue WHERE id = ?;", {id}),
                  c.stored)
            << c.json;
    }
    // Record 2 comes from the second case: ack set with 2 retries.
    LoraDatabase::DownlinkQueueClient reader(db->GetSqlDb(), std::string(DownlinkQueueRow::Select) + " WHERE id = 2;");
    LoraDatabase::DownlinkQueueRow row(reader);
    // device_id resolves to 1, the fixture's device.
    EXPECT_EQ(row.device_id, 1);
    EXPECT_EQ(row.device_eui, kEui);
    EXPECT_EQ(row.data_size, 3);
    EXPECT_EQ(row.data, "AQID");
    EXPECT_TRUE(row.ack);
    EXPECT_EQ(row.retry_max, 2);
    EXPECT_EQ(row.retry_count, 0);
}

TEST_F(PacketStorageTest, QueuedDownlinkNeedsDeviceSizeAndData) {
    for (const char* missing : {"deveui", "data_size", "data"}) {
        // Each pass removes one of the three required keys.
        Json::Value request = Parse(R"({"deveui": "01", "data_size": 1, "data": "AQ=="})");
        request.removeMember(missing);
        LogCapture log;
        // The call then returns -1 and logs which key was absent.
        EXPECT_EQ(db->QueueDownlink(request), -1);
        EXPECT_TRUE(log.Contains(std::string("SQL Query failed to queue downlink missing '") + missing + "'"));
    }
    // A request that is not an object is refused with -1 as well.
    EXPECT_EQ(db->QueueDownlink(Json::Value("not an object")), -1);
    Json::Value unknown = Parse(R"({"deveui": "09", "data_size": 1, "data": "AQ=="})");
    // An unknown deveui is still queued, with device_id NULL and the EUI padded to 16 hex digits.
    int64_t id = db->QueueDownlink(unknown);
    EXPECT_EQ(Row("SELECT device_id IS NULL, device_eui FROM downlink_queue WHERE id = ?;", {id}),
              "1|0000000000000009");
}

TEST_F(PacketStorageTest, DownlinkDataCannotReachTheSqlText) {
    std::string hostile = "AQ==\"); DROP TABLE sessions; --";
    Json::Value request;
    request["deveui"] = "00-11-22-33-44-55-66-77";
    request["data_size"] = 1;
    request["data"] = hostile;
    request["port"] = 2;
    // The text lands verbatim in the data column, and every listed table still exists afterwards.
    int64_t id = db->QueueDownlink(request);
    ASSERT_GT(id, 0);
    EXPECT_EQ(Row("SELECT data FROM downlink_queue WHERE id = ?;", {id}), hostile);
    for (const char* table : {"sessions", "end_devices", "downlink_queue", "gateways", "schema"})
        EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?;", {table}).size(), 1u)
            << table;
    EXPECT_EQ(Row("SELECT count(*) FROM sessions;"), "1");
}

TEST_F(PacketStorageTest, DeletingQueuedDownlinksStaysWithinTheDevice) {
    Json::Value request = Parse(R"({"data_size": 1, "data": "AQ=="})");
    // The first three records belong to kEui and get ids 1 to 3; the fourth belongs to another
    // device and gets id 4.
    for (const char* eui : {"00-11-22-33-44-55-66-77", "00-11-22-33-44-55-66-77", "00-11-22-33-44-55-66-77", "09"}) {
        request["deveui"] = eui;
        ASSERT_GT(db->QueueDownlink(request), 0);
    }
    // Deletion matches both id and device, so record 4 of the other device stays.
    db->DeleteQueuedDownlink(4, kEui);  // the row of another device
    db->DeleteQueuedDownlink(2, kEui);
    EXPECT_EQ(Rows("SELECT id FROM downlink_queue ORDER BY id;"), (std::vector<std::string>{"1", "3", "4"}));
    // An id of -1 removes every record of the device, leaving only the other device's record 4.
    db->DeleteQueuedDownlink(-1, kEui);
    EXPECT_EQ(Rows("SELECT id FROM downlink_queue;"), std::vector<std::string>{"4"});
}

// When no answer could carry a queued downlink since is kept beside the
// queue: it follows its record only, across a start, and a work copy of the
// last version's layout (without the table) takes it from its first start.
TEST_F(PacketStorageTest, UncarriedMarkFollowsItsRecordOnlyAndSurvivesAStart) {
    // The clock keeps stored times fixed and moves them one millisecond apart per queued record.
    ManualClock clock;
    const std::string select = std::string(DownlinkQueueRow::Select) + " ORDER BY id;";
    // Collects id|uncarried_since for each queued record until the reader yields id -1.
    auto marks = [&](LoraDatabase& database) {
        std::vector<std::string> rows;
        LoraDatabase::DownlinkQueueClient reader(database.GetSqlDb(), select);
        for (LoraDatabase::DownlinkQueueRow row(reader); row.id != -1; row = LoraDatabase::DownlinkQueueRow(reader))
            rows.push_back(std::to_string(row.id) + "|" + row.uncarried_since);
        return rows;
    };
    // With the table dropped, Initialize has to create it again before marks can be set.
    Exec("DROP TABLE downlink_uncarried;");
    db->Initialize();
    Json::Value request = Parse(R"({"deveui": "00-11-22-33-44-55-66-77", "data_size": 1, "data": "AQ=="})");
    for (int32_t record = 0; record < 3; ++record) {
        ASSERT_GT(db->QueueDownlink(request), 0);
        clock.AdvanceMs(1);
    }
    db->SetQueuedDownlinkUncarriedSince(1, kEui, "2026-01-01T00:00:00.000Z");
    db->SetQueuedDownlinkUncarriedSince(2, kEui, "2026-01-02T00:00:00.000Z");
    // An empty string clears record 2's mark.
    db->SetQueuedDownlinkUncarriedSince(2, kEui, "");
    db->SetQueuedDownlinkUncarriedSince(3, kEui, "2026-01-03T00:00:00.000Z");
    // A mark sent with another device's EUI is ignored, since record 1 belongs to kEui.
    db->SetQueuedDownlinkUncarriedSince(1, Lora::EUI(std::string("09")), "2026-01-09T00:00:00.000Z");
    EXPECT_EQ(marks(*db), (std::vector<std::string>{"1|2026-01-01T00:00:00.000Z", "2|", "3|2026-01-03T00:00:00.000Z"}));

    // Record 3 leaves; its mark goes at the next start.
    db->DeleteQueuedDownlink(3, kEui);
    // The new record gets id 4, not 3, so it cannot pick up the mark that deleted record 3 left
    // behind.
    ASSERT_EQ(db->QueueDownlink(request), 4);
    EXPECT_EQ(marks(*db), (std::vector<std::string>{"1|2026-01-01T00:00:00.000Z", "2|", "4|"}));

    // Save, drop db, and open the saved file with a fresh run directory, as a restart would.
    ASSERT_EQ(db->Backup(true), SQLITE_OK);
    db.reset();
    mkdir((temp.Path() + "/restarted").c_str(), 0700);
    db = std::make_unique<LoraDatabase>(temp.Path() + "/disk.db", temp.Path() + "/restarted");
    db->Initialize();
    EXPECT_EQ(marks(*db), (std::vector<std::string>{"1|2026-01-01T00:00:00.000Z", "2|", "4|"}));
    // After the restart only record 1's mark is left in the table.
    EXPECT_EQ(Rows("SELECT downlink_id FROM downlink_uncarried;"), std::vector<std::string>{"1"});
    EXPECT_EQ(Row("SELECT version FROM schema;"), "23");
}

TEST_F(PacketStorageTest, GatewayRowsAreAddedOnceAndUpdatedFromReports) {
    // A second AddGateway for a known EUI changes nothing: version, address and port stay as the
    // fixture set them.
    db->AddGateway(kGateway, 1, Address("10.9.9.9", 1));
    EXPECT_EQ(Row("SELECT id, gateway_eui, protocol_version, ip_address, ip_port FROM gateways;"),
              "1|00800000a0001234|2|192.168.1.20|1700");
    // Adding a gateway also adds its statistics row, filled with zeros.
    EXPECT_EQ(Row("SELECT gateway_id, rx_count, ack_rate FROM gateway_statistics;"), "1|0|0.0");

    GatewayStatusRecord status;
    {
        LogCapture log;
        // A record with no field set writes nothing and logs no SQL error.
        db->UpdateGatewayStatus(kGateway, 3, status);  // nothing to write
        EXPECT_FALSE(log.Contains("SQL error"));
    }
    status.rx_ok.Set(7);
    // Only fields set on the record are written, and the others keep their values. This report
    // does not change protocol_version.
    db->UpdateGatewayStatus(kGateway, 3, status);
    EXPECT_EQ(Row("SELECT rx_ok, rx_count, downlink_count FROM gateway_statistics;"), "7|0|0");
    EXPECT_EQ(Row("SELECT protocol_version FROM gateways;"), "2");

    status.time.Parse("2024-05-06 01:02:03 GMT");
    status.rx_count.Set(10);
    status.rx_forwarded.Set(9);
    status.ack_rate.Set(0.95f);
    status.downlink_count.Set(4);
    status.tx_count.Set(3);
    db->UpdateGatewayStatus(kGateway, 3, status);
    // With the time set, last_seen is written in ISO form and protocol_version becomes 3.
    EXPECT_EQ(Row("SELECT last_seen, protocol_version FROM gateways;"), "2024-05-06T01:02:03Z|3");
    EXPECT_EQ(Row("SELECT rx_count, rx_ok, rx_forwarded, ack_rate, downlink_count, tx_count FROM "
                  "gateway_statistics;"),
              "10|7|9|0.95|4|3");

    GatewayPositionRecord position;
    position.latitude.Set(47.3686);
    position.longitude.Set(8.5391);
    // A position with only latitude and longitude is not written; the write happens once all three
    // coordinates are set.
    db->UpdateGatewayPosition(kGateway, position);
    EXPECT_EQ(Row("SELECT latitude IS NULL FROM gateways;"), "1");
    position.altitude.Set(408.0);
    db->UpdateGatewayPosition(kGateway, position);
    EXPECT_EQ(Row("SELECT latitude, longitude, altitude FROM gateways;"), "47.3686|8.5391|408.0");

    LoraDatabase::GatewayClient reader(db->GetSqlDb(), GatewayRow::ListSelect);
    LoraDatabase::GatewayRow row(reader);
    EXPECT_EQ(row.gateway_eui, kGateway);
    EXPECT_EQ(row.protocol_version, 3);
    EXPECT_EQ(row.ip_address, "192.168.1.20");
    EXPECT_EQ(row.ip_port, 1700);
    // Past the last gateway the reader yields an all-ones EUI.
    EXPECT_EQ(LoraDatabase::GatewayRow(reader).gateway_eui, 0xFFFFFFFFFFFFFFFFULL);

    // Deleting the gateway removes its statistics row as well.
    db->DeleteGateway(kGateway);
    EXPECT_EQ(Row("SELECT (SELECT count(*) FROM gateways) + (SELECT count(*) FROM gateway_statistics);"), "0");
}

}  // namespace
