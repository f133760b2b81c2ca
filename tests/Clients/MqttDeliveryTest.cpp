/*
 * Tests event delivery through the test's own mosquitto broker. Queued events are published on
 * MQTT and, while the node is active, sent to the application-data uplink port as a "topic
 * payload" datagram followed by a separate "\r\n" datagram. Downlinks arriving by MQTT or on the
 * application downlink port reach the handler set with SetAppMessageHandler. SetUp builds the
 * configuration and installs the active query and handler; StartThreads then runs MqttThread and
 * AppDataReceive. TearDown raises StopFlag, joins both threads and resets the shared globals so no
 * test sees another's state.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Clients/AppDataReceive.h"
#include "Clients/ApplicationMessages.h"
#include "Clients/MqttThread.h"
#include "Device/MqttMessageQueue.h"
#include "NetworkServer/StopFlag.h"
#include "Support/FreePort.h"
#include "Support/LogCapture.h"
#include "Support/MosquittoBroker.h"
#include "Support/MqttTestClient.h"
#include "Support/WaitUntil.h"
#include "Utilities/Configuration.h"
#include "Utilities/NodeRole.h"
#include "Utilities/UdpSocket.h"

namespace {

// The topics expected below contain this string exactly as written, e.g.
// "lora/00-11-22-33-44-55-66-77/up".
const char* const DevEui = "00-11-22-33-44-55-66-77";

// Read through NodeActive, which SetUp installs as the node role's active query; the standby test
// sets it false before StartThreads.
bool nodeActive = true;
bool NodeActive() { return nodeActive; }

// Collects what the server hands to the application-message handler.
struct Dispatched {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> messages;

    // Polls every 20 ms until a message with this topic was collected, copying the payload of the
    // first match; false once `timeoutMs` passes.
    bool WaitFor(const std::string& topic, std::string& payload, int timeoutMs) {
        const auto found = [&] {
            std::lock_guard<std::mutex> guard(mutex);
            for (const auto& [t, p] : messages)
                if (t == topic) {
                    payload = p;
                    return true;
                }
            return false;
        };
        return WaitUntil(found, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
    }
    size_t Size() {
        std::lock_guard<std::mutex> guard(mutex);
        return messages.size();
    }
};

// Runs the event delivery thread against the test's own broker, with the
// application-data uplink port pointed at a socket of the test.
class MqttDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Empties ApplicationEventQueue so entries left by an earlier test are not delivered in
        // this one.
        while (ApplicationEventQueue().PopFront()) {
        }
        // The listener is bound first so the port it actually got can be written into appPortUp
        // below.
        ASSERT_TRUE(appListener_.Open(FreeUdpPort(), 0, "127.0.0.1"));
        Json::Value& document = ConfigurationDocument();
        // The whole document is replaced, so no key from an earlier test survives.
        document = Json::Value(Json::objectValue);
        document["network"]["eui"] = "0011223344556677";
        document["mqtt"]["enabled"] = true;
        document["mqtt"]["host"] = "127.0.0.1";
        document["mqtt"]["port"] = broker_.Port();
        document["udp"]["appPortUp"] = LocalPort(appListener_);
        // A free port for the downlink side; the downlink test waits until it is bound before
        // sending to it.
        document["udp"]["appPortDown"] = FreeUdpPort();
        nodeActive = true;
        NodeRole::InstallActiveQuery(&NodeActive);
        SetAppMessageHandler([this](const std::string& topic, const std::string& payload) {
            std::lock_guard<std::mutex> guard(dispatched_.mutex);
            dispatched_.messages.emplace_back(topic, payload);
        });
        StopFlag = false;
    }

    // Must follow SetUp, since the client is created from the configuration written there; some
    // tests connect their own MQTT client before calling this.
    void StartThreads() {
        SetMqttClient(CreateConfiguredMqttClient());
        mqttThread_ = std::thread([] { MqttThread(nullptr); });
        appDataThread_ = std::thread([] { AppDataReceive(nullptr); });
    }

    void TearDown() override {
        // Raised before the joins, since the threads are only asked to end through it.
        StopFlag = true;
        if (mqttThread_.joinable()) mqttThread_.join();
        if (appDataThread_.joinable()) appDataThread_.join();
        // Cleared only after both joins, so neither thread is still running when the client and
        // handler go.
        SetMqttClient(nullptr);
        SetAppMessageHandler(nullptr);
        NodeRole::InstallActiveQuery(nullptr);
        StopFlag = false;
        ConfigurationDocument() = Json::Value(Json::objectValue);
    }

    // getsockname reports the port the socket was given; ntohs turns it from network order into a
    // number, e.g. for appPortUp.
    static uint16_t LocalPort(UdpSocket& socket) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(socket.Descriptor(), reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    // The next datagram on the application-data uplink port, or "" after `timeoutMs`.
    std::string NextAppDatagram(int timeoutMs) {
        // 8192 bytes holds the largest datagram expected here, the 3000-byte status payload plus
        // its topic.
        uint8_t buffer[8192];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // At least one Receive is tried even when the deadline has already passed; a negative
        // length means nothing was read, so it tries again.
        do {
            int32_t length = appListener_.Receive(nullptr, buffer, sizeof buffer);
            if (length >= 0) return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
        } while (std::chrono::steady_clock::now() < deadline);
        return std::string();
    }

    void SendToAppPortDown(const std::string& datagram) {
        UdpSocket sender;
        ASSERT_TRUE(sender.Open(0, 0, "127.0.0.1"));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Read back from the configuration, the same value the delivery thread was given.
        to.sin_port = htons(static_cast<uint16_t>(ConfigurationDocument()["udp"]["appPortDown"].asUInt()));
        ASSERT_TRUE(sender.Send(to, reinterpret_cast<const uint8_t*>(datagram.data()),
                                static_cast<uint16_t>(datagram.size())));
    }

    MosquittoBroker broker_;
    UdpSocket appListener_;
    Dispatched dispatched_;
    std::thread mqttThread_;
    std::thread appDataThread_;
};

TEST_F(MqttDeliveryTest, EventsGoToMqttAtQos1AndToTheApplicationPortWhileActive) {
    MqttTestClient application(broker_.Port(), {"lora/#"});
    ASSERT_TRUE(application.Connected());
    StartThreads();

    QueueMqttMessage(DevEui, "up", "{\"fcnt\":2}");
    QueueMqttMessage("", "status", "{}");

    MqttTestClient::Message up;
    ASSERT_TRUE(application.WaitFor("lora/00-11-22-33-44-55-66-77/up", up, 10000));
    EXPECT_EQ(up.payload, "{\"fcnt\":2}");
    EXPECT_EQ(up.qos, 1);
    MqttTestClient::Message status;
    ASSERT_TRUE(application.WaitFor("lora/status", status, 30000));

    // Each event arrives as "topic payload", then a datagram holding only "\r\n".
    EXPECT_EQ(NextAppDatagram(3000), "lora/00-11-22-33-44-55-66-77/up {\"fcnt\":2}");
    EXPECT_EQ(NextAppDatagram(1000), "\r\n");
    EXPECT_EQ(NextAppDatagram(1000), "lora/status {}");
    EXPECT_EQ(NextAppDatagram(1000), "\r\n");
}

TEST_F(MqttDeliveryTest, ApplicationPortThatStartsListeningLateGetsEveryLaterEventInOrder) {
    // The port is kept and the listener closed so datagrams sent to it are refused; it is reopened
    // on the same port further down.
    const uint16_t port = LocalPort(appListener_);
    appListener_.Close();
    MqttTestClient application(broker_.Port(), {"lora/#"});
    ASSERT_TRUE(application.Connected());
    StartThreads();
    // Refused by the closed port, in several passes.
    for (int round = 0; round < 3; ++round) {
        const std::string event = "unheard" + std::to_string(round);
        for (int n = 0; n < 20; ++n) QueueMqttMessage(DevEui, event, "{}");
        MqttTestClient::Message last;
        ASSERT_TRUE(application.WaitFor("lora/00-11-22-33-44-55-66-77/" + event, last, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    ASSERT_TRUE(appListener_.Open(port, 0, "127.0.0.1"));
    // A 3000-byte payload checks that a large event still arrives in one datagram.
    const std::string big(3000, 'x');
    QueueMqttMessage(DevEui, "up", "{\"fcnt\":3}");
    QueueMqttMessage("", "status", big);
    QueueMqttMessage(DevEui, "joined", "");
    // The last refused round's datagrams may leave only after the broker got
    // them (a busy machine): those sent once the port listens arrive first.
    std::string first = NextAppDatagram(3000);
    // rfind at position 0 is a prefix test: leftover "unheard2" datagrams and their "\r\n" are
    // skipped, at most 40 of them.
    for (int n = 0; n < 40 && (first.rfind("lora/00-11-22-33-44-55-66-77/unheard2 ", 0) == 0 || first == "\r\n"); ++n)
        first = NextAppDatagram(3000);
    EXPECT_EQ(first, "lora/00-11-22-33-44-55-66-77/up {\"fcnt\":3}");
    EXPECT_EQ(NextAppDatagram(1000), "\r\n");
    EXPECT_EQ(NextAppDatagram(1000), "lora/status " + big);
    EXPECT_EQ(NextAppDatagram(1000), "\r\n");
    // An empty payload still leaves the blank after the topic.
    EXPECT_EQ(NextAppDatagram(1000), "lora/00-11-22-33-44-55-66-77/joined ");
    EXPECT_EQ(NextAppDatagram(1000), "\r\n");
}

TEST_F(MqttDeliveryTest, StandbyNodePublishesOnMqttButSendsNothingToTheApplicationPort) {
    nodeActive = false;
    MqttTestClient application(broker_.Port(), {"lora/#"});
    StartThreads();
    QueueMqttMessage(DevEui, "up", "{}");
    MqttTestClient::Message up;
    ASSERT_TRUE(application.WaitFor("lora/00-11-22-33-44-55-66-77/up", up, 10000));
    // Nothing may arrive within 500 ms; NextAppDatagram returns "" when nothing came.
    EXPECT_EQ(NextAppDatagram(500), "");
}

TEST_F(MqttDeliveryTest, DownlinksFromMqttAndFromTheApplicationPortReachTheDispatcher) {
    LogCapture log;
    StartThreads();
    MqttTestClient application(broker_.Port(), {});
    // Each route takes downlinks once it is open: MQTT once the broker granted
    // the topic, the application port once it is bound.
    const char* const granted = "granted_qos: 2 topic: lora/+/+";
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(granted); }, std::chrono::seconds(10)));
    ASSERT_TRUE(WaitUntilUdpPortBound(
        static_cast<uint16_t>(ConfigurationDocument()["udp"]["appPortDown"].asUInt()), 10000));
    std::string payload;
    application.Publish("lora/00-11-22-33-44-55-66-77/down", "{\"data\":\"AQID\",\"port\":5}");
    ASSERT_TRUE(dispatched_.WaitFor("lora/00-11-22-33-44-55-66-77/down", payload, 30000));
    EXPECT_EQ(payload, "{\"data\":\"AQID\",\"port\":5}");

    SendToAppPortDown("lora/00-11-22-33-44-55-66-77/clear");  // 34 bytes, no blank: no payload
    ASSERT_TRUE(dispatched_.WaitFor("lora/00-11-22-33-44-55-66-77/clear", payload, 30000));
    EXPECT_EQ(payload, "");
    // The text before the first blank is the topic and the rest is the payload, whatever form the
    // device part of the topic has.
    SendToAppPortDown("lora/0011223344/down {\"data\":\"AQ\"}");
    ASSERT_TRUE(dispatched_.WaitFor("lora/0011223344/down", payload, 30000));
    EXPECT_EQ(payload, "{\"data\":\"AQ\"}");
}

TEST(AppDatagramTest, DatagramsOf20BytesOrFewerAreIgnored) {
    std::vector<std::pair<std::string, std::string>> seen;
    SetAppMessageHandler([&](const std::string& topic, const std::string& payload) { seen.emplace_back(topic, payload); });
    // "lora/" 5 + "0123456789" 10 + "/down" 5 = 20 bytes, refused; adding one blank makes 21,
    // dispatched with an empty payload.
    EXPECT_FALSE(DispatchAppDatagram("lora/0123456789/down"));  // 20 bytes
    EXPECT_TRUE(DispatchAppDatagram("lora/0123456789/down "));  // 21 bytes
    // Only the first blank splits, so the payload keeps its own blank: "a b".
    EXPECT_TRUE(DispatchAppDatagram("lora/0123456789/down a b"));
    SetAppMessageHandler(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("lora/0123456789/down"), std::string()));
    EXPECT_EQ(seen[1], std::make_pair(std::string("lora/0123456789/down"), std::string("a b")));
}

TEST_F(MqttDeliveryTest, KeepAliveEvery5sAndANewClientWhenTheBrokerComesBack) {
    LogCapture log;
    StartThreads();
    {
        MqttTestClient watcher(broker_.Port(), {"lora/net_keepalive"});
        // In 11.5 s with a keep-alive every 5 s, two or three arrive depending on when the first
        // one is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(11500));
        EXPECT_GE(watcher.Count("lora/net_keepalive"), 2u);
        EXPECT_LE(watcher.Count("lora/net_keepalive"), 3u);
    }
    // The broker stays away until the thread has seen the connection lost
    // (libmosquitto alone may reconnect first when the broker is quick).
    broker_.Stop();
    // Logged by the thread once it sees the connection lost; the broker is only restarted after
    // this line appears.
    const std::string lost = "MQTT disconnected NET: 1 ORRIN: 0 Connected: 0";
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(lost); }, std::chrono::seconds(30), std::chrono::milliseconds(20)));
    ASSERT_TRUE(broker_.Start());
    // Subscribes to the restarted broker; the event queued next must reach it through the client
    // made after reconnecting.
    MqttTestClient application(broker_.Port(), {"lora/#"});
    QueueMqttMessage(DevEui, "joined", "{}");
    MqttTestClient::Message joined;
    EXPECT_TRUE(application.WaitFor("lora/00-11-22-33-44-55-66-77/joined", joined, 25000));
}

}  // namespace
