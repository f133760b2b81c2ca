#include "Utilities/JsonText.h"

#include <memory>

bool ParseJsonText(const std::string& text, Json::Value& value, bool allowComments, int32_t depthLimit) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = allowComments;
    builder["stackLimit"] = depthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
    } catch (const Json::Exception&) {
        return false;
    }
    value.swap(parsed);
    return true;
}
