/*
 * Reads a configuration file or text into a JSON document without throwing, and tells apart a
 * missing file, text that is not JSON and nesting that is too deep.
 */
#include "NetworkServer/ConfigurationFile.h"

#include <fstream>
#include <sstream>

#include "Utilities/JsonText.h"

bool ParseConfigurationText(const std::string& text, Json::Value& document) {
    return ParseJsonText(text, document, true);
}

ConfigurationFileResult LoadConfigurationFile(const std::string& path, Json::Value& document) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is Missing rather than Invalid, so absence stays distinct from
    // bad content.
    if (!in) return ConfigurationFileResult::Missing;
    std::ostringstream text;
    text << in.rdbuf();
    switch (ReadJsonText(text.str(), document, true)) {
        case JsonTextOutcome::Parsed:
            return ConfigurationFileResult::Loaded;
        case JsonTextOutcome::TooDeep:
            return ConfigurationFileResult::TooDeep;
        case JsonTextOutcome::NotJson:
            break;
    }
    return ConfigurationFileResult::Invalid;
}

std::string ConfigurationFileProblem(ConfigurationFileResult result) {
    if (result == ConfigurationFileResult::TooDeep) return JsonDepthNote(JsonTextOutcome::TooDeep);
    return ", invalid JSON";
}
