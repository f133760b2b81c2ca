#pragma once
// The EU868 regional plan (863-870 MHz): three default channels, five extra
// channels from the radio centres, 250 kHz and FSK channels on request, duty
// cycle always enforced.

#include "Lora/ChannelPlan_DynamicChannels.h"

namespace Lora {

class ChannelPlan_EU868 final : public ChannelPlan_DynamicChannels {
public:
    explicit ChannelPlan_EU868(Json::Value& configuration);
};

}  // namespace Lora
