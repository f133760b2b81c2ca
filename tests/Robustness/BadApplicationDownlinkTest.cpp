// Bad application downlinks on MQTT and on the application-data downlink
// port: each is refused with a log line, queues nothing and stores nothing;
// good downlinks and uplinks are served afterwards.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "Device/Device.h"
#include "Device/DeviceMemoryList.h"
#include "ServingFixture.h"
#include "Support/MqttTestClient.h"

namespace Robustness {
namespace {

// Loopback with real-time waits: on the build machine only (X86Only).
class X86OnlyBadApplicationDownlinkTest : public ServingTest {
protected:
    // Mqtt publishes on the broker as the application would; Udp sends the same topic and payload
    // as one datagram to the application-data downlink port.
    enum class Path { Mqtt, Udp };

    // On Udp the datagram is the topic, a space and the payload. With an empty payload it is the
    // topic alone, which the server refuses as text that is not JSON.
    void Send(Path path, const std::string& topic, const std::string& payload) {
        if (path == Path::Mqtt)
            application->Publish(topic, payload);
        else
            SendToAppPortDown(payload.empty() ? topic : topic + " " + payload);
    }

    // Reads the length of the device's application queue while holding the device's lock. An
    // address with no device counts as an empty queue, 0.
    static size_t QueueLength(uint32_t devAddr) {
        std::shared_ptr<Device> device = Devices().Find(devAddr);
        if (!device) return 0;
        std::lock_guard<Device> guard(*device);
        return device->transmitController.appQueue.size();
    }
};

TEST_F(X86OnlyBadApplicationDownlinkTest, EachBadDownlinkIsRefusedAndNothingIsQueuedOrStored) {
    const std::string down = std::string("lora/") + GoodDevEui + "/down";
    // This is 10,000 characters nested 5000 deep. The case expects deep nesting to be refused as
    // unparsable JSON.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    struct Case {
        const char* name;
        Path path;
        std::string topic;
        std::string payload;
        const char* logged;
    };
    // In the size cases, base64 turns every 4 characters into 3 bytes. 332 'A's decode to 249
    // bytes and 100000 to 75000; both are above the 242 that the log names as the limit.
    const Case cases[] = {
        {"JSON cut short", Path::Mqtt, down, R"({"data":"AQID",)", "Dropping downstream message - Unable parse text as JSON"},
        {"JSON nested deep", Path::Mqtt, down, deep, "Dropping downstream message - Unable parse text as JSON"},
        {"JSON of another type", Path::Mqtt, down, R"(["AQID"])", "'data' member not found in json"},
        {"no data", Path::Mqtt, down, R"({"port":2})", "'data' member not found in json"},
        {"data of another type", Path::Mqtt, down, R"({"data":12345})", "Unable parse 'data' as base64"},
        {"data not base64", Path::Mqtt, down, R"({"data":"!!not base64!!","port":2})",
         "Dropping downstream message - Unable parse 'data' as base64"},
        {"deveui of another device", Path::Mqtt, down, R"({"data":"AQID","deveui":"0080000000000bad"})",
         "'deveui' does not match the topic"},
        {"deveui of another type", Path::Mqtt, down, R"({"data":"AQID","deveui":17})", "'deveui' does not match the topic"},
        {"topic EUI too short", Path::Mqtt, "lora/00800000/down", R"({"data":"AQID"})",
         "Device EUI not found in message topic"},
        {"topic EUI not hex", Path::Mqtt, "lora/zz-80-00-00-00-00-aa-01/down", R"({"data":"AQID"})",
         "Device EUI could not be parsed"},
        {"unknown device", Path::Mqtt, "lora/0000000000000001/down", R"({"data":"AQID"})",
         "Device '0000000000000001' is not available"},
        {"payload longer than a frame carries", Path::Mqtt, down, R"({"data":")" + std::string(332, 'A') + R"("})",
         "Unable to queue 'data': 249 bytes, at most 242 for a queued downlink"},
        {"message of 100 kB", Path::Mqtt, down, R"({"data":")" + std::string(100000, 'A') + R"("})",
         "Unable to queue 'data': 75000 bytes, at most 242 for a queued downlink"},
        {"datagram without payload", Path::Udp, down, "", "Dropping downstream message - Unable parse text as JSON"},
        {"datagram with JSON cut short", Path::Udp, down, R"({"data":)",
         "Dropping downstream message - Unable parse text as JSON"},
        {"datagram with data not base64", Path::Udp, down, R"({"data":"@@@@"})", "Unable parse 'data' as base64"},
    };
    // The snapshot is taken once before every case. The single comparison after the loop then
    // shows that no case, alone or with the others, stored anything.
    const auto storedBefore = DatabaseContent();
    for (const Case& c : cases) {
        // Several cases expect the same log text. Clearing the log first keeps a line from an
        // earlier case from satisfying this one.
        log.Clear();
        Send(c.path, c.topic, c.payload);
        EXPECT_TRUE(WaitForLog(c.logged)) << c.name;
        EXPECT_EQ(QueueLength(GoodDevAddr), 0u) << c.name;
    }
    EXPECT_EQ(DatabaseContent(), storedBefore);

    // Afterwards a good downlink must still be queued and a good uplink delivered. This shows the
    // refusals left the device and its queue usable.
    EXPECT_TRUE(GoodDownlinkIsQueued());
    EXPECT_TRUE(GoodUplinkIsDelivered(0));
}

TEST_F(X86OnlyBadApplicationDownlinkTest, PortTextWithoutANumberIsTheDefaultPortNotTheMacCommandPort) {
    const std::string down = std::string("lora/") + GoodDevEui + "/down";
    const std::string topic = std::string("lora/") + GoodDevEui + "/down_queued";
    // The watcher subscribes before the publish, so the down_queued notice cannot arrive unseen.
    MqttTestClient watcher(broker.Port(), {topic});
    application->Publish(down, R"({"data":"AQID","port":"five"})");
    MqttTestClient::Message message;
    ASSERT_TRUE(watcher.WaitFor(topic, message, 30000));
    std::shared_ptr<Device> device = Devices().Find(GoodDevAddr);
    ASSERT_TRUE(device);
    std::lock_guard<Device> guard(*device);
    // The queue holds exactly one entry. Its port 1 shows that port text which is not a number
    // falls back to the default port rather than to port 0.
    ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
    EXPECT_EQ(device->transmitController.appQueue.front().port, 1);
}

TEST_F(X86OnlyBadApplicationDownlinkTest, FullQueueDropsTheDownlinkAndStoresNothing) {
    const std::string down = std::string("lora/") + GoodDevEui + "/down";
    // Sixteen good downlinks are expected to fill the queue. The ASSERT stops at the first one
    // that is not queued and reports its index.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(GoodDownlinkIsQueued()) << i;
    const auto storedBefore = DatabaseContent();
    MqttTestClient watcher(broker.Port(), {std::string("lora/") + GoodDevEui + "/queue_full"});
    application->Publish(down, R"({"data":"AQID","port":5})");
    MqttTestClient::Message message;
    EXPECT_TRUE(watcher.WaitFor(std::string("lora/") + GoodDevEui + "/queue_full", message, 30000));
    EXPECT_TRUE(log.Contains("Device queue is full"));
    EXPECT_EQ(DatabaseContent(), storedBefore);
    // The queue still holds 16: the refused downlink was neither added nor put in place of a
    // queued one.
    EXPECT_EQ(QueueLength(GoodDevAddr), 16u);
}

}  // namespace
}  // namespace Robustness
