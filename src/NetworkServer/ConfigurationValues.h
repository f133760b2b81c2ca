#pragma once
// Reading the configuration document safely: members are looked up without
// adding them, and a member of an unexpected JSON type reads as absent instead
// of throwing.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>

// `object`'s member `key`, or a null value when `object` is not an object or
// has no such member.
const Json::Value& JsonMember(const Json::Value& object, const char* key);

// The member as a flag: a boolean as it is, an integer as non-zero; anything
// else (absent included) false.
bool ConfigFlag(const Json::Value& object, const char* key);

// A JSON number that is a whole number in 0 .. 2^32-1 / in the signed 32-bit range.
bool IsUnsigned32(const Json::Value& value);
bool IsInteger32(const Json::Value& value);

// The member as a number, or `fallback` when it is absent or not such a number.
uint32_t ConfigUnsigned(const Json::Value& object, const char* key, uint32_t fallback);
int32_t ConfigInteger(const Json::Value& object, const char* key, int32_t fallback);
// A count or an interval: a JSON whole number, or a text of decimal digits
// (blanks around them allowed), from 0 to `maximum`. Empty for anything else:
// absent, negative, a fraction, not a number, or above `maximum` (so a
// value never wraps around when it is scaled to milliseconds).
std::optional<uint64_t> ConfigCount(const Json::Value& value, uint64_t maximum);
// The largest interval in seconds (or minutes) read by ConfigCount.
constexpr uint64_t MaximumIntervalCount = UINT32_MAX;
// ConfigCount of a setting. A value that is present but no such count logs
// WARNING "<name> <value> <problem>, <fallback>", the problem being "is not
// a whole number", "is negative" or "is above the maximum of <maximum>", and
// gives nothing; an absent (or null) one gives nothing without a word.
std::optional<uint64_t> CheckedCount(const char* name, const Json::Value& value, uint64_t maximum,
                                     const char* fallback);

// A port setting: a whole number from 1 to 65535 (a JSON number, or a text of
// decimal digits as ConfigCount reads it); empty for anything else.
std::optional<uint16_t> ConfigPort(const Json::Value& value);

// The member as a text, or `fallback` when it is absent or not a text.
std::string ConfigText(const Json::Value& object, const char* key, const std::string& fallback = std::string());

// The section `name` of `document`, made an object when absent or of another type.
Json::Value& WritableSection(Json::Value& document, const char* name);
