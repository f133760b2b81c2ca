#pragma once
// The reply forms every console handler shares: compact JSON objects (one
// line and a line feed, members in ascending byte order of their keys), the
// status objects {"status":"success"} and {"message":...,"status":"fail"},
// indented JSON, and the plain acknowledgements.
//
// A success reply ({"status":"success"}, a JSON object with that status, or
// "OK") given while a command runs after a database write of that command
// failed becomes a failure reply ({"status":"fail"} or "ERROR"): nothing is
// acknowledged that was not stored.

#include <json/json.h>

#include <cstdint>
#include <string>

#include "Utilities/RegularFile.h"

std::string CompactText(const Json::Value& value);  // ends with a line feed
std::string IndentedText(const Json::Value& value);  // ends with a line feed

void ReplyJson(const Json::Value& value);
void ReplySuccess();
void ReplyFail(const std::string& message);
void ReplyOk();  // "OK\r\n"
// A file the command names that was not opened (`opening` is not Regular):
// "Unable to open <kind> file "<path>"", then ": not a regular file" when it
// is none, and a line feed.
void ReplyUnopenedFile(const std::string& kind, const std::string& path, FileOpening opening);

// Lives while one command runs on the calling thread: the success replies
// look at the database writes of this thread from its construction on.
class CommandWrites {
public:
    CommandWrites();
    ~CommandWrites();  // the enclosing command's start holds again
    CommandWrites(const CommandWrites&) = delete;
    CommandWrites& operator=(const CommandWrites&) = delete;

private:
    uint32_t enclosing_;
};

// The failure message of a request holding a JSON value of the wrong type.
extern const char* const kWrongValueType;
