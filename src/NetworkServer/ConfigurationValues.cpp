#include "NetworkServer/ConfigurationValues.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "Vdr/Logger.h"

const Json::Value& JsonMember(const Json::Value& object, const char* key) {
    static const Json::Value null;
    if (!object.isObject()) return null;
    const Json::Value* found = object.find(key, key + std::strlen(key));
    return found ? *found : null;
}

bool ConfigFlag(const Json::Value& object, const char* key) {
    const Json::Value& value = JsonMember(object, key);
    if (value.isBool()) return value.asBool();
    // Unsigned first: a value beyond the signed range has no signed reading.
    if (value.isIntegral()) return value.isUInt64() ? value.asUInt64() != 0 : value.asInt64() != 0;
    return false;
}

bool IsUnsigned32(const Json::Value& value) { return value.isNumeric() && !value.isBool() && value.isUInt(); }

bool IsInteger32(const Json::Value& value) { return value.isNumeric() && !value.isBool() && value.isInt(); }

uint32_t ConfigUnsigned(const Json::Value& object, const char* key, uint32_t fallback) {
    const Json::Value& value = JsonMember(object, key);
    return IsUnsigned32(value) ? value.asUInt() : fallback;
}

int32_t ConfigInteger(const Json::Value& object, const char* key, int32_t fallback) {
    const Json::Value& value = JsonMember(object, key);
    return IsInteger32(value) ? value.asInt() : fallback;
}

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::optional<uint64_t> DecimalCount(const std::string& text, uint64_t maximum) {
    size_t at = 0;
    while (at < text.size() && IsBlank(text[at])) ++at;
    const size_t first = at;
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        if (digit > maximum || value > (maximum - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (at == first) return std::nullopt;
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at != text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint64_t> ConfigCount(const Json::Value& value, uint64_t maximum) {
    if (value.isString()) return DecimalCount(value.asString(), maximum);
    if (value.isBool() || !value.isUInt64() || value.asUInt64() > maximum) return std::nullopt;
    return value.asUInt64();
}

namespace {

// What keeps `value`, which ConfigCount refused, from being a count up to
// `maximum` (see CheckedCount).
std::string CountProblem(const Json::Value& value, uint64_t maximum) {
    const std::string above = "is above the maximum of " + std::to_string(maximum);
    const std::string notWhole = "is not a whole number";
    if (value.isString()) {
        const std::string text = value.asString();
        const size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return notWhole;
        const size_t last = text.find_last_not_of(" \t\r\n");
        const bool negative = text[first] == '-';
        const size_t digits = negative ? first + 1 : first;
        if (digits > last || text.find_first_not_of("0123456789", digits) <= last) return notWhole;
        return negative ? "is negative" : above;
    }
    if (value.isBool() || !value.isNumeric()) return notWhole;
    const double number = value.asDouble();
    if (number < 0) return "is negative";
    if (std::floor(number) != number) return notWhole;
    return above;
}

}  // namespace

std::optional<uint64_t> CheckedCount(const char* name, const Json::Value& value, uint64_t maximum,
                                     const char* fallback) {
    if (value.isNull()) return std::nullopt;
    std::optional<uint64_t> count = ConfigCount(value, maximum);
    if (count) return count;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    LOG_WARNING("%s %s %s, %s", name, Json::writeString(writer, value).c_str(), CountProblem(value, maximum).c_str(),
                fallback);
    return std::nullopt;
}

std::string ConfigText(const Json::Value& object, const char* key, const std::string& fallback) {
    const Json::Value& value = JsonMember(object, key);
    return value.isString() ? value.asString() : fallback;
}

Json::Value& WritableSection(Json::Value& document, const char* name) {
    if (!document.isObject()) document = Json::Value(Json::objectValue);
    Json::Value& section = document[name];
    if (!section.isObject()) section = Json::Value(Json::objectValue);
    return section;
}
