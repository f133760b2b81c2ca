/*
 * Gives EU868 its DynamicRegion table, from three duty-cycle sub-bands and a snapping grid to the
 * channel layouts for both card kinds. The constructor only builds the channel text from the three
 * default channels plus the radio channels, with no leading channels. Everything else is answered
 * by the shared dynamic-channel code from this table.
 */
#include "Lora/ChannelPlan_EU868.h"

#include <cstdint>

namespace Lora {

namespace {

// DutyCycleBand returns the band number for a frequency inside one of these ranges and 0 for any
// other.
const FrequencyRangeValue DutyCycleBands[] = {
    {868000000, 868600000, 1},
    {869400000, 869650000, 2},
    {869700000, 870000000, 3},
};

// In 100 Hz steps. Exactly 868.2, 868.4 and 868.6 MHz stay as they are.
const FrequencyRangeValue Grid[] = {
    {8679001, 8681999, 8681000}, {8682001, 8683999, 8683000}, {8684001, 8685999, 8685000},
    {8686001, 8687999, 8688000}, {8688000, 8689999, 8690000}, {8690000, 8691999, 8695250},
    {8692000, 8930000, 8698000}, {8930001, UINT32_MAX, 0},
};

// initialChannelMask 7 covers the three default channels. Between 869.4 and 869.65 MHz the
// downlink power is 29 dBm, or 20 dBm on the old card, against 16 dBm elsewhere. On other cards a
// centre from 869.1 to 869.5 MHz is used as 868.9 MHz. The single-datarate channels are 868.5 MHz
// plus the DR6 or DR7 offset.
const DynamicRegion Eu868{
    .minTxPower = 2,
    .maxTxPower = 20,
    .maxDownlinkDatarate = 7,
    .maxRx1DatarateOffset = 5,
    .dutyCycleAlwaysEnabled = true,
    .initialChannelMask = 7,
    .defaultChannelCount = 3,
    .beaconDatarate = 3,
    .beaconFrequency = 869525000,
    .beaconLength = 17,
    .maxFrameSize = FrameSizesEuropean,
    .frequencyUnit = 100,
    .shiftedByAs923Offset = false,
    .defaultChannels = {868100000, 868300000, 868500000},
    .powerStep = PowerStepRule::European,
    .powerIndex = PowerIndexRule::European,
    .powerIndexLimit = 5,
    .downlinkPowerLimit = 16,
    .highPowerBand = {869400000, 869650000, 29},
    .highPowerBandOldCardPower = 20,
    .dutyCycleBands = DutyCycleBands,
    .dutyCycleBandCount = 3,
    .dutyCycleDefaultBand = 0,
    .datarates = EuropeanDatarates,
    .otherDatarate = {125, 12},
    .reverseIgnoresBandwidth = false,
    .datarate6Reserved = false,
    .rx1Offsets = Rx1OffsetRule::Standard,
    .joinRx2Datarate = 0,
    .joinRx2Frequency = 869525000,
    .defaultRx2Datarate = 0,
    .grid = Grid,
    .gridSize = 8,
    .radioKeys = {"frequencyEU", "frequencyEU2"},
    .roundCentresTo100kHz = false,
    .arrayCardLayout =
        {
            .rangesA = {Range(867500000, 868300000)},
            .rangeCountA = 1,
            .rangesB = {Range(863500000, 868300000)},
            .rangeCountB = 1,
            .radioBNeedsSecondRadio = false,
            .channelsA = Count(8),
            .channelsB = Count(8),
            .limitA = Count(8),
            .limitB = Count(14),
        },
    .otherCardLayout =
        {
            .rangesA = {Range(863500000, 867500000), Range(869100000, 869500000, 868900000)},
            .rangeCountA = 2,
            .rangesB = {Range(863500000, 867500000), Range(869100000, 869500000, 868900000)},
            .rangeCountB = 2,
            .radioBNeedsSecondRadio = true,
            .channelsA = Count(5),
            .channelsB = Count(5),
            .limitA = Count(8),
            .limitB = Count(14),
        },
    .singleDatarateChannels = {{5, 868500000, false, 6, 0x66}, {6, 868500000, false, 7, 0x77}},
    .singleDatarateChannelCount = 2,
};

}  // namespace

ChannelPlan_EU868::ChannelPlan_EU868(Json::Value& configuration)
    : ChannelPlan_DynamicChannels(configuration, Eu868) {
    // No leading channels, so the radio channels follow the three defaults directly.
    BuildChannelText(RadioChannelFrequencies({}));
}

}  // namespace Lora
