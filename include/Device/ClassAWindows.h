#pragma once
// The class A exchange after a device's uplink: from the uplink's arrival
// until its RX2 window has held the device's radio. The device listens for
// its answer then, not in ping slots, so a ping-slot frame meant for it
// keeps off that time: a device's own frame off its own exchange, a class B
// group's frame off the exchanges of every device that may be a member.
//
// The server does not know a group's members: any device whose last uplink
// said it is in class B (FCtrl's Class B bit) listens in ping slots and may
// be one. ClassBListeners keeps their latest exchanges for the groups.
//
// Times are monotonic milliseconds.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

struct ClassAWindows {
    uint64_t fromMs = 0;
    uint64_t untilMs = 0;

    // Whether a frame on the air from `startMs` to `endMs` meets the exchange.
    bool Meets(uint64_t startMs, uint64_t endMs) const { return startMs < untilMs && fromMs < endMs; }
    // An uplink that reached the server at `receivedAtMs` opens an exchange
    // lasting until `untilMs`; a copy of it through another gateway, arriving
    // while its exchange lasts, belongs to that exchange and lengthens it at
    // most.
    void NoteUplink(uint64_t receivedAtMs, uint64_t untilMs);
};

// The exchanges of the devices in class B, by DevAddr. Thread-safe; its mutex
// is taken alone (no other lock is taken while it is held), so any thread may
// call it under any of its own locks.
class ClassBListeners {
public:
    ClassBListeners() = default;
    ClassBListeners(const ClassBListeners&) = delete;
    ClassBListeners& operator=(const ClassBListeners&) = delete;

    // The device at `devAddr` sent an uplink whose exchange is now `windows`:
    // kept while `classB` (the uplink's Class B bit), else the device is no
    // listener any more. Exchanges over before `windows` began are let go.
    void Note(uint32_t devAddr, bool classB, const ClassAWindows& windows);
    // How many devices in class B have an exchange that a frame on the air
    // from `startMs` to `endMs` meets.
    size_t CountMeeting(uint64_t startMs, uint64_t endMs) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, ClassAWindows> windows_;
};

// The process-wide record.
ClassBListeners& ClassBListenerWindows();
