/*
 * Builds the IN865 plan from one DynamicRegion table plus a channel list made in the constructor
 * and handed to BuildChannelText. The list always holds the three default channels and gains five
 * more when the configured radio centre is in range. Every frequency is divided by frequencyUnit
 * before it is listed.
 */
#include "Lora/ChannelPlan_IN865.h"

#include "Lora/ConfigurationValue.h"

namespace Lora {

namespace {

// DR0-5 are 125 kHz SF12 to SF7 and DR7 is FSK; DR6 and DR8-15 are marked unused.
const DatarateEntry Datarates[16] = {
    {{125, 12}, true},  {{125, 11}, true},  {{125, 10}, true},  {{125, 9}, true},
    {{125, 8}, true},   {{125, 7}, true},   {{125, 12}, false}, {{0, FskSpreadingFactor}, true},
    {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false},
    {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false}, {{125, 12}, false},
};

const DynamicRegion In865{
    .minTxPower = 2,
    .maxTxPower = 30,
    .maxDownlinkDatarate = 7,
    .maxRx1DatarateOffset = 7,
    .dutyCycleAlwaysEnabled = false,
    .initialChannelMask = 7,
    .defaultChannelCount = 3,
    .beaconDatarate = 4,
    .beaconFrequency = 866550000,
    .beaconLength = 19,
    .maxFrameSize = FrameSizesEuropean,
    .frequencyUnit = 100,
    .shiftedByAs923Offset = false,
    .defaultChannels = {865062500, 865402500, 865985000},
    .powerStep = PowerStepRule::TwoDb,
    .powerIndex = PowerIndexRule::TwoDbFromMax,
    .powerIndexLimit = 255,
    .downlinkPowerLimit = 30,
    .highPowerBand = {0, 0, 0},
    .highPowerBandOldCardPower = 0,
    .dutyCycleBands = nullptr,
    .dutyCycleBandCount = 0,
    .dutyCycleDefaultBand = 0,
    .datarates = Datarates,
    .otherDatarate = {125, 12},
    .reverseIgnoresBandwidth = false,
    .datarate6Reserved = true,
    .rx1Offsets = Rx1OffsetRule::UpwardOffsets,
    .joinRx2Datarate = 2,
    .joinRx2Frequency = 866550000,
    .defaultRx2Datarate = 2,
    .grid = nullptr,
    .gridSize = 0,
    .radioKeys = {nullptr, nullptr},
    .roundCentresTo100kHz = false,
    .arrayCardLayout = {},
    .otherCardLayout = {},
    .singleDatarateChannels = {{5, 865200000, false, 7, 0x77}},
    .singleDatarateChannelCount = 1,
};

// An inclusive range for `frequencyIN`; a missing key reads as 0 and adds no channels.
constexpr uint32_t RadioCentreLow = 866000000;
constexpr uint32_t RadioCentreHigh = 867000000;
constexpr uint32_t FirstRadioChannel = 865232500;

}  // namespace

ChannelPlan_IN865::ChannelPlan_IN865(Json::Value& configuration) : ChannelPlan_DynamicChannels(configuration, In865) {
    std::vector<uint32_t> channels;
    // Each default divides evenly, for example 865062500 / 100 = 8650625.
    for (uint32_t hz : In865.defaultChannels) channels.push_back(hz / frequencyUnit);
    const uint32_t centre = UnsignedOr(LoraKey("frequencyIN"), 0);
    if (centre >= RadioCentreLow && centre <= RadioCentreHigh) {
        channels.push_back(FirstRadioChannel / frequencyUnit);
        // Example: a centre of 866.5 MHz adds 865.2325, 866.3, 866.5, 866.7 and 866.9 MHz. The
        // centre is at least 866 MHz here, so centre - 200000 cannot wrap.
        for (uint32_t hz : {centre - 200000, centre, centre + 200000, centre + 400000}) {
            channels.push_back(hz / frequencyUnit);
        }
    }
    BuildChannelText(channels);
}

}  // namespace Lora
