/*
 * Refuses an answer's text before parsing: first by its byte count, then by an upper estimate of
 * its JSON values from one character scan, compared with an allowance that grows with the text's
 * length.
 */
#include "Clients/AnswerBounds.h"

#include <cstdint>

namespace {

// At most how many values `text` holds if it is JSON: one, plus one per
// comma and per opening bracket outside strings.
size_t JsonValuesAtMost(const std::string& text) {
    size_t values = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // A backslash escapes the next character, so an escaped quote does not end the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ',' || c == '[' || c == '{') {
            ++values;
        }
    }
    return values;
}

}  // namespace

std::string AnswerRefusal(const std::string& text, const AnswerBounds& bounds) {
    if (text.size() > bounds.bytes) return "larger than " + std::to_string(bounds.bytes) + " bytes";
    // Example with the cloud bounds: a 1000-byte text allows 1024 + 1000 / 8 = 1149 values; with
    // bytesPerValue 0 only baseValues count.
    const size_t allowed = bounds.baseValues + (bounds.bytesPerValue != 0 ? text.size() / bounds.bytesPerValue : 0);
    const size_t values = JsonValuesAtMost(text);
    if (values <= allowed) return std::string();
    return std::to_string(static_cast<uint32_t>(values)) + " JSON values where at most " +
           std::to_string(static_cast<uint32_t>(allowed)) + " are taken";
}
