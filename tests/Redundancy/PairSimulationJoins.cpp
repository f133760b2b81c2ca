#include "Redundancy/PairSimulationJoins.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Database/DatabaseMerge.h"
#include "Device/JoinRoad.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/MessageProtocol.h"
#include "Gateway/RecentTextList.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"
#include "Lora/ReceivedFrame.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"

namespace PairSimulation {
namespace {

// The device's windows, as the server's defaults set them: the join-accept
// delay, the second window a second later, and the network lead time.
constexpr uint64_t JoinDelayMs = 5000;
constexpr uint64_t SecondWindowMs = JoinDelayMs + 1000;
constexpr uint64_t LeadMs = 500;
// The join road's work (keys, DevAddr, the session's writes) takes up to this
// long on the gateway, less than a copy of the database for a hand-over.
constexpr uint64_t RoadLeastMs = 1;
constexpr uint64_t RoadMostMs = 50;

// As the time thread trims the list of recent packets.
constexpr size_t RecentPacketsKept = 30;

const Lora::EUI JoinEui(std::string("00-aa-00-00-00-00-00-01"));
const Lora::EUI AppEui(std::string("70-b3-d5-7e-d0-00-00-02"));
constexpr uint32_t NetId = 0x13;
constexpr uint64_t DevEuiBase = 0x00bb000000000000ULL;
// A device keeps its DevAddr from join to join.
constexpr uint32_t DevAddrBase = 0x26000000u;
constexpr uint64_t GatewayEuis[2] = {0x00800000a0000001ULL, 0x00800000a0000002ULL};
// The gateways' concentrator counters run apart.
constexpr uint64_t GatewayCounterOffsetsUs[2] = {0, 123456789};

Lora::EUI EuiOf(uint32_t device) { return Lora::EUI(DevEuiBase + device); }
uint32_t DevAddrOf(uint32_t device) { return DevAddrBase + device; }

// A session is known by its keys, which hold its number.
Lora::CypherKey KeyOf(uint64_t session, uint8_t kind) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%02x%030" PRIx64, kind, session);
    return Lora::CypherKey(std::string(hex));
}
Lora::CypherKey NetworkKeyOf(uint64_t session) { return KeyOf(session, 0x11); }
Lora::CypherKey AppKeyOf(uint64_t session) { return KeyOf(session, 0x22); }

uint64_t SessionOf(const Lora::CypherKey& key) {
    uint64_t session = 0;
    for (size_t i = 8; i < 16; ++i) session = (session << 8) | key.bytes[i];
    return session;
}

// Stores a join's session as the join road does: the device's row and
// session (its keys replaced, its counters 0), its nonces, its join time.
void StoreJoin(LoraDatabase& database, uint32_t device, uint64_t session, uint32_t devNonce) {
    const Lora::EUI eui = EuiOf(device);
    uint32_t devAddr = 0;
    if (database.GetDeviceAddress(eui, devAddr)) {
        database.SaveSessionKeys(devAddr, NetworkKeyOf(session), AppKeyOf(session));
        database.SetUplinkCounter(devAddr, 0);
        database.SetDownlinkCounter(devAddr, 0);
    } else {
        database.AddDeviceSession(DevAddrOf(device), eui, JoinEui, AppEui, NetId, NetworkKeyOf(session),
                                  AppKeyOf(session), 0, 0, "", "", "");
    }
    database.SaveNonces(eui, devNonce, static_cast<uint32_t>(session));
    database.SetSessionJoinInfo(eui, AppEui, JoinEui, 0);
}

// The PHY payloads (LoRaWAN 1.0.x layout; the MIC is not checked here).
std::vector<uint8_t> JoinRequestBytes(uint32_t device, uint32_t devNonce) {
    std::vector<uint8_t> bytes(23, 0);
    WriteU64LittleEndian(bytes.data() + 1, JoinEui.value);
    WriteU64LittleEndian(bytes.data() + 9, DevEuiBase + device);
    WriteU16LittleEndian(bytes.data() + 17, static_cast<uint16_t>(devNonce));
    return bytes;
}

// The uplink's payload carries the number of the session it was sent in.
std::vector<uint8_t> UplinkBytes(uint32_t device, uint32_t counter, uint64_t session) {
    std::vector<uint8_t> bytes(21, 0);
    bytes[0] = 0x40;
    WriteU32LittleEndian(bytes.data() + 1, DevAddrOf(device));
    WriteU16LittleEndian(bytes.data() + 6, static_cast<uint16_t>(counter));
    bytes[8] = 1;
    WriteU64LittleEndian(bytes.data() + 9, session);
    return bytes;
}

}  // namespace

Devices::Devices(uint64_t seed) : random_(seed) {
    GatewayLinks::SetFrameHandler([this](Lora::ReceivedFrame& frame, const rapidjson::Value&) {
        if (database_ == nullptr || frame.length < 21) return;
        if (frame.bytes[0] == 0x00) {
            const uint32_t device = static_cast<uint32_t>(ReadU64LittleEndian(frame.bytes + 9) - DevEuiBase);
            taken_ = TakeJoin(device, ReadU16LittleEndian(frame.bytes + 17), JoinRoad::AcceptTimesOf(frame), nowMs_);
        } else {
            const uint32_t device = ReadU32LittleEndian(frame.bytes + 1) - DevAddrBase;
            taken_ = TakeUplink(device, ReadU16LittleEndian(frame.bytes + 6), ReadU64LittleEndian(frame.bytes + 9));
        }
    });
}

Devices::~Devices() { GatewayLinks::SetFrameHandler(nullptr); }

std::optional<DeviceFrame> Devices::Join(uint32_t device, uint64_t nowMs) {
    Device& d = devices_[device];
    if (d.nonce > 0 && nowMs < d.requestMs + SecondWindowMs) return std::nullopt;
    ++d.nonce;
    d.requestMs = nowMs;
    d.joining = true;
    d.answeredTwice = false;
    ++totals_.joinRequests;
    DeviceFrame frame;
    frame.kind = DeviceFrame::Kind::Join;
    frame.device = device;
    frame.number = d.nonce;
    frame.sentMs = nowMs;
    return frame;
}

std::optional<DeviceFrame> Devices::Uplink(uint32_t device, uint64_t nowMs) {
    Device& d = devices_[device];
    if (d.joining || !d.session) return std::nullopt;
    DeviceFrame frame;
    frame.kind = DeviceFrame::Kind::Uplink;
    frame.device = device;
    frame.number = ++d.counter;
    frame.session = *d.session;
    frame.sentMs = nowMs;
    return frame;
}

std::vector<uint8_t> Devices::PushData(const DeviceFrame& frame, uint32_t gateway) {
    const std::vector<uint8_t> phy = frame.kind == DeviceFrame::Kind::Join
                                         ? JoinRequestBytes(frame.device, frame.number)
                                         : UplinkBytes(frame.device, frame.number, frame.session);
    const uint64_t counterUs = (frame.sentMs * 1000 + GatewayCounterOffsetsUs[gateway]) & 0xFFFFFFFFULL;
    const std::string body = "{\"rxpk\":[{\"tmst\":" + std::to_string(counterUs) +
                             ",\"chan\":0,\"rfch\":0,\"freq\":868.1,\"stat\":1,\"modu\":\"LORA\",\"datr\":\"SF7BW125\","
                             "\"codr\":\"4/5\",\"rssi\":-60,\"lsnr\":9.5,\"size\":" +
                             std::to_string(phy.size()) + ",\"data\":\"" + Base64Encode(phy.data(), phy.size()) +
                             "\"}]}";
    std::vector<uint8_t> datagram(MessageProtocol::HeaderSize, 0);
    datagram[0] = 2;
    WriteU16BigEndian(datagram.data() + 1, static_cast<uint16_t>(frame.sentMs));
    datagram[3] = MessageProtocol::PushData;
    WriteU64BigEndian(datagram.data() + 4, GatewayEuis[gateway]);
    datagram.insert(datagram.end(), body.begin(), body.end());
    return datagram;
}

std::string Devices::Read(const std::vector<uint8_t>& datagram, uint64_t arrivalMs, LoraDatabase& database,
                          NodeJoins& joins, uint64_t nowMs) {
    database_ = &database;
    joins_ = &joins;
    nowMs_ = nowMs;
    taken_ = "reads a datagram that holds no frame for it";
    sockaddr_in forwarder{};
    forwarder.sin_family = AF_INET;
    forwarder.sin_port = htons(1700);
    forwarder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    try {
        MessageProtocol(datagram.data(), datagram.data() + datagram.size(), &forwarder, arrivalMs).ProcessDatagram();
    } catch (const MessageProtocol::SyntaxError& error) {
        taken_ = std::string("refuses a datagram: ") + error.what();
    }
    // The reading keeps every frame in the list of recent packets, which the
    // server's time thread trims every second.
    RecentPackets().TrimTo(RecentPacketsKept);
    database_ = nullptr;
    joins_ = nullptr;
    return taken_;
}

uint64_t Devices::DrawRoadMs() { return std::uniform_int_distribution<uint64_t>(RoadLeastMs, RoadMostMs)(random_); }

// As the join road: repeats are tossed, a request too late for the device's
// windows (judged from when it was heard) changes nothing, any other goes on.
std::string Devices::TakeJoin(uint32_t device, uint32_t devNonce, const JoinAcceptTimes& times, uint64_t nowMs) {
    const std::string name = "device " + std::to_string(device);
    const Lora::EUI eui = EuiOf(device);
    const uint16_t nonce = static_cast<uint16_t>(devNonce);
    if (joins_->nonces.IsDuplicate(eui.text, nonce)) return "tosses a repeated join request of " + name;
    const DeviceSessionRow row = database_->GetDeviceSessionByEui(eui);
    if (row.dev_addr != 0xFFFFFFFF && row.last_nonce >= nonce)
        return "tosses a join request of " + name + " whose DevNonce is not above the stored one";
    joins_->nonces.Record(eui.text, nonce);
    if (IsJoinAcceptTooLate(times, nowMs)) {
        ++totals_.joinsTooLate;
        return "drops the join request of " + name + ", too late";
    }
    joins_->underWay.push_back(JoinUnderWay{device, devNonce, times, nowMs + DrawRoadMs()});
    return "takes the join request of " + name;
}

std::string Devices::TakeUplink(uint32_t device, uint32_t counter, uint64_t session) {
    const std::string name = "device " + std::to_string(device);
    const DeviceSessionRow row = database_->GetDeviceSessionByEui(EuiOf(device));
    if (row.dev_addr == 0xFFFFFFFF || SessionOf(row.app_senc_key) != session)
        return "does not know the session of uplink " + std::to_string(counter) + " of " + name;
    if (counter <= row.up_counter) return "passes over a repeated uplink of " + name;
    database_->SetUplinkCounter(row.dev_addr, counter);
    ++totals_.uplinksStored;
    Device& d = devices_[device];
    if (d.session == session) d.stored = std::max(d.stored, counter);
    return "stores uplink " + std::to_string(counter) + " of " + name;
}

std::string Devices::Finish(const JoinUnderWay& join, LoraDatabase& database, uint64_t nowMs) {
    const uint64_t session = ++sessions_;
    StoreJoin(database, join.device, session, join.devNonce);
    const std::string stored = "session " + std::to_string(session) + " of device " + std::to_string(join.device);
    if (FirstReachableJoinWindow(join.times, nowMs, true, true) == JoinWindow::None) {
        ++totals_.acceptsUnsent;
        DatabaseMerge::MarkJoinAcceptUnsent(database.GetSqlDb(), EuiOf(join.device), NetworkKeyOf(session).text);
        return "stores " + stored + ", its accept found no window";
    }
    // The accept reaches the device when the node can still hand it over a
    // lead time before the second window, planned from a hearing no later
    // than the lead after the request, and the device waits for it.
    Device& d = devices_[join.device];
    const bool inTime =
        nowMs + LeadMs <= d.requestMs + SecondWindowMs && join.times.heardMs <= d.requestMs + LeadMs;
    if (!inTime || join.devNonce != d.nonce) {
        ++totals_.acceptsLost;
        return "stores " + stored + ", its accept does not reach the device";
    }
    if (!d.joining) {
        ++totals_.answeredTwice;
        d.answeredTwice = true;
        return "stores " + stored + ", a second accept that reaches the device";
    }
    ++totals_.acceptsReached;
    d.joining = false;
    d.session = session;
    d.counter = 0;
    d.stored = 0;
    return "stores " + stored + ", its accept reaches the device";
}

std::string Devices::Missing(LoraDatabase& database) const {
    for (const auto& [device, d] : devices_) {
        if (d.joining || d.answeredTwice || !d.session) continue;
        const std::string name = "device " + std::to_string(device);
        const DeviceSessionRow row = database.GetDeviceSessionByEui(EuiOf(device));
        if (row.dev_addr == 0xFFFFFFFF) return "does not know " + name;
        const uint64_t session = SessionOf(row.app_senc_key);
        if (session != *d.session || row.up_counter < d.stored)
            return "holds " + name + " with session " + std::to_string(session) + " counter " +
                   std::to_string(row.up_counter) + "; the device holds session " + std::to_string(*d.session) +
                   ", a node stored counter " + std::to_string(d.stored);
    }
    return "";
}

void DeviceTotals::Add(const DeviceTotals& other) {
    joinRequests += other.joinRequests;
    acceptsReached += other.acceptsReached;
    joinsTooLate += other.joinsTooLate;
    acceptsUnsent += other.acceptsUnsent;
    acceptsLost += other.acceptsLost;
    answeredTwice += other.answeredTwice;
    uplinksStored += other.uplinksStored;
}

std::string DeviceTotals::Text() const {
    char text[512];
    std::snprintf(text, sizeof text,
                  "join requests: %" PRIu64 "; accepts that reached the device %" PRIu64 ", judged too late %" PRIu64
                  ", found no window %" PRIu64 ", sent too late %" PRIu64 ", a second one that reached it %" PRIu64
                  "; uplinks stored %" PRIu64 "\n",
                  joinRequests, acceptsReached, joinsTooLate, acceptsUnsent, acceptsLost, answeredTwice,
                  uplinksStored);
    return text;
}

}  // namespace PairSimulation
