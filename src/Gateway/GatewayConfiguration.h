#pragma once
// Reads of the configuration document by the gateway side, safe against a
// document whose sections or keys are missing or of another type, and taken
// under the configuration mutex (the console may change keys at run time).

#include <json/json.h>

namespace GatewayConfiguration {

// A copy of one section; an empty object when it is absent or no object.
Json::Value Section(const char* section);

// True when `section`.`key` is a boolean and true.
bool Flag(const char* section, const char* key);

}  // namespace GatewayConfiguration
