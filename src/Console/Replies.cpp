/*
 * Builds and sends the console's replies. A success is turned into a failure when this thread's
 * count of failed database writes has changed since the running command began. CommandWrites saves
 * that count on construction and gives back the enclosing command's saved count on destruction.
 */
#include "Console/Replies.h"

#include "Console/CommandChannel.h"
#include "Database/SqlDb.h"

namespace {

// SqlDb::FailedWritesOfThisThread when the command running on this thread began.
thread_local uint32_t failedWritesAtCommandStart = 0;

bool WriteFailedInCommand() { return SqlDb::FailedWritesOfThisThread() != failedWritesAtCommandStart; }

const char* const kNotStored = "Database write failed, the change is not stored";

}  // namespace

// Saving the outer start before overwriting it lets a nested command judge only its own writes,
// and lets the outer one resume afterwards.
CommandWrites::CommandWrites() : enclosing_(failedWritesAtCommandStart) {
    failedWritesAtCommandStart = SqlDb::FailedWritesOfThisThread();
}

CommandWrites::~CommandWrites() { failedWritesAtCommandStart = enclosing_; }

std::string CompactText(const Json::Value& value) {
    Json::FastWriter writer;
    return writer.write(value);
}

std::string IndentedText(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

void ReplyJson(const Json::Value& value) {
    // Only objects whose status is "success" are checked; failures and other values are written as
    // given.
    const bool success = value.isObject() && value["status"] == "success";
    if (success && WriteFailedInCommand()) {
        ReplyFail(kNotStored);
        return;
    }
    Channel().Write(CompactText(value));
}

void ReplySuccess() {
    Json::Value reply(Json::objectValue);
    reply["status"] = "success";
    ReplyJson(reply);
}

void ReplyFail(const std::string& message) {
    Json::Value reply(Json::objectValue);
    reply["status"] = "fail";
    reply["message"] = message;
    ReplyJson(reply);
}

void ReplyOk() { Channel().Write(WriteFailedInCommand() ? "ERROR\r\n" : "OK\r\n"); }

void ReplyUnopenedFile(const std::string& kind, const std::string& path, FileOpening opening) {
    Channel().Write("Unable to open " + kind + " file \"" + path + "\"" +
                    (opening == FileOpening::NotRegular ? ": not a regular file" : "") + "\n");
}

const char* const kWrongValueType = "Invalid json value type in command";
