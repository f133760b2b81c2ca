#pragma once
// The configuration keys the device side reads at run time, each read as a
// copy under the configuration mutex (Lora/ConfigurationValue.h).

#include <json/json.h>

#include <cstdint>

namespace DeviceConfiguration {

// The key of the `lora` section; null when absent.
Json::Value LoraValue(const char* key);
// The key of the `lora` section as an unsigned integer; 0 when absent or not
// an unsigned integral number.
uint32_t LoraNumber(const char* key);
// True only when section.key is the JSON boolean true.
bool IsTrue(const char* section, const char* key);

}  // namespace DeviceConfiguration
