#include "Clients/Mosquitto.h"

#include <mutex>
#include <string>

#include "Clients/ApplicationMessages.h"
#include "Clients/MqttThread.h"
#include "NetworkServer/ConfigurationValues.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

const char* const KeepAliveTopic = "lora/net_keepalive";

// libmosquittopp is initialised before the base class builds its client.
const char* InitialisedLibrary(const std::string& clientId) {
    mosqpp::lib_init();
    return clientId.c_str();
}

}  // namespace

Mosquitto::Mosquitto(const std::string& clientId, const std::string& host, int32_t port)
    : mosqpp::mosquittopp(InitialisedLibrary(clientId), true),
      host_(host),
      clientId_(clientId),
      port_(port) {
    std::string user;
    std::string password;
    bool credentials;
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        const Json::Value& mqtt = JsonMember(ConfigurationDocument(), "mqtt");
        credentials = mqtt.isMember("username") && mqtt.isMember("password");
        user = ConfigText(mqtt, "username");
        password = ConfigText(mqtt, "password");
    }
    if (credentials) username_pw_set(user.c_str(), password.c_str());
    // Events go out at QoS 1; libmosquitto's default of 20 unacknowledged
    // publishes would hold every event behind a broker round trip per 20.
    max_inflight_messages_set(MaxInflightPublishes);
    // The loop runs on a thread of this client's own, so that a stop can
    // give up waiting for it.
    threaded_set(true);
    connect_async(host_.c_str(), port_, keepAlive_);
    network_ = std::thread([this] { RunNetworkLoop(); });
}

std::shared_ptr<Mosquitto> Mosquitto::Start(const std::string& clientId, const std::string& host, int32_t port) {
    return std::shared_ptr<Mosquitto>(new Mosquitto(clientId, host, port), [](Mosquitto* client) {
        if (client->Stop(NetworkThreadEndWaitMs)) delete client;
    });
}

Mosquitto::~Mosquitto() {
    if (network_.joinable()) network_.join();
    mosqpp::lib_cleanup();
}

// The loop ends once the client is disconnected (Stop) and after an error
// it cannot go on from; the MQTT thread then builds a new client.
void Mosquitto::RunNetworkLoop() {
    loop_forever(keepAlive_ * 1000);
    networkRunning_ = false;
    networkEnded_.Signal();
}

bool Mosquitto::Stop(uint32_t timeoutMs) {
    std::lock_guard<std::mutex> guard(stopMutex_);
    if (!network_.joinable()) return true;
    disconnect();
    // Let go on its own network thread (a callback held the last owner):
    // the thread ends after the callback, nothing can wait for it here.
    if (std::this_thread::get_id() == network_.get_id()) return false;
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    while (networkRunning_.load()) {
        const uint64_t now = MonotonicMs();
        if (now >= deadline) {
            LOG_WARNING("MQTT - network thread still busy %u ms after the disconnect, left to end by itself", timeoutMs);
            return false;
        }
        WaitReadable({networkEnded_.Descriptor()}, static_cast<int32_t>(deadline - now));
    }
    network_.join();
    return true;
}

bool Mosquitto::Publish(const std::string& topic, const uint8_t* payload, int32_t length) {
    return publish(nullptr, topic.c_str(), length, payload, 1, false) == MOSQ_ERR_SUCCESS;
}

void Mosquitto::on_connect(int rc) {
    if (rc != 0) {
        LOG_ERROR("MQTT - Impossible to connect with server(%d)", rc);
        return;
    }
    LOG_TRACE("MQTT - connected with server %s", host_.c_str());
    connected_ = true;
    subscribe(nullptr, "lora/+/+", 2);
    subscribe(nullptr, "lora/orrin", 2);
    subscribe(nullptr, KeepAliveTopic, 2);
}

void Mosquitto::on_disconnect(int rc) {
    LOG_TRACE("MQTT - disconnected (%d)", rc);
    connected_ = false;
}

void Mosquitto::on_publish(int) {}

void Mosquitto::on_message(const struct mosquitto_message* message) {
    if (message == nullptr || message->topic == nullptr) return;
    std::string topic = message->topic;
    if (topic == KeepAliveTopic) {
        NoteMqttKeepAliveReceived();
        return;
    }
    std::string payload;
    if (message->payload != nullptr && message->payloadlen > 0)
        payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    try {
        HandleAppMessage(topic, payload);
    } catch (const Exception& e) {
        LOG_ERROR("%s", e.ThreadText("Mosquitto Msg exception : ").c_str());
    } catch (const std::exception& e) {
        LOG_ERROR("Mosquitto Msg exception : %s", e.what());
    }
}

void Mosquitto::on_subscribe(int mid, int qosCount, const int* grantedQos) {
    LOG_TRACE("MQTT - subscribed id: %d qos_count: %d granted_qos: %d", mid, qosCount,
              (grantedQos != nullptr && qosCount > 0) ? grantedQos[0] : -1);
}

void Mosquitto::on_error() { LOG_ERROR("MQTT - error occured"); }
