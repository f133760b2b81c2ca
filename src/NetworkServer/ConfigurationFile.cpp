#include "NetworkServer/ConfigurationFile.h"

#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Nesting the reader accepts; configuration files are a few levels deep.
constexpr int ConfigurationStackLimit = 256;

}  // namespace

bool ParseConfigurationText(const std::string& text, Json::Value& document) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["stackLimit"] = ConfigurationStackLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    Json::Value parsed;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
    } catch (const Json::Exception&) {
        // The reader throws when the nesting passes its limit.
        return false;
    }
    document.swap(parsed);
    return true;
}

ConfigurationFileResult LoadConfigurationFile(const std::string& path, Json::Value& document) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ConfigurationFileResult::Missing;
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfigurationText(text.str(), document) ? ConfigurationFileResult::Loaded
                                                        : ConfigurationFileResult::Invalid;
}
