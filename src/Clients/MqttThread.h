#pragma once
// Delivery of application events: MqttThread alone drains the application
// event queue, publishes each event on MQTT ("lora/<eui>/<event>", QoS 1) when
// MQTT is enabled, and, while this node is active, sends it to the local
// application-data uplink port as "<topic> <payload>" followed by "\r\n". It
// also keeps the broker connection alive: a keep-alive on "lora/net_keepalive"
// every 5 s, and a new client when the connection or the echo is lost. No step
// of it waits for the broker. It owns the client and, as it ends, stops it.

#include <cstdint>
#include <memory>
#include <string>

#include "Clients/Mosquitto.h"

struct MqttMessage;

// The process-wide client, or null. Start-up creates the first one; the MQTT
// thread replaces it when it rebuilds the connection.
std::shared_ptr<Mosquitto> MqttClient();
// Replaces the process-wide client; the old one, once no caller holds it any
// more, is stopped without a wait and deleted once its network thread has
// ended.
void SetMqttClient(std::shared_ptr<Mosquitto> client);

// Takes the process-wide client away and stops it (Mosquitto::Stop), waiting
// at most `timeoutMs` for its network thread. False when a message handler
// still held that thread: its connection is closed, and the thread ends and
// deletes the client once the handler returns.
bool StopMqttClient(uint32_t timeoutMs);

// A new client with the network EUI as client id, connecting to the "mqtt"
// section's host and port (127.0.0.1:1883 when either is missing)
// `connectDelayMs` after the call.
std::shared_ptr<Mosquitto> CreateConfiguredMqttClient(uint32_t connectDelayMs = 0);

// Stamps the keep-alive echo time (called by the client's network thread).
void NoteMqttKeepAliveReceived();

// "lora/<eui>/<event>", or "lora/<event>" for an empty eui.
std::string EventTopic(const MqttMessage& message);

// The thread routine; ends when the stop flag is set, 1 s after its last
// delivery (the events published last leave meanwhile), having stopped the
// client (at most Mosquitto::NetworkThreadEndWaitMs more).
void* MqttThread(void*);
