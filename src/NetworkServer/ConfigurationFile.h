#pragma once
// Reading the configuration file into a JSON value (comments allowed). Text
// that is no JSON is invalid, and JSON nested deeper than outside JSON may
// nest (Utilities/JsonText.h) too deep; nothing here throws.

#include <json/json.h>

#include <string>

enum class ConfigurationFileResult { Loaded, Missing, Invalid, TooDeep };

// Reads and parses the file at `path`; `document` is replaced only when the
// result is Loaded.
ConfigurationFileResult LoadConfigurationFile(const std::string& path, Json::Value& document);
// What is wrong with a file that was read but not loaded, as the end of the
// log line that ends start-up: ", invalid JSON" or ": " and the nesting it
// passed.
std::string ConfigurationFileProblem(ConfigurationFileResult result);

// Parses `text` as configuration JSON into `document`; false (document
// unchanged) when it is invalid.
bool ParseConfigurationText(const std::string& text, Json::Value& document);
