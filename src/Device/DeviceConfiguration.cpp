/*
 * Reads single values of the shared configuration document for the device side, each through the
 * Lora configuration helpers, so callers never touch the document itself.
 */
#include "Device/DeviceConfiguration.h"

#include "Lora/ConfigurationValue.h"
#include "Utilities/Configuration.h"

namespace DeviceConfiguration {

Json::Value LoraValue(const char* key) { return ::Lora::LoraSetting(key); }

uint32_t LoraNumber(const char* key) { return ::Lora::UnsignedOr(LoraValue(key), 0); }

bool IsTrue(const char* section, const char* key) {
    return ::Lora::IsTrue(::Lora::ConfigurationValue(ConfigurationDocument(), section, key));
}

std::string ChannelPlanName() {
    const std::string plan = ::Lora::TextOf(LoraValue("channelPlan"));
    // An empty channelPlan text falls back to the frequencyBand text, whatever that holds.
    return plan.empty() ? ::Lora::TextOf(LoraValue("frequencyBand")) : plan;
}

}  // namespace DeviceConfiguration
