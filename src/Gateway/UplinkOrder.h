#pragma once
// The order in which the upstream receive workers check one device's data
// uplinks: the order in which their datagrams were taken off the socket, and
// so the order of the device's frame counters, however many workers take
// the datagrams that waited after a stall at once. Frames of other devices,
// join requests and datagrams without frames are not held up.
//
// Each datagram a worker takes gets a place, in the order the datagrams came
// (Enter). Once its body is read, and before it hands on its first frame, the
// worker announces the DevAddrs of the data uplinks the datagram carries, one
// entry per frame, in the order it will hand them on (Announce). Before a data
// uplink's device is looked up and locked, the frame waits for its turn
// (AwaitTurn): until every earlier place has announced or left and no earlier
// place still holds an entry for the same DevAddr. Its place gives up one entry
// for that DevAddr once the frame is checked (Release), and all of them when
// the worker has finished with the datagram, however it ended (Leave). A frame
// thus waits only for places entered before its own, each of which is held by
// a worker that never waits for a later place, so no wait lasts longer than
// the earlier datagrams' work.
//
// Threads: any. One mutex, a leaf: held only inside these calls, never while
// anything else is waited for. Lock order: never wait for a turn while
// holding a device's lock, a list's mutex or the worker pool's lock (Enter
// may be called under the pool's lock, which then comes first).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class UplinkOrder {
public:
    using Place = uint64_t;

    UplinkOrder() = default;
    UplinkOrder(const UplinkOrder&) = delete;
    UplinkOrder& operator=(const UplinkOrder&) = delete;

    // The next place. Callers enter their datagrams one at a time in the
    // order they came (the worker pool does so under its lock).
    Place Enter();
    // Adds one entry per DevAddr of `devAddrs` (repeats allowed) to `place`
    // and marks it announced; with none, it is announced empty.
    void Announce(Place place, std::vector<uint32_t> devAddrs);
    // Blocks until every place before `place` has announced or left and none
    // of them holds an entry for `devAddr`. `place` has not left.
    void AwaitTurn(Place place, uint32_t devAddr);
    // Removes one entry for `devAddr` from `place`; nothing when it holds none.
    void Release(Place place, uint32_t devAddr);
    // `place` is finished: its entries go and no one waits for it any more.
    void Leave(Place place);

    // Places entered and not left (workers busy with a datagram).
    size_t OpenPlaces();

private:
    struct Entry {
        Place place;
        bool announced;
        std::vector<uint32_t> devAddrs;
    };

    Entry* Find(Place place);
    bool IsTurn(Place place, uint32_t devAddr) const;
    void WakeWaiters();

    std::mutex mutex_;
    std::condition_variable changed_;
    // The open places, oldest first: at most one per worker.
    std::vector<Entry> open_;
    Place next_ = 0;
    uint32_t waiting_ = 0;
};

// The order of the process's upstream receive workers.
UplinkOrder& ReceiveOrder();

// The place of the datagram the calling thread handles: entered on
// construction, left on destruction (also when an exception ends the
// datagram). A receive worker holds one while it handles a datagram; other
// threads (the downstream loop, tests that feed the protocol directly) hold
// none, and their frames keep no order. One per thread at a time.
class HeldPlace {
public:
    explicit HeldPlace(UplinkOrder& order);
    ~HeldPlace();
    HeldPlace(const HeldPlace&) = delete;
    HeldPlace& operator=(const HeldPlace&) = delete;

private:
    UplinkOrder& order_;
    UplinkOrder::Place place_;
};

// Announces the data uplinks of the datagram the calling thread handles;
// nothing when it holds no place.
void AnnounceDataUplinks(std::vector<uint32_t> devAddrs);

// The turn of one data uplink of the datagram the calling thread handles:
// waits for it on construction and releases the uplink's entry on
// destruction. Without a held place, neither.
class DeviceTurn {
public:
    explicit DeviceTurn(uint32_t devAddr);
    ~DeviceTurn();
    DeviceTurn(const DeviceTurn&) = delete;
    DeviceTurn& operator=(const DeviceTurn&) = delete;

private:
    uint32_t devAddr_;
};
