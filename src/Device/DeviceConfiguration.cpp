#include "Device/DeviceConfiguration.h"

#include "Lora/ConfigurationValue.h"
#include "Utilities/Configuration.h"

namespace DeviceConfiguration {

Json::Value Lora(const char* key) { return ::Lora::ConfigurationValue(ConfigurationDocument(), "lora", key); }

uint32_t LoraNumber(const char* key) { return ::Lora::UnsignedOr(Lora(key), 0); }

bool IsTrue(const char* section, const char* key) {
    return ::Lora::IsTrue(::Lora::ConfigurationValue(ConfigurationDocument(), section, key));
}

}  // namespace DeviceConfiguration
