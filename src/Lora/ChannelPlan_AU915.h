#pragma once
// The AU915 regional plan (915-928 MHz).

#include "Lora/ChannelPlan_FixedChannels.h"

namespace Lora {

class ChannelPlan_AU915 final : public ChannelPlan_FixedChannels {
public:
    explicit ChannelPlan_AU915(Json::Value& configuration);
};

}  // namespace Lora
