/*
 * Turns a DynamicRegion table and the configuration into the runtime values of a dynamic-channel
 * plan. The constructor copies the table, but the regional constructor must build the channel list
 * with RadioChannelFrequencies and pass it to BuildChannelText. That list is kept in
 * regularChannels so ReadDatarateLimits can rebuild the text when maxDatarate changes. List
 * frequencies are in frequencyUnit steps, while table values are in Hz and go through Shifted when
 * they follow the AS923 offset. The remaining overrides answer power, datarate, duty-cycle band
 * and downlink-window questions from the table.
 */
#include "Lora/ChannelPlan_DynamicChannels.h"

#include <algorithm>
#include <cstdlib>

#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "Lora/MacCommandEncoding.h"
#include "Utilities/HexCodec.h"
#include "Utilities/PlatformFlags.h"
#include "Utilities/StartupValues.h"

namespace Lora {

namespace {

constexpr uint8_t StandardDrRange = 0x50;  // datarates 0 to 5
// A radio contributes channels every 200 kHz, starting 400 kHz below its centre.
constexpr uint32_t RadioChannelSpacing = 200000;
constexpr uint32_t RadioLowestChannelBelowCentre = 400000;
// Channel indices 32 and above get no bit in channelMask.
constexpr size_t MaskBits = 32;
// Highest ADR datarate without a `maxDatarate` key: SF7, the fastest rate
// that all channels of every one of these regions carry.
constexpr int8_t UnconfiguredMaxDatarate = 5;

// Called with centres already mapped through their ranges, so exceptionHz is compared with the
// takenAs value when one applied.
uint8_t CountFor(const RadioCount& count, uint32_t centreA, uint32_t centreB) {
    if (count.exceptionRadio == 1 && centreA == count.exceptionHz) return count.exceptionValue;
    if (count.exceptionRadio == 2 && centreB == count.exceptionHz) return count.exceptionValue;
    return count.value;
}

bool Contains(const std::vector<uint32_t>& list, uint32_t frequency) {
    return std::find(list.begin(), list.end(), frequency) != list.end();
}

}  // namespace

const DatarateEntry EuropeanDatarates[16] = {
    {{125, 12}, true},  {{125, 11}, true},  {{125, 10}, true},  {{125, 9}, true},
    {{125, 8}, true},   {{125, 7}, true},   {{250, 7}, true},   {{0, FskSpreadingFactor}, true},
    {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false},
    {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false},
};

const uint8_t FrameSizesEuropean[16] = {64, 64, 64, 128, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t FrameSizesKr920[16] = {64, 64, 64, 128, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t FrameSizesIsm2400[16] = {64, 128, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0};

// as923Offset is 0 for regions that do not shift, so Shifted leaves their frequencies unchanged.
// The channel text is not built here.
ChannelPlan_DynamicChannels::ChannelPlan_DynamicChannels(Json::Value& configuration, const DynamicRegion& table)
    : ChannelPlan(configuration),
      region(table),
      as923Offset(table.shiftedByAs923Offset ? As923FrequencyOffset : 0),
      dr6Offset(Dr6FrequencyOffset),
      dr7Offset(Dr7FrequencyOffset) {
    usesFrequencyCfList = true;
    beaconChannelCount = 1;
    snrOffset = 200;
    datarateStep = 30;
    minDownlinkDatarate = 0;
    minTxPower = region.minTxPower;
    maxTxPower = region.maxTxPower;
    maxDownlinkDatarate = region.maxDownlinkDatarate;
    maxRx1DatarateOffset = region.maxRx1DatarateOffset;
    if (region.dutyCycleAlwaysEnabled) dutyCycleEnabled = true;
    channelMask = region.initialChannelMask;
    defaultChannelCount = region.defaultChannelCount;
    beaconDatarate = region.beaconDatarate;
    beaconFrequency = Shifted(region.beaconFrequency);
    beaconLength = region.beaconLength;
    maxFrameSizeTable = region.maxFrameSize;
    frequencyUnit = region.frequencyUnit;
    TakeUnconfiguredMaxDatarate();
}

void ChannelPlan_DynamicChannels::TakeUnconfiguredMaxDatarate() {
    if (!IsInt(LoraKey("maxDatarate"))) maxDatarate = UnconfiguredMaxDatarate;
}

// Goes through int64_t so a negative offset is added without unsigned wrap before the cast back.
uint32_t ChannelPlan_DynamicChannels::Shifted(uint32_t hz) const {
    return static_cast<uint32_t>(static_cast<int64_t>(hz) + as923Offset);
}

std::vector<uint32_t> ChannelPlan_DynamicChannels::RadioChannelFrequencies(
    const std::vector<uint32_t>& leading) const {
    std::vector<uint32_t> list;
    for (uint8_t i = 0; i < region.defaultChannelCount; ++i) {
        list.push_back(Shifted(region.defaultChannels[i]) / frequencyUnit);
    }
    list.insert(list.end(), leading.begin(), leading.end());

    // A centre outside every range of its radio maps to 0, and radioChannels then adds nothing for
    // it. A missing key gives 0, which no range contains.
    const RadioLayout& layout = PlatformFlags::ArrayCard ? region.arrayCardLayout : region.otherCardLayout;
    auto centreInRanges = [this](uint32_t centre, const RadioRange* ranges, uint8_t count) -> uint32_t {
        for (uint8_t i = 0; i < count; ++i) {
            const uint32_t low = ranges[i].low.shifted ? Shifted(ranges[i].low.hz) : ranges[i].low.hz;
            const uint32_t high = ranges[i].high.shifted ? Shifted(ranges[i].high.hz) : ranges[i].high.hz;
            if (centre >= low && centre <= high) return ranges[i].takenAs != 0 ? ranges[i].takenAs : centre;
        }
        return 0;
    };

    uint32_t centreA = UnsignedOr(LoraKey(region.radioKeys[0]), 0);
    uint32_t centreB = UnsignedOr(LoraKey(region.radioKeys[1]), 0);
    if (region.roundCentresTo100kHz) {
        // E.g. 868150000 becomes 868100000.
        centreA -= centreA % 100000;
        centreB -= centreB % 100000;
    }
    centreA = centreInRanges(centreA, layout.rangesA, layout.rangeCountA);
    const bool radioBAllowed = !layout.radioBNeedsSecondRadio || PlatformFlags::SecondCardChannels;
    centreB = radioBAllowed ? centreInRanges(centreB, layout.rangesB, layout.rangeCountB) : 0;

    auto radioChannels = [this](uint32_t centre, uint8_t count) {
        std::vector<uint32_t> channels;
        if (centre == 0) return channels;
        const uint32_t unit = frequencyUnit;
        for (uint32_t k = 0; k < count; ++k) {
            // E.g. an EU868 array-card centre of 867.9 MHz gives 8675000 up to 8689000 in 100 Hz
            // units. The grid then snaps 8687000 to 8688000 and 8689000 to 8690000, and a snapped
            // 0 drops the channel.
            const uint32_t frequency = (centre - RadioLowestChannelBelowCentre + RadioChannelSpacing * k) / unit;
            const uint32_t snapped = NearestChannelFrequency(frequency);
            if (snapped != 0) channels.push_back(snapped);
        }
        return channels;
    };
    const std::vector<uint32_t> channelsA = radioChannels(centreA, CountFor(layout.channelsA, centreA, centreB));
    const std::vector<uint32_t> channelsB = radioChannels(centreB, CountFor(layout.channelsB, centreA, centreB));
    const size_t limitA = CountFor(layout.limitA, centreA, centreB);
    const size_t limitB = CountFor(layout.limitB, centreA, centreB);

    // In that example the three defaults leave room for 8675000, 8677000, 8679000, 8688000 and
    // 8690000 before limitA 8 is hit. The three defaults' own frequencies are skipped as
    // duplicates.
    for (uint32_t frequency : channelsA) {
        if (list.size() >= limitA) break;
        if (!Contains(list, frequency)) list.push_back(frequency);
    }
    // Radio A's list is walked again first, so channels that limitA cut off can still be added
    // under limitB ahead of radio B's. Both passes skip duplicates.
    for (const std::vector<uint32_t>* channels : {&channelsA, &channelsB}) {
        for (uint32_t frequency : *channels) {
            if (list.size() >= limitB) break;
            if (!Contains(list, frequency)) list.push_back(frequency);
        }
    }
    return list;
}

void ChannelPlan_DynamicChannels::BuildChannelText(const std::vector<uint32_t>& frequencies) {
    regularChannels = frequencies;
    std::string text;
    uint32_t bits = 0;
    uint8_t index = 0;
    for (uint32_t frequency : frequencies) {
        // Each record is the index, the frequency as three little-endian bytes, then the DR range
        // byte.
        const uint8_t record[5] = {index, static_cast<uint8_t>(frequency & 0xFF),
                                   static_cast<uint8_t>((frequency >> 8) & 0xFF),
                                   static_cast<uint8_t>((frequency >> 16) & 0xFF), StandardDrRange};
        text += BytesToHex(record, sizeof record, true, 0);
        if (index < MaskBits) bits |= 1u << index;
        ++index;
    }
    const size_t count = frequencies.size();
    // Only regular channels beyond the defaults count, e.g. 8 channels with 3 defaults give 5,
    // capped at CfListChannelCapacity. The single-datarate channels below are never counted.
    extraChannelCount = static_cast<uint8_t>(
        count > defaultChannelCount ? std::min<size_t>(count - defaultChannelCount, CfListChannelCapacity) : 0);

    const int64_t maxDatarateKey = IntegerOr(LoraKey("maxDatarate"), 0);
    for (uint8_t i = 0; i < region.singleDatarateChannelCount; ++i) {
        const SingleDatarateChannel& channel = region.singleDatarateChannels[i];
        // maxDatarate defaults to 0 here, so without the key no single-datarate channel is added.
        // Indices continue after the regular channels.
        if (maxDatarateKey <= channel.aboveMaxDatarate) continue;
        int64_t hz = channel.shifted ? Shifted(channel.baseHz) : channel.baseHz;
        if (channel.offsetDatarate == 6) hz += dr6Offset;
        if (channel.offsetDatarate == 7) hz += dr7Offset;
        uint8_t command[NewChannelReqLength];
        uint8_t length = 0;
        EncodeNewChannelReq(command, length, index, static_cast<uint32_t>(hz), channel.drRange);
        // The first byte of the encoded command is left out of the text.
        text += BytesToHex(command + 1, NewChannelReqLength - 1, true, 0);
        if (index < MaskBits) bits |= 1u << index;
        ++index;
    }
    // ORs into the existing mask, so bits already set stay set. ReadDatarateLimits resets the mask
    // first so that dropped single-datarate channels lose their bits.
    channelMask |= bits;
    channelText = text;
}

void ChannelPlan_DynamicChannels::ReadDatarateLimits() {
    ChannelPlan::ReadDatarateLimits();
    TakeUnconfiguredMaxDatarate();
    channelMask = region.initialChannelMask;
    // Rebuilds from the stored list, because the single-datarate channels depend on the
    // maxDatarate just read.
    BuildChannelText(regularChannels);
}

void ChannelPlan_DynamicChannels::GetLinkAdrChannelMask(uint8_t out[3]) const {
    // Only the low 16 bits go out, low byte first. The third byte is always 0x01.
    out[0] = static_cast<uint8_t>(channelMask & 0xFF);
    out[1] = static_cast<uint8_t>((channelMask >> 8) & 0xFF);
    out[2] = 0x01;
}

int8_t ChannelPlan_DynamicChannels::LowerTxPower(int32_t power) const {
    int32_t lower;
    if (region.powerStep == PowerStepRule::European) {
        // E.g. European 20 goes to 14 and 14 to 11, while the two-dB rule takes 14 to 12. Either
        // result is floored at minTxPower.
        lower = power == 20 ? 14 : power - 3;
    } else {
        lower = power - 2;
    }
    if (lower < minTxPower) lower = minTxPower;
    return static_cast<int8_t>(lower);
}

uint8_t ChannelPlan_DynamicChannels::DatarateFromSnr(int32_t snr) const {
    const uint8_t datarate = ChannelPlan::DatarateFromSnr(snr);
    return region.datarate6Reserved && datarate == 6 ? 5 : datarate;
}

uint8_t ChannelPlan_DynamicChannels::TxPowerForFrequency(uint32_t frequency) const {
    int32_t power = region.downlinkPowerLimit;
    const FrequencyRangeValue& band = region.highPowerBand;
    if (band.high != 0 && frequency >= band.low && frequency <= band.high) {
        const Json::Value& card = LoraCardIdentity(1);
        // Only a card identity whose hwVersion is exactly that string gets the lower high-band
        // power. In EU868 that is 20 dBm instead of 29.
        const bool oldCard = card.isObject() && TextOf(card.get("hwVersion", Json::Value())) == "ZEMB-LORA-1.0";
        power = oldCard ? region.highPowerBandOldCardPower : static_cast<int32_t>(band.value);
    }
    power = std::min(power, TxPowerLimit);
    // Capped at TxPowerLimit and never below 0.
    return static_cast<uint8_t>(std::max(power, 0));
}

void ChannelPlan_DynamicChannels::SetChannelMask(const std::string& mask) {
    if (mask.empty()) return;
    uint8_t bytes[2] = {0, 0};
    HexToBytes(mask, bytes, sizeof bytes, true);
    // The first decoded byte is the high byte. The whole mask is replaced, including bits above
    // 15, and an empty string leaves it as it was.
    channelMask = (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
}

uint8_t ChannelPlan_DynamicChannels::TxPowerIndex(int32_t power) const {
    if (region.powerIndex == PowerIndexRule::European) {
        if (power >= 20) return 0;
        // E.g. 14 dBm gives |17 - 14| / 3 = 1 and 2 dBm gives 5.
        return static_cast<uint8_t>(std::min(std::abs(17 - power) / 3, 5));
    }
    if (power > maxTxPower) return 0;
    // E.g. with maxTxPower 20 and limit 7, 14 dBm gives index 3.
    return static_cast<uint8_t>(std::min<int32_t>((maxTxPower - power) / 2, region.powerIndexLimit));
}

uint32_t ChannelPlan_DynamicChannels::Rx1Frequency(uint32_t uplinkFrequency) const { return uplinkFrequency; }

uint32_t ChannelPlan_DynamicChannels::DutyCycleBand(uint32_t frequency) const {
    for (uint8_t i = 0; i < region.dutyCycleBandCount; ++i) {
        const FrequencyRangeValue& band = region.dutyCycleBands[i];
        // The first band containing the frequency wins. E.g. EU868 868.3 MHz gives 1, and anything
        // outside the bands gives the default.
        if (frequency >= band.low && frequency <= band.high) return band.value;
    }
    return region.dutyCycleDefaultBand;
}

Modulation ChannelPlan_DynamicChannels::DatarateToModulation(uint8_t datarate) const {
    // Entries 8 to 15 are returned as stored even when marked unused.
    if (datarate > 15) return region.otherDatarate;
    return region.datarates[datarate].modulation;
}

uint8_t ChannelPlan_DynamicChannels::ModulationToDatarate(Modulation modulation, bool) const {
    for (uint8_t datarate = 0; datarate < 16; ++datarate) {
        const DatarateEntry& entry = region.datarates[datarate];
        if (!entry.used || entry.modulation.spreadingFactor != modulation.spreadingFactor) continue;
        // FSK is known by its spreading factor alone, whatever bandwidth the
        // receiver reported.
        if (region.reverseIgnoresBandwidth || modulation.spreadingFactor == FskSpreadingFactor ||
            entry.modulation.bandwidth == modulation.bandwidth) {
            return datarate;
        }
    }
    // A modulation matching no used entry comes back as DR0.
    return 0;
}

uint32_t ChannelPlan_DynamicChannels::JoinAcceptSize() const { return 32; }

int32_t ChannelPlan_DynamicChannels::ClampDownlinkDatarate(int32_t datarate) const {
    if (datarate < minDownlinkDatarate) datarate = minDownlinkDatarate;
    if (datarate > maxDownlinkDatarate) datarate = maxDownlinkDatarate;
    return datarate;
}

int32_t ChannelPlan_DynamicChannels::Rx1Datarate(DeviceRadioSettings* device, bool join,
                                                 uint8_t uplinkDatarate) const {
    if (join) return uplinkDatarate;
    const uint8_t offset = device != nullptr
                               ? device->GetRx1DatarateOffset()
                               : static_cast<uint8_t>(IntegerOr(LoraKey("rx1DatarateOffset"), 0) & 0xFF);
    int32_t datarate;
    // Offsets 6 and 7 raise the datarate by 1 and 2, e.g. DR3 with offset 7 gives DR5 before
    // clamping.
    if (region.rx1Offsets == Rx1OffsetRule::UpwardOffsets && (offset == 6 || offset == 7)) {
        datarate = ClampDownlinkDatarate(uplinkDatarate + offset - 5);
    } else if (offset > uplinkDatarate) {
        // E.g. DR2 with offset 3 cannot go lower, so it takes the lowest downlink datarate. The
        // min still applies if the limits cross.
        datarate = std::min(minDownlinkDatarate, maxDownlinkDatarate);
    } else {
        datarate = ClampDownlinkDatarate(uplinkDatarate - offset);
    }
    if (region.datarate6Reserved && datarate == 6) datarate = 5;
    return datarate;
}

DownlinkWindowParameters ChannelPlan_DynamicChannels::DownlinkWindow(DeviceRadioSettings* device, bool join,
                                                                    uint32_t uplinkFrequency,
                                                                    uint8_t uplinkDatarate, uint8_t window) const {
    DownlinkWindowParameters parameters;
    parameters.window = window;
    uint8_t datarate;
    switch (window) {
        case WindowRx1:
            datarate = static_cast<uint8_t>(Rx1Datarate(device, join, uplinkDatarate));
            // A device's own downlink frequency for this uplink comes first. When it gives 0 or
            // there is no device, RX1 reuses the uplink frequency.
            parameters.frequency = device != nullptr ? device->FindDownlinkFrequency(uplinkFrequency, uplinkDatarate) : 0;
            if (parameters.frequency == 0) parameters.frequency = Rx1Frequency(uplinkFrequency);
            break;
        case WindowRx2:
        case WindowRx2ClassC:
            if (join) {
                datarate = region.joinRx2Datarate;
                parameters.frequency = Shifted(region.joinRx2Frequency);
            } else if (device != nullptr) {
                datarate = device->GetRx2Datarate();
                parameters.frequency = device->GetRx2Frequency();
            } else {
                // Without a device, a missing rx2Datarate or rx2Frequency key gives 0.
                datarate = static_cast<uint8_t>(IntegerOr(LoraKey("rx2Datarate"), 0) & 0xFF);
                parameters.frequency = static_cast<uint32_t>(IntegerOr(LoraKey("rx2Frequency"), 0));
            }
            break;
        case WindowPingSlot:
            return PingSlotWindow(device);
        default:
            return InvalidWindow(window);
    }
    ApplyModulation(parameters, datarate);
    return parameters;
}

uint8_t ChannelPlan_DynamicChannels::DefaultRx2Datarate() const { return region.defaultRx2Datarate; }

uint32_t ChannelPlan_DynamicChannels::NearestChannelFrequency(uint32_t frequency) const {
    // The grid is in 100 Hz steps, so the Hz offset is divided by 100 to move it.
    const int64_t shift = region.shiftedByAs923Offset ? as923Offset / 100 : 0;
    for (uint8_t i = 0; i < region.gridSize; ++i) {
        const FrequencyRangeValue& range = region.grid[i];
        if (frequency >= range.low + shift && frequency <= range.high + shift) {
            // The first matching range decides. A value of 0 rejects the frequency, and
            // radioChannels then drops it. Frequencies outside every range come back unchanged.
            return range.value == 0 ? 0 : static_cast<uint32_t>(range.value + shift);
        }
    }
    return frequency;
}

}  // namespace Lora
