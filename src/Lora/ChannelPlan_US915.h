#pragma once
// The US915 regional plan (902-928 MHz).

#include "Lora/ChannelPlan_FixedChannels.h"

namespace Lora {

class ChannelPlan_US915 final : public ChannelPlan_FixedChannels {
public:
    explicit ChannelPlan_US915(Json::Value& configuration);
};

}  // namespace Lora
