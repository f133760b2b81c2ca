#pragma once
// Where application messages coming in over MQTT or the application-data
// downlink port go: one handler taking (topic, payload). The device side's
// dispatcher is installed at start-up; until a handler is installed incoming
// messages are dropped with a DEBUG line. Thread-safe.

#include <functional>
#include <string>

using AppMessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

// Installs `handler` (an empty one removes it).
void SetAppMessageHandler(AppMessageHandler handler);

// Hands one message to the installed handler. Exceptions of the handler pass
// to the caller, which logs them.
void HandleAppMessage(const std::string& topic, const std::string& payload);
