// Uplink counter and MIC checks: a data uplink carries only the low 16 bits
// of its frame counter, its MIC covers all 32. The checks find the counter
// that makes the MIC valid and refuse replays and jumps.

#include <cstdio>
#include <cstring>

#include "Database/NetworkStatistics.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/Security.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

// Largest accepted counter increase for MAC versions up to 1.0.3.
constexpr uint32_t MaxFCntGap = 16384;
// MAC version index from which the MIC alone decides (1.0.4 and 1.1).
constexpr uint32_t MacVersionWithoutGap = 2;
// The MIC occupies the final 4 bytes of the frame and covers every byte before it.
constexpr size_t MicLength = 4;
constexpr size_t FCntOffset = 6;

// Reads the 16-bit FCnt at bytes 6 and 7, or returns 0 when the frame is shorter than 8 bytes.
uint16_t FrameFCnt(const Lora::ReceivedFrame& frame) {
    return frame.length >= FCntOffset + 2 ? ReadU16LittleEndian(frame.bytes + FCntOffset) : 0;
}

// The 32-bit counter of a received 16-bit value after the last accepted one.
uint32_t CandidateCounter(uint32_t last, uint16_t received) {
    if (last == 0) return received;
    const uint32_t high = last >> 16;
    if (received > (last & 0xFFFFu)) return (high << 16) | received;
    return (((high + 1) & 0xFFFFu) << 16) | received;
}

std::string AddressText(uint32_t devAddr, char separator) { return U64ToHex(devAddr, 8, separator); }

}  // namespace

// Strict mode refuses only counters below the last accepted one, so the stored counter itself
// still passes; the duplicate check depends on that. A failed comparison counts a MIC failure for
// the receiving gateway, when it is known, and for the network.
bool Device::CheckUplinkMic(const Lora::ReceivedFrame& frame, uint32_t counter, bool strict) {
    if (strict && counter < session.up_counter) {
        char text[160];
        snprintf(text, sizeof text, "Device %s failed seq number test %x last success %x",
                 AddressText(key, ':').c_str(), counter, session.up_counter);
        LOG_INFO("%s", text);
        return false;
    }
    // The key itself is a secret and never logged.
    LOG_TRACE("AUTH KEY: %s", "(network session key)");
    const uint32_t covered = frame.length >= MicLength ? frame.length - MicLength : 0;
    uint8_t computed[MicLength] = {};
    // The MIC is computed with the network session key, the device's address and the full 32-bit
    // counter under test.
    ComputeDataMic(frame.bytes, covered, session.fnwk_sint_key, key, true, counter, computed);
    const uint8_t* received = frame.bytes + covered;
    // This is 4 unless the frame has fewer than 4 bytes, in which case the length check below
    // fails the MIC.
    const size_t receivedLength = frame.length - covered;
    if (VDR::Logger::isPrintable(VDR::Logger::TRACE_LEVEL)) {
        LOG_TRACE("PMIC: %s CMIC: %s", BytesToHex(received, receivedLength).c_str(),
                  BytesToHex(computed, MicLength).c_str());
    }
    if (receivedLength == MicLength && memcmp(received, computed, MicLength) == 0) return true;
    LOG_WARNING("ED:%s|CHECK-PKT|MIC Check Failed 0x%08x", session.deveui.text.c_str(), counter);
    if (std::shared_ptr<Gateway> gateway = Gateways().Find(frame.gatewayEui)) ++gateway->counters.micFails;
    ++networkStatistics.rx_mic_fails;
    return false;
}

// Tries each high half from fromHigh to toHigh inclusive with the frame's low 16 bits. On failure,
// counter is left at the last value tried. The loop variable is 32-bit, so a toHigh of 0xFFFF
// still ends.
bool Device::TryCounterRollover(const Lora::ReceivedFrame& frame, uint16_t fromHigh, uint16_t toHigh,
                                uint32_t& counter, bool strict) {
    const uint16_t received = FrameFCnt(frame);
    for (uint32_t high = fromHigh; high <= toHigh; ++high) {
        counter = (high << 16) | received;
        if (CheckUplinkMic(frame, counter, strict)) return true;
    }
    return false;
}

bool Device::CheckUplinkCounter(const Lora::ReceivedFrame& frame, bool isDuplicate, uint32_t& counter) {
    counter = 0;
    if (!session.IsValid()) {
        LOG_WARNING("ED:%s|EXPIRED|Session has expired for DevAddr %s", session.deveui.text.c_str(),
                    AddressText(key, ':').c_str());
        return false;
    }
    const uint16_t received = FrameFCnt(frame);
    // A duplicate must carry the MIC of the last accepted uplink, so only a copy of that same
    // frame passes. The stored counter is not advanced.
    if (isDuplicate) {
        LOG_TRACE("Test authentication of duplicate frame");
        if (!CheckUplinkMic(frame, session.up_counter, true)) return false;
        counter = (session.up_counter & 0xFFFF0000u) | received;
        return true;
    }
    const Json::Value strictSetting = DeviceConfiguration::LoraValue("enableStrictCounterValidation");
    // The lazy check is used only when the setting is present and is boolean false; a missing or
    // non-boolean value keeps the strict path.
    const bool lazy = strictSetting.isBool() && !strictSetting.asBool();
    const uint32_t candidate = CandidateCounter(session.up_counter, received);
    counter = candidate;
    if (!lazy) {
        // The increase over the last counter, e.g. last 0x00010005 and received 0x4010 give
        // 0x00014010, a difference of 16395, above MaxFCntGap and refused.
        const uint32_t difference = candidate - session.up_counter;
        // The gap limit is skipped when GetMacVersion exceeds MacVersionWithoutGap, or when no
        // counter has been accepted yet.
        if (GetMacVersion() > MacVersionWithoutGap || session.up_counter == 0 || difference <= MaxFCntGap) {
            return CheckUplinkMic(frame, candidate, true);
        }
        LOG_WARNING("ED:%s|CHECK-PKT|MAX_FCNT_GAP exceeded diff: %llu", session.deveui.text.c_str(),
                    static_cast<unsigned long long>(difference));
        return false;
    }
    // Lazy path: after the plain candidate, the rollover searches run only when enough time has
    // passed since the last accepted uplink. They run without the replay test, so lower counters
    // are allowed.
    LOG_WARNING("Performing lazy check of counter, replay attack possible");
    if (CheckUplinkMic(frame, candidate, true)) return true;
    // This is 0 when the frame is not newer than the last accepted uplink, so neither search runs.
    const uint64_t elapsed = frame.receivedAtMs > lastUplinkMs ? frame.receivedAtMs - lastUplinkMs : 0;
    LOG_TRACE("%llu ms since last packet", static_cast<unsigned long long>(elapsed));
    // After DeviceResetTimeMs, high halves 0 to 100 are tried, as for a device that restarted its
    // counter. If that fails and DeviceLostTimeMs has also passed, the 101 high halves after
    // GetUplinkCounterHigh are tried.
    if (elapsed > DeviceResetTimeMs && TryCounterRollover(frame, 0, 100, counter, false)) return true;
    if (elapsed > DeviceLostTimeMs) {
        const uint16_t high = GetUplinkCounterHigh();
        return TryCounterRollover(frame, static_cast<uint16_t>(high + 1), static_cast<uint16_t>(high + 101), counter,
                                  false);
    }
    return false;
}

// Only a successful, non-duplicate check commits the counter and receive time and marks the device
// active and ready for duplicates. A failure or a duplicate leaves the session unchanged.
bool Device::CheckUplink(const Lora::ReceivedFrame& frame, bool isDuplicate) {
    uint32_t counter = 0;
    const bool result = CheckUplinkCounter(frame, isDuplicate, counter);
    LOG_INFO("ED:%s|CHECK-PKT|FCNT: %08x LAST-FCNT: %08x Duplicate: %s", session.deveui.text.c_str(), counter,
             session.up_counter, isDuplicate ? "yes" : "no");
    LOG_INFO("ED:%s|CHECK-MIC|ADDR: %s %s", session.deveui.text.c_str(), AddressText(key, '-').c_str(),
             result ? "passed" : "failed");
    if (result && !isDuplicate) {
        session.up_counter = counter;
        lastUplinkMs = frame.receivedAtMs;
        duplicateReady = true;
        active = true;
    }
    return result;
}
