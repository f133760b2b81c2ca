/*
 * Typed reads and writes of the configuration's `lora` section, built on the shared JSON member
 * accessors.
 */
#include "ForwarderConfig/ForwarderSources.h"

#include "NetworkServer/ConfigurationValues.h"

const Json::Value& ForwarderSetting(const Json::Value& configuration, const char* key) {
    return JsonMember(JsonMember(configuration, "lora"), key);
}

void StoreForwarderSetting(Json::Value& configuration, const char* key, const Json::Value& value) {
    WritableSection(configuration, "lora")[key] = value;
}

bool ReadsAsTrue(const Json::Value& value) {
    // Booleans are tested first. For example, 0.5 reads as true, while the string "true" reads as
    // false.
    if (value.isBool()) return value.asBool();
    return value.isNumeric() && value.asDouble() != 0.0;
}

double NumberOr(const Json::Value& value, double fallback) {
    // Booleans are excluded, so `true` is never taken as 1.
    return value.isNumeric() && !value.isBool() ? value.asDouble() : fallback;
}
