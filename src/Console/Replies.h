#pragma once
// The reply forms every console handler shares: compact JSON objects (one
// line and a line feed, members in ascending byte order of their keys), the
// status objects {"status":"success"} and {"message":...,"status":"fail"},
// indented JSON, and the plain acknowledgements.

#include <json/json.h>

#include <string>

std::string CompactText(const Json::Value& value);  // ends with a line feed
std::string IndentedText(const Json::Value& value);  // ends with a line feed

void ReplyJson(const Json::Value& value);
void ReplySuccess();
void ReplyFail(const std::string& message);
void ReplyOk();  // "OK\r\n"

// The failure message of a request holding a JSON value of the wrong type.
extern const char* const kWrongValueType;
