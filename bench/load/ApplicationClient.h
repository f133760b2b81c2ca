#pragma once
// The application side of the load: one MQTT client on the test broker that
// counts the "up" events of the simulated devices (each frame counter once),
// measures how long after its reception at the gateway each event arrived,
// and publishes application downlinks. libmosquitto's network thread runs
// the callbacks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SimulatedDevices.h"

struct mosquitto;
class GatewayFleet;

class ApplicationClient {
public:
    ApplicationClient(uint16_t brokerPort, SimulatedDevices& devices, const GatewayFleet& fleet);
    ~ApplicationClient();
    ApplicationClient(const ApplicationClient&) = delete;
    ApplicationClient& operator=(const ApplicationClient&) = delete;

    // Connects and subscribes; false after `timeoutMs`.
    bool Connect(uint32_t timeoutMs);
    // Queues a 4-byte downlink on FPort 2 for device `index`.
    bool PublishDownlink(uint32_t index);
    // Publishes `payload` on "lora/orrin", as the cloud connector publishes its answers.
    bool PublishCloudAnswer(const std::string& payload);

    // Events delivered per second from now on are counted in the timeline.
    void StartTimeline();

    uint64_t UpEvents() const { return upEvents_.load(); }
    uint64_t Duplicates() const { return duplicates_.load(); }
    uint64_t Strangers() const { return strangers_.load(); }
    uint64_t DownQueued() const { return downQueued_.load(); }
    uint64_t DownlinksPublished() const { return published_.load(); }
    // Events per whole second since StartTimeline.
    std::vector<uint64_t> Timeline();
    // Gateway-reception-to-event delays, µs.
    std::vector<int64_t> LatenciesUs();

private:
    static void OnConnect(mosquitto*, void* self, int result);
    static void OnSubscribe(mosquitto*, void* self, int, int, const int*);
    static void OnMessage(mosquitto*, void* self, const struct mosquitto_message* message);
    void HandleUp(const std::string& devEuiText, const char* payload, size_t length);

    SimulatedDevices& devices_;
    const GatewayFleet& fleet_;
    uint16_t port_;
    mosquitto* client_ = nullptr;
    std::atomic<int> subscriptions_{0};
    std::atomic<uint64_t> upEvents_{0};
    std::atomic<uint64_t> duplicates_{0};
    std::atomic<uint64_t> strangers_{0};
    std::atomic<uint64_t> downQueued_{0};
    std::atomic<uint64_t> published_{0};

    std::mutex mutex_;  // guards what follows
    bool timelineOn_ = false;
    std::chrono::steady_clock::time_point timelineStart_;
    std::vector<uint64_t> timeline_;
    std::vector<int64_t> latenciesUs_;
};
