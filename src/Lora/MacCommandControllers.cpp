/*
 * Builds the payloads of the network-originated MAC commands, one controller class per command, on
 * OptionController's payload record. Field bytes start at index 1, after the CID. Refresh fills a
 * controller from the configuration, the current channel plan or stored answers. SetValue and
 * SetChannel write values they are given. The link-check and ping controllers first collect
 * received data and then mark themselves pending. Multi-byte fields go out least significant byte
 * first.
 */
#include "Lora/MacCommandControllers.h"

#include <algorithm>

#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Demodulation floor in tenths of dB by spreading factor.
int32_t DemodulationFloor(int32_t spreadingFactor) {
    // Each step of spreading factor lowers the floor by 25 tenths of a dB. Spreading factor 13
    // (FSK) has floor 0. Spreading factor 12 and any unlisted value get -200.
    switch (spreadingFactor) {
        case 7:
            return -75;
        case 8:
            return -100;
        case 9:
            return -125;
        case 10:
            return -150;
        case 11:
            return -175;
        case 13:
            return 0;
        default:
            return -200;
    }
}

// The TxParamSetupReq MaxEIRP table, dBm by index.
const uint8_t MaxEirpTable[16] = {8, 10, 12, 13, 14, 16, 18, 20, 21, 24, 26, 27, 29, 30, 33, 36};

// Bits of the EIRP_DwellTime byte. The low four bits hold the MaxEIRP index.
constexpr uint8_t DownlinkDwellTimeBit = 0x20;
constexpr uint8_t UplinkDwellTimeBit = 0x10;
// The RX2 frequency field is 3 bytes wide.
constexpr uint32_t FrequencyFieldMask = 0xFFFFFF;
constexpr uint32_t MsPerSecond = 1000;
// DeviceTimeAns fractions of a second.
constexpr uint32_t FractionSteps = 256;

}  // namespace

ValueOptionController::ValueOptionController(uint8_t cid, uint16_t length, uint8_t bytes)
    : OptionController(cid, length), valueBytes(bytes) {}

void ValueOptionController::SetValue(uint32_t value) {
    // Example with two value bytes: 0x0123 writes 0x23 to byte 1 and 0x01 to byte 2. Higher bytes
    // of the value are dropped.
    for (uint8_t i = 0; i < valueBytes; ++i) payload.bytes[1 + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

LinkCheckController::LinkCheckController() : OptionController(0x02, 3) {}

void LinkCheckController::Refresh() {
    // Tenths of a dB become whole dB, with the remainder cut off: a margin of 125 gives 12.
    payload.bytes[1] = static_cast<uint8_t>(static_cast<int8_t>(bestMargin / 10));
    payload.bytes[2] = static_cast<uint8_t>(std::min<uint16_t>(gatewayCount, 255));
}

void LinkCheckController::AddReception(uint32_t uplinkCounter, int32_t bandwidth, int32_t spreadingFactor,
                                       int16_t snr) {
    // Every copy marks the answer pending. Copies of the same uplink counter merge, and a new
    // counter starts over. The initial counter of UINT32_MAX makes the first call start over.
    pending = true;
    int32_t floor = DemodulationFloor(spreadingFactor);
    // Wider bandwidth raises the floor: 6 dB at 500 kHz, 3 dB at 250 kHz. Example: SF7 at 125 kHz
    // with SNR 50 gives floor -75 and margin 125.
    if (bandwidth == 500) floor += 60;
    if (bandwidth == 250) floor += 30;
    const int16_t margin = static_cast<int16_t>(snr - floor);
    if (uplinkCounter == counter) {
        bestMargin = std::max(bestMargin, margin);
        // The count stops at UINT16_MAX rather than wrapping; Refresh caps it again at 255 for the
        // one-byte field.
        if (gatewayCount < UINT16_MAX) ++gatewayCount;
    } else {
        counter = uplinkCounter;
        bestMargin = margin;
        gatewayCount = 1;
    }
}

DutyCycleController::DutyCycleController() : ValueOptionController(0x04, 2, 1) {}

void DutyCycleController::Refresh() { SetValue(0); }

RxParamSetupController::RxParamSetupController() : ValueOptionController(0x05, 5, 4) {}

void RxParamSetupController::Refresh() {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    // Without a current plan, the frequency is taken in 100 Hz units.
    const uint32_t unit = plan == nullptr ? 100 : plan->FrequencyUnit();
    const uint32_t frequency = Lora::UnsignedOr(Lora::LoraSetting("rx2Frequency"), 0) / unit;
    // Shifting left by 8 leaves DLsettings (byte 1) at 0 and puts the frequency in bytes 2 to 4.
    // For example, 923300000 Hz becomes 9233000 units. A missing setting gives frequency 0.
    SetValue((frequency & FrequencyFieldMask) << 8);
}

void RxParamSetupController::SetValue(uint32_t value) {
    LOG_TRACE("Set RxParams %08x", value);
    ValueOptionController::SetValue(value);
}

void RxParamSetupController::MarkRefused() {
    refused = true;
    // Reads back the same 4 bytes SetValue wrote, so IsRefused can compare against a value in
    // SetValue form.
    refusedValue = ReadU32LittleEndian(payload.bytes + 1);
}

bool RxParamSetupController::IsRefused(uint32_t value) const { return refused && refusedValue == value; }

DeviceStatusRequester::DeviceStatusRequester() : OptionController(0x06, 1) {}

void DeviceStatusRequester::Refresh() {}

UplinkChannelController::UplinkChannelController() : OptionController(0x07, 6) {}

void UplinkChannelController::Refresh() {}

void UplinkChannelController::SetChannel(const uint8_t* source) {
    payload.bytes[0] = 0x07;
    // Byte 0 is written as well, so the payload holds the CID followed by the 5 given bytes.
    std::copy(source, source + 5, payload.bytes + 1);
}

RxTimingSetupController::RxTimingSetupController() : ValueOptionController(0x08, 2, 1) {}

void RxTimingSetupController::Refresh() {
    // Only the low byte of `rx1Delay` is kept; a missing or non-integer setting gives 0.
    SetValue(static_cast<uint32_t>(Lora::IntegerOr(Lora::LoraSetting("rx1Delay"), 0) & 0xFF));
}

TxParamSetupController::TxParamSetupController() : ValueOptionController(0x09, 2, 1) {}

void TxParamSetupController::Refresh() {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan != nullptr) {
        // A current plan takes precedence over the configuration keys. Those keys are only read
        // when no plan exists.
        SetSettings(plan->DownlinkDwellTime(), plan->UplinkDwellTime(), plan->MaxEirp());
        return;
    }
    SetSettings(Lora::IntegerOr(Lora::LoraSetting("dwelltimeDown"), 0) != 0,
                Lora::IntegerOr(Lora::LoraSetting("dwelltimeUp"), 0) != 0,
                static_cast<uint8_t>(Lora::IntegerOr(Lora::LoraSetting("maxEIRP"), 0) & 0xFF));
}

void TxParamSetupController::SetSettings(bool downlinkDwellTime, bool uplinkDwellTime, uint8_t maxEirp) {
    // Example: maxEirp 16 matches entry 5 (16 dBm), and 15 rounds up to the same entry. Above 36,
    // no entry matches, so the index stays at the low four bits of maxEirp.
    uint8_t index = maxEirp & 0x0F;
    for (uint8_t i = 0; i < 16; ++i) {
        if (MaxEirpTable[i] >= maxEirp) {
            index = i;
            break;
        }
    }
    SetValue((downlinkDwellTime ? DownlinkDwellTimeBit : 0) | (uplinkDwellTime ? UplinkDwellTimeBit : 0) |
             (index & 0x0F));
}

DownlinkChannelController::DownlinkChannelController() : OptionController(0x0A, 5) {}

void DownlinkChannelController::Refresh() {}

void DownlinkChannelController::SetChannel(const uint8_t* source) {
    payload.bytes[0] = 0x0A;
    // Byte 0 is written as well, so the payload holds the CID followed by the 4 given bytes.
    std::copy(source, source + 4, payload.bytes + 1);
}

DeviceTimeController::DeviceTimeController() : OptionController(0x0D, 6) {}

void DeviceTimeController::Refresh() {}

// Taken in whole milliseconds: the 4 ms steps of GpsTime would give fractions
// one step short late in the second.
void DeviceTimeController::SetValue(uint32_t value) { SetGpsTimeMs(GpsMsNow(value)); }

void DeviceTimeController::SetGpsTimeMs(uint64_t gpsMs) {
    // Example: 1234567890 ms gives 1234567 seconds and a fraction of 890 * 256 / 1000 = 227 (the
    // remainder is cut off).
    WriteU32LittleEndian(payload.bytes + 1, static_cast<uint32_t>(gpsMs / MsPerSecond));
    payload.bytes[5] = static_cast<uint8_t>((gpsMs % MsPerSecond) * FractionSteps / MsPerSecond);
}

PingSlotInfoController::PingSlotInfoController() : ValueOptionController(0x10, 1, 1) {}

void PingSlotInfoController::Refresh() {}

PingSlotChannelController::PingSlotChannelController() : ValueOptionController(0x11, 5, 4) {}

void PingSlotChannelController::Refresh() {}

void PingSlotChannelController::SetValue(uint32_t value) {
    LOG_TRACE("Set PingSlot %08x", value);
    ValueOptionController::SetValue(value);
}

BeaconFrequencyController::BeaconFrequencyController() : ValueOptionController(0x13, 4, 3) {}

void BeaconFrequencyController::Refresh() {}

void BeaconFrequencyController::SetValue(uint32_t value) {
    LOG_TRACE("Set BeaconFrequency %08x", value);
    ValueOptionController::SetValue(value);
}

PingController::PingController() : OptionController(0x80, 5) {}

void PingController::Refresh() {
    // RSSI and SNR go out as their 16-bit two's-complement bit patterns, least significant byte
    // first.
    WriteU16LittleEndian(payload.bytes + 1, static_cast<uint16_t>(rssi));
    WriteU16LittleEndian(payload.bytes + 3, static_cast<uint16_t>(snr));
}

void PingController::SetResponse(int16_t responseRssi, int16_t responseSnr) {
    rssi = responseRssi;
    snr = responseSnr;
    // Marks the answer pending only after both values are stored, so the pending answer carries
    // this pair.
    pending = true;
}
