/*
 * Builds gateway, join request, packet and downlink queue records from query rows. Each
 * constructor advances the reader by one row and, when there is none, returns with its defaults.
 * The three packet listings share ReadShared. It takes the first eight columns at fixed positions
 * and the other shared fields at the positions each listing passes in a Positions table.
 */
#include "Database/PacketRows.h"

#include <cstdlib>

#include "Database/RowReading.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"

using namespace RowReading;

const char* const GatewayRow::ListSelect =
    "SELECT gateway_eui, protocol_version, ip_address, ip_port  FROM gateways ORDER BY gateway_eui ASC;";

// The subquery adds the record's mark as column 12; `downlink_id` is the mark table's primary key,
// so it finds at most one.
const char* const DownlinkQueueRow::Select =
    "SELECT id, device_id, device_eui, data_size, port, data, priority,  ack, rx_window, retry_max, retry_count, "
    "created_at, (SELECT since FROM downlink_uncarried WHERE downlink_id = downlink_queue.id) FROM downlink_queue";

// Queue ids are never given twice, so a mark names its record by id alone.
// The marks of records that are gone (sent, dropped, deleted by a node of the
// last version) are removed at each start. The statement begins with a blank,
// so that it does not mark the copy as changed.
const char* const DownlinkQueueRow::KeepUncarriedMarks =
    " CREATE TABLE IF NOT EXISTS downlink_uncarried (downlink_id INTEGER PRIMARY KEY NOT NULL, since TEXT NOT NULL);"
    "DELETE FROM downlink_uncarried WHERE downlink_id NOT IN (SELECT id FROM downlink_queue);";

namespace {

// strtoull stops at the first non-hex character and accepts a leading "0x"; text without digits
// gives 0.
uint64_t Hex64(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 16); }

int32_t I32(const std::string& text) { return static_cast<int32_t>(Signed(text)); }

uint8_t U8(const std::string& text) { return static_cast<uint8_t>(Signed(text)); }

// Reads the columns shared by the listings; `at` gives the column of a field.
struct Positions {
    // Callers fill this positionally in braces, so their values must follow this field order.
    int32_t tmst, frequency, modulation, datarate, coderate, dataSize, major, messageType, devAddr, control, counter,
        commands, port, data, mic, createdAt;
};

// Columns 0 to 7 sit at the same positions in every listing; only the later ones move.
void ReadShared(SqlDb::Client& reader, const Positions& at, PacketFields& row) {
    auto item = [&reader](int32_t column) { return reader.GetItem(column); };
    row.id = I32(item(0));
    row.device_id = I32(item(1));
    row.gateway_id = I32(item(2));
    row.session_id = I32(item(3));
    row.device_eui = Eui(item(4));
    row.gateway_eui = Eui(item(5));
    row.app_eui = Eui(item(6));
    row.protocol_version = U8(item(7));
    row.tmst = Hex64(item(at.tmst));
    row.frequency = Float(item(at.frequency));
    row.modulation = item(at.modulation);
    row.datarate = item(at.datarate);
    row.coderate = item(at.coderate);
    row.data_size = U8(item(at.dataSize));
    row.major_version = U8(item(at.major));
    row.message_type = U8(item(at.messageType));
    row.dev_addr = static_cast<uint32_t>(Unsigned(item(at.devAddr)));
    row.control = U8(item(at.control));
    row.counter = static_cast<uint32_t>(Unsigned(item(at.counter)));
    row.commands = item(at.commands);
    row.port = U8(item(at.port));
    row.data = item(at.data);
    row.mic = item(at.mic);
    row.created_at = item(at.createdAt);
}

}  // namespace

GatewayRow::GatewayRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    gateway_eui = Hex64(reader.GetItem(0));
    protocol_version = I32(reader.GetItem(1));
    ip_address = reader.GetItem(2);
    ip_port = I32(reader.GetItem(3));
}

JoinRequestRow::JoinRequestRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    auto item = [&reader](int32_t column) { return reader.GetItem(column); };
    id = I32(item(0));
    device_eui = Eui(item(1));
    gateway_eui = Eui(item(2));
    trx_time = item(3);
    tmst = Hex64(item(4));
    frequency = Float(item(5));
    datarate = item(6);
    rssi = I32(item(7));
    snr = Float(item(8));
    std::string text = item(9);
    uint8_t payload[33];
    // Base64Decode is given the buffer size, and the fields below are taken only when `length`
    // covers their bytes.
    uint16_t length = Base64Decode(text.c_str(), payload, sizeof payload);
    data = BytesToHex(payload, length);
    // The offsets follow the join request: one header byte, the 8-byte JoinEUI from offset 1, the
    // DevEUI, then the 2-byte DevNonce at 17, both little-endian. Bytes 0x34 at 17 and 0x12 at 18
    // give nonce 0x1234, and a shorter payload leaves the defaults.
    if (length >= 9) join_eui = Lora::EUI(ReadU64LittleEndian(payload + 1));
    if (length >= 19) dev_nonce = static_cast<uint16_t>(payload[17] | (payload[18] << 8));
    mic = item(10);
    direction = item(11);
}

PacketRow::PacketRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    // Columns 20 and 21 (snr, rssi) lie inside the shared run, so the positions skip them and they
    // are read below; column 27 is not read.
    ReadShared(reader, {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 23, 24, 25, 26}, *this);
    time = reader.GetItem(8);
    snr = Float(reader.GetItem(20));
    rssi = I32(reader.GetItem(21));
    direction = reader.GetItem(28);
}

UplinkPacketRow::UplinkPacketRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    // Channel and rf chain (11, 12) and rssi and snr (16, 17) are skipped in the shared positions
    // and read separately.
    ReadShared(reader, {9, 10, 13, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}, *this);
    rx_time = reader.GetItem(8);
    channel = U8(reader.GetItem(11));
    rf_chain = U8(reader.GetItem(12));
    rssi = I32(reader.GetItem(16));
    snr = Float(reader.GetItem(17));
}

DownlinkPacketRow::DownlinkPacketRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    // Tx power and rf chain (11, 12) and the window and ack flags (26 to 28) are read separately;
    // created_at is last, at 29.
    ReadShared(reader, {9, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 29}, *this);
    tx_time = reader.GetItem(8);
    tx_power = U8(reader.GetItem(11));
    rf_chain = U8(reader.GetItem(12));
    rx_window = U8(reader.GetItem(26));
    rx_ack_received = Flag(reader.GetItem(27));
    tx_ack_received = Flag(reader.GetItem(28));
}

DownlinkQueueRow::DownlinkQueueRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    auto item = [&reader](int32_t column) { return reader.GetItem(column); };
    id = I32(item(0));
    device_id = I32(item(1));
    device_eui = Eui(item(2));
    data_size = U8(item(3));
    port = U8(item(4));
    data = item(5);
    priority = U8(item(6));
    ack = Flag(item(7));
    rx_window = U8(item(8));
    retry_max = U8(item(9));
    retry_count = I32(item(10));
    created_at = item(11);
    // Column 12 comes from the subquery in Select.
    uncarried_since = item(12);
}
