#pragma once
// The order in which a device's downlinks reach the air. A device takes a
// data downlink only when its FCnt is above the last one it took, and the
// server numbers a frame when it hands it to a gateway; the gateway sends it
// later, at its planned time. So a frame handed over after another must not
// go on the air before that other one has left it: the device would refuse
// the other one, which the application was told was sent. Stateless; every
// time is on the server's monotonic millisecond clock.

#include <cstdint>

// One frame of a device between hand-over and the end of its air time.
struct FrameAirTime {
    uint64_t handOverMs = 0;  // when it is (or was) handed to its gateway
    uint64_t startMs = 0;     // when it goes on the air
    uint64_t endMs = 0;       // when it has left the air
};

// Whether `first`, handed over (and so numbered) before `second`, has left
// the air when `second` starts.
inline bool InAirOrder(const FrameAirTime& first, const FrameAirTime& second) {
    return first.endMs <= second.startMs;
}
