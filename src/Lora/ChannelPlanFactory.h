#pragma once
// Builds the process-wide regional channel plan from the configuration's
// `lora` section and completes the region-dependent keys that later readers
// of the configuration rely on (datarate limits, RX2 frequency, the DR6/DR7
// channel offsets, listen-before-talk settings).
//
// Start-up runs CreateChannelPlan on the main thread before any worker thread
// exists; the forwarder-configuration mode runs it a second time. Nothing else
// writes the values below.

#include <json/json.h>

#include <cstdint>
#include <memory>

#include "Lora/ChannelPlan.h"

// Offset in Hz of the whole AS923 channel grid (AS923-2, AS923-3).
extern int32_t As923FrequencyOffset;
// Offsets in Hz from 868.5 MHz of the EU868 250 kHz (DR6) and FSK (DR7)
// channels.
extern int32_t Dr6FrequencyOffset;
extern int32_t Dr7FrequencyOffset;

// Builds the plan of the process configuration document and makes it the
// process-wide plan. False, after an ERROR line, when the region keys are
// missing or name no plan; the previous plan (if any) then stays.
bool CreateChannelPlan();

namespace Lora {

// The same on any configuration document, without publishing the plan: the
// document is completed in place and the offsets above are updated. Null on
// failure. The plan keeps a reference to `configuration`.
std::unique_ptr<ChannelPlan> BuildChannelPlan(Json::Value& configuration);

// The process-wide plan; null until one is installed. A plan that is replaced
// stays alive until the process ends, so a pointer once handed out stays
// valid.
ChannelPlan* CurrentChannelPlan();

// Makes `plan` the process-wide plan (start-up and tests).
void InstallChannelPlan(std::unique_ptr<ChannelPlan> plan);

// The sub-band of US915 and AU915 when the configuration names none: the
// plan enables its channels and the forwarder writer tunes the radios to it.
constexpr uint8_t DefaultFrequencySubBand = 1;

// Sub-band 1 to 8 from the `lora` section's `frequencySubBand` (read as
// unsigned, modulo 256). A missing or other value is logged as a warning and
// replaced by DefaultFrequencySubBand, which the section then holds.
uint8_t ConfiguredFrequencySubBand(Json::Value& configuration);

}  // namespace Lora
