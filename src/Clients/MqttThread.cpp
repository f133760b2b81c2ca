#include "Clients/MqttThread.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include "Device/MqttMessageQueue.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/NodeRole.h"
#include "Utilities/Time.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/Logger.h"

namespace {

const char* const KeepAliveTopic = "lora/net_keepalive";
constexpr uint64_t KeepAlivePublishIntervalMs = 5000;
constexpr uint64_t KeepAliveLostAfterMs = 30000;
// Pause between passes over the queue while events keep coming.
constexpr uint32_t BatchPauseMs = 100;
constexpr uint16_t DefaultAppPortUp = 1784;
// Which keep-alive topics are in use: the network's, not the cloud connector's.
constexpr int32_t NetworkKeepAlive = 1;
constexpr int32_t CloudKeepAlive = 0;

std::mutex clientMutex;
std::shared_ptr<Mosquitto> client;

// Guarded by the event-queue lock.
uint64_t lastKeepAliveReceivedMs = 0;
uint64_t lastKeepAlivePublishedMs = 0;

UdpSocket appDataUpSocket;

VDR::Lock& EventLock() { return ApplicationEventQueue().Lock(); }

void PublishKeepAlive(Mosquitto* mqtt) {
    if (mqtt) mqtt->Publish(KeepAliveTopic, nullptr, 0);
    lastKeepAlivePublishedMs = MonotonicMs();
}

struct DeliverySettings {
    bool mqttEnabled;
    sockaddr_in appPortUp;
};

DeliverySettings ReadSettings() {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& document = ConfigurationDocument();
    DeliverySettings settings{};
    settings.mqttEnabled = ConfigFlag(JsonMember(document, "mqtt"), "enabled");
    uint32_t port = ConfigUnsigned(JsonMember(document, "udp"), "appPortUp", DefaultAppPortUp);
    settings.appPortUp.sin_family = AF_INET;
    settings.appPortUp.sin_port = htons(static_cast<uint16_t>(port));
    settings.appPortUp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return settings;
}

// The keep-alive check of one pass: publishes the keep-alive when due and says
// whether the connection is healthy.
bool KeepAliveHealthy() {
    std::lock_guard<VDR::Lock> guard(EventLock());
    std::shared_ptr<Mosquitto> mqtt = MqttClient();
    uint64_t now = MonotonicMs();
    if (now - lastKeepAlivePublishedMs > KeepAlivePublishIntervalMs) PublishKeepAlive(mqtt.get());
    bool echoFresh = lastKeepAliveReceivedMs > now || now - lastKeepAliveReceivedMs <= KeepAliveLostAfterMs;
    return mqtt && mqtt->IsConnected() && echoFresh;
}

void RebuildClient() {
    {
        std::lock_guard<VDR::Lock> guard(EventLock());
        std::shared_ptr<Mosquitto> old = MqttClient();
        uint64_t now = MonotonicMs();
        LOG_DEBUG("MQTT disconnected NET: %d ORRIN: %d Connected: %d Keepalive: %llu.", NetworkKeepAlive,
                  CloudKeepAlive, (old && old->IsConnected()) ? 1 : 0,
                  static_cast<unsigned long long>(now - lastKeepAliveReceivedMs));
    }
    // The old client's network thread is stopped before the new client exists.
    SetMqttClient(nullptr);
    if (!SleepUnlessStopped(1000)) return;
    SetMqttClient(CreateConfiguredMqttClient());
    if (!SleepUnlessStopped(2000)) return;
    {
        std::lock_guard<VDR::Lock> guard(EventLock());
        PublishKeepAlive(MqttClient().get());
    }
    SleepUnlessStopped(6000);
}

void SendToApplicationPort(const MqttMessage& message, const std::string& topic, const sockaddr_in& destination) {
    std::string datagram = topic + " " + reinterpret_cast<const char*>(message.payload.data());
    static const uint8_t LineEnd[2] = {'\r', '\n'};
    bool sent = datagram.size() <= UINT16_MAX &&
                appDataUpSocket.Send(destination, reinterpret_cast<const uint8_t*>(datagram.data()),
                                     static_cast<uint16_t>(datagram.size()));
    if (!sent) LOG_ERROR("UDP message send on socket failed");
    if (!appDataUpSocket.Send(destination, LineEnd, sizeof LineEnd)) LOG_ERROR("UDP message send on socket failed");
}

// One event off the queue, published and sent. The event-queue lock is held
// only to take the event: producers never wait for a delivery, and this
// thread alone takes events off the queue, so they leave in the order they came.
void DeliverNext(const DeliverySettings& settings) {
    std::unique_ptr<MqttMessage> message = ApplicationEventQueue().PopFront();
    if (!message) {
        LOG_WARNING("NULL message pulled from mqtt queue");
        SleepMs(100);
        return;
    }
    std::string topic = EventTopic(*message);
    if (settings.mqttEnabled) {
        std::shared_ptr<Mosquitto> mqtt = MqttClient();
        if (mqtt) mqtt->Publish(topic, message->payload.data(), message->length);
    }
    if (NodeRole::IsActive()) SendToApplicationPort(*message, topic, settings.appPortUp);
}

// How long an idle thread may block: until the next keep-alive is due, or
// without limit when MQTT is off.
int32_t IdleWaitMs(const DeliverySettings& settings) {
    if (!settings.mqttEnabled) return -1;
    std::lock_guard<VDR::Lock> guard(EventLock());
    const uint64_t sincePublished = MonotonicMs() - lastKeepAlivePublishedMs;
    return static_cast<int32_t>(KeepAlivePublishIntervalMs + 1 - std::min(sincePublished, KeepAlivePublishIntervalMs));
}

// Delivers events until the stop flag is set (returns normally) or an
// exception ends the pass (thrown on). Events that come while the queue is
// being emptied leave in batches, one pass every BatchPauseMs; only a queue
// found empty after such a pause blocks until the next push.
void DeliveryLoop(const DeliverySettings& settings) {
    bool delivered = false;
    while (!StopFlag.load()) {
        if (settings.mqttEnabled && !KeepAliveHealthy()) {
            RebuildClient();
            continue;
        }
        if (ApplicationEventQueue().Empty()) {
            if (delivered)
                SleepUnlessStopped(BatchPauseMs);
            else
                ApplicationEventQueue().WaitUntilNotEmpty(IdleWaitMs(settings), StopFlag.Descriptor());
            delivered = false;
            continue;
        }
        DeliverNext(settings);
        delivered = true;
    }
}

}  // namespace

std::shared_ptr<Mosquitto> MqttClient() {
    std::lock_guard<std::mutex> guard(clientMutex);
    return client;
}

void SetMqttClient(std::shared_ptr<Mosquitto> replacement) {
    std::shared_ptr<Mosquitto> old;
    {
        std::lock_guard<std::mutex> guard(clientMutex);
        old = std::move(client);
        client = std::move(replacement);
    }
    old.reset();
}

std::shared_ptr<Mosquitto> CreateConfiguredMqttClient() {
    std::string id;
    std::string host = "127.0.0.1";
    int32_t port = 1883;
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        const Json::Value& document = ConfigurationDocument();
        const Json::Value& mqtt = JsonMember(document, "mqtt");
        id = ConfigText(JsonMember(document, "network"), "eui");
        if (mqtt.isMember("host") && mqtt.isMember("port")) {
            host = ConfigText(mqtt, "host", host);
            port = ConfigInteger(mqtt, "port", port);
        }
    }
    return std::make_shared<Mosquitto>(id, host, port);
}

void NoteMqttKeepAliveReceived() {
    std::lock_guard<VDR::Lock> guard(EventLock());
    lastKeepAliveReceivedMs = MonotonicMs();
}

std::string EventTopic(const MqttMessage& message) {
    if (message.eui.empty()) return "lora/" + message.event;
    return "lora/" + message.eui + "/" + message.event;
}

void* MqttThread(void*) {
    RunningThread running;
    {
        std::lock_guard<VDR::Lock> guard(EventLock());
        lastKeepAliveReceivedMs = MonotonicMs();
    }
    DeliverySettings settings = ReadSettings();
    SleepMs(100);
    while (!StopFlag.load()) {
        if (!appDataUpSocket.Open(0, 0, "127.0.0.1")) {
            LOG_ERROR("Failed to open appDataUp socket");
            SleepUnlessStopped(6000);
            continue;
        }
        try {
            DeliveryLoop(settings);
        } catch (const Exception& e) {
            LOG_ERROR("%s", e.ThreadText("MQTT Thread Msg exception : ").c_str());
            appDataUpSocket.Close();
            SleepUnlessStopped(1000);
            continue;
        }
    }
    appDataUpSocket.Close();
    SleepMs(1000);
    return nullptr;
}
