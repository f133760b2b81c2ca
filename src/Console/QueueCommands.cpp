/*
 * Carries out the downlink queue commands. QueueAdd checks a JSON packet's fields, finds the
 * device through its stored DevAddr, decodes its base64 data strictly and hands the request to
 * QueueApplicationDownlink. QueueDelete removes one or all of a device's queued downlinks, both in
 * its in-memory queue and, when a database is open, in the table. Both hold the device's lock
 * while they change its queue. QueueList walks the downlink_queue table, filtered by an optional
 * DevEUI, and writes it as a fixed-width table or as a JSON array.
 */
#include "Console/QueueCommands.h"

#include <mutex>
#include <vector>

#include "Console/CommandArguments.h"
#include "Console/CommandChannel.h"
#include "Console/Listing.h"
#include "Console/Replies.h"
#include "Console/RowRenderers.h"
#include "Database/ILoraDatabase.h"
#include "Database/PacketRows.h"
#include "Database/ProcessDatabase.h"
#include "Device/ApplicationDownlinks.h"
#include "Device/DeviceMemoryList.h"
#include "Utilities/Base64.h"
#include "Utilities/HexCodec.h"

namespace Console {

namespace {

// The highest port a queued downlink may name; QueueAdd refuses 224 to 255.
constexpr int32_t MaxPort = 223;
constexpr int32_t MaxAckRetries = 8;

const std::vector<Column<DownlinkQueueRow>> kQueueColumns = {
    {"ID", 8, [](const DownlinkQueueRow& row) { return std::to_string(row.id); }},
    {"Dev EUI", 25, [](const DownlinkQueueRow& row) { return row.device_eui.text; }},
    {"Size", 6, [](const DownlinkQueueRow& row) { return std::to_string(row.data_size); }},
    {"Port", 6, [](const DownlinkQueueRow& row) { return std::to_string(row.port); }},
    {"Priority", 10, [](const DownlinkQueueRow& row) { return std::to_string(row.priority); }},
    {"ACK", 5, [](const DownlinkQueueRow& row) { return std::string(row.ack ? "1" : "0"); }},
    {"RxWnd", 7, [](const DownlinkQueueRow& row) { return std::to_string(row.rx_window); }},
    {"Retry Max", 11, [](const DownlinkQueueRow& row) { return std::to_string(row.retry_max); }},
    {"Retry Cnt", 11, [](const DownlinkQueueRow& row) { return std::to_string(row.retry_count); }},
    {"Queued", 26, [](const DownlinkQueueRow& row) { return row.created_at; }},
    {"Payload", 0, [](const DownlinkQueueRow& row) { return row.data; }},
};

// A failure naming the faulty field as {"data":{member:text},"status":"fail"}, unlike ReplyFail,
// which puts its text under "message".
void ReplyFieldFailure(const char* member, const std::string& text) {
    Json::Value reply(Json::objectValue);
    reply["status"] = "fail";
    reply["data"][member] = text;
    ReplyJson(reply);
}

// Bounds are inclusive and only values that isInt accepts pass, so a string such as "5" fails. For
// the port, 0 and 223 pass and 224 fails.
bool IsIntegerIn(const Json::Value& value, int32_t low, int32_t high) {
    return value.isInt() && value.asInt() >= low && value.asInt() <= high;
}

// The words of a listing: [DevEUI] [json] [file <path>]. The DevEUI (read
// as hex, missing bytes zero; 0 lists every device) filters every form, the
// file's too.
struct QueueListing {
    uint64_t filter = 0;
    ListingTarget target;
};

// Each word is optional and they are read in this order, and any first word other than json or
// file is taken as the DevEUI. "A1B2 json" filters by A1B2 and lists as JSON. "json file out.json"
// ends as JsonFile with path out.json, because file overrides json.
QueueListing ReadQueueListing(CommandParser& parser) {
    QueueListing listing;
    std::string word = parser.NextWord();
    if (!word.empty() && word != "json" && word != "file") {
        listing.filter = Lora::EUI(word).value;
        word = parser.NextWord();
    }
    if (word == "json") {
        listing.target.form = ListingForm::Json;
        word = parser.NextWord();
    }
    if (word == "file") {
        listing.target.form = ListingForm::JsonFile;
        listing.target.path = parser.NextWord();
    }
    return listing;
}

}  // namespace

void QueueAdd(CommandParser& parser) {
    Json::Value message;
    if (!ReadObjectArgument(parser.TakeRestAsText(), "Failed to parse json, object expected.", message)) return;
    // data and deveui must both be strings; the first that is not is named in the failure, and
    // nothing is queued.
    for (const char* member : {"data", "deveui"}) {
        if (message[member].isString()) continue;
        ReplyFieldFailure(member, std::string("Field '") + member + "' is required");
        return;
    }
    if (message.isMember("port") && !IsIntegerIn(message["port"], 0, MaxPort)) {
        ReplyFieldFailure("port", "port must be an integer [0,223] with [224-255] are reserved for specific applications");
        return;
    }
    if (message.isMember("ack_retries") && !IsIntegerIn(message["ack_retries"], 0, MaxAckRetries)) {
        ReplyFieldFailure("ack_retries", "ack_retries must be an integer [0,8]");
        return;
    }
    // The DevEUI text is read as hex and written back as 16 hex digits, so the request carries the
    // parsed value rather than the caller's spelling.
    const Lora::EUI devEui(HexToInteger(message["deveui"].asString(), 8));
    message["deveui"] = U64ToHex(devEui.value, 16);
    uint32_t devAddr = 0;
    std::shared_ptr<Device> device;
    // A DevEUI with no stored address and an address with no device in memory give the same
    // failure.
    if (StoredDevAddr(devEui, devAddr)) device = Devices().Find(devAddr);
    if (!device) {
        ReplyFail("Failed to find device");
        return;
    }
    // The device stays locked through decoding, queueing and the reply.
    std::lock_guard<Device> guard(*device);
    const std::string data = message["data"].asString();
    // Whole or not at all: a text that is not clean base64 is refused, never
    // queued as the start it decodes to. Its size is the queue's to judge.
    std::vector<uint8_t> payload(data.size());
    size_t length = 0;
    // The buffer is as long as the text, more than base64 decodes to, and length receives the
    // decoded byte count.
    if (Base64DecodeStrict(data.data(), data.size(), payload.data(), payload.size(), length) != Base64Fault::None) {
        ReplyFail("Failed to parse base64 'data' field.");
        return;
    }
    // The stored data is the re-encoded decoded bytes, and data_size is their count; "AQID"
    // decodes to three bytes, giving data_size 3.
    message["data"] = Base64Encode(payload.data(), length);
    message["data_size"] = static_cast<Json::UInt>(length);
    Json::Value request = message;
    // Only the queue's own refusal fills "error".
    request.removeMember("error");
    int64_t recordId = 0;
    if (!QueueApplicationDownlink(nullptr, request, recordId)) {
        // With no "error" set by the queue, the refusal is reported as a full queue.
        ReplyFail(request.isMember("error") ? request["error"].asString() : "Device queue is full");
        return;
    }
    Json::Value reply(Json::objectValue);
    reply["status"] = "success";
    reply["id"] = static_cast<Json::UInt64>(recordId);
    ReplyJson(reply);
}

void QueueDelete(CommandParser& parser) {
    const std::string word = parser.NextWord();
    const Lora::EUI devEui(word);
    // A DevEUI value of UINT64_MAX is taken as a failed parse.
    if (devEui.value == UINT64_MAX) {
        ReplyFieldFailure("deveui", "Failed to parse deveui");
        return;
    }
    std::shared_ptr<Device> device = Devices().FindByEui(devEui);
    if (!device) {
        ReplyFail("Failed to find device session");
        return;
    }
    std::lock_guard<Device> guard(*device);
    ILoraDatabase* db = ProcessDatabase();
    Json::Value reply(Json::objectValue);
    reply["status"] = "success";
    reply["data"] = Json::Value();
    // With no ID word the whole queue is cleared, and -1 as the ID passes that on to the database.
    // Without a database only the in-memory queue changes.
    if (parser.WordsLeft() == 0) {
        device->ClearQueue();
        if (db != nullptr) db->DeleteQueuedDownlink(-1, devEui);
        ReplyJson(reply);
        return;
    }
    const std::string idText = parser.NextWord();
    // A result of 0 from any text other than "0" counts as a parse failure, so "abc" is refused
    // while "0" names record 0.
    const uint32_t id = LeadingDecimal(idText);
    if (idText != "0" && id == 0) {
        ReplyFieldFailure("id", "Failed to parse ID");
        return;
    }
    device->RemoveQueuedDownlink(static_cast<int32_t>(id));
    if (db != nullptr) db->DeleteQueuedDownlink(static_cast<int32_t>(id), devEui);
    ReplyJson(reply);
}

void QueueList(CommandParser& parser) {
    const QueueListing listing = ReadQueueListing(parser);
    const PagedSelect select{"downlink_queue", DownlinkQueueRow::Select};
    const uint64_t filter = listing.filter;
    // A filter of 0 passes every row.
    auto passes = [filter](const DownlinkQueueRow& row) { return filter == 0 || row.device_eui.value == filter; };
    if (listing.target.form == ListingForm::Table) {
        std::string header;
        for (const auto& column : kQueueColumns) header += Cell(column.header, column.width);
        TableWriter table(header + "\n", 1);
        if (!table.Sending()) return;
        ForEachRow<DownlinkQueueRow>(select, [&passes, &table](const DownlinkQueueRow& row) {
            // A filtered-out row returns true so the walk goes on; a written row returns whether
            // the table is still sending.
            if (!passes(row)) return true;
            std::string line;
            for (const auto& column : kQueueColumns) line += Cell(column.cell(row), column.width);
            table.Add(line + "\n");
            return table.Sending();
        });
        return;
    }
    JsonArrayWriter array(listing.target);
    if (array.Opened() && array.Sending()) {
        ForEachRow<DownlinkQueueRow>(select, [&array, &passes](const DownlinkQueueRow& row) {
            Json::Value object;
            if (passes(row)) array.Add(DownlinkQueueRowToJson(object, row));
            return array.Sending();
        });
    }
    // Finish runs in every JSON case, even when the array never opened.
    array.Finish();
}

}  // namespace Console
