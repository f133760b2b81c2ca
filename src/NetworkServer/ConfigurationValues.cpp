/*
 * Reads typed settings from a JSON configuration without throwing or adding members: JsonMember
 * returns a shared null for anything absent, and the typed readers return their fallback when the
 * type does not match. Counts, intervals and ports go through ReadCount, which accepts JSON whole
 * numbers or decimal text and records why a value was refused. CheckedCount turns that reason into
 * a warning, while ConfigCount and ConfigPort return nothing without a word.
 */
#include "NetworkServer/ConfigurationValues.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "Vdr/Logger.h"

const Json::Value& JsonMember(const Json::Value& object, const char* key) {
    static const Json::Value null;
    if (!object.isObject()) return null;
    // find looks the key up without inserting it, so reading a missing key leaves the document
    // unchanged.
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

// What keeps a value from being a count up to the maximum.
enum class CountProblem { None, NotWhole, Negative, AboveMaximum };

struct CountReading {
    uint64_t value = 0;
    CountProblem problem = CountProblem::None;
};

CountReading Refused(CountProblem problem) { return CountReading{0, problem}; }

// Decimal digits with blanks around them; a sign makes it negative.
CountReading ReadDecimal(const std::string& text, uint64_t maximum) {
    size_t at = 0;
    while (at < text.size() && IsBlank(text[at])) ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    const size_t first = at;
    uint64_t value = 0;
    bool above = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // This tests value*10+digit <= maximum without overflowing: with maximum 65535, after 6553
        // a digit 5 gives (65535-5)/10 = 6553, which is kept, while a 6 gives 6552 < 6553. That
        // sets above, and the value stops growing while the rest of the text is still scanned.
        if (digit > maximum || value > (maximum - digit) / 10) above = true;
        if (!above) value = value * 10 + digit;
    }
    const size_t last = at;
    while (at < text.size() && IsBlank(text[at])) ++at;
    // The shape is checked first, so "-x" or "12a" is NotWhole rather than Negative; "-0" still
    // reads as negative.
    if (last == first || at != text.size()) return Refused(CountProblem::NotWhole);
    if (negative) return Refused(CountProblem::Negative);
    if (above) return Refused(CountProblem::AboveMaximum);
    return CountReading{value, CountProblem::None};
}

CountReading ReadCount(const Json::Value& value, uint64_t maximum) {
    // Text is read digit by digit, so "  42 " gives 42, but "4.2" or "0x10" is NotWhole.
    if (value.isString()) return ReadDecimal(value.asString(), maximum);
    if (value.isBool() || !value.isNumeric()) return Refused(CountProblem::NotWhole);
    if (value.isUInt64()) {
        if (value.asUInt64() > maximum) return Refused(CountProblem::AboveMaximum);
        return CountReading{value.asUInt64(), CountProblem::None};
    }
    // Only negatives and numbers that isUInt64 rejects reach this point: a negative is refused as
    // such and a fraction as NotWhole. A whole number left here lies beyond the uint64 range, so
    // it is above any maximum.
    const double number = value.asDouble();
    if (number < 0) return Refused(CountProblem::Negative);
    if (std::floor(number) != number) return Refused(CountProblem::NotWhole);
    return Refused(CountProblem::AboveMaximum);
}

std::string ProblemText(CountProblem problem, uint64_t maximum) {
    switch (problem) {
        case CountProblem::Negative:
            return "is negative";
        case CountProblem::AboveMaximum:
            return "is above the maximum of " + std::to_string(maximum);
        default:
            return "is not a whole number";
    }
}

}  // namespace

std::optional<uint64_t> ConfigCount(const Json::Value& value, uint64_t maximum) {
    const CountReading reading = ReadCount(value, maximum);
    if (reading.problem != CountProblem::None) return std::nullopt;
    return reading.value;
}

std::optional<uint64_t> CheckedCount(const char* name, const Json::Value& value, uint64_t maximum,
                                     const char* fallback) {
    // A missing member comes back from JsonMember as null, so it yields nothing without a warning.
    if (value.isNull()) return std::nullopt;
    const CountReading reading = ReadCount(value, maximum);
    if (reading.problem == CountProblem::None) return reading.value;
    // Empty indentation writes the offending value on one line, such as -3 or {"a":1}, inside the
    // warning.
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    LOG_WARNING("%s %s %s, %s", name, Json::writeString(writer, value).c_str(),
                ProblemText(reading.problem, maximum).c_str(), fallback);
    return std::nullopt;
}

std::optional<uint16_t> ConfigPort(const Json::Value& value) {
    const CountReading reading = ReadCount(value, UINT16_MAX);
    // Zero passes ReadCount but is no port, so it is refused here; 65536 is already refused as
    // AboveMaximum.
    if (reading.problem != CountProblem::None || reading.value == 0) return std::nullopt;
    return static_cast<uint16_t>(reading.value);
}

std::string ConfigText(const Json::Value& object, const char* key, const std::string& fallback) {
    const Json::Value& value = JsonMember(object, key);
    return value.isString() ? value.asString() : fallback;
}

Json::Value& WritableSection(Json::Value& document, const char* name) {
    // A document of another type is replaced whole by an empty object, which drops its content
    // before the section is created.
    if (!document.isObject()) document = Json::Value(Json::objectValue);
    Json::Value& section = document[name];
    // operator[] creates a missing member as null, which is then made an object; an existing value
    // that is not an object is overwritten.
    if (!section.isObject()) section = Json::Value(Json::objectValue);
    return section;
}
