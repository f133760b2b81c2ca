#pragma once
// The AS923 regional plan and its shifted variants AS923-2 and AS923-3 (the
// whole grid moves by As923FrequencyOffset): two default channels, the
// channels of the radio centres, and the dwell-time and listen-before-talk
// rules of the region.

#include "Lora/ChannelPlan_DynamicChannels.h"

namespace Lora {

class ChannelPlan_AS923 final : public ChannelPlan_DynamicChannels {
public:
    explicit ChannelPlan_AS923(Json::Value& configuration);

    uint8_t ChannelTableByte(uint32_t datarate) const override;
    // On unless `dwelltimeDown` is the integer 0, as the size table takes it.
    bool DownlinkDwellTime() const override;
    bool BuildFrequencyCfList(uint8_t* joinAccept) const override;
    // Under uplink dwell time the lowest ADR datarate is 2 whatever the key says.
    void ReadDatarateLimits() override;

protected:
    // The region's rule, and under downlink dwell time at least DR2 for
    // anything but a join accept.
    int32_t Rx1Datarate(DeviceRadioSettings* device, bool join, uint8_t uplinkDatarate) const override;
};

}  // namespace Lora
