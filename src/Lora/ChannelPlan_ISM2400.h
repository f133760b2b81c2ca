#pragma once
// The 2.4 GHz ISM plan: the three configured channels of card 1 (and those of
// card 2 with a second radio), 812 kHz LoRa, frequencies in 200 Hz steps.

#include "Lora/ChannelPlan_DynamicChannels.h"

namespace Lora {

class ChannelPlan_ISM2400 final : public ChannelPlan_DynamicChannels {
public:
    // Writes the absent channel keys of both cards into the configuration.
    explicit ChannelPlan_ISM2400(Json::Value& configuration);
};

}  // namespace Lora
