#pragma once
// An MQTT client for tests (libmosquitto): subscribes, publishes and collects
// the messages it receives.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

class MqttTestClient {
public:
    struct Message {
        std::string topic;
        std::string payload;
        int qos;
    };

    // Connects to 127.0.0.1:`port` (waits at most 5 s) and subscribes to `topics`.
    MqttTestClient(uint16_t port, const std::vector<std::string>& topics);
    ~MqttTestClient();
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    bool Connected() const;
    bool Publish(const std::string& topic, const std::string& payload, int qos = 1);

    // Waits at most `timeoutMs` for a message on `topic`; true and the message when one came.
    bool WaitFor(const std::string& topic, Message& out, uint32_t timeoutMs);
    // Number of messages received on `topic` so far.
    size_t Count(const std::string& topic);

private:
    static void OnMessage(mosquitto*, void* self, const struct mosquitto_message* message);
    static void OnSubscribe(mosquitto*, void* self, int, int, const int*);

    mosquitto* client_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    int subscribed_ = 0;
    bool connected_ = false;
};
