/*
 * Fixture code for join-road tests, and a helper that puts gateway A on the air. JoinRoadTest's
 * constructor installs the join handler, clears the DevNonce cache and writes the network,
 * whitelist and address-range keys. Join builds a reference join request, advances the fixture
 * clock and feeds the request to ProcessReceivedFrame; QueuedJoinAccept, Open and LastReport then
 * read what the road produced. GatewayAOnTheAir saves the subsystem hooks and swaps in its own
 * forwarder socket, gateway entry and hand-over hooks, and its destructor restores the hooks and
 * clears the socket and the active-node query. HandOverUntil drives time-thread ticks until the
 * downlink reaches the fake forwarder.
 */
#include "JoinTestSupport.h"

#include "Device/ApplicationEvents.h"
#include "Device/DevNonceCache.h"
#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "Device/JoinRequest.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "NetworkServer/TimeThread.h"
#include "Utilities/HexCodec.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

const char* const RootKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const JoinEui = "70b3d57ed0000001";
const char* const JoinDevEui = "0080000000001234";
const char* const JoinDevEuiText = "00-80-00-00-00-00-12-34";

JoinRoadTest::JoinRoadTest() {
    SetJoinRequestHandler(ProcessJoinRequest);
    // The node serves: a node that does not plans no accept.
    NodeRole::InstallActiveQuery([] { return true; });
    // Cleared so that DevNonces recorded by an earlier test are no longer in the cache when this
    // one starts.
    JoinNonceCache().Clear();
    // The three NetID bytes 00 00 13 and NetIdValue 0x13 describe the same NetID and must be kept
    // in step.
    NetId[0] = 0x00;
    NetId[1] = 0x00;
    NetId[2] = 0x13;
    NetIdValue = 0x13;
    SetKey("network", "eui", JoinEui);
    SetKey("network", "key", RootKey);
    SetKey("whitelist", "enabled", true);
    SetKey("whitelist", "devices", Json::Value(Json::arrayValue));
    SetKey("addressRange", "start", "00000001");
    SetKey("addressRange", "end", "000000ff");
}

Lora::ReceivedFrame JoinRoadTest::Join(const std::string& key, const std::string& joinEui, const std::string& devEui,
                                       uint16_t devNonce, uint64_t delayMs, const Reception& reception) {
    Lora::ReceivedFrame frame = BuildFrame(LorawanReference::JoinRequest(key, joinEui, devEui, devNonce), reception);
    rapidjson::Document rxpk;
    // CopyFrom makes a deep copy with rxpk's own allocator, so processing works on a document
    // separate from frame.rxpkDocument.
    rxpk.CopyFrom(frame.rxpkDocument, rxpk.GetAllocator());
    // The clock moves after the frame is built and before it is processed, so delayMs is the gap
    // between reception and processing.
    clock.AdvanceMs(delayMs);
    ProcessReceivedFrame(frame, rxpk);
    return frame;
}

Lora::ReceivedFrame JoinRoadTest::Join(const std::string& key, const std::string& joinEui, const std::string& devEui,
                                       uint16_t devNonce, uint64_t delayMs) {
    Reception reception;
    // Concentrator time in microseconds, cut to 32 bits: at 5000 ms it is 5000000, and it wraps
    // every 2^32 µs, about 71.6 minutes.
    reception.tmst = (MonotonicMs() * 1000) & 0xFFFFFFFFu;
    return Join(key, joinEui, devEui, devNonce, delayMs, reception);
}

std::shared_ptr<Device> JoinRoadTest::DeviceOf(const std::string& devEui) const {
    return Devices().FindByEui(Lora::EUI(devEui));
}

std::string JoinRoadTest::QueuedJoinAccept(Device& device) {
    // Device is lockable; holding the lock keeps the queue from changing while its head is read.
    std::lock_guard<Device> guard(device);
    const auto& queue = device.transmitController.appQueue;
    if (queue.empty() || queue.front().isJoinAccept == 0) return std::string();
    return BytesToHex(queue.front().bytes, queue.front().length);
}

Json::Value JoinRoadTest::LastReport() {
    const std::deque<std::string> reports = RecentJoinReports();
    if (reports.empty()) return Json::Value();
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value report;
    const std::string& text = reports.back();
    // Parse errors are not collected (nullptr); an empty report list returns a null value before
    // any parsing.
    reader->parse(text.data(), text.data() + text.size(), &report, nullptr);
    return report;
}

size_t JoinRoadTest::ReportCount() { return RecentJoinReports().size(); }

LorawanReference::JoinAccept JoinRoadTest::Open(Device& device, const std::string& key, uint16_t devNonce) {
    return LorawanReference::OpenJoinAccept(key, QueuedJoinAccept(device), devNonce);
}

timespec SteppingClock::FromUs(uint64_t us) {
    timespec value{};
    // Example: 1500000 µs gives tv_sec 1 and tv_nsec 500000000.
    value.tv_sec = static_cast<time_t>(us / 1000000);
    value.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return value;
}

// Members start in declaration order, so savedHooks_ copies Subsystems() before the body replaces
// the hooks.
GatewayAOnTheAir::GatewayAOnTheAir() : forwarder_(GatewayA), savedHooks_(Subsystems()) {
    EXPECT_TRUE(downstream_.Open(0, 0, "127.0.0.1"));
    GatewayLinks::SetForwarderSockets(nullptr, &downstream_);
    const sockaddr_in address = FakeForwarder::Loopback(forwarder_.Port());
    // The gateway's address is the fake forwarder's loopback port, so downlinks sent to GatewayA
    // reach forwarder_.
    Gateways().AddOrReplace(std::make_shared<Gateway>(GatewayA, 2, &address), true);
    NodeRole::InstallActiveQuery([] { return true; });
    // Reset to default hooks first, so only the two hand-over hooks below are set, whatever a
    // previous test left.
    Subsystems() = SubsystemHooks();
    Subsystems().handOverDue = &HandOverToDevice;
    Subsystems().dropMissed = &DropMissedEntry;
}

GatewayAOnTheAir::~GatewayAOnTheAir() {
    // Undoes the constructor: hooks restored, active-node query removed, forwarder sockets
    // cleared.
    Subsystems() = savedHooks_;
    NodeRole::InstallActiveQuery(nullptr);
    GatewayLinks::SetForwarderSockets(nullptr, nullptr);
}

std::optional<FakeForwarder::Downlink> GatewayAOnTheAir::HandOverUntil(ManualClock& clock, uint64_t untilMs,
                                                                       const LogCapture& log) {
    // Each pass ticks once at the current time and then advances 10 ms: from 1000 with untilMs
    // 1025 it ticks at 1000, 1010 and 1020. The loop ends only when MonotonicMs() passes untilMs,
    // so the given clock must be the one that reading follows.
    while (MonotonicMs() <= untilMs) {
        // A fresh state for every tick.
        TimeThreadState ticks;
        TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks);
        clock.AdvanceMs(10);
    }
    // Waits with 10000 only when the log shows a UDP send; otherwise it asks with 0.
    return forwarder_.ReceiveDownlink(log.Contains("|UDP-TX|") ? 10000 : 0);
}
