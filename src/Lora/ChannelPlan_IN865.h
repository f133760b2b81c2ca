#pragma once
// The IN865 regional plan (865-867 MHz): three default channels and, when the
// radio centre `frequencyIN` lies from 866 to 867 MHz, five channels around it.

#include "Lora/ChannelPlan_DynamicChannels.h"

namespace Lora {

class ChannelPlan_IN865 final : public ChannelPlan_DynamicChannels {
public:
    explicit ChannelPlan_IN865(Json::Value& configuration);
};

}  // namespace Lora
