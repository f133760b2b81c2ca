#include "Console/Replies.h"

#include "Console/CommandChannel.h"

std::string CompactText(const Json::Value& value) {
    Json::FastWriter writer;
    return writer.write(value);
}

std::string IndentedText(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

void ReplyJson(const Json::Value& value) { Channel().Write(CompactText(value)); }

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

void ReplyOk() { Channel().Write("OK\r\n"); }

const char* const kWrongValueType = "Invalid json value type in command";
