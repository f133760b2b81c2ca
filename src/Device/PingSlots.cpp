/*
 * Derives class B ping slot timing from the beacon interval and periodicity, and a per-device slot
 * offset for each beacon.
 */
#include "Device/PingSlots.h"

#include "Crypto/Aes.h"
#include "Utilities/ByteOrder.h"

namespace {

constexpr uint8_t MaxPeriodicity = 7;

}  // namespace

bool ComputePingSlotTiming(uint32_t beaconIntervalS, uint8_t periodicity, PingSlotTiming& timing) {
    // Periodicity runs from 0 to 7; for example, periodicity 7 gives pingNb 1 and periodicity 0
    // gives pingNb 128.
    if (periodicity > MaxPeriodicity) return false;
    const uint64_t periodMs = static_cast<uint64_t>(beaconIntervalS) * 1000;
    // The interval must exceed the reserved beacon time, or no ping slots remain.
    if (periodMs <= BeaconReservedMs) return false;
    // The usable time is divided into slots, and the count is kept to 16 bits.
    const uint32_t slots = static_cast<uint32_t>(((periodMs - BeaconReservedMs) / PingSlotLengthMs) & 0xFFFFu);
    const uint32_t pingNb = 1u << (MaxPeriodicity - periodicity);
    const uint32_t pingPeriod = (slots / pingNb) & 0xFFFFu;
    // Fails when there are fewer slots than pingNb, for example fewer than 128 slots at
    // periodicity 0.
    if (pingPeriod == 0) return false;
    timing.pingNb = pingNb;
    timing.pingPeriod = pingPeriod;
    return true;
}

uint32_t PingOffset(uint32_t beaconTime, uint32_t devAddr, uint32_t pingPeriod) {
    static const uint8_t zeroKey[16] = {};
    uint8_t block[AesBlockSize] = {};
    // The block holds beaconTime then devAddr, each little-endian, followed by zero bytes.
    WriteU32LittleEndian(block, beaconTime);
    WriteU32LittleEndian(block + 4, devAddr);
    AesContext context;
    AesExpandKey(zeroKey, sizeof zeroKey, context);
    AesEncryptBlock(block, block, context);
    // The first two encrypted bytes form a 16-bit value, low byte first, reduced into the range
    // from 0 to pingPeriod minus one.
    const uint32_t random = static_cast<uint32_t>(block[0]) + 256u * block[1];
    return random % pingPeriod;
}
