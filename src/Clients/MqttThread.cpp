#include "Clients/MqttThread.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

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

// The broker link as the MQTT thread keeps it: the keep-alive and the health
// check of each pass, and the rebuild of the client when the check fails. A
// rebuild lets the old client go at once (it ends without a wait) and makes
// the new one beside it, which connects a second later, so that the broker
// has seen the old connection end; events published meanwhile wait in it
// until it connects. The keep-alive follows 2 s after the connect and the
// health check rests 6 s more for its echo. Delivery goes on throughout: no
// step waits for the broker.
class BrokerLink {
public:
    void Keep() {
        if (rebuilding_) {
            const uint64_t since = MonotonicMs() - rebuildStartedMs_;
            if (!keepAliveSent_ && since >= RebuildKeepAliveAfterMs) {
                std::lock_guard<VDR::Lock> guard(EventLock());
                PublishKeepAlive(MqttClient().get());
                keepAliveSent_ = true;
            }
            if (since < RebuildSettledAfterMs) return;
            rebuilding_ = false;
        }
        if (!KeepAliveHealthy()) StartRebuild();
    }

    // How long an idle thread may block: until the next step of a rebuild,
    // else until the next keep-alive is due.
    int32_t IdleWaitMs() const {
        if (rebuilding_) {
            const uint64_t since = MonotonicMs() - rebuildStartedMs_;
            const uint64_t due = keepAliveSent_ ? RebuildSettledAfterMs : RebuildKeepAliveAfterMs;
            return static_cast<int32_t>(due - std::min(since, due) + 1);
        }
        std::lock_guard<VDR::Lock> guard(EventLock());
        const uint64_t sincePublished = MonotonicMs() - lastKeepAlivePublishedMs;
        return static_cast<int32_t>(KeepAlivePublishIntervalMs + 1 -
                                    std::min(sincePublished, KeepAlivePublishIntervalMs));
    }

private:
    static constexpr uint32_t RebuildConnectDelayMs = 1000;
    static constexpr uint64_t RebuildKeepAliveAfterMs = 3000;
    static constexpr uint64_t RebuildSettledAfterMs = 9000;

    void StartRebuild() {
        {
            std::lock_guard<VDR::Lock> guard(EventLock());
            std::shared_ptr<Mosquitto> old = MqttClient();
            LOG_DEBUG("MQTT disconnected NET: %d ORRIN: %d Connected: %d Keepalive: %llu.", NetworkKeepAlive,
                      CloudKeepAlive, (old && old->IsConnected()) ? 1 : 0,
                      static_cast<unsigned long long>(MonotonicMs() - lastKeepAliveReceivedMs));
        }
        SetMqttClient(CreateConfiguredMqttClient(RebuildConnectDelayMs));
        rebuilding_ = true;
        keepAliveSent_ = false;
        rebuildStartedMs_ = MonotonicMs();
    }

    bool rebuilding_ = false;
    bool keepAliveSent_ = false;
    uint64_t rebuildStartedMs_ = 0;
};

// The error the system holds for the socket (a refusal of a datagram sent), cleared.
int32_t PendingError(int32_t descriptor) {
    int32_t error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return 0;
    return error;
}

// Events taken off the queue in one pass at most: the keep-alive is checked
// between passes.
constexpr size_t MaxEventsPerPass = 256;

// The datagrams of the events of one pass: the first alone, the rest with one
// system call. The socket is connected to the application port, so that a
// refusal (nobody listens there) comes back as an error: the rest of the
// pass, which the system would drop anyway, is then not sent.
class ApplicationDatagrams {
public:
    void Add(const std::string& topic, const MqttMessage& message) {
        const char* payload = reinterpret_cast<const char*>(message.payload.data());
        const size_t payloadLength = std::strlen(payload);
        if (topic.size() + 1 + payloadLength > UINT16_MAX) {
            // Too long for one datagram: only the line end goes.
            ++unsent_;
        } else {
            texts_.emplace_back();
            std::string& text = texts_.back();
            text.reserve(topic.size() + 1 + payloadLength);
            text.append(topic).append(1, ' ').append(payload, payloadLength);
            parts_.push_back({&text[0], text.size()});
        }
        static char LineEnd[2] = {'\r', '\n'};
        parts_.push_back({LineEnd, sizeof LineEnd});
    }

    void Send(int32_t descriptor, const sockaddr_in& destination) {
        std::vector<mmsghdr> headers(parts_.size());
        for (size_t i = 0; i < parts_.size(); ++i) {
            msghdr& header = headers[i].msg_hdr;
            header.msg_name = const_cast<sockaddr_in*>(&destination);
            header.msg_namelen = sizeof destination;
            header.msg_iov = &parts_[i];
            header.msg_iovlen = 1;
        }
        size_t done = 0;
        // The next datagram goes alone, so that a refusal of it is seen.
        bool alone = true;
        bool retried = false;
        while (done < headers.size()) {
            if (alone) {
                const ssize_t result = sendmsg(descriptor, &headers[done].msg_hdr, 0);
                const int32_t error = result < 0 ? errno : PendingError(descriptor);
                if (result < 0 && error == EINTR) continue;
                // A refusal before anything went may be left over from an earlier pass.
                if (result < 0 && error == ECONNREFUSED && !retried) {
                    retried = true;
                    continue;
                }
                // Nobody listens: the system would drop the rest.
                if (error == ECONNREFUSED) break;
                if (result < 0) ++unsent_;
                ++done;
                alone = false;
                continue;
            }
            const unsigned batch = static_cast<unsigned>(std::min<size_t>(headers.size() - done, UIO_MAXIOV));
            const int32_t sent = sendmmsg(descriptor, &headers[done], batch, 0);
            if (sent < 0 && errno == EINTR) continue;
            if (sent > 0) done += static_cast<size_t>(sent);
            // A short count hides the error of the next datagram.
            if (sent < static_cast<int32_t>(batch)) alone = true;
        }
        for (uint32_t i = 0; i < unsent_; ++i) LOG_ERROR("UDP message send on socket failed");
        texts_.clear();
        parts_.clear();
        unsent_ = 0;
    }

    bool Empty() const { return parts_.empty(); }

private:
    std::deque<std::string> texts_;  // stable addresses for the parts
    std::vector<iovec> parts_;
    uint32_t unsent_ = 0;
};

ApplicationDatagrams appDatagrams;

// Opens the application-data uplink socket and connects it to the port.
bool OpenApplicationSocket(const sockaddr_in& destination) {
    if (!appDataUpSocket.Open(0, 0, "127.0.0.1")) return false;
    if (connect(appDataUpSocket.Descriptor(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0)
        LOG_WARNING("appDataUp socket not connected: %s", std::strerror(errno));
    return true;
}

// The queued events of one pass, published and sent. The event-queue lock is
// held only to take them: producers never wait for a delivery, and this
// thread alone takes events off the queue, so they leave in the order they came.
void DeliverQueued(const DeliverySettings& settings) {
    std::vector<std::unique_ptr<MqttMessage>> messages = ApplicationEventQueue().PopFront(MaxEventsPerPass);
    std::shared_ptr<Mosquitto> mqtt = settings.mqttEnabled ? MqttClient() : nullptr;
    const bool active = NodeRole::IsActive();
    std::string topic;
    for (const std::unique_ptr<MqttMessage>& message : messages) {
        if (!message) {
            LOG_WARNING("NULL message pulled from mqtt queue");
            continue;
        }
        topic = EventTopic(*message);
        if (mqtt) mqtt->Publish(topic, message->payload.data(), message->length);
        if (active) appDatagrams.Add(topic, *message);
    }
    if (!appDatagrams.Empty()) appDatagrams.Send(appDataUpSocket.Descriptor(), settings.appPortUp);
}

// Delivers events until the stop flag is set (returns normally) or an
// exception ends the pass (thrown on). Events that come while the queue is
// being emptied leave in batches, one pass every BatchPauseMs; only a queue
// found empty after such a pause blocks until the next push.
void DeliveryLoop(const DeliverySettings& settings, BrokerLink& link) {
    bool delivered = false;
    while (!StopFlag.load()) {
        if (settings.mqttEnabled) link.Keep();
        if (ApplicationEventQueue().Empty()) {
            if (delivered)
                SleepUnlessStopped(BatchPauseMs);
            else
                ApplicationEventQueue().WaitUntilNotEmpty(settings.mqttEnabled ? link.IdleWaitMs() : -1,
                                                          StopFlag.Descriptor());
            delivered = false;
            continue;
        }
        DeliverQueued(settings);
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

bool StopMqttClient(uint32_t timeoutMs) {
    std::shared_ptr<Mosquitto> old;
    {
        std::lock_guard<std::mutex> guard(clientMutex);
        old = std::move(client);
    }
    return !old || old->Stop(timeoutMs);
}

std::shared_ptr<Mosquitto> CreateConfiguredMqttClient(uint32_t connectDelayMs) {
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
    return Mosquitto::Start(id, host, port, connectDelayMs);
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
    BrokerLink link;
    SleepMs(100);
    while (!StopFlag.load()) {
        if (!OpenApplicationSocket(settings.appPortUp)) {
            LOG_ERROR("Failed to open appDataUp socket");
            SleepUnlessStopped(6000);
            continue;
        }
        try {
            DeliveryLoop(settings, link);
        } catch (const Exception& e) {
            LOG_ERROR("%s", e.ThreadText("MQTT Thread Msg exception : ").c_str());
            appDataUpSocket.Close();
            SleepUnlessStopped(1000);
            continue;
        }
    }
    appDataUpSocket.Close();
    // The events published last leave meanwhile. This thread owns the client
    // and stops it, before the closing's final save: no message from the
    // broker is taken after that save.
    SleepMs(1000);
    if (!StopMqttClient(Mosquitto::NetworkThreadEndWaitMs))
        LOG_WARNING("Shutdown: stopped waiting for the MQTT client's network thread after %u ms",
                    Mosquitto::NetworkThreadEndWaitMs);
    return nullptr;
}
