/*
 * Defines the KR920 plan as one DynamicRegion table that names `frequencyKR` and `frequencyKR2` as
 * its radio keys. The constructor adds nothing of its own: it passes an empty list to
 * RadioChannelFrequencies and gives the result to BuildChannelText. Everything else, including
 * power limits, the beacon, RX2 and the two card layouts, comes from the table through the base
 * class.
 */
#include "Lora/ChannelPlan_KR920.h"

namespace Lora {

namespace {

// DR0-5 are 125 kHz SF12 to SF7; DR6-15 are marked unused.
const DatarateEntry Datarates[16] = {
    {{125, 12}, true},  {{125, 11}, true},  {{125, 10}, true},  {{125, 9}, true},
    {{125, 8}, true},   {{125, 7}, true},   {{125, 12}, false}, {{125, 12}, false},
    {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false},
    {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false},
};

// Every count field matches the number of entries written beside it: the range counts are 1 in the
// array-card layout and 2 in the other. Adding a range therefore means raising its count too.
// Downlink power is allowed up to 23, above maxTxPower's 20.
const DynamicRegion Kr920{
    .minTxPower = 8,
    .maxTxPower = 20,
    .maxDownlinkDatarate = 5,
    .maxRx1DatarateOffset = 5,
    .dutyCycleAlwaysEnabled = false,
    .initialChannelMask = 7,
    .defaultChannelCount = 3,
    .beaconDatarate = 3,
    .beaconFrequency = 923100000,
    .beaconLength = 17,
    .maxFrameSize = FrameSizesKr920,
    .frequencyUnit = 100,
    .shiftedByAs923Offset = false,
    .defaultChannels = {922100000, 922300000, 922500000},
    .powerStep = PowerStepRule::TwoDb,
    .powerIndex = PowerIndexRule::TwoDbFromMax,
    .powerIndexLimit = 6,
    .downlinkPowerLimit = 23,
    .highPowerBand = {0, 0, 0},
    .highPowerBandOldCardPower = 0,
    .dutyCycleBands = nullptr,
    .dutyCycleBandCount = 0,
    .dutyCycleDefaultBand = 0,
    .datarates = Datarates,
    .otherDatarate = {125, 12},
    .reverseIgnoresBandwidth = false,
    .datarate6Reserved = false,
    .rx1Offsets = Rx1OffsetRule::Standard,
    .joinRx2Datarate = 0,
    .joinRx2Frequency = 921900000,
    .defaultRx2Datarate = 0,
    .grid = nullptr,
    .gridSize = 0,
    .radioKeys = {"frequencyKR", "frequencyKR2"},
    .roundCentresTo100kHz = true,
    .arrayCardLayout =
        {
            .rangesA = {Range(921500000, 922300000)},
            .rangeCountA = 1,
            .rangesB = {Range(921300000, 922300000)},
            .rangeCountB = 1,
            .radioBNeedsSecondRadio = false,
            .channelsA = Count(8),
            .channelsB = Count(8),
            .limitA = CountUnless(8, 2, 922300000, 7),
            .limitB = Count(16),
        },
    .otherCardLayout =
        {
            .rangesA = {Range(921300000, 921500000), Range(922900000, 922900000)},
            .rangeCountA = 2,
            .rangesB = {Range(921300000, 921500000), Range(922900000, 922900000)},
            .rangeCountB = 2,
            .radioBNeedsSecondRadio = true,
            .channelsA = Count(5),
            .channelsB = Count(5),
            .limitA = CountUnless(8, 1, 921300000, 7),
            .limitB = CountUnless(16, 2, 921300000, 7),
        },
    .singleDatarateChannels = {},
    .singleDatarateChannelCount = 0,
};

}  // namespace

// The starting list is empty, so unlike IN865 no channel is added here by hand.
ChannelPlan_KR920::ChannelPlan_KR920(Json::Value& configuration) : ChannelPlan_DynamicChannels(configuration, Kr920) {
    BuildChannelText(RadioChannelFrequencies({}));
}

}  // namespace Lora
