#pragma once
// Reading the configuration file into a JSON value (comments allowed). Text
// that is no JSON, or JSON nested deeper than a configuration ever is, counts
// as invalid; nothing here throws.

#include <json/json.h>

#include <string>

enum class ConfigurationFileResult { Loaded, Missing, Invalid };

// Reads and parses the file at `path`; `document` is replaced only when the
// result is Loaded.
ConfigurationFileResult LoadConfigurationFile(const std::string& path, Json::Value& document);

// Parses `text` as configuration JSON into `document`; false (document
// unchanged) when it is invalid.
bool ParseConfigurationText(const std::string& text, Json::Value& document);
