#pragma once
// One entry of a device's downlink queue: application payload or a complete
// join accept, with its delivery settings. A plain copyable value.

#include <cstdint>

#include "Lora/DataRecord.h"

namespace Lora {

class FrameApplicationData : public DataRecordVL<255> {
public:
    using DataRecordVL<255>::DataRecordVL;
    FrameApplicationData() = default;

    uint8_t ack = 0;            // confirmed downlink requested
    uint8_t isJoinAccept = 0;   // the bytes are a complete join-accept PHYPayload (MIC included)
    uint8_t port = 1;           // FPort; 0 = MAC commands
    uint64_t transmitTime = 0;  // requested gateway transmit time; 0 = none
    uint64_t windowTime = 0;    // monotonic ms of the receive window it is planned into; 0 = not planned
    uint64_t airEndTime = 0;    // monotonic ms its frame of the current attempt leaves the air; 0 = not sent in it
    int32_t recordId = 0;       // downlink_queue row or the application's id; 0 = none
    uint8_t ackRetries = 8;     // attempts of a confirmed downlink
    // Confirmed frames that carried it before another record went before it;
    // the head's own count is its transmit controller's.
    uint8_t attemptsMade = 0;
    uint8_t rxWindow = 0;       // 0 any window, 1 RX1 only, 2 RX2 only
    uint8_t multicastPending = 0;  // multicast transmissions still to go
    uint8_t multicastSent = 0;     // multicast transmissions that went out
    uint8_t multicastReplans = 0;  // multicast transmissions planned again after the air was taken
    uint64_t unplannedSince = 0;   // monotonic ms of the first multicast plan that found no gateway; 0 = none
    uint8_t useGpsTime = 0;     // transmitTime is a GPS time
    // Monotonic ms of the first answer that could not carry it (its windows'
    // datarate, or the room the MAC answers due left); 0 = the last one could.
    // Modulo 2^64: a start loaded from the database that lies before the
    // clock's zero has wrapped, so its wait is measured as `now - since`.
    uint64_t tooLongSince = 0;
    bool tooLong = false;  // the datarate of the last answer's windows cannot carry it at all
    // A class B group's record: its first plan, and until when (both
    // monotonic ms) its ping slots keep off the class A windows of the
    // devices in class B; 0 before its first plan.
    uint64_t firstPlanMs = 0;
    uint64_t keepOffUntilMs = 0;
};

}  // namespace Lora
