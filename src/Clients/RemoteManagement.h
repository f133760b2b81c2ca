#pragma once
// The gateway's remote management ("kivrel") as a check-in answer sets it:
// the gateway's management tool `morvath` is run in the background with the
// enable flag, account key, server name and app-store URL from the answer,
// unless the gateway's local management interface already reports that
// account key and server name.
//
// The tool runs without a shell, each value as one argument of its own, so
// no character of the answer is read as a command. The read-back commands
// are fixed texts. The account key is never logged.

#include <json/json.h>

#include <string>

namespace RemoteManagement {

// Applies `kivrel` (an object) when the `network` section's `orrinKivrel` is
// true and the gateway runs the Brivane firmware; otherwise does nothing.
void Apply(const Json::Value& kivrel);

// `serverName` with every "https://" removed.
std::string WithoutHttpsScheme(std::string serverName);

}  // namespace RemoteManagement
