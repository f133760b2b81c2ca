#include "Lora/ChannelPlan_AU915.h"

namespace Lora {

namespace {

const uint8_t FrameSizes[16] = {64, 64, 64, 128, 255, 255, 255, 0, 66, 142, 255, 255, 255, 255, 0, 0};

// DR6 (500 kHz SF8) is an uplink datarate only: it is matched in reverse
// only for uplinks; as a downlink modulation it is DR12.
const DatarateEntry Datarates[16] = {
    {{125, 12}, true},  {{125, 11}, true},  {{125, 10}, true},  {{125, 9}, true},
    {{125, 8}, true},   {{125, 7}, true},   {{500, 8}, false},  {{500, 12}, false},
    {{500, 12}, true},  {{500, 11}, true},  {{500, 10}, true},  {{500, 9}, true},
    {{500, 8}, true},   {{500, 7}, true},   {{500, 12}, false}, {{500, 12}, false},
};

const FixedRegion Au915{
    .minTxPower = 2,
    .maxTxPower = 30,
    .maxDatarate = 6,
    .maxRx1DatarateOffset = 5,
    .snrOffset = 200,
    .beaconLength = 19,
    .maxFrameSize = FrameSizes,
    .datarates = Datarates,
    .otherDatarate = {500, 12},
    .uplinkOnlyDatarate = 6,
    .firstUplinkChannel = 915200000,
    .first500kHzChannel = 915900000,
    .rx1DatarateStep = 8,
    .limitEirpTo36 = false,
};

}  // namespace

ChannelPlan_AU915::ChannelPlan_AU915(Json::Value& configuration) : ChannelPlan_FixedChannels(configuration, Au915) {}

}  // namespace Lora
