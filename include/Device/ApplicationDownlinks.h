#pragma once
// Downlinks and queue commands from applications: messages on the topics
// "lora/<DevEUI>/down" (queue a downlink) and "lora/<DevEUI>/clear" (empty
// the device's queue), from MQTT and from the local application-data port.
// Every failure is logged and ends the handling of that one message; the
// outcome is told to the application as the events "down_queued",
// "down_dropped", "queue_full" and "cleared".
//
// Thread-safe: the device list's mutex is held for the lookup only, the
// device's lock around every change of its queue.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Device;

// Handles one application message by the last level of its topic: "down",
// "clear" (any case), or "orrin" (handed to the installed cloud answer
// handler); others are ignored. A "down" message whose `deveui` member names
// another device than the topic is refused.
void DispatchAppMessage(const std::string& topic, const std::string& payload);

// Checks and decodes one downlink (`message`, changed in place: `deveui`,
// `data_size`, `port` and `id` are brought in line), stores it in the
// downlink queue table, queues it in the device and tells the application.
// `device` may be null: the device is then found by the message's `deveui`.
// `recordId` receives the new table row id (0 until one is created). True
// when the downlink was stored and queued; false when it was dropped,
// including when its row could not be stored. A `data` member that is no
// clean base64 text, or holds more bytes than a queued downlink carries
// (DeviceTransmitController::PayloadSizeFault), and a confirmed downlink to
// a multicast group are refused before anything is stored: "down_dropped"
// carries the message with an `error` text that says why (the sizes, for a
// payload too long), which `message` keeps.
bool QueueApplicationDownlink(std::shared_ptr<Device> device, Json::Value& message, int64_t& recordId);

// Where messages on "lora/orrin" go (the cloud client installs its answer
// handler); until one is installed they are dropped with a DEBUG line.
using CloudAnswerHandler = std::function<void(const std::string& topic, const std::string& payload)>;
void SetCloudAnswerHandler(CloudAnswerHandler handler);
