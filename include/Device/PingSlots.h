#pragma once
// Class B ping-slot arithmetic as LoRaWAN defines it: how many ping slots a
// beacon period holds for a periodicity, their spacing, and the device's
// pseudo-random offset in each beacon period. Stateless.

#include <cstdint>

// Milliseconds of a beacon period that hold no ping slot (beacon reserved and
// guard time), the length of one slot, and the start of slot 0 after the
// beacon.
constexpr uint32_t BeaconReservedMs = 5120;
constexpr uint32_t PingSlotLengthMs = 30;
constexpr uint32_t FirstPingSlotMs = 2122;

struct PingSlotTiming {
    uint32_t pingNb = 0;      // ping slots per beacon period
    uint32_t pingPeriod = 0;  // slots between two of them
};

// The timing of `periodicity` (0..7) in beacons of `beaconIntervalS`
// seconds: pingNb = 2^(7 - periodicity), pingPeriod = slots per period /
// pingNb. False, leaving `timing` alone, when no valid slot exists: beacons
// off (interval 0), an interval too short for one slot period, a periodicity
// above 7.
bool ComputePingSlotTiming(uint32_t beaconIntervalS, uint8_t periodicity, PingSlotTiming& timing);

// The ping offset of a device in the beacon period that starts at GPS second
// `beaconTime`: the first two bytes (little-endian) of AES-128 under the zero
// key of [beaconTime, devAddr (both little-endian), 8 zero bytes], modulo
// `pingPeriod` (not 0).
uint32_t PingOffset(uint32_t beaconTime, uint32_t devAddr, uint32_t pingPeriod);
