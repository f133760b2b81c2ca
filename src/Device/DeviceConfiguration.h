#pragma once
// The configuration keys the device side reads at run time, each read as a
// copy under the configuration mutex (Lora/ConfigurationValue.h).

#include <json/json.h>

#include <cstdint>
#include <string>

namespace DeviceConfiguration {

// The key of the `lora` section; null when absent.
Json::Value LoraValue(const char* key);
// The key of the `lora` section as an unsigned integer; 0 when absent or not
// an unsigned integral number.
uint32_t LoraNumber(const char* key);
// True only when section.key is the JSON boolean true.
bool IsTrue(const char* section, const char* key);
// The region of the region-dependent MAC commands: the `lora` section's
// `channelPlan` text, else its `frequencyBand` (start-up sets it from a known
// plan name).
std::string ChannelPlanName();

}  // namespace DeviceConfiguration
