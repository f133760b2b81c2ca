/*
 * Builds the 2.4 GHz plan's channel list from configuration. The constructor first writes default
 * frequencies for any absent channel key of both cards. It then reads card one's three keys and,
 * with a second radio, card two's, and hands the list to BuildChannelText. Every frequency is
 * divided by frequencyUnit (200 Hz).
 */
#include "Lora/ChannelPlan_ISM2400.h"

#include <algorithm>
#include <mutex>

#include "Lora/ConfigurationValue.h"
#include "Utilities/Configuration.h"
#include "Utilities/PlatformFlags.h"

namespace Lora {

namespace {

// DR0-7 are 812 kHz SF12 down to SF5; DR8-15 are marked unused.
const DatarateEntry Datarates[16] = {
    {{812, 12}, true},  {{812, 11}, true},  {{812, 10}, true},  {{812, 9}, true},
    {{812, 8}, true},   {{812, 7}, true},   {{812, 6}, true},   {{812, 5}, true},
    {{812, 12}, false}, {{812, 12}, false}, {{812, 12}, false}, {{812, 12}, false},
    {{812, 12}, false}, {{812, 12}, false}, {{812, 12}, false}, {{812, 12}, false},
};

// defaultChannels are all 0; the constructor takes its channels from the keys instead.
const DynamicRegion Ism2400{
    .minTxPower = 2,
    .maxTxPower = 10,
    .maxDownlinkDatarate = 7,
    .maxRx1DatarateOffset = 5,
    .dutyCycleAlwaysEnabled = false,
    .initialChannelMask = 7,
    .defaultChannelCount = 3,
    .beaconDatarate = 0,
    .beaconFrequency = 2424000000u,
    .beaconLength = 23,
    .maxFrameSize = FrameSizesIsm2400,
    .frequencyUnit = 200,
    .shiftedByAs923Offset = false,
    .defaultChannels = {0, 0, 0},
    .powerStep = PowerStepRule::European,
    .powerIndex = PowerIndexRule::TwoDbFromMax,
    .powerIndexLimit = 255,
    .downlinkPowerLimit = 10,
    .highPowerBand = {0, 0, 0},
    .highPowerBandOldCardPower = 0,
    .dutyCycleBands = nullptr,
    .dutyCycleBandCount = 0,
    .dutyCycleDefaultBand = 0,
    .datarates = Datarates,
    .otherDatarate = {812, 12},
    .reverseIgnoresBandwidth = true,
    .datarate6Reserved = false,
    .rx1Offsets = Rx1OffsetRule::Standard,
    .joinRx2Datarate = 0,
    .joinRx2Frequency = 2423000000u,
    .defaultRx2Datarate = 0,
    .grid = nullptr,
    .gridSize = 0,
    .radioKeys = {nullptr, nullptr},
    .roundCentresTo100kHz = false,
    .arrayCardLayout = {},
    .otherCardLayout = {},
    .singleDatarateChannels = {},
    .singleDatarateChannelCount = 0,
};

struct ChannelKey {
    const char* name;
    uint32_t defaultHz;
};

const ChannelKey CardOneKeys[3] = {
    {"frequencyISM2400", 2403000000u}, {"frequencyISM2400_2", 2425000000u}, {"frequencyISM2400_3", 2479000000u}};
// Card two's defaults equal card one's, so with default settings the duplicate check adds no
// card-two channel.
const ChannelKey CardTwoKeys[3] = {
    {"frequencyISM2400_2_1", 2403000000u}, {"frequencyISM2400_2_2", 2425000000u}, {"frequencyISM2400_2_3", 2479000000u}};

// Card one always contributes three entries, so at most three come from card two.
constexpr size_t MaxChannels = 6;

}  // namespace

ChannelPlan_ISM2400::ChannelPlan_ISM2400(Json::Value& configuration)
    : ChannelPlan_DynamicChannels(configuration, Ism2400) {
    {
        // The defaults are written under the configuration mutex, and the lock is released at the
        // end of this block, before the keys are read back.
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        Json::Value& lora = configuration["lora"];
        for (const ChannelKey* keys : {CardOneKeys, CardTwoKeys}) {
            for (size_t i = 0; i < 3; ++i) {
                // Keys for card two are added even without a second radio, and an existing key is
                // never overwritten.
                if (!lora.isMember(keys[i].name)) lora[keys[i].name] = keys[i].defaultHz;
            }
        }
    }
    std::vector<uint32_t> channels;
    // Card one's values are pushed with no zero or duplicate check; 2403000000 Hz becomes
    // 12015000.
    for (const ChannelKey& key : CardOneKeys) channels.push_back(UnsignedOr(LoraKey(key.name), 0) / frequencyUnit);
    if (PlatformFlags::SecondCardChannels) {
        for (const ChannelKey& key : CardTwoKeys) {
            const uint32_t frequency = UnsignedOr(LoraKey(key.name), 0) / frequencyUnit;
            if (channels.size() >= MaxChannels) break;
            // Card-two entries are compared in 200 Hz units and skipped when 0 or already listed.
            if (frequency != 0 && std::find(channels.begin(), channels.end(), frequency) == channels.end()) {
                channels.push_back(frequency);
            }
        }
    }
    BuildChannelText(channels);
}

}  // namespace Lora
