/*
 * Counts the "up" events of the simulated devices that reach the test broker and publishes
 * downlinks and cloud answers. Connect starts libmosquitto's network thread; OnConnect then
 * subscribes to two topics, OnSubscribe counts their acknowledgements, and Connect waits for both.
 * OnMessage splits each topic, counts "down_queued" events and hands "up" events to HandleUp.
 * HandleUp finds the device by its DevEUI, drops frame counters already seen, and stores the delay
 * from the fleet's tmst clock and the per-second timeline under the mutex. The atomic counters and
 * the copies that Timeline and LatenciesUs return may be read from any thread while events arrive.
 */
#include "ApplicationClient.h"

#include <mosquitto.h>
#include <rapidjson/document.h>

#include <stdexcept>
#include <thread>

#include "GatewayFleet.h"
#include "Utilities/HexCodec.h"

namespace {

// The "+" wildcard matches one topic level, so every DevEUI is caught.
const char* const UpTopic = "lora/+/up";
const char* const QueuedTopic = "lora/+/down_queued";
const char* const DownlinkPayload = R"({"data":"AQIDBA==","port":2})";

// The middle part of "lora/<deveui>/<event>" and the event; false for other topics.
bool SplitTopic(const std::string& topic, std::string& devEui, std::string& event) {
    // "lora/0e5a/up" gives "0e5a" and "up". "lora/orrin" has no second slash and "lora/a/b/c" has
    // a third, so both are refused.
    if (topic.compare(0, 5, "lora/") != 0) return false;
    const std::string::size_type slash = topic.find('/', 5);
    if (slash == std::string::npos || topic.find('/', slash + 1) != std::string::npos) return false;
    devEui = topic.substr(5, slash - 5);
    event = topic.substr(slash + 1);
    return true;
}

}  // namespace

ApplicationClient::ApplicationClient(uint16_t brokerPort, SimulatedDevices& devices, const GatewayFleet& fleet)
    : devices_(devices), fleet_(fleet), port_(brokerPort) {
    mosquitto_lib_init();
    // `this` is the user data, which reaches the static callbacks as `self`.
    client_ = mosquitto_new(nullptr, true, this);
    if (client_ == nullptr) throw std::runtime_error("mosquitto_new");
    mosquitto_connect_callback_set(client_, &OnConnect);
    mosquitto_subscribe_callback_set(client_, &OnSubscribe);
    mosquitto_message_callback_set(client_, &OnMessage);
    // 0 lifts the limit on QoS 1 messages in flight, so a burst of downlinks is not held back in
    // the client.
    mosquitto_max_inflight_messages_set(client_, 0);
}

ApplicationClient::~ApplicationClient() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

bool ApplicationClient::Connect(uint32_t timeoutMs) {
    if (mosquitto_connect(client_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return false;
    // Polls every 20 ms. If the broker refuses the connection, OnConnect subscribes to nothing and
    // this runs out the timeout.
    for (uint32_t waited = 0; waited < timeoutMs; waited += 20) {
        if (subscriptions_.load() >= 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ApplicationClient::OnConnect(mosquitto* client, void*, int result) {
    if (result != 0) return;
    mosquitto_subscribe(client, nullptr, UpTopic, 1);
    mosquitto_subscribe(client, nullptr, QueuedTopic, 1);
}

void ApplicationClient::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    ++static_cast<ApplicationClient*>(self)->subscriptions_;
}

bool ApplicationClient::PublishDownlink(uint32_t index) {
    const std::string topic = "lora/" + U64ToHex(SimulatedDevices::DevEuiOf(index), 16, '-') + "/down";
    const std::string payload = DownlinkPayload;
    const bool sent = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
    // Counts publishes the library accepted, not deliveries.
    if (sent) ++published_;
    return sent;
}

bool ApplicationClient::PublishCloudAnswer(const std::string& payload) {
    return mosquitto_publish(client_, nullptr, "lora/orrin", static_cast<int>(payload.size()), payload.data(), 1,
                             false) == MOSQ_ERR_SUCCESS;
}

void ApplicationClient::StartTimeline() {
    // HandleUp reads these on the network thread, hence the lock.
    std::lock_guard<std::mutex> guard(mutex_);
    timelineOn_ = true;
    timelineStart_ = std::chrono::steady_clock::now();
    timeline_.clear();
}

std::vector<uint64_t> ApplicationClient::Timeline() {
    std::lock_guard<std::mutex> guard(mutex_);
    return timeline_;
}

std::vector<int64_t> ApplicationClient::LatenciesUs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return latenciesUs_;
}

void ApplicationClient::OnMessage(mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* client = static_cast<ApplicationClient*>(self);
    std::string devEui;
    std::string event;
    if (message == nullptr || message->topic == nullptr || !SplitTopic(message->topic, devEui, event)) return;
    if (event == "down_queued") {
        ++client->downQueued_;
        return;
    }
    if (event == "up")
        client->HandleUp(devEui, static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
}

void ApplicationClient::HandleUp(const std::string& devEuiText, const char* payload, size_t length) {
    // Read before the parse, so the parse time is not counted in the delay.
    const uint32_t now = fleet_.NowTmst();
    const int64_t index = devices_.IndexOfDevEui(HexToInteger(devEuiText, 8));
    rapidjson::Document event;
    event.Parse(payload, length);
    // Unknown devices and events without unsigned "seqn" and "tmst" count as strangers.
    if (index < 0 || event.HasParseError() || !event.IsObject() || !event.HasMember("seqn") ||
        !event["seqn"].IsUint() || !event.HasMember("tmst") || !event["tmst"].IsUint()) {
        ++strangers_;
        return;
    }
    SimulatedDevice& device = devices_.At(static_cast<uint32_t>(index));
    const uint32_t counter = event["seqn"].GetUint();
    // Grows 1024 past the counter so that following counters seldom resize: counter 5 on an empty
    // vector gives 1029 entries.
    if (counter >= device.delivered.size()) device.delivered.resize(counter + 1024, false);
    if (device.delivered[counter]) {
        ++duplicates_;
        return;
    }
    device.delivered[counter] = true;
    ++upEvents_;
    std::lock_guard<std::mutex> guard(mutex_);
    // The unsigned subtraction survives the tmst clock wrapping: now 10 and tmst 4294967290 give
    // 16 µs.
    latenciesUs_.push_back(static_cast<int32_t>(now - event["tmst"].GetUint()));
    if (!timelineOn_) return;
    // Whole seconds since StartTimeline: an event at 2.7 s counts in entry 2, and seconds without
    // events stay 0.
    const auto second = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - timelineStart_).count());
    if (second >= timeline_.size()) timeline_.resize(second + 1, 0);
    ++timeline_[second];
}
