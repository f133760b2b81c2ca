#pragma once
// One LoRaWAN PHYPayload (MHDR, MACPayload, MIC) of 0..255 bytes with the
// transmit bookkeeping the downlink side attaches. A plain copyable value.
//
// Bytes of a data frame: 0 MHDR (MType bits 7..5, Major bits 1..0); 1..4
// DevAddr little-endian; 5 FCtrl (uplink: bit 7 ADR, 6 ADRACKReq, 5 ACK,
// 4 class B, 3..0 FOptsLen); 6..7 FCnt little-endian; then FOpts, FPort,
// FRMPayload; the last 4 bytes the MIC.

#include <cstdint>
#include <string>

#include "Lora/DataRecord.h"

namespace Lora {

class Frame : public DataRecordVL<255> {
public:
    using DataRecordVL<255>::DataRecordVL;
    Frame() = default;

    std::string payloadText;   // the carried application payload as base64 (empty in received frames)
    uint8_t isJoinAccept = 0;  // the receive-window offset is the join-accept delay
    uint64_t transmitTime = 0; // gateway time to send at: tmst µs, or GPS ms with useGpsTime; 0 = not set
    uint64_t scheduledTime = 0; // server time the transmission was scheduled for
    int32_t recordId = 0;      // database id of the queued downlink carried
    uint8_t useGpsTime = 0;    // transmitTime is a GPS time
};

}  // namespace Lora
