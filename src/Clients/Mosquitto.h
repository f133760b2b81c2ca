#pragma once
// The MQTT client: a libmosquittopp client with a clean session and a 5 s
// keep-alive, connected asynchronously, with a network thread of its own
// that runs libmosquittopp's loop and so the callbacks. On connecting it
// subscribes (QoS 2) to "lora/+/+", "lora/orrin" and "lora/net_keepalive". A
// keep-alive echo refreshes the MQTT thread's keep-alive time; every other
// message goes to HandleAppMessage.
//
// A message handler may wait long (a platform tool it runs that never ends),
// so nothing waits for the network thread without a bound: a client whose
// thread is still busy when it is stopped is left to it (kept, not deleted).

#include <mosquittopp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Utilities/WakeEvent.h"

class Mosquitto : public mosqpp::mosquittopp {
public:
    static constexpr int32_t KeepAliveSeconds = 5;
    // QoS 1 publishes that may await their acknowledgement at once.
    static constexpr uint32_t MaxInflightPublishes = 300;

    // How long a client that goes away waits for its network thread.
    static constexpr uint32_t NetworkThreadEndWaitMs = 3000;

    // A new client: sets the user name and password when the configuration's
    // "mqtt" section has both, starts connecting to host:port and starts the
    // network thread. Does not wait for the connection. When the last owner
    // lets it go, it is stopped (Stop with NetworkThreadEndWaitMs) and deleted
    // once its thread has ended; one whose thread is still busy is kept.
    static std::shared_ptr<Mosquitto> Start(const std::string& clientId, const std::string& host, int32_t port);
    ~Mosquitto() override;
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    // Disconnects and waits at most `timeoutMs` (monotonic clock) for the
    // network thread to end. True when it ended (also on later calls); false
    // while a callback still holds it: the thread then ends by itself once
    // the callback returns, and the client must stay alive for it. On the
    // network thread itself it only disconnects and returns false.
    bool Stop(uint32_t timeoutMs);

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
    Mosquitto(const std::string& clientId, const std::string& host, int32_t port);
    void RunNetworkLoop();

    std::string host_;
    std::string clientId_;
    int32_t port_;
    int32_t keepAlive_ = KeepAliveSeconds;
    std::atomic<bool> connected_{false};
    std::mutex stopMutex_;
    WakeEvent networkEnded_;
    std::atomic<bool> networkRunning_{true};
    std::thread network_;
};
