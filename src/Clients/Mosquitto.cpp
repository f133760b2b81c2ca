#include "Clients/Mosquitto.h"

#include <sys/socket.h>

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
// What the client subscribes to on each connect, in this order: application
// downlinks, the cloud connector's answers, the keep-alive echo.
const char* const SubscribedTopics[Mosquitto::SubscriptionCount] = {"lora/+/+", "lora/orrin", KeepAliveTopic};
// The longest one pass of libmosquitto's loop waits for the socket; a publish
// or a stop wakes it at once.
constexpr int32_t LoopWaitMs = 1000;

std::mutex libraryMutex;
std::atomic<uint32_t> runningNetworkThreads{0};

// Marks the network thread as inside a message handler, for a stop that
// meanwhile closes the connection under it.
class HandlerMark {
public:
    HandlerMark(std::mutex& mutex, bool& inHandler) : mutex_(mutex), inHandler_(inHandler) { Set(true); }
    ~HandlerMark() { Set(false); }
    HandlerMark(const HandlerMark&) = delete;
    HandlerMark& operator=(const HandlerMark&) = delete;

private:
    void Set(bool value) {
        std::lock_guard<std::mutex> guard(mutex_);
        inHandler_ = value;
    }
    std::mutex& mutex_;
    bool& inHandler_;
};

}  // namespace

MosquittoLibraryUse::MosquittoLibraryUse() {
    std::lock_guard<std::mutex> guard(libraryMutex);
    mosqpp::lib_init();
}

MosquittoLibraryUse::~MosquittoLibraryUse() {
    std::lock_guard<std::mutex> guard(libraryMutex);
    mosqpp::lib_cleanup();
}

Mosquitto::Mosquitto(const std::string& clientId, const std::string& host, int32_t port)
    : mosqpp::mosquittopp(clientId.c_str(), true), host_(host), clientId_(clientId), port_(port) {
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
    // Other threads publish and stop while the network thread runs the loop.
    threaded_set(true);
}

std::shared_ptr<Mosquitto> Mosquitto::Start(const std::string& clientId, const std::string& host, int32_t port,
                                            uint32_t connectDelayMs) {
    std::unique_ptr<Mosquitto> client(new Mosquitto(clientId, host, port));
    Mosquitto* started = client.get();
    ++runningNetworkThreads;
    try {
        started->network_ = std::thread([started, connectDelayMs] { started->RunNetworkThread(connectDelayMs); });
    } catch (...) {
        --runningNetworkThreads;
        throw;
    }
    client.release();
    return std::shared_ptr<Mosquitto>(started, &Mosquitto::Release);
}

Mosquitto::~Mosquitto() {
    if (network_.joinable()) network_.join();
}

uint32_t Mosquitto::RunningNetworkThreads() { return runningNetworkThreads.load(); }

void Mosquitto::RunNetworkThread(uint32_t connectDelayMs) {
    ConnectUntilStopped(connectDelayMs);
    connected_ = false;
    bool deleteHere;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        ended_ = true;
        deleteHere = released_;
    }
    if (deleteHere) {
        // Its owner let go before this thread ended (a rebuild does not
        // wait, nor a stop past its bound).
        network_.detach();
        delete this;
    } else {
        networkEnded_.Signal();
    }
    --runningNetworkThreads;
}

// Connects, runs the loop and connects again after each failure, until a
// stop. A pending connect that the broker never completes (SYNs dropped), and
// a connection that it never answers, end by libmosquitto's keep-alive check
// within KeepAliveSeconds; a refusal ends at once.
void Mosquitto::ConnectUntilStopped(uint32_t connectDelayMs) {
    if (!PauseUnlessStopped(connectDelayMs)) return;
    int rc = connect_async(host_.c_str(), port_, keepAlive_);
    while (!stopRequested_.load()) {
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = loop(LoopWaitMs, 1);
            continue;
        }
        if (!PauseUnlessStopped(ReconnectDelayMs)) break;
        rc = reconnect_async();
    }
    // A DISCONNECT still queued goes now, when the socket takes it.
    if (IsConnected()) {
        disconnect();
        loop(0, 1);
    }
}

bool Mosquitto::PauseUnlessStopped(uint32_t ms) {
    const uint64_t deadline = MonotonicMs() + ms;
    while (!stopRequested_.load()) {
        const uint64_t now = MonotonicMs();
        if (now >= deadline) return true;
        WaitReadable({wake_.Descriptor()}, static_cast<int32_t>(deadline - now));
    }
    return false;
}

// A pass of the loop wakes for the DISCONNECT queued here, a pause for the
// wake event.
void Mosquitto::RequestStop() {
    stopRequested_ = true;
    wake_.Signal();
    disconnect();
}

void Mosquitto::CloseConnectionOfHeldThread() {
    if (!inHandler_ || connectionClosed_) return;
    // The socket stays open (libmosquitto closes it once the handler
    // returns) but the connection ends now.
    const int descriptor = socket();
    if (descriptor >= 0) shutdown(descriptor, SHUT_RDWR);
    connectionClosed_ = true;
    LOG_WARNING("MQTT - client stopped while a message handler holds its network thread: connection closed, the "
                "thread ends once the handler returns");
}

void Mosquitto::Release(Mosquitto* client) {
    client->RequestStop();
    {
        std::lock_guard<std::mutex> guard(client->stateMutex_);
        if (!client->ended_) {
            client->released_ = true;
            client->CloseConnectionOfHeldThread();
            return;
        }
    }
    delete client;
}

bool Mosquitto::Stop(uint32_t timeoutMs) {
    std::lock_guard<std::mutex> guard(stopMutex_);
    RequestStop();
    if (std::this_thread::get_id() == network_.get_id()) return false;
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    while (true) {
        const uint64_t now = MonotonicMs();
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            if (ended_) break;
            if (now >= deadline) {
                CloseConnectionOfHeldThread();
                return false;
            }
        }
        WaitReadable({networkEnded_.Descriptor()}, static_cast<int32_t>(deadline - now));
    }
    if (network_.joinable()) network_.join();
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
    for (size_t i = 0; i < SubscriptionCount; ++i) {
        subscriptionIds_[i] = 0;
        subscribe(&subscriptionIds_[i], SubscribedTopics[i], 2);
    }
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
    HandlerMark handling(stateMutex_, inHandler_);
    try {
        HandleAppMessage(topic, payload);
    } catch (const Exception& e) {
        LOG_ERROR("%s", e.ThreadText("Mosquitto Msg exception : ").c_str());
    } catch (const std::exception& e) {
        LOG_ERROR("Mosquitto Msg exception : %s", e.what());
    }
}

void Mosquitto::on_subscribe(int mid, int qosCount, const int* grantedQos) {
    const char* topic = "?";
    for (size_t i = 0; i < SubscriptionCount; ++i)
        if (subscriptionIds_[i] == mid) topic = SubscribedTopics[i];
    LOG_TRACE("MQTT - subscribed id: %d qos_count: %d granted_qos: %d topic: %s", mid, qosCount,
              (grantedQos != nullptr && qosCount > 0) ? grantedQos[0] : -1, topic);
}

void Mosquitto::on_error() { LOG_ERROR("MQTT - error occured"); }
