#pragma once
// The radio keys of the configuration's "lora" section completed against the
// process-wide channel plan (receive-window data rates, beacon and ping-slot
// settings, ADR limits, channel mask, duty-cycle period, join byte order,
// class C time-out). Invalid or missing values are replaced and written back;
// ClassCAckTimeoutMs and BeaconFrequencyHz are set, and the plan takes the
// completed ADR limits. Runs once during start-up, after the plan was built.

#include <json/json.h>

namespace Lora {
class ChannelPlan;
}

void ApplyRadioDefaults(Json::Value& document, Lora::ChannelPlan& plan);
