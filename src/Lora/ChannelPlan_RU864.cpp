/*
 * Defines the RU864 plan as one DynamicRegion table with one duty-cycle band, a two-entry grid and
 * two single-datarate channels. The constructor builds the channel list the way KR920 does,
 * through RadioChannelFrequencies with an empty list. PingSlotFrequency returns a fixed member in
 * place of the base plan's value.
 */
#include "Lora/ChannelPlan_RU864.h"

namespace Lora {

namespace {

// Everything outside 864-865 MHz is one duty-cycle band.
const FrequencyRangeValue DutyCycleBands[] = {{864000000, 865000000, 0}};

// Each entry's third value is one below its range's low bound, and the two ranges do not overlap.
// gridSize must stay equal to the entry count.
const FrequencyRangeValue Grid[] = {{8689001, 8690999, 8689000}, {8691001, 8692999, 8691000}};

// initialChannelMask 3 sets two bits, as many as defaultChannelCount, and the third
// defaultChannels slot is 0. dutyCycleBandCount and singleDatarateChannelCount match the entries
// given, and the two single-datarate channels sit on the two default frequencies.
const DynamicRegion Ru864{
    .minTxPower = 2,
    .maxTxPower = 16,
    .maxDownlinkDatarate = 7,
    .maxRx1DatarateOffset = 5,
    .dutyCycleAlwaysEnabled = false,
    .initialChannelMask = 3,
    .defaultChannelCount = 2,
    .beaconDatarate = 3,
    .beaconFrequency = 869100000,
    .beaconLength = 17,
    .maxFrameSize = FrameSizesEuropean,
    .frequencyUnit = 100,
    .shiftedByAs923Offset = false,
    .defaultChannels = {868900000, 869100000, 0},
    .powerStep = PowerStepRule::TwoDb,
    .powerIndex = PowerIndexRule::TwoDbFromMax,
    .powerIndexLimit = 7,
    .downlinkPowerLimit = 16,
    .highPowerBand = {0, 0, 0},
    .highPowerBandOldCardPower = 0,
    .dutyCycleBands = DutyCycleBands,
    .dutyCycleBandCount = 1,
    .dutyCycleDefaultBand = 1,
    .datarates = EuropeanDatarates,
    .otherDatarate = {125, 12},
    .reverseIgnoresBandwidth = false,
    .datarate6Reserved = false,
    .rx1Offsets = Rx1OffsetRule::Standard,
    .joinRx2Datarate = 0,
    .joinRx2Frequency = 869100000,
    .defaultRx2Datarate = 0,
    .grid = Grid,
    .gridSize = 2,
    .radioKeys = {"frequencyRU", "frequencyRU2"},
    .roundCentresTo100kHz = false,
    .arrayCardLayout =
        {
            .rangesA = {Range(868100000, 868900000)},
            .rangeCountA = 1,
            .rangesB = {Range(864500000, 868900000)},
            .rangeCountB = 1,
            .radioBNeedsSecondRadio = false,
            .channelsA = Count(8),
            .channelsB = CountUnless(8, 2, 864500000, 5),
            .limitA = Count(8),
            .limitB = Count(14),
        },
    .otherCardLayout =
        {
            .rangesA = {Range(864500000, 869500000)},
            .rangeCountA = 1,
            .rangesB = {Range(864500000, 869500000)},
            .rangeCountB = 1,
            .radioBNeedsSecondRadio = true,
            .channelsA = Count(5),
            .channelsB = Count(5),
            .limitA = Count(8),
            .limitB = Count(14),
        },
    .singleDatarateChannels = {{5, 868900000, false, 0, 0x66}, {6, 869100000, false, 0, 0x77}},
    .singleDatarateChannelCount = 2,
};

}  // namespace

// Nothing is added by hand; the channels come from the radio keys `frequencyRU` and `frequencyRU2`
// named in the table.
ChannelPlan_RU864::ChannelPlan_RU864(Json::Value& configuration) : ChannelPlan_DynamicChannels(configuration, Ru864) {
    BuildChannelText(RadioChannelFrequencies({}));
}

// Returns 868.9 MHz, the first default channel; nothing in this class changes pingSlotFrequency.
uint32_t ChannelPlan_RU864::PingSlotFrequency() const { return pingSlotFrequency; }

}  // namespace Lora
