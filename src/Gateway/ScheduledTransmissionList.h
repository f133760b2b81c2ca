#pragma once
// The time-ordered list of planned downlink transmissions. It is both the
// timetable from which the time thread hands each due transmission to its
// device and the record of every gateway's booked air time against which the
// gateway transmit checks test a new reservation.
//
// Entries are kept in ascending order of dueTimeMs; a new entry goes before
// the first entry whose due time is equal or later (last inserted, first
// among equals). An entry is live until it is claimed for transmission or
// displaced (devAddr 0, "spent"); a spent entry keeps its place until it
// reaches the head and its due time plus air time plus 1000 ms has passed.
// A claimed entry is firm (displaceable 0): its frame is with the forwarder.
//
// Besides the order, the list keeps its live entries by due time, so that
// the time thread finds due entries without walking spent ones, and every
// gateway's entries by due time and by concentrator time, so that a gateway
// check looks only at the bookings that can overlap.
//
// Locking: one mutex guards the whole list and every entry in it. It is the
// innermost lock of the server (device -> gateway list -> gateway -> this);
// no callback of this class may take another lock. Every member is
// thread-safe. A booking (the gateway checks of a slot, then its insertion)
// is made under the booking lock, which comes after the device's lock and
// before the gateway list.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Utilities/WakeEvent.h"
#include "Vdr/Lock.h"

struct ScheduledTransmission {
    // 0: spent (handed over or displaced). BeaconDevAddr: a beacon reservation.
    uint32_t devAddr = 0;
    uint64_t gatewayEui = 0;
    // Server monotonic milliseconds at which the entry falls due.
    uint64_t dueTimeMs = 0;
    // Gateway time of the transmission: concentrator microseconds in the
    // counter's 32-bit form (tmst, Gateway/ConcentratorTime.h), or GPS
    // milliseconds (tmms) when gpsTime is 1; 0 when none is set.
    uint64_t gatewayTime = 0;
    // 1 RX1, 2 RX2, 3 class B ping slot, 4 class C or multicast, 0 beacon.
    uint8_t window = 0;
    int32_t timeOnAirMs = 0;
    // 1 when a firmer reservation on the same gateway may take its air time.
    uint8_t displaceable = 0;
    uint8_t gpsTime = 0;
    // An RX1 or RX2 answer to a data uplink: that uplink's 16-bit FCnt;
    // 0xFFFFFFFF for every other entry.
    uint32_t answeredFcnt = 0xFFFFFFFF;
};

class ScheduledTransmissionList {
public:
    static constexpr uint32_t BeaconDevAddr = 0xFFFFFFFFu;
    // A due entry is handed over at most this many milliseconds late.
    static constexpr uint64_t MaxLatenessMs = 999;
    // A head entry leaves the list this long after its transmission ended.
    static constexpr uint64_t RetentionMs = 1000;

    using Handle = std::shared_ptr<ScheduledTransmission>;

    struct DueEntry {
        Handle handle;
        ScheduledTransmission values;  // copy taken under the mutex
    };

    ScheduledTransmissionList() = default;
    ScheduledTransmissionList(const ScheduledTransmissionList&) = delete;
    ScheduledTransmissionList& operator=(const ScheduledTransmissionList&) = delete;

    // Inserts a copy of `entry` at its place in the order. Checks nothing.
    void Insert(const ScheduledTransmission& entry);

    // Held by whoever books air time, from the gateway checks of a slot to
    // the insertion of its entry: two devices answered at once cannot both
    // pass the checks for one slot before either is booked.
    VDR::Lock& BookingLock() { return bookingLock_; }

    // The first live entry whose due time lies at most MaxLatenessMs before
    // nowMs, when that entry is due (dueTimeMs <= nowMs); nothing otherwise.
    // So at most one entry per call, the earliest not yet handed over, and an
    // entry more than MaxLatenessMs late is never found. Beacon reservations
    // are live entries too: the caller finds no device for them.
    std::optional<DueEntry> FindDue(uint64_t nowMs) const;
    // Every live entry that FindDue would find one after the other as each is
    // claimed: those due (dueTimeMs <= nowMs) and at most MaxLatenessMs late,
    // in list order, found in one walk.
    std::vector<DueEntry> FindAllDue(uint64_t nowMs) const;
    // The live entries that no FindDue will find any more: due from `fromMs`
    // and more than MaxLatenessMs before nowMs (the time thread was held up
    // past them), in list order.
    std::vector<DueEntry> FindAllMissed(uint64_t fromMs, uint64_t nowMs) const;

    // Marks the entry spent and returns its values, or nothing when it was
    // already spent (displaced or claimed) or has left the list. A claimed
    // entry is handed to its forwarder: it keeps its air, firm, until it
    // leaves the list; nothing booked later displaces it.
    std::optional<ScheduledTransmission> Claim(const Handle& handle);
    // Takes a claimed entry whose device sent nothing out of the list, so
    // that its air is free again. Nothing for an entry not claimed.
    void Release(const Handle& handle);

    // Takes the live entries of `devAddr` in `window` due at `dueTimeMs` out
    // of the list, as if they had never been made: a plan that will carry
    // nothing gives its gateway's air time back. The number taken out.
    size_t Withdraw(uint32_t devAddr, uint64_t dueTimeMs, uint8_t window);

    // The booking of `booked` (its gateway, due time, gateway time and
    // window; live or claimed) takes `timeOnAirMs` from now on: a frame
    // handed over holds the air it is sent with, which later checks see.
    // Under the booking lock, once the gateway admitted that air
    // (Gateway::IsSlotFree) when it grows. False when no such booking is in
    // the list.
    bool SetAirtime(const ScheduledTransmission& booked, int32_t timeOnAirMs);

    // Removes the head when its dueTimeMs + timeOnAirMs + RetentionMs lies
    // before nowMs. True when an entry was removed (at most one per call).
    bool RemoveExpiredHead(uint64_t nowMs);
    // Removes heads as RemoveExpiredHead does until the head has not expired;
    // the number removed.
    size_t RemoveExpiredHeads(uint64_t nowMs);

    using Visitor = std::function<bool(ScheduledTransmission&)>;

    // Walks the entries of one gateway in list order under the mutex. The
    // visitor may displace the entry (see Displace), changes nothing else,
    // and returns false to stop the walk. Returns false when the visitor
    // stopped it.
    bool VisitGateway(uint64_t gatewayEui, const Visitor& visit);

    // Whether the entry's gateway time is a concentrator time.
    static bool OnCounter(const ScheduledTransmission& entry) { return entry.gatewayTime != 0 && entry.gpsTime == 0; }

    // A planned transmission as the gateway checks see it: the server
    // interval [dueTimeMs, dueTimeMs + airtimeMs] and, when gatewayTime (a
    // concentrator time) is not 0, the counter interval [gatewayTime,
    // gatewayTime + 1000 * airtimeMs].
    struct Span {
        uint64_t dueTimeMs = 0;
        uint64_t airtimeMs = 0;
        uint64_t gatewayTime = 0;
    };
    // As VisitGateway, but visits only the entries of the gateway that can
    // overlap `span`: those whose server interval intersects the span's, and
    // those with a concentrator time whose counter interval intersects the
    // span's on the counter's circle. Both ends of every interval count.
    bool VisitGatewayOverlapping(uint64_t gatewayEui, const Span& span, const Visitor& visit);

    // Due time of the first live entry due after nowMs, if any.
    std::optional<uint64_t> NextDueAfter(uint64_t nowMs) const;

    // The time thread's wake-up: from now on Insert signals WakeUp() when it
    // inserts a live entry due before `ms` (the time at which the thread
    // will look at the list next).
    void WakeForEntriesBefore(uint64_t ms) { wakeBeforeMs_.store(ms); }
    WakeEvent& WakeUp() { return wakeUp_; }

    // Whether a live entry of `devAddr` in receive window `window` waits to
    // be handed over.
    bool HasLiveEntry(uint32_t devAddr, uint8_t window) const;
    // Copies of the live entries of `devAddr`, in due-time order.
    std::vector<ScheduledTransmission> LiveEntries(uint32_t devAddr) const;

    // Exchanges the entries of two lists; the wake-up and the booking lock
    // stay with their list (a simulation runs the lists of two nodes in one
    // process, each in turn as the process-wide one).
    void Swap(ScheduledTransmissionList& other);

    // Copies of every entry in list order (console and tests).
    std::vector<ScheduledTransmission> Snapshot() const;
    size_t Size() const;

    // Gives the entry's air time away: devAddr and timeOnAirMs become 0.
    // Only for use on an entry reached through VisitGateway.
    static void Displace(ScheduledTransmission& entry);

private:
    // An entry's place: its due time, then a number that falls with every
    // insertion, so that the last inserted comes first among equals.
    using Key = std::pair<uint64_t, uint64_t>;
    using Index = std::map<Key, Handle>;
    struct GatewayIndex {
        Index byDue;
        // Entries with a concentrator time, by that time.
        std::map<std::pair<uint64_t, Key>, Handle> byCounterTime;
        // No entry of the gateway has a longer air time: how far before a
        // span an overlapping entry can start.
        uint64_t longestAirtimeMs = 0;
    };

    bool RemoveExpiredHeadLocked(uint64_t nowMs);
    // Removes one entry from every index.
    void EraseLocked(const Key& key, const ScheduledTransmission& values);
    // The live entries due from MaxLatenessMs before nowMs.
    Index::const_iterator FirstDueCandidate(uint64_t nowMs) const;
    // Runs the visitor on one entry; a live entry it spends leaves live_.
    bool VisitEntry(const Key& key, const Handle& handle, const Visitor& visit);

    mutable std::mutex mutex_;
    uint64_t nextOrder_ = UINT64_MAX;
    Index entries_;
    // Entries not yet spent, for the time thread.
    Index live_;
    std::unordered_map<uint64_t, GatewayIndex> byGateway_;

    VDR::Lock bookingLock_;
    std::atomic<uint64_t> wakeBeforeMs_{0};
    WakeEvent wakeUp_;
};

// The process-wide list.
ScheduledTransmissionList& ScheduledTransmissions();

// Creates an entry with these values and inserts it into `list`.
void ScheduleTransmission(ScheduledTransmissionList& list, uint32_t devAddr, uint64_t gatewayEui,
                          uint64_t dueTimeMs, uint64_t gatewayTime, uint8_t window, int32_t timeOnAirMs,
                          uint8_t displaceable, uint8_t gpsTime, uint32_t answeredFcnt = 0xFFFFFFFF);
