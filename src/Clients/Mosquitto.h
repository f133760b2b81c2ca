#pragma once
// The MQTT client: a libmosquittopp client with a clean session and a 5 s
// keep-alive, connected asynchronously with libmosquittopp's own network
// thread, which runs the callbacks. On connecting it subscribes (QoS 2) to
// "lora/+/+", "lora/orrin" and "lora/net_keepalive". A keep-alive echo
// refreshes the MQTT thread's keep-alive time; every other message goes to
// HandleAppMessage.

#include <mosquittopp.h>

#include <atomic>
#include <cstdint>
#include <string>

class Mosquitto : public mosqpp::mosquittopp {
public:
    static constexpr int32_t KeepAliveSeconds = 5;
    // QoS 1 publishes that may await their acknowledgement at once.
    static constexpr uint32_t MaxInflightPublishes = 300;

    // Sets the user name and password when the configuration's "mqtt" section
    // has both, starts connecting to host:port and starts the network thread.
    // Does not wait for the connection.
    Mosquitto(const std::string& clientId, const std::string& host, int32_t port);
    // Disconnects and stops the network thread before the client goes away.
    ~Mosquitto() override;
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    // Publishes at QoS 1 without retain; true when libmosquittopp accepted it.
    bool Publish(const std::string& topic, const uint8_t* payload, int32_t length);

    bool IsConnected() const { return connected_.load(); }
    const std::string& Host() const { return host_; }

    void on_connect(int rc) override;
    void on_disconnect(int rc) override;
    void on_publish(int mid) override;
    void on_message(const struct mosquitto_message* message) override;
    void on_subscribe(int mid, int qosCount, const int* grantedQos) override;
    void on_error() override;

private:
    std::string host_;
    std::string clientId_;
    int32_t port_;
    int32_t keepAlive_ = KeepAliveSeconds;
    std::atomic<bool> connected_{false};
};
