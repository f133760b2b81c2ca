/*
 * Wraps a libmosquitto client whose network thread fills a shared list of received messages. The
 * constructor connects, starts that thread, subscribes and waits for the acknowledgements.
 * OnMessage and OnSubscribe run on that thread and append or count under mutex_, waking changed_,
 * while WaitFor and Count read the list from the test's thread. Messages are never removed.
 */
#include "Support/MqttTestClient.h"

#include <mosquitto.h>

#include <chrono>
#include <thread>

#include "Support/WaitUntil.h"

MqttTestClient::MqttTestClient(uint16_t port, const std::vector<std::string>& topics) {
    mosquitto_lib_init();
    // A clean session, with this object as the user data that the static callbacks cast back.
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(client_, &MqttTestClient::OnMessage);
    mosquitto_subscribe_callback_set(client_, &MqttTestClient::OnSubscribe);
    // The broker may still be starting: it is given 5 s to listen.
    connected_ = WaitUntil([&] { return mosquitto_connect(client_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS; },
                           std::chrono::seconds(5), std::chrono::milliseconds(100));
    if (!connected_) return;
    // The loop thread starts only once connected, so it carries the subscriptions and callbacks
    // that follow.
    mosquitto_loop_start(client_);
    for (const std::string& topic : topics) mosquitto_subscribe(client_, nullptr, topic.c_str(), 1);
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits up to 5 s for one acknowledgement per topic; a time-out here is not reported.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return subscribed_ >= static_cast<int>(topics.size()); });
}

MqttTestClient::~MqttTestClient() {
    if (connected_) {
        // Disconnecting first lets the loop thread end, so stopping it without force returns.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
    }
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
}

bool MqttTestClient::Connected() const { return connected_; }

bool MqttTestClient::Publish(const std::string& topic, const std::string& payload, int qos) {
    return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                             false) == MOSQ_ERR_SUCCESS;
}

bool MqttTestClient::WaitFor(const std::string& topic, Message& out, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Kept outside the predicate so each wake-up scans only messages added since the last scan;
    // the oldest match is returned and stays in the list.
    size_t seen = 0;
    auto found = [&] {
        for (; seen < messages_.size(); ++seen)
            if (messages_[seen].topic == topic) {
                out = messages_[seen];
                return true;
            }
        return false;
    };
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), found);
}

size_t MqttTestClient::Count(const std::string& topic) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t count = 0;
    for (const Message& message : messages_)
        if (message.topic == topic) ++count;
    return count;
}

void MqttTestClient::OnMessage(mosquitto*, void* self, const struct mosquitto_message* message) {
    auto* client = static_cast<MqttTestClient*>(self);
    Message copy{message->topic, std::string(static_cast<const char*>(message->payload),
                                             static_cast<size_t>(message->payloadlen)),
                 message->qos};
    std::lock_guard<std::mutex> guard(client->mutex_);
    client->messages_.push_back(std::move(copy));
    client->changed_.notify_all();
}

void MqttTestClient::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* client = static_cast<MqttTestClient*>(self);
    std::lock_guard<std::mutex> guard(client->mutex_);
    ++client->subscribed_;
    client->changed_.notify_all();
}
