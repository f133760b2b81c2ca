#include "NetworkServer/ConfigurationFile.h"

#include <fstream>
#include <sstream>

#include "Utilities/JsonText.h"

bool ParseConfigurationText(const std::string& text, Json::Value& document) {
    return ParseJsonText(text, document, true);
}

ConfigurationFileResult LoadConfigurationFile(const std::string& path, Json::Value& document) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ConfigurationFileResult::Missing;
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfigurationText(text.str(), document) ? ConfigurationFileResult::Loaded
                                                        : ConfigurationFileResult::Invalid;
}
