/*
 * Implements the fixed-channel plan behaviour from one FixedRegion table. The constructor copies
 * the table's power, datarate and beacon limits into the base plan, and later answers
 * (modulations, the RX1 datarate step, the EIRP cap, frame sizes) read the same table. Three masks
 * are filled by SetSubBand or SetChannelMask and read by GetLinkAdrChannelMask, GetChannelMask and
 * BuildChannelMaskCfList: channelMaskLow (125 kHz channels 0-31), channelMaskHigh (32-63) and
 * channelMask500. SetChannelMask's fallback and GetLinkAdrChannelMask's block choice both use the
 * frequencySubBand that SetSubBand last stored. Downlink frequencies are derived from the uplink
 * frequency over eight downlink channels, and the `network.public` setting chooses the mapping.
 */
#include "Lora/ChannelPlan_FixedChannels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Lora/ConfigurationValue.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/PlatformFlags.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace Lora {

namespace {

// Downlink channel n is 923.3 MHz + n x 600 kHz, so channel 7 is 927.5 MHz.
constexpr uint32_t FirstDownlinkChannel = 923300000;
constexpr uint32_t DownlinkChannelSpacing = 600000;
constexpr uint32_t UplinkChannelSpacing = 200000;
constexpr uint32_t SubBandWidth = 1600000;  // 8 channels of 200 kHz
constexpr uint32_t DownlinkChannelCount = 8;
// CFList type that BuildChannelMaskCfList writes into the last CFList byte.
constexpr uint8_t CfListTypeChannelMask = 1;
// Two prefix characters, two hex characters for the 500 kHz byte, then 16 for the 64 channels: 2 +
// 2 + 16 = 20.
constexpr size_t FullMaskTextLength = 20;
constexpr int32_t EirpLimit = 36;

// Sub-bands 1-4 are bytes 0-3 of channels 0-31, so sub-band 2 gives 0xFF00 (channels 8-15); any
// other value gives 0.
uint32_t SubBandLowBits(uint32_t subBand) { return subBand >= 1 && subBand <= 4 ? 0xFFu << ((subBand - 1) * 8) : 0; }

// Sub-bands 5-8 are bytes of channels 32-63, so sub-band 6 gives 0xFF00 (channels 40-47).
uint32_t SubBandHighBits(uint32_t subBand) { return subBand >= 5 && subBand <= 8 ? 0xFFu << ((subBand - 5) * 8) : 0; }

// One bit per sub-band: sub-band 3 sets bit 2 (0x04), which is 500 kHz channel 66.
uint16_t SubBand500Bit(uint32_t subBand) {
    return subBand >= 1 && subBand <= 8 ? static_cast<uint16_t>(1u << (subBand - 1)) : 0;
}

}  // namespace

// Downlink datarates 8-13 and 8 beacon channels from 923.3 MHz are common to every region; region
// is held by reference, so the table must outlive the plan. The masks keep their in-class sub-band
// 1 defaults until SetSubBand or SetChannelMask runs.
ChannelPlan_FixedChannels::ChannelPlan_FixedChannels(Json::Value& configuration, const FixedRegion& table)
    : ChannelPlan(configuration), region(table) {
    minTxPower = region.minTxPower;
    maxTxPower = region.maxTxPower;
    minDatarate = 0;
    maxDatarate = region.maxDatarate;
    minDownlinkDatarate = 8;
    maxDownlinkDatarate = 13;
    maxRx1DatarateOffset = region.maxRx1DatarateOffset;
    snrOffset = region.snrOffset;
    channelMask = 0xFF;
    hopsBeaconFrequency = true;
    beaconDatarate = 8;
    beaconChannelCount = DownlinkChannelCount;
    beaconLength = region.beaconLength;
    beaconFrequency = FirstDownlinkChannel;
    usesFrequencyCfList = false;
    maxFrameSizeTable = region.maxFrameSize;
}

// Rebuilds all three masks from scratch, which drops any channels that SetChannelMask enabled
// earlier.
void ChannelPlan_FixedChannels::SetSubBand(uint8_t subBand) {
    channelMaskLow = SubBandLowBits(subBand);
    channelMaskHigh = SubBandHighBits(subBand);
    channelMask500 = SubBand500Bit(subBand);
    if (PlatformFlags::SecondCardChannels) {
        // Only the low byte of `frequencySubBand2` is used, and 0 or a value above 8 adds nothing.
        // Example: sub-bands 2 and 6 give low 0xFF00, high 0xFF00 and a 500 kHz mask of 0x22.
        const uint32_t second = UnsignedOr(LoraKey("frequencySubBand2"), 0) & 0xFF;
        channelMaskLow |= SubBandLowBits(second);
        channelMaskHigh |= SubBandHighBits(second);
        channelMask500 = static_cast<uint16_t>(channelMask500 | SubBand500Bit(second));
    }
    frequencySubBand = subBand;
}

// Blocks 0 and 1 are the lower and upper halves of channelMaskLow, and blocks 2 and 3 those of
// channelMaskHigh. For example, block 1 is channelMaskLow >> 16.
uint32_t ChannelPlan_FixedChannels::BlockMask(uint32_t block) const {
    const uint32_t word = block < 2 ? channelMaskLow : channelMaskHigh;
    return (word >> (16 * (block % 2))) & 0xFFFF;
}

void ChannelPlan_FixedChannels::GetLinkAdrChannelMask(uint8_t out[3]) const {
    // ChMaskCntl: the 16-channel block of the sub-band, or the first block
    // with enabled channels when the mask enables none in that one.
    uint32_t block = static_cast<uint32_t>((static_cast<int32_t>(frequencySubBand) - 1) / 2);
    // Each block holds two sub-bands, so sub-band 3 or 4 gives block 1. Signed division makes
    // sub-band 0 give block 0, and min keeps the BlockMask argument within 0..3.
    uint32_t word = BlockMask(std::min<uint32_t>(block, 3));
    // The search runs only when the chosen block is empty. If every block is empty, word stays 0
    // and block keeps the sub-band's value.
    for (uint32_t other = 0; word == 0 && other < 4; ++other) {
        if (BlockMask(other) == 0) continue;
        block = other;
        word = BlockMask(other);
    }
    // Example: sub-band 3 with a low mask of 0xFF0000 gives block 1, word 0x00FF and the output
    // {0xFF, 0x00, 0x11}.
    out[0] = static_cast<uint8_t>(word & 0xFF);
    out[1] = static_cast<uint8_t>((word >> 8) & 0xFF);
    // The block number goes in bits 4 and up, and the low four bits are 1.
    out[2] = static_cast<uint8_t>(((block << 4) | 1) & 0xFF);
}

// Steps down 2 dB at a time but never below the region minimum; 11 with a minimum of 10 gives 10.
int8_t ChannelPlan_FixedChannels::LowerTxPower(int32_t power) const {
    return static_cast<int8_t>(std::max<int32_t>(power - 2, minTxPower));
}

// The frequency is ignored. Power is capped at 30 and, with limitEirpTo36, lowered so that power
// plus AntennaGain is at most 36; a limit of 30 with a gain of 8 gives 28. A negative result
// becomes 0.
uint8_t ChannelPlan_FixedChannels::TxPowerForFrequency(uint32_t) const {
    int32_t power = std::min<int32_t>(TxPowerLimit, 30);
    if (region.limitEirpTo36 && power + AntennaGain > EirpLimit) power = EirpLimit - AntennaGain;
    return static_cast<uint8_t>(std::max<int32_t>(power, 0));
}

void ChannelPlan_FixedChannels::SetChannelMask(const std::string& mask) {
    if (mask.size() < FullMaskTextLength) {
        SetSubBand(frequencySubBand);
        return;
    }
    uint8_t channels[8] = {};
    HexToBytes(mask.substr(4), channels, sizeof channels, true);
    // The first eight hex digits are channels 32-63 and the last eight are channels 0-31. For
    // example, "0002" + "00000000" + "0000FF00" enables channels 8-15 and 500 kHz channel 65.
    channelMaskHigh = ReadU32BigEndian(channels);
    channelMaskLow = ReadU32BigEndian(channels + 4);
    uint8_t wide = 0;
    // Characters 0-1 are never read, and only one byte is parsed, so 500 kHz bits 8-15 are always
    // 0.
    HexToBytes(mask.substr(2, 2), &wide, 1, true);
    channelMask500 = wide;
    if (channelMaskLow == 0 && channelMaskHigh == 0 && channelMask500 == 0) {
        // A device told to use no channel could send nothing at all.
        LOG_WARNING("Channel mask %s enables no channel, using sub-band %d", mask.c_str(),
                    static_cast<int>(frequencySubBand));
        SetSubBand(frequencySubBand);
    }
}

uint32_t ChannelPlan_FixedChannels::GetChannelMask(uint32_t index) const {
    switch (index) {
        case 0:
            return channelMaskLow;
        case 1:
            return channelMaskHigh;
        case 2:
            return channelMask500;
        default:
            return 0;
    }
}

// Counts 2 dB steps away from 31 and caps the result at 10: 30 gives 0, 20 gives 5 and 0 gives 10.
// The absolute value makes 33 give 1.
uint8_t ChannelPlan_FixedChannels::TxPowerIndex(int32_t power) const {
    return static_cast<uint8_t>(std::min(std::abs(31 - power) / 2, 10));
}

// Public only when the value is boolean true or a non-zero integer.
bool ChannelPlan_FixedChannels::IsPublicNetwork() const {
    const Json::Value value = SectionKey("network", "public");
    return IsTrue(value) || IntegerOr(value, 0) != 0;
}

uint32_t ChannelPlan_FixedChannels::Rx1Frequency(uint32_t uplinkFrequency) const {
    int64_t channel;
    // Values 0..8 are read as downlink channel indexes, not frequencies.
    if (uplinkFrequency <= DownlinkChannelCount) {
        channel = uplinkFrequency;
    } else {
        const int64_t distance = static_cast<int64_t>(uplinkFrequency) - region.firstUplinkChannel;
        // A distance that is not a multiple of 200 kHz marks a 500 kHz channel. With the first one
        // at 903.0 MHz, 904.6 MHz gives 1.6 MHz / 1.6 MHz = 1, which is 923.9 MHz.
        if (distance % UplinkChannelSpacing != 0) {
            // A 500 kHz uplink channel: one downlink channel per 8 uplink channels.
            channel = (static_cast<int64_t>(uplinkFrequency) - region.first500kHzChannel) / SubBandWidth;
        } else if (IsPublicNetwork()) {
            // Public: the uplink channel number modulo 8. With the first uplink at 902.3 MHz,
            // 902.5 and 904.1 MHz (channels 1 and 9) both answer on 923.9 MHz.
            channel = (distance / UplinkChannelSpacing) % DownlinkChannelCount;
        } else {
            // Private: the uplink's sub-band index, so all of channels 8-15 answer on 923.9 MHz.
            channel = distance / SubBandWidth;
        }
    }
    return FirstDownlinkChannel + DownlinkChannelSpacing * static_cast<uint8_t>(channel & 0xFF);
}

uint32_t ChannelPlan_FixedChannels::DutyCycleBand(uint32_t) const { return 0; }

Modulation ChannelPlan_FixedChannels::DatarateToModulation(uint8_t datarate) const {
    if (datarate > 15) return region.otherDatarate;
    return region.datarates[datarate].modulation;
}

uint8_t ChannelPlan_FixedChannels::ModulationToDatarate(Modulation modulation, bool uplink) const {
    // Checked first so that an uplink with this modulation maps to the uplink-only datarate even
    // though its entry is unused. A downlink with the same modulation finds the next used entry
    // instead, which is DR12 for 500 kHz SF8 in the US915 table.
    if (uplink && modulation == region.datarates[region.uplinkOnlyDatarate].modulation) {
        return region.uplinkOnlyDatarate;
    }
    for (uint8_t datarate = 0; datarate < 16; ++datarate) {
        const DatarateEntry& entry = region.datarates[datarate];
        if (entry.used && entry.modulation == modulation) return datarate;
    }
    // An unknown modulation yields 0, which is also a real datarate.
    return 0;
}

uint32_t ChannelPlan_FixedChannels::JoinAcceptSize() const { return 16; }

DownlinkWindowParameters ChannelPlan_FixedChannels::DownlinkWindow(DeviceRadioSettings* device, bool join,
                                                                  uint32_t uplinkFrequency, uint8_t uplinkDatarate,
                                                                  uint8_t window) const {
    DownlinkWindowParameters parameters;
    parameters.window = window;
    int32_t datarate;
    switch (window) {
        case WindowRx1:
            if (join) {
                // Join accept: no offset applies, only the cap. With step 10, DR0 gives DR10 and
                // DR4 gives 14, which is capped to 13.
                datarate = std::min<int32_t>(uplinkDatarate + region.rx1DatarateStep, maxDownlinkDatarate);
            } else {
                // The device's own offset is used when a device is given; otherwise the low byte
                // of the `rx1DatarateOffset` key.
                const uint8_t offset =
                    device != nullptr ? device->GetRx1DatarateOffset()
                                      : static_cast<uint8_t>(IntegerOr(LoraKey("rx1DatarateOffset"), 0) & 0xFF);
                datarate = uplinkDatarate + region.rx1DatarateStep - offset;
                // Clamped to 8..13. With step 10, DR1 with offset 3 gives 8.
                datarate = std::max<int32_t>(datarate, minDownlinkDatarate);
                datarate = std::min<int32_t>(datarate, maxDownlinkDatarate);
            }
            parameters.frequency = Rx1Frequency(uplinkFrequency);
            break;
        case WindowRx2:
        case WindowRx2ClassC:
            if (join) {
                datarate = DefaultRx2Datarate();
                parameters.frequency = IsPublicNetwork() ? FirstDownlinkChannel : Rx1Frequency(uplinkFrequency);
            } else if (device != nullptr) {
                datarate = device->GetRx2Datarate();
                parameters.frequency = device->GetRx2Frequency();
            } else {
                // Without a device the keys decide, and a public network with no `rx2Frequency`
                // key gets frequency 0.
                datarate = static_cast<int32_t>(IntegerOr(LoraKey("rx2Datarate"), 0) & 0xFF);
                parameters.frequency = IsPublicNetwork()
                                           ? static_cast<uint32_t>(IntegerOr(LoraKey("rx2Frequency"), 0))
                                           : Rx1Frequency(uplinkFrequency);
            }
            break;
        case WindowPingSlot:
            return PingSlotWindow(device);
        default:
            return InvalidWindow(window);
    }
    // Reached only by RX1 and RX2; ping-slot and unknown windows have already returned.
    ApplyModulation(parameters, static_cast<uint8_t>(datarate));
    return parameters;
}

uint8_t ChannelPlan_FixedChannels::DefaultRx2Datarate() const { return 8; }

// Writes, little-endian: channels 0-31, channels 32-63, then the two-byte 500 kHz mask. The rest
// is zero apart from the type byte, and the function reports success on every call.
bool ChannelPlan_FixedChannels::BuildChannelMaskCfList(uint8_t* joinAccept) const {
    uint8_t* out = joinAccept + JoinAcceptCfListOffset;
    memset(out, 0, CfListLength);
    out = WriteU32LittleEndian(out, channelMaskLow);
    out = WriteU32LittleEndian(out, channelMaskHigh);
    WriteU16LittleEndian(out, channelMask500);
    joinAccept[JoinAcceptCfListOffset + CfListLength - 1] = CfListTypeChannelMask;
    return true;
}

void ChannelPlan_FixedChannels::HoppingFrequency(DeviceRadioSettings& device, uint32_t gpsSeconds) const {
    // Unless `pingSlotFreqHop` is true, the device's ping-slot frequency is left unchanged.
    if (!IsTrue(LoraKey("pingSlotFreqHop"))) return;
    const uint32_t beaconInterval = UnsignedOr(LoraKey("beaconInterval"), 0);
    if (beaconInterval == 0 || beaconChannelCount == 0) return;
    const uint64_t seconds = gpsSeconds != 0 ? gpsSeconds : GpsTimeNow().seconds;
    // Example: time 1280 s, interval 128 s and DevAddr 5 give (10 + 5) % 8 = 7, which is 927.5
    // MHz. A gpsSeconds of 0 means the current GPS time.
    const uint64_t channel = (seconds / beaconInterval + device.GetDevAddr()) % beaconChannelCount;
    device.SetPingSlotFrequency(FirstDownlinkChannel + DownlinkChannelSpacing * static_cast<uint32_t>(channel));
}

// The frequency comes back unchanged and is not snapped to any channel.
uint32_t ChannelPlan_FixedChannels::NearestChannelFrequency(uint32_t frequency) const { return frequency; }

}  // namespace Lora
