#pragma once
// The order in which a device's downlinks reach the air. A device takes a
// data downlink only when its FCnt is above the last one it took, and the
// server numbers a frame when it hands it to a gateway; the gateway sends it
// later, at its planned time. So a frame handed over after another must not
// go on the air before that other one has left it: the device would refuse
// the other one, which the application was told was sent. Stateless.

#include <cstdint>

#include "Gateway/ConcentratorTime.h"

// One frame of a device between hand-over and the end of its air time, on
// the server's monotonic millisecond clock and, when the frame is timed on
// its gateway's concentrator counter, on that counter too.
struct FrameAirTime {
    uint64_t handOverMs = 0;  // when it is (or was) handed to its gateway
    uint64_t startMs = 0;     // when it goes on the air
    uint64_t endMs = 0;       // when it has left the air
    uint64_t gatewayEui = 0;
    bool onCounter = false;   // the counter times below hold
    uint64_t counterStartUs = 0;  // counter form (Gateway/ConcentratorTime.h)
    uint64_t counterEndUs = 0;
};

// Whether `first`, handed over (and so numbered) before `second`, has left
// the air when `second` starts. Two frames timed on one gateway's counter are
// compared there, on the counter's circle, as the gateway will send them;
// any other pair on the server's clock, through each gateway's reference
// (which puts a frame no earlier than the gateway will).
inline bool InAirOrder(const FrameAirTime& first, const FrameAirTime& second) {
    // Gone before the other is handed over, however long ago.
    if (first.endMs <= second.handOverMs) return true;
    if (first.onCounter && second.onCounter && first.gatewayEui == second.gatewayEui) {
        // Less than half a turn from the end of one to the start of the other.
        return ConcentratorTime(second.counterStartUs - first.counterEndUs) < ConcentratorCounterSpan / 2;
    }
    return first.endMs <= second.startMs;
}
