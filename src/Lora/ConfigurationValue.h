#pragma once
// Typed reads of configuration keys for the regional plans and the MAC-command
// controllers. A key is read as a copy taken under ConfigurationMutex(), so a
// change by the console at run time never tears a value. The mutex is held
// only for the copy and no other lock is taken inside it.

#include <json/json.h>

#include <cstdint>
#include <string>

namespace Lora {

// Copy of document[section][key]; a null value when either is absent or the
// section is not an object.
Json::Value ConfigurationValue(const Json::Value& document, const char* section, const char* key);

// ConfigurationValue of the process configuration document's `lora` section.
Json::Value LoraSetting(const char* key);

// A JSON number with an integral value in the signed 32-bit range.
bool IsInt(const Json::Value& value);
// A JSON number with an integral value from 0 to 2^32 - 1.
bool IsUnsigned(const Json::Value& value);
// The integral value of a JSON number, else `fallback`.
int64_t IntegerOr(const Json::Value& value, int64_t fallback);
// The value when IsUnsigned, else `fallback`.
uint32_t UnsignedOr(const Json::Value& value, uint32_t fallback);
// True only for the JSON boolean true.
bool IsTrue(const Json::Value& value);
// The text of a string; an integral number as its decimal text; else empty.
std::string TextOf(const Json::Value& value);

}  // namespace Lora
