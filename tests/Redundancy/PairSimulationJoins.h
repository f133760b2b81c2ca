#pragma once
// The devices of the pair's simulation and the air between them and the
// gateways: what the nodes' real code serves (PairSimulation.h). A device
// sends LoRaWAN 1.0.x join requests and uplinks (MIC and FRMPayload cipher
// under its keys, as a device computes them); each gateway that hears one
// forwards it to its own node in a PUSH_DATA datagram. A forwarder puts a
// downlink that reaches it on the air at the counter time its txpk names,
// when that time still lies the forwarder's margin ahead; a later one it
// refuses.
//
// What a device holds is what reached it: it listens for the accept of its
// last request in its first window (the join-accept delay after the request)
// and, when none came there, in its second; it takes the accept of the first
// window that carried exactly one, opened with its root key. Two accepts in
// that window leave it with one of them, unknown which, so it is not checked
// until its next join; none leaves it joining: it holds nothing and sends no
// uplink until an accept of a later request reaches it.
//
// Single-threaded: the simulation's thread.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"

namespace PairSimulation {

// The node servers' settings that the devices and the forwarders follow.
constexpr uint64_t JoinDelayMs = 5000;
constexpr uint64_t SecondWindowMs = JoinDelayMs + 1000;
constexpr uint64_t LeadMs = 500;
constexpr uint32_t GatewayCount = 2;
// The local join server's JoinEUI and root key, which every device uses.
extern const char* const JoinEuiText;
extern const char* const RootKeyText;

// A device's transmission.
struct DeviceFrame {
    enum class Kind : uint8_t { Join, Uplink };
    Kind kind = Kind::Join;
    uint32_t device = 0;
    // Join: its DevNonce. Uplink: its counter.
    uint32_t number = 0;
    // Uplink: the number of the session it was sent in (the devices count them).
    uint64_t session = 0;
    // When the device sent it (monotonic ms).
    uint64_t sentMs = 0;
    std::vector<uint8_t> phy;
};

// What the devices went through.
struct DeviceTotals {
    uint64_t joinRequests = 0;
    uint64_t acceptsTaken = 0;
    // Accepts a forwarder put on the air in a window of the device's last
    // request but that the device did not take: in RX2 after one in RX1, and
    // in a window that carried two.
    uint64_t acceptsPassedOver = 0;
    // Requests answered in one window by both nodes (the device took one of them).
    uint64_t answeredTwice = 0;
    // Requests no accept reached.
    uint64_t requestsUnanswered = 0;
    // Downlinks a forwarder refused (they came after their air time).
    uint64_t downlinksTooLate = 0;
    uint64_t uplinksSent = 0;

    void Add(const DeviceTotals& other);
    std::string Text() const;
};

class Devices {
public:
    static constexpr uint32_t Count = 6;

    Devices() = default;
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    static Lora::EUI Eui(uint32_t device);
    // The DevAddr each device is stored with in a new database (its joins
    // keep it), and its row there.
    static uint32_t StoredDevAddr(uint32_t device);
    static void StoreDevices(LoraDatabase& database);
    // The device whose DevEUI text is `text` (0: none).
    static uint32_t DeviceOf(const std::string& text);
    static uint64_t GatewayEui(uint32_t gateway);
    // The gateway whose EUI text is `text` (-1: none).
    static int32_t GatewayOf(const std::string& text);

    // The device (1..Count) sends a join request at `nowMs`; nothing while
    // the windows of its last one are still open (a device waits for them).
    std::optional<DeviceFrame> Join(uint32_t device, uint64_t nowMs);
    // The device sends an uplink at `nowMs`; nothing while it holds no session.
    std::optional<DeviceFrame> Uplink(uint32_t device, uint64_t nowMs);

    // The datagrams of gateway `gateway`'s forwarder (0 or 1).
    static std::vector<uint8_t> PushData(const DeviceFrame& frame, uint32_t gateway);
    static std::vector<uint8_t> PullData(uint32_t gateway);

    // A downlink for `device` (its txpk's counter time `tmst` and bytes)
    // reached the forwarder of `gateway` at `arrivalMs`; the line for the trace.
    std::string Forward(uint32_t device, uint32_t gateway, uint64_t tmst, const std::vector<uint8_t>& phy,
                        uint64_t arrivalMs);
    // When the windows of a request next close (UINT64_MAX: none open).
    uint64_t NextDecisionMs() const;
    // The devices whose windows closed by `nowMs` take their accept; a line
    // for the trace each.
    std::vector<std::string> Decide(uint64_t nowMs);

    // A node may have replaced the device's session by one it made from a
    // copy of its request that the link held back: its session is not
    // checked until its next join.
    void LeaveUnchecked(uint32_t device);

    // The payload of uplink `counter` of `device` in session `session`.
    static std::string UplinkPayload(uint32_t device, uint32_t counter, uint64_t session);
    // A node published the uplink of this payload: the device's stored counter follows.
    void Published(uint32_t device, uint32_t counter, uint64_t session);

    // The network session key of the session the device holds, when it is
    // checked (it holds one it surely took).
    std::optional<Lora::CypherKey> CheckedSessionKey(uint32_t device) const;
    // The DevAddr and network session key of the session the device holds,
    // whether checked or not.
    std::optional<std::pair<uint32_t, Lora::CypherKey>> HeldSession(uint32_t device) const;
    // The number of the session the device holds (0: none).
    uint64_t SessionNumber(uint32_t device) const;

    // What `database` lacks of what the devices hold (the session and, within
    // it, the highest counter a node published): "" when nothing.
    std::string Missing(LoraDatabase& database) const;

    const DeviceTotals& Totals() const { return totals_; }

private:
    struct Session {
        uint64_t number = 0;
        uint32_t devAddr = 0;
        Lora::CypherKey networkKey;
        Lora::CypherKey applicationKey;
    };
    struct Device {
        // DevNonce of its last request and when it was sent.
        uint32_t nonce = 0;
        uint64_t requestMs = 0;
        // Its windows are open (until it decides); it has no session it took.
        bool listening = false;
        bool joining = false;
        // The accepts on the air in each window of its last request.
        std::vector<std::vector<uint8_t>> heard[2];
        std::optional<Session> session;
        // It took one of two accepts of one window (which one is unknown), or
        // a node may have replaced its session (LeaveUnchecked).
        bool unknownSession = false;
        // LeaveUnchecked came while its windows were open: the session it
        // takes of that request is not checked either.
        bool requestUnchecked = false;
        uint32_t counter = 0;
        // The highest counter of its session that a node published.
        uint32_t stored = 0;
    };

    std::optional<Session> Open(const Device& d, const std::vector<uint8_t>& phy);

    std::map<uint32_t, Device> devices_;
    uint64_t sessions_ = 0;
    DeviceTotals totals_;
};

}  // namespace PairSimulation
