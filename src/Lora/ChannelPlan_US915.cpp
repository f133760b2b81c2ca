#include "Lora/ChannelPlan_US915.h"

namespace Lora {

namespace {

const uint8_t FrameSizes[16] = {24, 66, 138, 255, 255, 0, 0, 0, 66, 142, 255, 255, 255, 255, 0, 0};

// DR4 (500 kHz SF8) is an uplink datarate only: it is matched in reverse
// only for uplinks; as a downlink modulation it is DR12.
const DatarateEntry Datarates[16] = {
    {{125, 10}, true},  {{125, 9}, true},   {{125, 8}, true},   {{125, 7}, true},
    {{500, 8}, false},  {{500, 10}, false}, {{500, 10}, false}, {{500, 10}, false},
    {{500, 12}, true},  {{500, 11}, true},  {{500, 10}, true},  {{500, 9}, true},
    {{500, 8}, true},   {{500, 7}, true},   {{500, 10}, false}, {{500, 10}, false},
};

const FixedRegion Us915{
    .minTxPower = 10,
    .maxTxPower = 30,
    .maxDatarate = 4,
    .maxRx1DatarateOffset = 3,
    .snrOffset = 150,
    .beaconLength = 23,
    .maxFrameSize = FrameSizes,
    .datarates = Datarates,
    .otherDatarate = {500, 10},
    .uplinkOnlyDatarate = 4,
    .firstUplinkChannel = 902300000,
    .first500kHzChannel = 903000000,
    .rx1DatarateStep = 10,
    .limitEirpTo36 = true,
};

}  // namespace

ChannelPlan_US915::ChannelPlan_US915(Json::Value& configuration) : ChannelPlan_FixedChannels(configuration, Us915) {}

}  // namespace Lora
