// The downlink queue commands through the command port, on a device with a
// session added from the console.

#include <cstdint>
#include <string>
#include <vector>

#include "Console/ConsoleFixture.h"
#include "Support/MqttTestClient.h"
#include "Utilities/Base64.h"
#include "Utilities/JsonText.h"

namespace ConsoleTest {
namespace {

// Drives the downlink queue commands of a running server through its command port and checks each
// reply exactly. A device and a session are added from the console first. The tests add, list and
// delete queued downlinks and fill a queue that holds one entry. They also send downlinks of many
// sizes by MQTT, the application port and the console, watching the down_queued and down_dropped
// events on a test MQTT client. Each test starts the server itself, after any config change, and a
// command table's rows run in order, so each row sees the state earlier rows left.
const std::string Eui = "0e-5a-3c-00-00-00-e1-9c";

// Builds the console's failure reply: a JSON object with message and status members, ended by one
// newline.
std::string Fail(const std::string& message) { return "{\"message\":\"" + message + "\",\"status\":\"fail\"}\n"; }

// The parse result is dropped, so a reply that is not JSON shows up as failed field comparisons
// rather than as a parse error.
Json::Value Parsed(const std::string& text) {
    Json::Value value;
    ParseJsonText(text, value);
    return value;
}

// Adds a session for Eui; the device must exist first, so each test sends device add before this.
const std::string SessionAdd =
    "session add {\"deveui\":\"" + Eui +
    "\",\"dev_addr\":\"00112233\",\"appeui\":\"00-88-88-88-00-00-e1-9c\",\"joineui\":\"00-99-99-99-00-00-e1-9c\","
    "\"net_id\":\"000017\",\"app_senc_key\":\"e82f07a4c19d6b3e5a70f2d48c1b96e0\",\"fnwk_sint_key\":"
    "\"e82f07a4c19d6b3e5a70f2d48c1b96e0\"}";

TEST_F(BlackBoxConsoleTest, QueuesListsAndRemovesDownlinks) {
    Start();
    const std::string deleted = "{\"data\":null,\"status\":\"success\"}\n";
    // The first six rows run before the device exists, so a well-formed request fails with 'Failed
    // to find device'. The field checks (required fields, port range, ack_retries range) come
    // before that lookup. After device add and SessionAdd, the rows reach the base64 check.
    const struct {
        std::string command;
        std::string reply;
    } table[] = {
        {"packet queue add {}", "{\"data\":{\"data\":\"Field 'data' is required\"},\"status\":\"fail\"}\n"},
        {"packet queue add {\"data\":\"AQI\"}", "{\"data\":{\"deveui\":\"Field 'deveui' is required\"},\"status\":\"fail\"}\n"},
        {"packet queue add not json", Fail("Failed to parse json, object expected.")},
        {"packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"AQI\",\"port\":224}",
         "{\"data\":{\"port\":\"port must be an integer [0,223] with [224-255] are reserved for specific "
         "applications\"},\"status\":\"fail\"}\n"},
        {"packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"AQI\",\"ack_retries\":9}",
         "{\"data\":{\"ack_retries\":\"ack_retries must be an integer [0,8]\"},\"status\":\"fail\"}\n"},
        {"packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"AQI\"}", Fail("Failed to find device")},
        {"device add {\"deveui\":\"" + Eui + "\"}", "{\"status\":\"success\"}\n"},
        {SessionAdd, "{\"status\":\"success\"}\n"},
        {"packet queue add {\"deveui\":\"0E:5A:3C:00:00:00:E1:9C\",\"data\":\"A Q\"}",
         Fail("Failed to parse base64 'data' field.")},
        // Not even the start of a text that is not clean base64 is queued.
        {"packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"AQ=ID\"}", Fail("Failed to parse base64 'data' field.")},
        {"packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"AQ=\"}", Fail("Failed to parse base64 'data' field.")},
        {"packet queue delete " + Eui + " abc", "{\"data\":{\"id\":\"Failed to parse ID\"},\"status\":\"fail\"}\n"},
        {"packet queue delete 0e5a3c000000ffff", Fail("Failed to find device session")},
    };
    for (const auto& exchange : table) EXPECT_EQ(Reply(exchange.command), exchange.reply) << exchange.command;

    // The colon-separated, upper-case form of the EUI names the same device, and the listing shows
    // it in the dashed form; port 0 is in range.
    const Json::Value queued = JsonReply("packet queue add {\"deveui\":\"0E:5A:3C:00:00:00:E1:9C\",\"data\":\"AQI\",\"port\":0}");
    EXPECT_EQ(queued["status"], "success");
    ASSERT_TRUE(queued["id"].isUInt64());
    const Json::Value listed = JsonReply("packet queue " + Eui + " json");
    ASSERT_EQ(listed.size(), 1u);
    // The listing gives the data in padded base64 together with its byte count, 2 here.
    EXPECT_EQ(listed[0]["data"], "AQI=");
    EXPECT_EQ(listed[0]["data_size"].asInt(), 2);
    EXPECT_EQ(listed[0]["deveui"], Eui);
    // The compact form of an EUI with no session lists an empty queue, while delete on that EUI
    // fails for want of a session.
    EXPECT_EQ(JsonReply("packet queue 0e5a3c000000ffff json").size(), 0u);
    EXPECT_NE(Reply("packet queue").find("\n" + std::to_string(queued["id"].asUInt64()) + " "), std::string::npos);

    // Deleting by the id from the add reply empties the queue, as the listing across all devices
    // then shows.
    EXPECT_EQ(Reply("packet queue delete " + Eui + " " + std::to_string(queued["id"].asUInt64())), deleted);
    EXPECT_EQ(Reply("packet queue list json"), "[]\r\n");
    // Empty data is accepted; delete without an id then clears the device's whole queue.
    EXPECT_EQ(JsonReply("packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"\"}")["status"], "success");
    EXPECT_EQ(Reply("packet queue delete " + Eui), deleted);
    EXPECT_EQ(Reply("packet queue json"), "[]\r\n");
}

// A full queue is said as such, whatever the request carries besides.
TEST_F(BlackBoxConsoleTest, FullQueueRefusesTheDownlinkWithItsOwnReason) {
    // Set before Start, so the server runs with room for a single queued downlink.
    config_["lora"]["deviceQueueSize"] = 1;
    Start();
    EXPECT_EQ(Reply("device add {\"deveui\":\"" + Eui + "\"}"), "{\"status\":\"success\"}\n");
    EXPECT_EQ(Reply(SessionAdd), "{\"status\":\"success\"}\n");
    const std::string add = "packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"AQI\",\"error\":\"mine\"}";
    EXPECT_EQ(JsonReply(add)["status"], "success");
    // The identical request is refused once the single slot is taken, and its own 'error' member
    // does not change the reason given.
    EXPECT_EQ(Reply(add), Fail("Device queue is full"));
}

// A downlink of each size, through each road (MQTT, the application port,
// the console), is queued whole or refused, before anything is stored, with
// an error that names its size and the most a queued downlink carries.
TEST_F(BlackBoxConsoleAndCloudTest, DownlinkOfEverySizeIsQueuedWholeOrRefusedNamingTheSizes) {
    StartSubscribed();
    ASSERT_EQ(Reply("device add {\"deveui\":\"" + Eui + "\"}"), "{\"status\":\"success\"}\n");
    ASSERT_EQ(Reply(SessionAdd), "{\"status\":\"success\"}\n");
    const std::string events = "lora/" + Eui + "/";
    const std::string queuedTopic = events + "down_queued";
    const std::string droppedTopic = events + "down_dropped";
    enum class Road { Mqtt, ApplicationPort, Console };
    const struct {
        Road road;
        const char* name;
    } roads[] = {{Road::Mqtt, "MQTT"}, {Road::ApplicationPort, "application port"}, {Road::Console, "console"}};
    // The most a frame of any datarate carries, and beyond.
    const size_t sizes[] = {0, 1, 242, 243, 300, 10240};
    // The largest size in sizes that must be queued; every larger size is refused with refusal.
    constexpr size_t Limit = 242;
    for (const auto& road : roads) {
        for (size_t size : sizes) {
            const std::string name = std::string(road.name) + ", " + std::to_string(size) + " bytes";
            SCOPED_TRACE(name);
            std::vector<uint8_t> payload(size);
            // The bytes vary with i and wrap past 255, so a stored downlink that lost or reordered
            // bytes would not match data.
            for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
            const std::string data = Base64Encode(payload.data(), payload.size());
            const std::string refusal = "Unable to queue 'data': " + std::to_string(size) + " bytes, at most " +
                                        std::to_string(Limit) + " for a queued downlink";
            // A new watcher for each case, subscribed before the downlink is sent, so the event it
            // waits for belongs to this case.
            MqttTestClient watcher(broker_.Port(), {queuedTopic, droppedTopic});
            ASSERT_TRUE(watcher.Connected());
            const std::string message = "{\"data\":\"" + data + "\",\"port\":7}";
            if (road.road == Road::Mqtt) {
                ASSERT_TRUE(cloud_.Publish(events + "down", message));
            } else if (road.road == Road::ApplicationPort) {
                SendToApplicationPort(events + "down", message);
            } else {
                const std::string reply =
                    Reply("packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"" + data + "\",\"port\":7}");
                if (size <= Limit)
                    EXPECT_EQ(Parsed(reply)["status"], "success") << reply;
                else
                    EXPECT_EQ(reply, Fail(refusal));
            }
            MqttTestClient::Message event;
            bool told = false;
            // Each try waits up to 50 ms on each topic, so 200 tries last at most about 20 s, as
            // the failure message says.
            for (int i = 0; i < 200 && !told; ++i)
                told = watcher.WaitFor(queuedTopic, event, 50) || watcher.WaitFor(droppedTopic, event, 50);
            ASSERT_TRUE(told) << "no down_queued nor down_dropped within 20 s\n" << Log();
            const Json::Value said = Parsed(event.payload);
            // Read after the event, when the downlink has already been queued or dropped.
            const Json::Value listed = JsonReply("packet queue " + Eui + " json");
            if (size <= Limit) {
                EXPECT_EQ(event.topic, queuedTopic) << event.payload;
                EXPECT_EQ(said["data_size"].asUInt(), size) << event.payload;
                ASSERT_EQ(listed.size(), 1u) << listed;
                EXPECT_EQ(listed[0]["data_size"].asUInt(), size);
                EXPECT_EQ(listed[0]["data"].asString(), data);
                // Empties the queue so the next case again expects exactly one entry.
                EXPECT_EQ(Reply("packet queue delete " + Eui), "{\"data\":null,\"status\":\"success\"}\n");
            } else {
                EXPECT_EQ(event.topic, droppedTopic) << event.payload;
                EXPECT_EQ(said["error"].asString(), refusal);
                EXPECT_EQ(said["data"].asString(), data);
                // A refused downlink leaves nothing in the queue, whichever road it came by.
                EXPECT_EQ(listed.size(), 0u) << listed;
            }
        }
    }
}

}  // namespace
}  // namespace ConsoleTest
