#pragma once
// The RU864 regional plan (864-870 MHz): two default channels, the channels
// of the radio centres, and a ping-slot frequency of its own.

#include "Lora/ChannelPlan_DynamicChannels.h"

namespace Lora {

class ChannelPlan_RU864 final : public ChannelPlan_DynamicChannels {
public:
    explicit ChannelPlan_RU864(Json::Value& configuration);

    uint32_t PingSlotFrequency() const override;

private:
    uint32_t pingSlotFrequency = 868900000;
};

}  // namespace Lora
