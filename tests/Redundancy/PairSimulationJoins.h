#pragma once
// The devices of the pair's simulation and what a node does with their
// frames. A device sends a join request or an uplink; each gateway that
// hears it forwards it to its own node in a PUSH_DATA datagram. A node that
// serves reads the datagram through the server's own reading of it
// (MessageProtocol and the forwarder JSON, timed from when the datagram
// reached its socket), judges a join request as the join road does (the
// too-late decision from the request's times, JoinRoad::AcceptTimesOf), and
// stores the session of a join and the counter of an uplink with the
// server's own database calls; an accept that finds no window when the join
// road has done its work is marked unsent (DatabaseMerge::MarkJoinAcceptUnsent).
// A node that does not serve relays the datagram to its peer (a model of the
// relay, with the server's rule of which datagrams it relays).
//
// Modelled rather than run: the rest of the join road (its duplicate checks:
// the process's DevNonce cache, and, as for a device of LoRaWAN 1.0.4 whose
// DevNonce counts up, a request whose DevNonce is not above the stored one is
// tossed), the time the join road takes (drawn; a node that is paused takes
// it when it resumes), and the uplink's checks (a counter above the stored
// one is stored).
//
// What a device holds is what reached it: the session of the first accept
// that came within its windows (one that comes after them is lost to it), the
// counter of its last uplink. A join request that no accept reached leaves
// the device joining: it holds nothing until its next request is answered.
// When the accepts of two nodes both reach it, which one it took is unknown,
// so it is not checked until its next join.
//
// Single-threaded: the simulation's thread.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Device/DevNonceCache.h"
#include "Device/JoinAcceptTiming.h"

namespace PairSimulation {

// A device's transmission.
struct DeviceFrame {
    enum class Kind : uint8_t { Join, Uplink };
    Kind kind = Kind::Join;
    uint32_t device = 0;
    // Join: its DevNonce. Uplink: its counter.
    uint32_t number = 0;
    // Uplink: the session it was sent in.
    uint64_t session = 0;
    // When the device sent it (monotonic ms).
    uint64_t sentMs = 0;
};

// A join that a node took, on its way through the join road.
struct JoinUnderWay {
    uint32_t device = 0;
    uint32_t devNonce = 0;
    JoinAcceptTimes times;
    // When the road has done its work (monotonic ms).
    uint64_t doneMs = 0;
};

// What a node's process keeps of the joins: the DevNonces it took, and the
// joins under way. Gone with the process.
struct NodeJoins {
    DevNonceCache nonces;
    std::vector<JoinUnderWay> underWay;
};

// What the devices went through.
struct DeviceTotals {
    uint64_t joinRequests = 0;
    uint64_t acceptsReached = 0;
    // Judged too late when read; found no window when the road was done;
    // sent but after the device's windows.
    uint64_t joinsTooLate = 0;
    uint64_t acceptsUnsent = 0;
    uint64_t acceptsLost = 0;
    uint64_t answeredTwice = 0;
    uint64_t uplinksStored = 0;

    void Add(const DeviceTotals& other);
    std::string Text() const;
};

class Devices {
public:
    static constexpr uint32_t Count = 6;

    // Draws the join road's times from `seed`; installs the server's frame
    // handler of the gateway side for the simulation's lifetime.
    explicit Devices(uint64_t seed);
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // The device (1..Count) sends a join request at `nowMs`; nothing while
    // the windows of its last one are still open (a device waits for them).
    std::optional<DeviceFrame> Join(uint32_t device, uint64_t nowMs);
    // The device sends an uplink at `nowMs`; nothing while it holds no session.
    std::optional<DeviceFrame> Uplink(uint32_t device, uint64_t nowMs);

    // The PUSH_DATA datagram in which gateway `gateway` (0 or 1) forwards `frame`.
    static std::vector<uint8_t> PushData(const DeviceFrame& frame, uint32_t gateway);

    // A serving node reads a forwarder's datagram that reached its socket at
    // `arrivalMs`, with its database and what its process keeps; returns the
    // line for the trace.
    std::string Read(const std::vector<uint8_t>& datagram, uint64_t arrivalMs, LoraDatabase& database,
                     NodeJoins& joins, uint64_t nowMs);
    // The join road of `join` has done its work at `nowMs`: the session is
    // stored and its accept sent, or marked unsent when no window is left.
    std::string Finish(const JoinUnderWay& join, LoraDatabase& database, uint64_t nowMs);

    // What `database` lacks of what the devices hold (the session and, within
    // it, the highest counter a node stored): "" when nothing.
    std::string Missing(LoraDatabase& database) const;

    const DeviceTotals& Totals() const { return totals_; }

private:
    struct Device {
        // DevNonce of its last request, when it was sent; it waits for an accept of it.
        uint32_t nonce = 0;
        uint64_t requestMs = 0;
        bool joining = false;
        std::optional<uint64_t> session;
        bool answeredTwice = false;
        uint32_t counter = 0;
        // The highest counter of its session that a node stored.
        uint32_t stored = 0;
    };

    std::string TakeJoin(uint32_t device, uint32_t devNonce, const JoinAcceptTimes& times, uint64_t nowMs);
    std::string TakeUplink(uint32_t device, uint32_t counter, uint64_t session);
    uint64_t DrawRoadMs();

    std::map<uint32_t, Device> devices_;
    uint64_t sessions_ = 0;
    std::mt19937_64 random_;
    DeviceTotals totals_;
    // While Read runs: the reading node's database and joins, and what came
    // of the frame the gateway side handed over.
    LoraDatabase* database_ = nullptr;
    NodeJoins* joins_ = nullptr;
    uint64_t nowMs_ = 0;
    std::string taken_;
};

}  // namespace PairSimulation
