#pragma once
// Parsing JSON text that comes from outside (files, messages, answers,
// stored rows, command lines) without exceptions and within one nesting
// limit. The parsers recurse once per level (jsoncpp's reader), and so do
// the copies, writers and walks of a parsed value, on whatever thread holds
// it: the depth is checked on the text first, without recursion, by
// JsonNestingWithinLimit, which every jsoncpp reader of outside JSON calls
// (the forwarders' bodies, which another parser reads, are held to the same
// limit while that parse runs).

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

// How deep arrays and objects of outside JSON may nest (the outermost is
// level 1): twice the deepest document the server is given (8 levels: a
// cloud answer's application-network options). The limit must fit the
// smallest stack that parses: a 32 KB server thread (console, application
// port), where the deepest caller is a console command run from the eighth
// nested include file. On x86-64 each level costs jsoncpp's reader 463
// bytes and that command takes 23.5 KB at 16 levels, about 29.5 KB with the
// thread's own needs (bench/README.md, "Stack of outside JSON"). The 32-bit
// gateway's frames are smaller, which leaves it the larger margin.
constexpr uint32_t JsonNestingLimit = 16;

// Whether no array or object of `text` lies deeper than JsonNestingLimit.
// One pass without recursion, skipping strings and comments as the readers
// do. Text that is no JSON may pass; its parser refuses it.
bool JsonNestingWithinLimit(const char* text, size_t length);

enum class JsonTextOutcome { Parsed, NotJson, TooDeep };

// Parses `text` into `value`; anything but Parsed leaves `value` unchanged.
// `allowComments` accepts C and C++ comments (configuration files, command
// lines, stored rows).
JsonTextOutcome ReadJsonText(const std::string& text, Json::Value& value, bool allowComments = false);
// The same, true when parsed.
bool ParseJsonText(const std::string& text, Json::Value& value, bool allowComments = false);

// What a message that says a text was not read adds to say why it nested
// too deep: ": JSON nested deeper than 16 levels" for TooDeep, else nothing.
std::string JsonDepthNote(JsonTextOutcome outcome);

// `value` as JSON text on one line, without a line feed at its end.
std::string CompactJsonText(const Json::Value& value);
