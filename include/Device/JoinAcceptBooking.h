#pragma once
// A join accept's window, booked on a gateway before anything of its join is
// written: a join whose accept can be planned nowhere (too late for both
// windows, no gateway free for the second one, or this node does not serve)
// stores nothing, so that the server never holds a session the device was
// never sent.
//
// Every call runs under the device's lock; the booking lock is taken inside.

#include <cstdint>

#include "Device/HeardJoinRequests.h"
#include "Device/JoinAcceptTiming.h"

class Device;

enum class JoinAcceptRefusal : uint8_t { None, TooLate, NoGateway, OutOfService };

// A booked window: its entry is in the scheduled-transmission list under the
// device's address. `window` None means nothing was booked, for `refusal`.
struct JoinAcceptBooking {
    JoinWindow window = JoinWindow::None;
    JoinAcceptRefusal refusal = JoinAcceptRefusal::None;
    uint64_t dueMs = 0;
    uint64_t gatewayTime = 0;
    uint64_t gateway = 0;
    int32_t airtimeMs = 0;
    // The reception of the request the window was booked through.
    JoinReception through;
};

// Books the first window still ahead of the join accept (`size` bytes) that
// answers the request as `heard` through its gateway, for the locked
// `device` (its address and plan settings; it need not be listed yet): logs
// "Use RX<n>" and counts the window. Refused: nothing booked, nothing
// counted, nothing logged.
JoinAcceptBooking BookJoinAccept(Device& device, const JoinReception& heard, uint32_t size);

// Logs and counts a refused booking as the dropped accept of the device at
// `devAddr` (the WARNING "Response packet dropped, could not schedule..."
// lines; tx_joins_dropped, and pkts_dropped when too late).
void SayJoinAcceptUnplanned(const JoinAcceptBooking& booking, uint32_t devAddr);

// Takes a booked window out of the list again, its count taken back: the
// join it was booked for stores nothing after all.
void WithdrawJoinAcceptBooking(const JoinAcceptBooking& booking, uint32_t devAddr);

// The locked `device`'s join accept planned for RX1 on `gatewayEui` (its
// hand-over at `rx1DueMs`, its counter time `rx1GatewayTime`) was not handed
// over in time for RX1: when RX2 can still be reached (its hand-over after
// `nowMs`) through that gateway or another that heard the request or a copy
// of it (HeardJoinRequests), tried in that order, through the first free
// one, it is planned there (logged as moved, counted as RX2) and true is
// returned; else false and nothing changes.
bool MoveJoinAcceptToRx2(Device& device, uint64_t gatewayEui, uint64_t rx1DueMs, uint64_t rx1GatewayTime,
                         uint64_t nowMs);
