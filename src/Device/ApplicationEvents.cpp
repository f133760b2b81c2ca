/*
 * Turns received uplinks into MQTT events and keeps a process-wide log of join attempts.
 * PublishPacketReceived sends one rxpk text under two topics. PublishGeolocation builds a new
 * event from rxpk timing and signal fields, a rebuilt 32-bit counter and, when known, the
 * gateway's position. ToUplinkJson rewrites the frame's own rxpk document in place. Join reports
 * collect in one deque behind its own lock: callers can copy it, take everything from it, or trim
 * it from the oldest end.
 */
#include "Device/ApplicationEvents.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <mutex>

#include "Device/Device.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayMemoryList.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Vdr/Lock.h"

namespace {

// Byte offsets in a LoRaWAN data frame: MHDR is 1 byte and DevAddr 4, so FCtrl is at 5, the 2-byte
// FCnt at 6, and FOpts starts at 8.
constexpr size_t FCtrlOffset = 5;
constexpr size_t FCntOffset = 6;
constexpr size_t FOptsOffset = 8;
// MHDR, DevAddr, FCtrl, FCnt and MIC: the frame bytes around FOpts, FPort and FRMPayload.
constexpr int32_t DataFrameOverhead = 12;

// The join report deque and the lock that guards it, kept together so every reader and writer
// takes the same lock.
struct RecentJoins {
    VDR::Lock lock;
    std::deque<std::string> reports;
};

// Function-local static, built on first use and shared by every join report function below.
RecentJoins& Joins() {
    static RecentJoins joins;
    return joins;
}

// FOptsLen is the low four bits of FCtrl, so 0 to 15. A frame too short to hold FCtrl counts as
// having no options.
uint8_t FOptsLength(const Lora::Frame& frame) {
    return frame.length > FCtrlOffset ? static_cast<uint8_t>(frame.bytes[FCtrlOffset] & 0x0Fu) : 0;
}

// The string is copied into the document's allocator, so the value outlives `text`.
rapidjson::Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

}  // namespace

std::string CompactJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// FastWriter ends its output with a newline; dropping it makes this overload match the rapidjson
// one, which has none.
std::string CompactJson(const Json::Value& value) {
    Json::FastWriter writer;
    std::string text = writer.write(value);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void PublishPacketReceived(Device& device, const Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
    // The receiver keeps the text it made of the same object.
    const std::string payload = frame.rxpkText.empty() ? CompactJson(rxpk) : frame.rxpkText;
    const std::string& devEui = device.session.deveui.text;
    // The same payload is queued twice: under the DevEUI alone and under "<gateway EUI as dashed
    // hex>/<DevEUI>".
    QueueMqttMessage(devEui, "packet_recv", payload);
    QueueMqttMessage(U64ToHex(frame.gatewayEui, 16, '-') + "/" + devEui, "packet_recv", payload);
}

void PublishGeolocation(Device& device, const Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
    rapidjson::Document event;
    event.SetObject();
    auto& allocator = event.GetAllocator();
    event.AddMember("deveui", Text(device.session.deveui.text, allocator), allocator);
    event.AddMember("appeui", Text(device.session.appeui.text, allocator), allocator);
    event.AddMember("gweui", Text(U64ToHex(frame.gatewayEui, 16, '-'), allocator), allocator);
    // Only the first rsig entry is read. etime is copied only when it is a string, and ftime only
    // when it is a non-negative integer.
    if (rxpk.IsObject()) {
        auto rsig = rxpk.FindMember("rsig");
        if (rsig != rxpk.MemberEnd() && rsig->value.IsArray() && !rsig->value.Empty()) {
            const rapidjson::Value& first = rsig->value[0];
            if (first.IsObject()) {
                auto etime = first.FindMember("etime");
                if (etime != first.MemberEnd() && etime->value.IsString()) {
                    event.AddMember("etime", rapidjson::Value(etime->value, allocator), allocator);
                }
                auto ftime = first.FindMember("ftime");
                if (ftime != first.MemberEnd() && ftime->value.IsInt64() && ftime->value.GetInt64() >= 0) {
                    event.AddMember("ftime", rapidjson::Value(ftime->value, allocator), allocator);
                }
            }
        }
    }
    // lsnr falls back to 0.0 when it is missing or not stored as a double. rapidjson stores a
    // number written without a decimal point, such as 7, as an integer, so that also gives 0.0.
    double lsnr = 0.0;
    if (rxpk.IsObject()) {
        auto member = rxpk.FindMember("lsnr");
        if (member != rxpk.MemberEnd() && member->value.IsDouble()) lsnr = member->value.GetDouble();
    }
    event.AddMember("lsnr", lsnr, allocator);
    if (rxpk.IsObject()) {
        auto rssi = rxpk.FindMember("rssi");
        if (rssi != rxpk.MemberEnd() && rssi->value.IsInt()) event.AddMember("rssi", rssi->value.GetInt(), allocator);
    }
    // FCnt is read little-endian from bytes 6 and 7. It is 0 when the frame is shorter than 8
    // bytes.
    const uint16_t fcnt = frame.length >= FCntOffset + 2 ? ReadU16LittleEndian(frame.bytes + FCntOffset) : 0;
    // The upper 16 bits come from the session's uplink counter and the lower 16 from the frame.
    // Example: up_counter 0x00012345 with FCnt 0x2346 gives seqn 0x00012346.
    const uint32_t seqn = (device.session.up_counter & 0xFFFF0000u) | fcnt;
    event.AddMember("seqn", seqn, allocator);
    // The position is copied while the gateway list mutex is held, then used after the lock is
    // released.
    if (std::shared_ptr<Gateway> gateway = Gateways().Find(frame.gatewayEui)) {
        GatewayPosition position;
        {
            std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
            position = gateway->Position();
        }
        // Coordinates are added only when latitude, longitude and altitude are all set, never a
        // partial position.
        if (position.latitudeSet && position.longitudeSet && position.altitudeSet) {
            event.AddMember("lati", position.latitude, allocator);
            event.AddMember("long", position.longitude, allocator);
            event.AddMember("alti", position.altitude, allocator);
        }
    }
    QueueMqttMessage(device.session.deveui.text, "geolocation", CompactJson(event));
}

// Edits frame.rxpkDocument in place and returns a reference to it, so the result lives only as
// long as the frame does.
rapidjson::Document& ToUplinkJson(Lora::ReceivedFrame& frame) {
    rapidjson::Document& body = frame.rxpkDocument;
    if (!body.IsObject()) body.SetObject();
    auto& allocator = body.GetAllocator();
    // An FSK frame gets fixed fdev, datr and a zero lsnr, and the frame's own snr is zeroed as
    // well.
    if (frame.isFsk != 0) {
        body.AddMember("fdev", "25000", allocator);
        body.AddMember("datr", "50000", allocator);
        body.AddMember("lsnr", 0.0, allocator);
        frame.snr = 0;
    }
    const int32_t foptsLength = FOptsLength(frame);
    // This is the length of FPort plus FRMPayload. Example: a 20-byte frame with FOptsLen 2 gives
    // 20 - 2 - 12 = 6, which is a port byte and 5 payload bytes. It is zero or negative when no
    // port byte is present.
    const int32_t payloadLength = static_cast<int32_t>(frame.length) - foptsLength - DataFrameOverhead;
    const uint16_t fcnt = frame.length >= FCntOffset + 2 ? ReadU16LittleEndian(frame.bytes + FCntOffset) : 0;
    body.AddMember("fcnt", fcnt, allocator);
    body.AddMember("cls", static_cast<unsigned>(frame.IsClassB()), allocator);
    // The port byte sits right after FOpts. Without one, port 1 is reported.
    const unsigned port = payloadLength > 0 ? frame.bytes[FOptsOffset + foptsLength] : 1;
    body.AddMember("port", port, allocator);
    // mhdr holds up to the first 8 bytes (MHDR, DevAddr, FCtrl, FCnt) as hex, or fewer when the
    // frame is shorter.
    const size_t headerLength = frame.length < FOptsOffset ? frame.length : FOptsOffset;
    body.AddMember("mhdr", Text(BytesToHex(frame.bytes, headerLength), allocator), allocator);
    const size_t optsAvailable = frame.length > FOptsOffset ? frame.length - FOptsOffset : 0;
    // The options are cut to the bytes the frame actually holds, so a FOptsLen larger than the
    // frame reads nothing past its end.
    const size_t optsLength = std::min(static_cast<size_t>(foptsLength), optsAvailable);
    body.AddMember("opts", Text(BytesToHex(frame.bytes + FOptsOffset, optsLength), allocator), allocator);
    // The port byte is excluded: 6 becomes 5. A port byte with no payload, or no port at all,
    // gives 0.
    const int32_t frmPayloadLength = payloadLength > 1 ? payloadLength - 1 : 0;
    // RemoveMember moves the last member into the removed one's place.
    body.RemoveMember("size");
    // size and data are removed first so any values already in rxpk are replaced rather than added
    // a second time.
    body.AddMember("size", frmPayloadLength, allocator);
    body.RemoveMember("data");
    // This points just past FPort. With frmPayloadLength 0, Base64Encode is given zero bytes.
    const uint8_t* frmPayload = frame.bytes + FOptsOffset + foptsLength + 1;
    body.AddMember("data", Text(Base64Encode(frmPayload, static_cast<size_t>(frmPayloadLength)), allocator),
                   allocator);
    return body;
}

// Builds the report and serializes it before taking the lock, so the lock covers only the append.
// The deque grows until TakeRecentJoinReports or TrimRecentJoinReports shrinks it.
void ReportJoinEvent(const Json::Value& request, const Json::Value& response, const Lora::EUI& devEui,
                     const Lora::EUI& joinEui, int32_t nonce, int32_t elapsed, const std::string& result) {
    Json::Value report(Json::objectValue);
    report["request"] = request;
    report["response"] = response;
    report["deveui"] = devEui.text;
    report["joineui"] = joinEui.text;
    report["nonce"] = nonce;
    report["elapsed"] = elapsed;
    report["result"] = result;
    std::string text = CompactJson(report);
    std::lock_guard<VDR::Lock> guard(Joins().lock);
    Joins().reports.push_back(std::move(text));
}

// Returns a copy; the stored reports stay.
std::deque<std::string> RecentJoinReports() {
    std::lock_guard<VDR::Lock> guard(Joins().lock);
    return Joins().reports;
}

// The swap empties the shared deque and hands over all its reports under one lock. A report
// appended at the same moment therefore lands either in the result or in the next take, never in
// both and never lost.
std::deque<std::string> TakeRecentJoinReports() {
    std::lock_guard<VDR::Lock> guard(Joins().lock);
    std::deque<std::string> reports;
    reports.swap(Joins().reports);
    return reports;
}

// Drops the oldest reports from the front until at most `keep` remain; keep 0 empties the log.
void TrimRecentJoinReports(size_t keep) {
    std::lock_guard<VDR::Lock> guard(Joins().lock);
    while (Joins().reports.size() > keep) Joins().reports.pop_front();
}
