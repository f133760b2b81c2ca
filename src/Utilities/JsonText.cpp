/*
 * Checks the nesting depth of JSON text in one flat pass, then parses it with a jsoncpp
 * CharReader, and writes values back as one-line text. ReadJsonText runs the depth scan before it
 * builds any reader, so no recursive parse starts on text that is too deep. The reader gets the
 * comment option and a stack limit one above JsonNestingLimit, and every failure, whether reported
 * or thrown, becomes an outcome rather than an exception. The parse goes into a local value, which
 * is swapped into the caller's only on success.
 */
#include "Utilities/JsonText.h"

#include <memory>

namespace {

// Where the scan of a text stands outside JSON proper: in a string (after a
// backslash there), or in a comment (after a '*' in a block comment).
enum class Scan { Json, String, Escape, LineComment, BlockComment, BlockCommentStar };

// The state after `c` in a string or a comment.
Scan SkipStep(Scan scan, char c) {
    // Inside a string, a backslash moves to Escape and the next character, whatever it is, returns
    // to String, so an escaped quote never ends the string.
    switch (scan) {
        case Scan::String:
            return c == '\\' ? Scan::Escape : c == '"' ? Scan::Json : Scan::String;
        case Scan::Escape:
            return Scan::String;
        case Scan::LineComment:
            return c == '\n' || c == '\r' ? Scan::Json : Scan::LineComment;
        case Scan::BlockComment:
            return c == '*' ? Scan::BlockCommentStar : Scan::BlockComment;
        case Scan::BlockCommentStar:
            return c == '/' ? Scan::Json : c == '*' ? Scan::BlockCommentStar : Scan::BlockComment;
        case Scan::Json:
            break;
    }
    return Scan::Json;
}

}  // namespace

bool JsonNestingWithinLimit(const char* text, size_t length) {
    uint32_t depth = 0;
    Scan scan = Scan::Json;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (scan != Scan::Json) {
            scan = SkipStep(scan, c);
        } else if (c == '"') {
            scan = Scan::String;
        } else if (c == '[' || c == '{') {
            if (++depth > JsonNestingLimit) return false;
        } else if (c == ']' || c == '}') {
            // A stray closer at depth 0 is ignored, so the unsigned count cannot wrap.
            if (depth > 0) --depth;
        } else if (c == '/' && i + 1 < length && (text[i + 1] == '/' || text[i + 1] == '*')) {
            scan = text[i + 1] == '/' ? Scan::LineComment : Scan::BlockComment;
            ++i;
        }
    }
    return true;
}

JsonTextOutcome ReadJsonText(const std::string& text, Json::Value& value, bool allowComments) {
    if (!JsonNestingWithinLimit(text.data(), text.size())) return JsonTextOutcome::TooDeep;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = allowComments;
    // The reader counts the value inside the deepest array as one more level.
    builder["stackLimit"] = JsonNestingLimit + 1;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return JsonTextOutcome::NotJson;
    } catch (const Json::Exception&) {
        return JsonTextOutcome::NotJson;
    }
    value.swap(parsed);
    return JsonTextOutcome::Parsed;
}

bool ParseJsonText(const std::string& text, Json::Value& value, bool allowComments) {
    return ReadJsonText(text, value, allowComments) == JsonTextOutcome::Parsed;
}

std::string JsonDepthNote(JsonTextOutcome outcome) {
    if (outcome != JsonTextOutcome::TooDeep) return std::string();
    return ": JSON nested deeper than " + std::to_string(JsonNestingLimit) + " levels";
}

std::string CompactJsonText(const Json::Value& value) {
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(value);
}
