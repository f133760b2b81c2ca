#pragma once
// Parsing JSON text that comes from outside (files, messages, answers,
// stored rows) into a jsoncpp value without exceptions: jsoncpp's reader
// throws when the nesting passes its limit, and its recursion would overrun
// the small stacks of the server's threads long before its default limit.

#include <json/json.h>

#include <cstdint>
#include <string>

// Deeper than any document the server reads or writes.
constexpr int32_t JsonTextDepthLimit = 64;

// Parses `text` into `value`. False, leaving `value` unchanged, when the text
// is no JSON or nests deeper than `depthLimit`. `allowComments` accepts
// C and C++ comments (configuration files).
bool ParseJsonText(const std::string& text, Json::Value& value, bool allowComments = false,
                   int32_t depthLimit = JsonTextDepthLimit);
