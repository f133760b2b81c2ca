// Operations on the packet, downlink-queue and gateway tables.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "Database/LoraDatabase.h"
#include "Database/StatementValues.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Clock.h"
#include "Utilities/DateTime.h"
#include "Utilities/HexCodec.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

using namespace StatementValues;

namespace {

// Three subqueries that give the device, gateway and session row ids, so each statement using it
// binds the device address, the gateway EUI text and the device address again, in that order. The
// 0 after it in each statement fills protocol_version. If no row matches a subquery, that column
// gets NULL.
const char* const kPacketIds =
    "(SELECT device_id FROM sessions WHERE dev_addr = ?), (SELECT id FROM gateways WHERE gateway_eui = ?), "
    "(SELECT id FROM sessions WHERE dev_addr = ?), ";

// Subquery giving the gateway row id of one EUI; it binds exactly one parameter, the EUI text.
const char* const kGatewayOfEui = "(SELECT id FROM gateways WHERE gateway_eui = ?)";

// The MAC fields of a frame as the packet tables store them. A frame too short
// for a field stores the field's empty value.
struct MacFields {
    // Read little-endian from bytes 1 to 4 of the frame.
    uint32_t devAddr = 0;
    // FCtrl byte; its low four bits give the length of the FOpts field.
    uint8_t control = 0;
    // FOpts as hex text.
    std::string commands;
    uint8_t port = 0;
    std::string data;  // base64 of the FRMPayload
    // Last four bytes of the frame as hex text.
    std::string mic;
};

// The message type is the top three bits of MHDR, for example 0x40 >> 5 = 2. An empty frame gives
// 0, which the uplink record treats as a join request.
uint8_t MessageType(const Lora::Frame& frame) { return frame.length > 0 ? frame.bytes[0] >> 5 : 0; }

std::string Mic(const Lora::Frame& frame) {
    return frame.length >= 4 ? BytesToHex(frame.bytes + frame.length - 4, 4) : "";
}

// Layout: MHDR at 0, DevAddr at 1 to 4, FCtrl at 5, FCnt at 6 and 7, FOpts from 8, then optional
// FPort and payload, then the 4-byte MIC. Example: FCtrl 0x03 gives 3 option bytes and portAt 11.
// A 15-byte frame has no FPort, and a 20-byte frame has FPort at 11 and 20-4-12 = 4 payload bytes.
MacFields DataFrameFields(const Lora::Frame& frame) {
    MacFields fields;
    fields.mic = Mic(frame);
    if (frame.length < 12) return fields;  // MHDR, FHDR without options and MIC
    fields.devAddr = ReadU32LittleEndian(frame.bytes + 1);
    fields.control = frame.bytes[5];
    size_t optionsLength = fields.control & 0x0F;
    size_t portAt = 8 + optionsLength;
    // If the options would run into the MIC, the fields keep only the address, FCtrl and MIC.
    if (portAt + 4 > frame.length) return fields;
    fields.commands = BytesToHex(frame.bytes + 8, optionsLength);
    // The strict test means at least one byte lies between the options and the MIC, and that byte
    // is FPort.
    if (portAt + 4 < frame.length) {  // FPort present
        fields.port = frame.bytes[portAt];
        size_t payloadLength = frame.length - 4 - (portAt + 1);
        if (payloadLength > 0) fields.data = Base64Encode(frame.bytes + portAt + 1, payloadLength);
    }
    return fields;
}

// A missing member binds SQL NULL rather than a default value.
SqlValue Member(const Json::Value& object, const char* name) {
    return object.isMember(name) ? Scalar(object[name]) : SqlValue::Null();
}

}  // namespace

namespace {

// Texts of at most this many characters: EUIs, times, data rates.
constexpr size_t ShortText = 32;

// Writes exactly `digits` lowercase hex digits, most significant first, with no terminator, and
// returns that count. Bits above 4*digits are dropped. For example, 0xAB with 4 digits gives
// "00ab".
size_t HexDigits(uint64_t value, uint32_t digits, char* out) {
    static const char Digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < digits; ++i) out[i] = Digits[(value >> (4 * (digits - 1 - i))) & 0x0Fu];
    return digits;
}

// `value` in decimal, at least `width` digits with leading zeros.
size_t Digits(uint32_t value, uint32_t width, char* out) {
    // Ten characters hold every uint32_t; 4294967295 has ten digits.
    char reversed[10];
    uint32_t count = 0;
    // The do-while makes a zero value still write "0".
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof reversed);
    size_t length = 0;
    // Pads with zeros up to width, so 7 with width 2 gives "07". A value longer than width is
    // written in full: 123 with width 1 gives "123". No terminator is written.
    for (uint32_t pad = count; pad < width; ++pad) out[length++] = '0';
    while (count > 0) out[length++] = reversed[--count];
    return length;
}

// YYYY-MM-DDTHH:MM:SSZ of `record`.
size_t IsoTime(const DateTime& record, char* out) {
    // Writes 14 digits and 6 separators, 20 characters with no terminator, which fits in a
    // ShortText buffer. A year above 9999 would widen the text.
    const struct {
        uint32_t value;
        uint32_t width;
        char after;
    } fields[] = {{record.year, 4, '-'},  {record.month, 2, '-'},  {record.day, 2, 'T'},
                  {record.hour, 2, ':'},  {record.minute, 2, ':'}, {record.second, 2, 'Z'}};
    size_t length = 0;
    for (const auto& field : fields) {
        length += Digits(field.value, field.width, out + length);
        out[length++] = field.after;
    }
    return length;
}

// The UTC time of Unix `seconds`; the records of one batch mostly share one.
DateTime UtcTime(int64_t unixSeconds) {
    // Each thread caches its last conversion, so records of the same second skip FromUnixSeconds.
    // The -1 marks that nothing is cached yet.
    thread_local int64_t lastSeconds = -1;
    thread_local DateTime last;
    if (unixSeconds == lastSeconds) return last;
    lastSeconds = unixSeconds;
    last = DateTime::FromUnixSeconds(unixSeconds);
    return last;
}

// An uplink's row of uplink_packets: the uplink road copies the frame and its
// radio values; the batch writer formats and binds them.
class UplinkPacketRecord : public SqlDb::QueuedRecord {
public:
    // Copies the frame bytes and radio values into the record so it can be bound after the
    // received frame is gone. queuedAt_ is taken at queue time, so created_at reflects arrival,
    // not when the batch runs.
    UplinkPacketRecord(const Lora::ReceivedFrame& frame, uint32_t devAddr, uint32_t counter)
        : frame_(frame.bytes, frame.length),
          gatewayEui_(frame.gatewayEui),
          tmst_(frame.tmst),
          rxTime_(frame.rxTime),
          queuedAt_(static_cast<int64_t>(Clock::Realtime().tv_sec)),
          frequencyHz_(frame.frequencyHz),
          spreadingFactor_(frame.spreadingFactor),
          bandwidthKhz_(frame.bandwidthKhz),
          devAddr_(devAddr),
          counter_(counter),
          channel_(frame.channel),
          rfChain_(frame.rfChain),
          rssi_(frame.rssi),
          snr_(frame.snr),
          codingRateLow_(frame.codingRateLow),
          codingRateHigh_(frame.codingRateHigh),
          isFsk_(frame.isFsk != 0) {}

    // Built once as a function static and shared by every record. The three kPacketIds subqueries
    // and 21 placeholders make 24 parameters, which Bind must supply in column order.
    const std::string& Text() const override {
        static const std::string sql =
            std::string(
                "INSERT INTO uplink_packets (device_id, gateway_id, session_id, protocol_version, rx_time, tmst, "
                "frequency, channel, rf_chain, modulation, datarate, coderate, rssi, snr, data_size, "
                "major_version, message_type, dev_addr, control, counter, commands, port, data, mic, created_at) "
                "VALUES (") +
            kPacketIds + "0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
        return sql;
    }

    // A join request (type 0) stores the whole frame as base64 data with only the MIC parsed.
    // Other types go through DataFrameFields.
    void Bind(SqlBinder& values) const override {
        const bool joinRequest = MessageType(frame_) == 0;
        MacFields fields;
        if (joinRequest) {
            fields.data = Base64Encode(frame_.bytes, frame_.length);
            fields.mic = Mic(frame_);
        } else {
            fields = DataFrameFields(frame_);
        }
        // The formatters write no terminator, so every Text binding below passes its explicit
        // length.
        char gateway[ShortText];
        char tmst[ShortText];
        char now[ShortText];
        char received[ShortText];
        char datarate[ShortText];
        char coderate[ShortText];
        const size_t nowLength = IsoTime(UtcTime(queuedAt_), now);
        // rx_time is formatted only when the gateway gave a valid time; otherwise the queue time
        // is bound in its place.
        const size_t receivedLength = rxTime_.valid ? IsoTime(rxTime_, received) : 0;
        size_t datarateLength = 0;
        // Produces text such as "SF7BW125". A negative spreading factor prints a minus sign, for
        // example -7 gives "SF-7BW125". The widening to int64_t keeps the negation from
        // overflowing.
        if (isFsk_) {
            datarateLength = 3;
            std::memcpy(datarate, "FSK", datarateLength);
        } else {
            datarate[datarateLength++] = 'S';
            datarate[datarateLength++] = 'F';
            if (spreadingFactor_ < 0) datarate[datarateLength++] = '-';
            const uint32_t sf = static_cast<uint32_t>(spreadingFactor_ < 0 ? -static_cast<int64_t>(spreadingFactor_)
                                                                           : spreadingFactor_);
            datarateLength += Digits(sf, 1, datarate + datarateLength);
            datarate[datarateLength++] = 'B';
            datarate[datarateLength++] = 'W';
            datarateLength += Digits(bandwidthKhz_, 1, datarate + datarateLength);
        }
        // Coding rate as "low/high", for example 4 and 5 give "4/5".
        size_t coderateLength = Digits(codingRateLow_, 1, coderate);
        coderate[coderateLength++] = '/';
        coderateLength += Digits(codingRateHigh_, 1, coderate + coderateLength);
        // These three bindings fill kPacketIds: the address, the gateway EUI as 16 hex digits, and
        // the address again.
        values.Integer(devAddr_)
            .Text(gateway, HexDigits(gatewayEui_, 16, gateway))
            .Integer(devAddr_);
        if (rxTime_.valid)
            values.Text(received, receivedLength);
        else
            values.Text(now, nowLength);
        // tmst is bound as 16 hex digits. Hz becomes MHz (868100000 gives 868.1), and SNR in
        // tenths becomes decibels (-75 gives -7.5). major_version is the low two bits of MHDR, and
        // join requests store counter 0.
        values.Text(tmst, HexDigits(tmst_, 16, tmst))
            .Decimal(frequencyHz_ / 1000000.0)
            .Integer(channel_)
            .Integer(rfChain_)
            .Text(isFsk_ ? "FSK" : "LORA", isFsk_ ? 3 : 4)
            .Text(datarate, datarateLength)
            .Text(coderate, coderateLength)
            .Integer(rssi_)
            .Decimal(snr_ / 10.0)
            .Integer(frame_.length)
            .Integer(frame_.length > 0 ? frame_.bytes[0] & 0x03 : 0)
            .Integer(MessageType(frame_))
            .Integer(fields.devAddr)
            .Integer(fields.control)
            .Integer(joinRequest ? 0 : counter_)
            .Text(fields.commands)
            .Integer(fields.port)
            .Text(fields.data)
            .Text(fields.mic)
            .Text(now, nowLength);
    }

    void ReportLost() const override {
        // Logs the address of the row that was not written as eight hex digits.
        LOG_ERROR("SQL Query failed to add uplink packet for device %08x", static_cast<unsigned>(devAddr_));
    }

private:
    Lora::Frame frame_;
    uint64_t gatewayEui_;
    uint64_t tmst_;
    DateTime rxTime_;
    int64_t queuedAt_;  // Unix seconds
    uint32_t frequencyHz_;
    int32_t spreadingFactor_;
    uint32_t bandwidthKhz_;
    uint32_t devAddr_;
    uint32_t counter_;
    int16_t channel_;
    int16_t rfChain_;
    int16_t rssi_;
    int16_t snr_;
    uint16_t codingRateLow_;
    uint16_t codingRateHigh_;
    bool isFsk_;
};

}  // namespace

// Returns the counter it was given, whatever later happens to the deferred write.
uint32_t LoraDatabase::AddUplinkPacket(const Lora::ReceivedFrame& frame, uint32_t devAddr, uint32_t counter) {
    // Written with the next batch, off the uplink's way.
    db_.Defer(std::make_unique<UplinkPacketRecord>(frame, devAddr, counter));
    return counter;
}

// Join-accept frames keep empty MAC fields and counter 0; other frames are parsed. In the
// statement, major_version is the literal 1 and both ack flags start at 0. The dev_addr column
// takes the devAddr argument, not the address parsed from the frame.
uint32_t LoraDatabase::AddDownlinkPacket(const Lora::Frame& frame, const Json::Value& txpk, uint64_t gatewayEui,
                                         uint32_t devAddr, uint32_t networkDownlinkCounter) {
    MacFields fields;
    uint32_t counter = 0;
    if (!frame.isJoinAccept) {
        fields = DataFrameFields(frame);
        counter = networkDownlinkCounter;
    }
    // A string datr other than "50000" is stored as given, such as "SF9BW125". A non-string or
    // "50000" is stored as "FSK".
    const Json::Value& datr = txpk["datr"];
    std::string now = Now();
    std::string sql =
        std::string("INSERT INTO downlink_packets (device_id, gateway_id, session_id, protocol_version, tx_time, "
                    "tmst, frequency, tx_power, rf_chain, modulation, datarate, coderate, data_size, major_version, "
                    "message_type, dev_addr, control, counter, commands, port, data, mic, rx_window, "
                    "rx_ack_received, tx_ack_received, created_at) VALUES (") +
        kPacketIds + "0, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?);";
    // Order follows the placeholders. tmst is stored as 16 hex digits like uplinks, or 0 when
    // absent. A non-numeric freq is stored as NULL.
    SqlParams params = {
        devAddr,
        Eui16(gatewayEui),
        devAddr,
        now,
        txpk.isMember("tmst") ? SqlValue(Eui16(txpk["tmst"].asUInt64())) : SqlValue(0),
        txpk["freq"].isNumeric() ? SqlValue::Decimal(txpk["freq"].asDouble()) : SqlValue::Null(),
        Member(txpk, "powe"),
        Member(txpk, "rfch"),
        Member(txpk, "modu"),
        datr.isString() && datr.asString() != "50000" ? datr.asString() : "FSK",
        Member(txpk, "codr"),
        Member(txpk, "size"),
        static_cast<int32_t>(MessageType(frame)),
        devAddr,
        static_cast<int32_t>(fields.control),
        counter,
        fields.commands,
        static_cast<int32_t>(fields.port),
        Member(txpk, "data"),
        Mic(frame),
        Member(txpk, "twnd"),
        now,
    };
    if (!Run(sql, params)) LOG_ERROR("SQL Query failed to add downlink packet for device %08x", devAddr);
    // Returns the counter it was given even when the insert failed.
    return networkDownlinkCounter;
}

// Returns the new row id, or -1 in these cases: the input is not an object, deveui, data_size or
// data is missing, data is an array or object, or the insert fails. Members of the wrong JSON type
// keep the defaults: port 1, priority 0, no ack, rx window 0.
int64_t LoraDatabase::QueueDownlink(const Json::Value& downlink) {
    if (!downlink.isObject()) {
        LOG_ERROR("SQL Query failed to queue downlink missing 'deveui'");
        return -1;
    }
    int32_t port = 1, priority = 0, ack = 0, retryMax = 0, rxWindow = 0;
    if (downlink["port"].isInt()) port = downlink["port"].asInt();
    if (downlink["priority"].isInt()) priority = downlink["priority"].asInt();
    if (downlink["ack"].isBool()) {
        ack = downlink["ack"].asBool() ? 1 : 0;
        // An ack request without an integer ack_retries gets 8 retries.
        retryMax = ack ? (downlink["ack_retries"].isInt() ? downlink["ack_retries"].asInt() : 8) : 0;
    }
    if (downlink["rx_wnd"].isInt()) rxWindow = downlink["rx_wnd"].asInt();
    if (downlink["ack_retries"].isInt()) retryMax = downlink["ack_retries"].asInt();
    // Checked in this order, so only the first missing member is reported.
    for (const char* required : {"deveui", "data_size", "data"}) {
        // A data member that is no scalar cannot be stored as text.
        bool missing = !downlink.isMember(required) ||
                       (std::string(required) == "data" && (downlink["data"].isArray() || downlink["data"].isObject()));
        if (missing) {
            LOG_ERROR("SQL Query failed to queue downlink missing '%s'", required);
            return -1;
        }
    }
    // The EUI is parsed and re-rendered with Eui16, the same form used in other device_eui
    // queries. An unknown device makes device_id NULL, and retry_count starts at 0.
    std::string eui = Eui16(Lora::EUI(downlink["deveui"].asString()));
    SqlDb::Client client(&db_);
    int64_t id = db_.Insert(&client,
                            "INSERT INTO downlink_queue (device_id, device_eui, data_size, port, data, priority, ack, "
                            "rx_window, retry_max, retry_count, created_at) VALUES ((SELECT end_devices.id FROM "
                            "end_devices WHERE device_eui = ?), ?, ?, ?, ?, ?, ?, ?, ?, 0, ?);",
                            {eui, eui, Scalar(downlink["data_size"]), port, downlink["data"].asString(), priority,
                             ack, rxWindow, retryMax, Now()});
    if (id == -1)
        LOG_ERROR("SQL Query failed to queue downlink packet for device %s", eui.c_str());
    return id;
}

// An empty StopCheck, which the `!stopped ||` and `stopped &&` tests treat as never stopping.
void LoraDatabase::TrimPackets(int32_t rows) { TrimPackets(rows, SqlDb::StopCheck()); }

// Rows are capped first, then free pages are reclaimed unless a stop was requested, and memory is
// always released.
void LoraDatabase::TrimPackets(int32_t rows, const SqlDb::StopCheck& stopped) {
    CapPackets(rows, stopped);
    // The free pages go back step by step: a VACUUM would rebuild the whole
    // work copy under the lock. SQLite keeps its b-trees balanced on every
    // delete, so the indexes need no rebuilding either.
    if (!stopped || !stopped()) db_.ReclaimFreePages(stopped);
    db_.ReleaseMemory();
}

void LoraDatabase::CapPackets(int32_t rows, const SqlDb::StopCheck& stopped) {
    // Zero or a negative count keeps 100 rows per table.
    int32_t keep = rows <= 0 ? 100 : rows;
    // The || short-circuits, so downlinks are not trimmed when the uplink trim fails.
    if (!DeleteOldestRows("uplink_packets", keep, stopped) || !DeleteOldestRows("downlink_packets", keep, stopped))
        LOG_ERROR("SQL Query failed to trim Packet tables");
}

// Walks down from the newest row to find the id of the keep-th newest. It returns that id, 0 when
// the table holds fewer rows, or -1 on a query error. With a step limit of 100 and keep 250, the
// offsets are 99, 99 and 49, each below the last id found. Each step uses its own client.
int64_t LoraDatabase::OldestKeptId(const char* table, int32_t keep) {
    int64_t below = INT64_MAX;
    for (int32_t remaining = keep; remaining > 0;) {
        int32_t step = std::min(remaining, TrimWalkRows);
        SqlDb::Client client(&db_);
        if (!client.Execute(std::string("SELECT id FROM ") + table + " WHERE id < ? ORDER BY id DESC LIMIT 1 OFFSET ?;",
                            true, {below, step - 1}))
            return -1;
        if (!client.Next()) return 0;
        // The id arrives as text and is parsed as base-10.
        below = std::strtoll(client.GetItem(0).c_str(), nullptr, 10);
        remaining -= step;
    }
    return below;
}

// Returns true when the table is capped or needed no deletion, and false on a query error.
bool LoraDatabase::DeleteOldestRows(const char* table, int32_t keep, const SqlDb::StopCheck& stopped) {
    int64_t oldestKept = OldestKeptId(table, keep);
    // 0 means nothing to delete (true); -1 means failure (false).
    if (oldestKept <= 0) return oldestKept == 0;
    // Oldest first, TrimBatchRows rows per statement; the rows a batch
    // deleted are counted in the same hold of the lock.
    const std::string batch = std::string("DELETE FROM ") + table + " WHERE id IN (SELECT id FROM " + table +
                              " WHERE id < ? ORDER BY id LIMIT ?); SELECT changes();";
    // A batch that deleted fewer than TrimBatchRows rows means none remain below oldestKept. A
    // stop request ends the loop and still returns true. Each iteration takes a fresh client and
    // sleeps between batches.
    for (;;) {
        SqlDb::Client client(&db_);
        if (!client.Execute(batch, true, {oldestKept, TrimBatchRows}) || !client.Next()) return false;
        if (std::strtoll(client.GetItem(0).c_str(), nullptr, 10) < TrimBatchRows) return true;
        if (stopped && stopped()) return true;
        SleepMs(SqlDb::PauseBetweenStepsMs);
    }
}

// Join requests and other uplinks are cleared by separate message_type deletes; together with the
// downlinks this empties both packet tables.
void LoraDatabase::ClearPackets() {
    ClearJoinRequests();
    ClearDownlinkPackets();
    ClearUplinkPackets();
}

// Join requests are the uplink rows with message_type 0.
void LoraDatabase::ClearJoinRequests() {
    if (!Run("DELETE FROM uplink_packets WHERE message_type = 0;"))
        LOG_ERROR("SQL Query failed to delete join requests");
}

void LoraDatabase::ClearUplinkPackets() {
    if (!Run("DELETE FROM uplink_packets WHERE message_type != 0;")) LOG_ERROR("SQL Query failed to delete devices");
}

void LoraDatabase::ClearDownlinkPackets() {
    if (!Run("DELETE FROM downlink_packets;")) LOG_ERROR("SQL Query failed to delete devices");
}

// An id of -1 deletes every queued downlink of the device. Otherwise the row must also match the
// EUI, so an id that belongs to another device deletes nothing.
void LoraDatabase::DeleteQueuedDownlink(int32_t id, const Lora::EUI& devEui) {
    bool ok = id == -1 ? Run("DELETE FROM downlink_queue WHERE device_eui = ?;", {Eui16(devEui)})
                       : Run("DELETE FROM downlink_queue WHERE id = ? AND device_eui = ?;", {id, Eui16(devEui)});
    if (!ok) LOG_ERROR("SQL Query failed to delete devices");
}

// An empty `since` removes the marker; otherwise it is inserted or replaced. Both forms select
// through downlink_queue, so nothing is written unless the queued row exists and belongs to the
// device.
void LoraDatabase::SetQueuedDownlinkUncarriedSince(int32_t id, const Lora::EUI& devEui, const std::string& since) {
    const bool stored =
        since.empty() ? Run("DELETE FROM downlink_uncarried WHERE downlink_id = (SELECT id FROM downlink_queue WHERE "
                            "id = ? AND device_eui = ?);",
                            {id, Eui16(devEui)})
                      : Run("INSERT OR REPLACE INTO downlink_uncarried (downlink_id, since) SELECT id, ? FROM "
                            "downlink_queue WHERE id = ? AND device_eui = ?;",
                            {since, id, Eui16(devEui)});
    if (!stored)
        LOG_ERROR("SQL Query failed to update queued downlink %d", static_cast<int>(id));
}

// The OR IGNORE inserts leave a conflicting stored row as it is. The address and port are
// converted from network byte order. The statistics row finds the gateway id by subquery, which is
// why eui is bound a second time, and starts with all counters at zero.
void LoraDatabase::AddGateway(uint64_t gatewayEui, int32_t protocolVersion, const sockaddr_in& address) {
    std::string eui = Eui16(gatewayEui);
    std::string now = Now();
    if (!Run(std::string("INSERT OR IGNORE INTO gateways (id, gateway_eui, protocol_version, ip_address, ip_port, "
                         "last_seen, created_at) VALUES (NULL, ?, ?, ?, ?, ?, ?);"
                         "INSERT OR IGNORE INTO gateway_statistics VALUES (NULL, ") +
                 kGatewayOfEui + ",0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);",
             {eui, protocolVersion, Ipv4ToText(ntohl(address.sin_addr.s_addr)), static_cast<int32_t>(ntohs(address.sin_port)),
              now, now, eui}))
        LOG_ERROR("SQL Query failed to add gateway");
}

void LoraDatabase::UpdateGatewayStatus(uint64_t gatewayEui, int32_t protocolVersion,
                                       const GatewayStatusRecord& status) {
    std::string eui = Eui16(gatewayEui);
    // last_seen and protocol_version change only when the status carries a valid time.
    if (status.time.valid &&
        !Run("UPDATE gateways SET last_seen = ?, protocol_version = ? WHERE gateway_eui = ?;",
             {DateTime::FormatIso(status.time), protocolVersion, eui}))
        LOG_ERROR("SQL Query failed to update gateway seen");

    std::string assignments;
    SqlParams params;
    // Adds ", column = ?" only for set fields, keeping the parameters in the same order as the
    // assignments.
    auto counter = [&](const char* column, const OptionalField<uint32_t>& field) {
        if (!field.IsSet()) return;
        assignments += std::string(assignments.empty() ? "" : ", ") + column + " = ?";
        params.push_back(field.value);
    };
    counter("downlink_count", status.downlink_count);
    counter("rx_ok", status.rx_ok);
    counter("tx_count", status.tx_count);
    // ack_rate is handled inline because it is bound as a decimal rather than a uint32_t counter.
    if (status.ack_rate.IsSet()) {
        assignments += std::string(assignments.empty() ? "" : ", ") + "ack_rate = ?";
        params.push_back(SqlValue::Decimal(status.ack_rate.value));
    }
    counter("rx_forwarded", status.rx_forwarded);
    counter("rx_count", status.rx_count);
    // When no statistic is set, no statement runs. For example, with only rx_ok and rx_count set,
    // the text becomes "rx_ok = ?, rx_count = ?" and the EUI is the last parameter.
    if (assignments.empty()) return;
    params.push_back(eui);
    if (!Run("UPDATE gateway_statistics SET " + assignments + " WHERE gateway_statistics.gateway_id = " +
                 kGatewayOfEui + ";",
             params))
        LOG_ERROR("SQL Query failed to update gateway status");
}

void LoraDatabase::UpdateGatewayPosition(uint64_t gatewayEui, const GatewayPositionRecord& position) {
    // The position changes only when all three coordinates are present.
    if (!position.latitude.IsSet() || !position.longitude.IsSet() || !position.altitude.IsSet()) return;
    if (!Run("UPDATE gateways SET latitude = ?, longitude = ?, altitude = ? WHERE gateway_eui = ?;",
             {SqlValue::Decimal(position.latitude.value), SqlValue::Decimal(position.longitude.value),
              SqlValue::Decimal(position.altitude.value), Eui16(gatewayEui)}))
        LOG_ERROR("SQL Query failed to update gateway position");
}

void LoraDatabase::DeleteGateway(uint64_t gatewayEui) {
    std::string eui = Eui16(gatewayEui);
    // Statistics are deleted first because their subquery resolves the gateway id from the
    // gateways row; deleting that row first would leave the subquery NULL.
    if (!Run(std::string("DELETE FROM gateway_statistics WHERE gateway_id = ") + kGatewayOfEui +
                 ";DELETE FROM gateways WHERE gateway_eui = ?;",
             {eui, eui}))
        LOG_ERROR("SQL Query failed to delete gateway");
}
