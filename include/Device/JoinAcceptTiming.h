#pragma once
// When a join accept can still reach the device, decided from explicit times
// alone (nothing here reads a clock), so that the join road, the join-accept
// scheduling and a simulation of the redundant pair judge alike.
//
// A request is judged by when it was heard: when its datagram reached this
// node's socket (Lora::ReceivedFrame::receivedAtMs), not when the node read
// it; a paused or busy node reads a request late, and its answer must not be
// handed to a gateway that can only refuse it. The device listens in its
// first join window the join-accept delay after its request and in its
// second one second later; the server hands an accept over the network lead
// time before its window. A window can still be reached while that hand-over
// time lies after now.
//
// Server times are monotonic milliseconds. Gateway times are the gateway's
// concentrator counter (Gateway/ConcentratorTime.h), which wraps; the
// decision never compares them, so a request heard just before the wrap is
// judged like any other.

#include <cstdint>

// What a join accept's windows follow from.
struct JoinAcceptTimes {
    // When the request reached this node (monotonic ms).
    uint64_t heardMs = 0;
    // The gateway's counter when it heard the request (the rxpk tmst, µs).
    uint64_t heardCounterUs = 0;
    // The join-accept delay (lora.joinDelay) and the network lead time.
    uint64_t joinDelayMs = 5000;
    uint64_t leadMs = 500;
};

enum class JoinWindow : uint8_t { None, Rx1, Rx2 };

// One window: when the accept is handed over and when it goes on the air.
struct JoinWindowTime {
    // Monotonic ms; 0 when the lead time is longer than the wait (never ahead).
    uint64_t dueMs = 0;
    // Concentrator counter, wrapped.
    uint64_t gatewayTime = 0;
};

// The times of `window` (Rx1 or Rx2; None gives zeros).
JoinWindowTime JoinWindowAt(const JoinAcceptTimes& times, JoinWindow window);

// The first window whose due time lies after `nowMs`: Rx1 when `rx1Usable`
// (not switched off, a gateway free for it) and still ahead, else Rx2 when
// `rx2Usable` and still ahead, else None.
JoinWindow FirstReachableJoinWindow(const JoinAcceptTimes& times, uint64_t nowMs, bool rx1Usable,
                                    bool rx2Usable);

// True when at `nowMs` not even the second window can be reached: an accept
// built now would come too late for the device.
bool IsJoinAcceptTooLate(const JoinAcceptTimes& times, uint64_t nowMs);

// True when an accept planned for the window handed over at `dueMs` (a lead
// of `leadMs` before its air time) is handed over at `nowMs` only once that
// air time has come: it can no longer reach the device.
bool IsJoinAcceptWindowMissed(uint64_t dueMs, uint64_t leadMs, uint64_t nowMs);
