/*
 * Copies configuration sections out under the configuration mutex so callers can read them without
 * holding it. Absent or mistyped values come back as empty objects or false.
 */
#include "Gateway/GatewayConfiguration.h"

#include <mutex>

#include "Utilities/Configuration.h"

namespace GatewayConfiguration {

Json::Value Section(const char* section) {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& document = ConfigurationDocument();
    if (!document.isObject()) return Json::Value(Json::objectValue);
    const Json::Value& value = document[section];
    return value.isObject() ? value : Json::Value(Json::objectValue);
}

bool Flag(const char* section, const char* key) {
    const Json::Value value = Section(section)[key];
    // A string "true" or the number 1 counts as false here.
    return value.isBool() && value.asBool();
}

}  // namespace GatewayConfiguration
