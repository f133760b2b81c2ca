#pragma once
// The application event queue: every event the server tells applications about
// (uplinks, joins, downlink results, statistics) is queued here by its producer
// on any thread and taken off by the MQTT thread alone, which publishes it on
// MQTT and sends it to the local application-data port.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/WakeEvent.h"
#include "Vdr/Lock.h"

// One queued event. `payload` holds `length` bytes followed by one zero byte,
// so the consumer can also use it as text.
struct MqttMessage {
    std::vector<uint8_t> payload;
    int32_t length = 0;
    // Topic key: normally the DevEUI text; empty for events about no device.
    std::string eui;
    std::string event;
};

// First-in first-out queue of messages under one lock, the event-queue lock.
// The queue owns a message from Push until PopFront hands it over.
class MqttMessageQueue {
public:
    MqttMessageQueue() = default;
    MqttMessageQueue(const MqttMessageQueue&) = delete;
    MqttMessageQueue& operator=(const MqttMessageQueue&) = delete;

    // The event-queue lock. Push, PopFront, Empty and Size take it themselves;
    // the consumer may hold it around a whole delivery (it is re-entrant), and
    // the MQTT keep-alive times are guarded by it too.
    VDR::Lock& Lock() { return lock_; }

    void Push(std::unique_ptr<MqttMessage> message);
    // The head message, or null when the queue is empty.
    std::unique_ptr<MqttMessage> PopFront();
    // Up to `count` messages from the head, oldest first, under one hold of the lock.
    std::vector<std::unique_ptr<MqttMessage>> PopFront(size_t count);
    bool Empty();
    size_t Size();
    // Consumer only: waits until the queue holds a message, `stopDescriptor`
    // is readable or `timeoutMs` has passed (-1: no limit). True when a
    // message waits. Only a push onto the queue while the consumer waits
    // here costs the producer a wake-up.
    bool WaitUntilNotEmpty(int32_t timeoutMs, int32_t stopDescriptor);

private:
    VDR::Lock lock_;
    std::deque<std::unique_ptr<MqttMessage>> messages_;
    // Guarded by lock_.
    bool consumerWaiting_ = false;
    WakeEvent pushed_;
};

// The process-wide queue.
MqttMessageQueue& ApplicationEventQueue();

// Appends a copy of `length` bytes of `payload` (may be null when `length` is
// 0) as event `event` under topic key `eui`. Returns true; false only when the
// message could not be allocated ("Failed to create MQTT message, out of memory").
bool QueueMqttMessage(const std::string& eui, const std::string& event, const uint8_t* payload,
                      int32_t length);
// The same for a text payload.
bool QueueMqttMessage(const std::string& eui, const std::string& event, const std::string& payload);
