#pragma once
// The KR920 regional plan (920.9-923.3 MHz): three default channels and the
// channels of the radio centres, rounded down to 100 kHz.

#include "Lora/ChannelPlan_DynamicChannels.h"

namespace Lora {

class ChannelPlan_KR920 final : public ChannelPlan_DynamicChannels {
public:
    explicit ChannelPlan_KR920(Json::Value& configuration);
};

}  // namespace Lora
