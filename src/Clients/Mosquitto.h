#pragma once
// The MQTT client: a libmosquittopp client with a clean session and a 5 s
// keep-alive, with a network thread of its own that connects, runs
// libmosquittopp's loop (and so the callbacks) and connects again after a
// failure. On connecting it subscribes (QoS 2) to "lora/+/+", "lora/orrin" and
// "lora/net_keepalive", and logs each subscription the broker grants with its
// topic ("MQTT - subscribed ... topic: lora/orrin"): a message published on a
// topic before that line may be lost. A keep-alive echo refreshes the MQTT
// thread's keep-alive time; every other message goes to HandleAppMessage.
//
// Every connect is non-blocking and every wait of the network thread ends by a
// deadline or at a stop: an attempt on a broker that takes no connection (its
// SYNs dropped), accepts and never answers, or refuses, ends within one
// keep-alive period (5 s), the next follows ReconnectDelayMs later, and none
// holds a stop. Only the resolving of a host name (the system's resolver) may
// block the thread. A stopped client never connects again.
//
// A message handler may hold the network thread long (a platform tool it runs
// that never ends). A client stopped while so held has its connection to the
// broker closed at once (the broker never sees it beside the client that
// replaces it), and its thread ends and deletes the client once the handler
// returns.

#include <mosquittopp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Utilities/WakeEvent.h"

// libmosquittopp's process-wide set-up, held by each client from before its
// libmosquitto client is made until after it is destroyed (a private base
// that comes first). Clients are made and deleted on several threads.
class MosquittoLibraryUse {
protected:
    MosquittoLibraryUse();
    ~MosquittoLibraryUse();
};

class Mosquitto : private MosquittoLibraryUse, public mosqpp::mosquittopp {
public:
    static constexpr int32_t KeepAliveSeconds = 5;
    // QoS 1 publishes that may await their acknowledgement at once.
    static constexpr uint32_t MaxInflightPublishes = 300;
    // Pause after a connection failed or was lost before the next attempt.
    static constexpr uint32_t ReconnectDelayMs = 1000;
    // How long a stop at shutdown waits for a network thread held by a handler.
    static constexpr uint32_t NetworkThreadEndWaitMs = 3000;
    // The topics subscribed on each connect.
    static constexpr size_t SubscriptionCount = 3;

    // A new client: sets the user name and password when the configuration's
    // "mqtt" section has both and starts the network thread, which connects
    // to host:port `connectDelayMs` after the call. Does not wait for the
    // connection; publishes made before it are queued and go once it is made.
    // When the last owner lets it go, it is stopped without a wait (as Stop
    // with 0 ms) and deleted once its network thread has ended.
    static std::shared_ptr<Mosquitto> Start(const std::string& clientId, const std::string& host, int32_t port,
                                            uint32_t connectDelayMs = 0);
    ~Mosquitto() override;
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    // Ends the client: no further connect, a DISCONNECT to the broker, and
    // the network thread ends. Waits at most `timeoutMs` (monotonic clock) for
    // that thread; true once it has ended (also on later calls). False while
    // a message handler holds it: the connection is then closed, and the
    // thread ends once the handler returns. On the network thread itself it
    // only asks for the end and returns false.
    bool Stop(uint32_t timeoutMs);

    // Publishes at QoS 1 without retain; true when libmosquittopp accepted it.
    bool Publish(const std::string& topic, const uint8_t* payload, int32_t length);

    bool IsConnected() const { return connected_.load(); }
    const std::string& Host() const { return host_; }

    // Network threads of clients that have not ended yet, in the whole process.
    static uint32_t RunningNetworkThreads();

    void on_connect(int rc) override;
    void on_disconnect(int rc) override;
    void on_publish(int mid) override;
    void on_message(const struct mosquitto_message* message) override;
    void on_subscribe(int mid, int qosCount, const int* grantedQos) override;
    void on_error() override;

private:
    Mosquitto(const std::string& clientId, const std::string& host, int32_t port);
    void RunNetworkThread(uint32_t connectDelayMs);
    void ConnectUntilStopped(uint32_t connectDelayMs);
    // Waits `ms` unless a stop comes first; false when stopped.
    bool PauseUnlessStopped(uint32_t ms);
    void RequestStop();
    // Under stateMutex_: closes the broker connection of a thread held by a handler.
    void CloseConnectionOfHeldThread();
    // The owner lets go: deleted now when the thread has ended, else by the thread at its end.
    static void Release(Mosquitto* client);

    std::string host_;
    std::string clientId_;
    int32_t port_;
    int32_t keepAlive_ = KeepAliveSeconds;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopRequested_{false};
    WakeEvent wake_;
    // The message id of each subscription of the last connect (0: none yet),
    // for on_subscribe to name its topic. Only the network thread, which runs
    // both callbacks, touches them.
    std::array<int, SubscriptionCount> subscriptionIds_{};

    // Guards the four flags below; Stop is serialised by stopMutex_.
    std::mutex stateMutex_;
    bool inHandler_ = false;
    bool connectionClosed_ = false;
    bool ended_ = false;
    bool released_ = false;
    WakeEvent networkEnded_;
    std::mutex stopMutex_;
    std::thread network_;
};
