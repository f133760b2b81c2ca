#pragma once
// The gateways that heard each recent join request. Copies of one request
// (its very bytes, heard by several gateways) reach this node a few ms apart
// and are read by different workers; each is recorded here as it is read,
// so that the join that answers the request can carry its accept through
// any gateway that heard it: the first with room when the accept is booked,
// and one free for RX2 when RX1 is lost. A join that finds no gateway free
// sets its verdict aside here; the verdict is said once no copy of the
// request can be answered any more (the request ends), unless a copy was.
//
// A request ends 2 s after its second window's hand-over, timed from its
// first reception: every copy that reached this node within a second of the
// first has had its windows. At most MaxRequests are kept (about 500 bytes
// each with three or four receptions); past it the oldest ends early.
//
// Thread-safe: one mutex, taken under a device's lock or none, never under
// the booking lock; the DevNonce cache's mutex is the only one taken inside
// it. Verdicts are said once it is released.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "Device/DeviceTransmitController.h"
#include "Device/JoinAcceptTiming.h"

namespace Lora {
class Frame;
class ReceivedFrame;
}  // namespace Lora

// One gateway's reception of a join request.
struct JoinReception {
    // As the device's gateway table keeps it (gateway, counter time, channel).
    DeviceTransmitController::GatewayReception radio;
    // When its datagram reached this node (monotonic ms).
    uint64_t heardMs = 0;

    // The times its accept's windows through that gateway follow from.
    JoinAcceptTimes Times() const;
};

// What is said of a join none of whose gateways had room for its accept.
struct UnansweredJoin {
    uint64_t devEui = 0;
    uint16_t devNonce = 0;
    uint32_t devAddr = 0;
    // How the join's road names its answer ("Join Accept made").
    const char* made = "";
    // From the request's reception to the booking that failed.
    uint64_t sinceHeardMs = 0;
};

class HeardJoinRequests {
public:
    static constexpr size_t MaxRequests = 4096;
    // How long a request is kept after its second window's hand-over.
    static constexpr uint64_t KeptAfterRx2Ms = 2000;

    enum class SetAside : uint8_t {
        Kept,              // the verdict waits for the request's end
        NewerReceptions,   // copies came since: nothing changed, book through them
        RequestNotKept,    // nothing to wait for: the caller says the verdict now
    };

    HeardJoinRequests() = default;
    HeardJoinRequests(const HeardJoinRequests&) = delete;
    HeardJoinRequests& operator=(const HeardJoinRequests&) = delete;

    // Records `frame`'s reception of the join request it carries: the first
    // of each gateway, at most GatewayCount gateways. The requests that have
    // ended by now are ended first.
    void Add(const Lora::ReceivedFrame& frame);

    // The receptions of the request `request` carries, in the order they
    // were read; none when it is not kept.
    std::vector<JoinReception> ReceptionsOf(const Lora::Frame& request);

    // A join of `request` found no gateway free for its accept through the
    // first `tried` receptions. When no other came meanwhile, its DevNonce
    // is given back (in the same hold, so that a copy read from then on is
    // answered as a request of its own) and `join` is kept to be said when
    // the request ends, unless a verdict is kept already.
    SetAside SetAsideUnanswered(const Lora::Frame& request, size_t tried, const UnansweredJoin& join);

    // A join of `request` booked its accept for the device at `devAddr`: a
    // verdict set aside is dropped (true when there was one).
    bool Answered(const Lora::Frame& request, uint32_t devAddr);

    // The receptions of the request whose accept was booked for `devAddr`
    // through the reception of `gatewayEui` whose RX1 hand-over is
    // `rx1DueMs`, in the order they were read; none when it is not kept.
    std::vector<JoinReception> ReceptionsOfAnswer(uint32_t devAddr, uint64_t gatewayEui, uint64_t rx1DueMs);

    // Ends the requests whose end is not after `nowMs` and says the verdicts
    // they kept (JoinRoad::SayNoGatewayFree).
    void End(uint64_t nowMs);

    void Clear();
    // Exchanges the requests of two registries (a simulation runs two nodes
    // in one process, each with its own).
    void Swap(HeardJoinRequests& other);
    size_t Size();

private:
    using Key = std::array<uint8_t, 23>;
    struct Request {
        uint64_t endMs = 0;
        std::vector<JoinReception> receptions;
        uint32_t answeredDevAddr = 0;
        bool unanswered = false;
        UnansweredJoin verdict;
    };

    static bool KeyOf(const Lora::Frame& request, Key& key);
    // Takes the requests ended by `nowMs` out, and the oldest while more
    // than `most` are kept; returns the verdicts they kept. Under the mutex.
    std::vector<UnansweredJoin> TakeEndedLocked(uint64_t nowMs, size_t most);
    static void Say(const std::vector<UnansweredJoin>& verdicts);

    std::mutex mutex_;
    std::map<Key, Request> requests_;
    std::deque<Key> order_;  // oldest first
};

// The process-wide registry of the join road.
HeardJoinRequests& HeardJoins();
