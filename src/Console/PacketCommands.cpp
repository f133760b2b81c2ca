/*
 * Runs the console's packet commands. Each of the four packet listings is a PacketListing, which
 * bundles its ListingSelect, its JSON renderer, the ILoraDatabase method that empties its tables
 * and its table columns. RunListing reads the command words and either empties the tables or hands
 * the listing to the shared writers in Listing.h: WriteTable for a text table, WriteJsonRows for
 * JSON on the channel or in a file. The recent-packet and recent-join commands take what their
 * in-memory lists hold and write it as one JSON array, straight to the channel.
 */
#include "Console/PacketCommands.h"

#include <deque>
#include <vector>

#include "Console/CommandChannel.h"
#include "Console/Listing.h"
#include "Console/RowRenderers.h"
#include "Database/PacketRows.h"
#include "Device/ApplicationEvents.h"
#include "Gateway/RecentTextList.h"
#include "Utilities/HexCodec.h"

namespace Console {

namespace {

// The columns of "packet list" from one packet table (uplink_packets or
// downlink_packets): its id, ..., created_at, created_date, direction.
std::string AllPacketsArm(const std::string& table, const std::string& time, const std::string& signal,
                          const std::string& direction) {
    // Both arms must give the same columns in the same order, because the merge reads the time at
    // one index for both. `signal` must therefore be exactly two columns. Counting from id at 0,
    // created_at is 26, the created_date text is 27 and direction is 28.
    return "SELECT " + table + ".id, " + table + ".device_id, " + table + ".gateway_id, " + table +
           ".session_id, end_devices.device_eui, gateways.gateway_eui, sessions.app_eui, " + table +
           ".protocol_version, " + time +
           ", tmst, frequency, modulation, datarate, coderate, data_size, major_version, message_type, " + table +
           ".dev_addr, control, counter, " + signal + ", commands, port, data, mic, " + table +
           ".created_at, datetime(" + table + ".created_at) as created_date, '" + direction + "' as direction FROM " +
           table +
           " JOIN sessions ON sessions.id = " + table + ".session_id JOIN gateways ON gateways.id = " + table +
           ".gateway_id JOIN end_devices ON end_devices.id = " + table + ".device_id";
}

// The columns of "packet joins" from one packet table.
std::string JoinPacketsArm(const std::string& table, const std::string& time, const std::string& signal,
                           const std::string& direction) {
    // Counting from id at 0, the time is 3, the two signal columns are 7 and 8, direction is 11
    // and created_date is 12, the index the join listing merges on.
    return "SELECT " + table + ".id, end_devices.device_eui, gateway_eui, " + time +
           ", tmst, frequency, datarate, " + signal + ", data, mic, '" + direction + "' as direction, datetime(" +
           table + ".created_at) as created_date FROM " + table + " JOIN gateways ON gateways.id = gateway_id JOIN " +
           "end_devices ON end_devices.id = " + table + ".device_id";
}

// Uplinks and downlinks merged newest first by their created date.
const ListingSelect kAllPacketsSelect{
    {"uplink_packets", AllPacketsArm("uplink_packets", "rx_time", "snr, rssi", "up"), "", true},
    {"downlink_packets", AllPacketsArm("downlink_packets", "tx_time", "0 as snr, 0 as rssi", "down"), "", true},
    27};

// The merge compares created_date as text. datetime() writes it as "YYYY-MM-DD HH:MM:SS", so text
// order is time order. ForEachRow takes the downlink only when its time is strictly greater, so on
// equal times the uplink row comes first.
const ListingSelect kJoinPacketsSelect{
    {"uplink_packets", JoinPacketsArm("uplink_packets", "rx_time", "rssi, snr", "up"), "message_type = 0", true},
    {"downlink_packets", JoinPacketsArm("downlink_packets", "tx_time", "0 as rssi, 0 as snr", "down"),
     "message_type = 1", true},
    12};

// A single statement with no time column, so the rows are not merged and no time text is kept per
// row. Its condition, message_type != 0, is the opposite of the one on the uplink arm of the join
// listing.
const ListingSelect kUplinksSelect{PagedSelect{
    "uplink_packets",
    "SELECT uplink_packets.id, uplink_packets.device_id, uplink_packets.gateway_id, uplink_packets.session_id,  "
    "end_devices.device_eui, gateways.gateway_eui, sessions.app_eui,  uplink_packets.protocol_version, rx_time, "
    "tmst, frequency, channel,  rf_chain, modulation, datarate, coderate, rssi, snr, data_size, major_version,  "
    "message_type, uplink_packets.dev_addr, control, counter, commands, port, data, mic, uplink_packets.created_at  "
    "FROM uplink_packets  JOIN sessions ON sessions.id = uplink_packets.session_id  JOIN gateways ON gateways.id = "
    "uplink_packets.gateway_id  JOIN end_devices ON end_devices.id = uplink_packets.device_id",
    "message_type != 0", true}};

const ListingSelect kDownlinksSelect{PagedSelect{
    "downlink_packets",
    "SELECT downlink_packets.id, downlink_packets.device_id, downlink_packets.gateway_id, "
    "downlink_packets.session_id,  end_devices.device_eui, gateways.gateway_eui, sessions.app_eui,  "
    "downlink_packets.protocol_version, tx_time, tmst, frequency, downlink_packets.tx_power, rf_chain,  modulation, "
    "datarate, coderate, data_size, major_version,  message_type, downlink_packets.dev_addr, control, counter, "
    "commands, port, data, mic,  rx_window, rx_ack_received, tx_ack_received, downlink_packets.created_at  FROM "
    "downlink_packets  JOIN sessions ON sessions.id = downlink_packets.session_id  JOIN gateways ON gateways.id = "
    "downlink_packets.gateway_id  JOIN end_devices ON end_devices.id = downlink_packets.device_id",
    "", true}};

// Everything one packet command needs. The four instances below are built at namespace scope in
// this file, after the selects they refer to.
template <typename Row>
struct PacketListing {
    const ListingSelect& select;
    Json::Value& (*render)(Json::Value& out, const Row& row);
    // Called on the process database for "delete". Nothing is done when there is no database.
    void (ILoraDatabase::*clear)();
    std::vector<Column<Row>> columns;
};

// Cells of the packet tables.
template <typename Row>
std::string GatewayCell(const Row& row) { return row.gateway_eui.text; }
// These cell makers are shared by the packet row types, so each type used with one must have the
// member it reads.
template <typename Row>
std::string AppEuiCell(const Row& row) { return row.app_eui.text; }
template <typename Row>
std::string DevEuiCell(const Row& row) { return row.device_eui.text; }
template <typename Row>
std::string FrequencyCell(const Row& row) { return Decimal(row.frequency); }
template <typename Row>
std::string DatarateCell(const Row& row) { return row.datarate; }
template <typename Row>
std::string DirectionCell(const Row& row) { return row.direction; }
// The dev address, control byte and counter are shown through U64ToHex, with 8, 2 and 8 as its
// second argument.
template <typename Row>
std::string DevAddrCell(const Row& row) { return U64ToHex(row.dev_addr, 8); }
template <typename Row>
std::string ControlCell(const Row& row) { return U64ToHex(row.control, 2); }
template <typename Row>
std::string CounterCell(const Row& row) { return U64ToHex(row.counter, 8); }
template <typename Row>
std::string RssiCell(const Row& row) { return std::to_string(row.rssi); }
template <typename Row>
std::string SnrCell(const Row& row) { return Decimal(row.snr); }
template <typename Row>
std::string TmstCell(const Row& row) { return std::to_string(row.tmst); }
template <typename Row>
std::string TypeCell(const Row& row) { return std::to_string(row.message_type); }
template <typename Row>
std::string PortCell(const Row& row) { return std::to_string(row.port); }
template <typename Row>
std::string MicCell(const Row& row) { return row.mic; }
template <typename Row>
std::string CommandsCell(const Row& row) { return row.commands; }
template <typename Row>
std::string PayloadCell(const Row& row) { return row.data; }

// Each row type keeps its time in a differently named member, so each gets its own cell: time,
// rx_time, tx_time or trx_time.
std::string PacketTimeCell(const PacketRow& row) { return row.time; }
std::string RxTimeCell(const UplinkPacketRow& row) { return row.rx_time; }
std::string TxTimeCell(const DownlinkPacketRow& row) { return row.tx_time; }
std::string JoinTimeCell(const JoinRequestRow& row) { return row.trx_time; }
std::string PowerCell(const DownlinkPacketRow& row) { return std::to_string(row.tx_power); }
std::string WindowCell(const DownlinkPacketRow& row) { return std::to_string(row.rx_window); }
// The two acknowledgement flags are shown as "1" or "0".
std::string RxAckCell(const DownlinkPacketRow& row) { return row.rx_ack_received ? "1" : "0"; }
std::string TxAckCell(const DownlinkPacketRow& row) { return row.tx_ack_received ? "1" : "0"; }

// The merged listing shows uplinks and downlinks in one table. A downlink's signal is the 0 its
// arm selects, and its time is tx_time even though the column header says "Rx Time". Payload has
// width 0, so it is written unpadded at the end of the line.
const PacketListing<PacketRow> kAllPackets{
    kAllPacketsSelect,
    &PacketRowToJson,
    &ILoraDatabase::ClearPackets,
    {{"Gw EUI", 25, &GatewayCell}, {"App EUI", 25, &AppEuiCell},      {"Dev EUI", 25, &DevEuiCell},
     {"Frequency", 11, &FrequencyCell}, {"Datarate", 11, &DatarateCell}, {"Dir", 6, &DirectionCell},
     {"Dev Addr", 10, &DevAddrCell}, {"Ctrl", 6, &ControlCell},        {"FCnt", 10, &CounterCell},
     {"RSSI", 6, &RssiCell},         {"SNR", 6, &SnrCell},             {"Tmst", 20, &TmstCell},
     {"Rx Time", 26, &PacketTimeCell}, {"Type", 6, &TypeCell},         {"Port", 6, &PortCell},
     {"MIC", 10, &MicCell},          {"Commands", 30, &CommandsCell},  {"Payload", 0, &PayloadCell}}};

// Join rows have their own, shorter column set. Payload is padded to 57 rather than left open, so
// the columns after it still line up.
const PacketListing<JoinRequestRow> kJoinPackets{
    kJoinPacketsSelect,
    &JoinRequestRowToJson,
    &ILoraDatabase::ClearJoinRequests,
    {{"Gw EUI", 25, &GatewayCell}, {"Payload", 57, &PayloadCell}, {"MIC", 10, &MicCell},
     {"Dir", 6, &DirectionCell},   {"tmst", 12, &TmstCell},       {"Frequency", 11, &FrequencyCell},
     {"Datarate", 11, &DatarateCell}, {"RSSI", 6, &RssiCell},     {"SNR", 6, &SnrCell},
     {"Tx/Rx Time", 26, &JoinTimeCell}}};

const PacketListing<UplinkPacketRow> kUplinks{
    kUplinksSelect,
    &UplinkPacketRowToJson,
    &ILoraDatabase::ClearUplinkPackets,
    {{"Gw EUI", 25, &GatewayCell}, {"App EUI", 25, &AppEuiCell},      {"Dev EUI", 25, &DevEuiCell},
     {"Frequency", 11, &FrequencyCell}, {"Datarate", 11, &DatarateCell}, {"Dev Addr", 10, &DevAddrCell},
     {"Ctrl", 6, &ControlCell},    {"FCnt", 10, &CounterCell},        {"RSSI", 6, &RssiCell},
     {"SNR", 6, &SnrCell},         {"Tmst", 20, &TmstCell},           {"Rx Time", 26, &RxTimeCell},
     {"Type", 6, &TypeCell},       {"Port", 6, &PortCell},            {"MIC", 10, &MicCell},
     {"Commands", 30, &CommandsCell}, {"Payload", 0, &PayloadCell}}};

// This table has the downlink-only columns (power, window and both acks), and its Tmst is one
// wider than in the other tables.
const PacketListing<DownlinkPacketRow> kDownlinks{
    kDownlinksSelect,
    &DownlinkPacketRowToJson,
    &ILoraDatabase::ClearDownlinkPackets,
    {{"Gw EUI", 25, &GatewayCell}, {"App EUI", 25, &AppEuiCell},      {"Dev EUI", 25, &DevEuiCell},
     {"Frequency", 11, &FrequencyCell}, {"Datarate", 11, &DatarateCell}, {"Dev Addr", 10, &DevAddrCell},
     {"Ctrl", 6, &ControlCell},    {"FCnt", 10, &CounterCell},        {"Pwr", 5, &PowerCell},
     {"Wnd", 5, &WindowCell},      {"RxACK", 7, &RxAckCell},          {"TxACK", 7, &TxAckCell},
     {"Tmst", 21, &TmstCell},      {"Tx Time", 26, &TxTimeCell},      {"Type", 6, &TypeCell},
     {"Port", 6, &PortCell},       {"MIC", 10, &MicCell},             {"Commands", 30, &CommandsCell},
     {"Payload", 0, &PayloadCell}}};

// For example, "delete" empties the tables, "json" writes JSON to the channel, and "json file
// out.json" writes JSON to out.json. A second word of "file" makes the listing a JSON file
// whatever the first word was.
template <typename Row>
void RunListing(CommandParser& parser, const PacketListing<Row>& listing) {
    const std::string first = parser.NextWord();
    if (first == "delete") {
        if (ILoraDatabase* db = ProcessDatabase()) (db->*listing.clear)();
        return;
    }
    ListingTarget target;
    if (first == "json") target.form = ListingForm::Json;
    if (parser.NextWord() == "file") {
        target.form = ListingForm::JsonFile;
        target.path = parser.NextWord();
    }
    // Tables are written with rowsPerPause 1, so TableWriter pauses 1 ms after every row. This
    // comes on top of ListingPace's own pacing.
    if (target.form == ListingForm::Table)
        WriteTable(listing.select, listing.columns, 1);
    else
        WriteJsonRows(listing.select, listing.render, target);
}

// Writes the texts as one JSON array, one write per text.
template <typename Texts>
void WriteRecent(const Texts& texts) {
    // Each text is written as it stands, assumed to be JSON already. These writes go straight to
    // the channel, without ListingPace, and the array ends with "]" alone. An empty list gives "["
    // then "]".
    Channel().Write("[");
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) Channel().Write(",");
        Channel().Write(texts[i]);
    }
    Channel().Write("]");
}

}  // namespace

void PacketList(CommandParser& parser) { RunListing(parser, kAllPackets); }
void PacketJoins(CommandParser& parser) { RunListing(parser, kJoinPackets); }
void PacketUp(CommandParser& parser) { RunListing(parser, kUplinks); }
void PacketDown(CommandParser& parser) { RunListing(parser, kDownlinks); }
// The global qualifier is needed because inside namespace Console the name RecentPackets finds
// this command first.
void RecentPackets(CommandParser&) { WriteRecent(::RecentPackets().TakeAll()); }
void RecentJoins(CommandParser&) { WriteRecent(TakeRecentJoinReports()); }

}  // namespace Console
