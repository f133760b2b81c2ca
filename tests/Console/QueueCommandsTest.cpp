// The downlink queue commands through the command port, on a device with a
// session added from the console.

#include "Console/ConsoleFixture.h"

namespace ConsoleTest {
namespace {

const std::string Eui = "0e-5a-3c-00-00-00-e1-9c";

std::string Fail(const std::string& message) { return "{\"message\":\"" + message + "\",\"status\":\"fail\"}\n"; }

const std::string SessionAdd =
    "session add {\"deveui\":\"" + Eui +
    "\",\"dev_addr\":\"00112233\",\"appeui\":\"00-88-88-88-00-00-e1-9c\",\"joineui\":\"00-99-99-99-00-00-e1-9c\","
    "\"net_id\":\"000017\",\"app_senc_key\":\"e82f07a4c19d6b3e5a70f2d48c1b96e0\",\"fnwk_sint_key\":"
    "\"e82f07a4c19d6b3e5a70f2d48c1b96e0\"}";

TEST_F(BlackBoxConsoleTest, QueuesListsAndRemovesDownlinks) {
    Start();
    const std::string deleted = "{\"data\":null,\"status\":\"success\"}\n";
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

    const Json::Value queued = JsonReply("packet queue add {\"deveui\":\"0E:5A:3C:00:00:00:E1:9C\",\"data\":\"AQI\",\"port\":0}");
    EXPECT_EQ(queued["status"], "success");
    ASSERT_TRUE(queued["id"].isUInt64());
    const Json::Value listed = JsonReply("packet queue " + Eui + " json");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["data"], "AQI=");
    EXPECT_EQ(listed[0]["data_size"].asInt(), 2);
    EXPECT_EQ(listed[0]["deveui"], Eui);
    EXPECT_EQ(JsonReply("packet queue 0e5a3c000000ffff json").size(), 0u);
    EXPECT_NE(Reply("packet queue").find("\n" + std::to_string(queued["id"].asUInt64()) + " "), std::string::npos);

    EXPECT_EQ(Reply("packet queue delete " + Eui + " " + std::to_string(queued["id"].asUInt64())), deleted);
    EXPECT_EQ(Reply("packet queue list json"), "[]\r\n");
    EXPECT_EQ(JsonReply("packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"\"}")["status"], "success");
    EXPECT_EQ(Reply("packet queue delete " + Eui), deleted);
    EXPECT_EQ(Reply("packet queue json"), "[]\r\n");
}

// A full queue is said as such, whatever the request carries besides.
TEST_F(BlackBoxConsoleTest, FullQueueRefusesTheDownlinkWithItsOwnReason) {
    config_["lora"]["deviceQueueSize"] = 1;
    Start();
    EXPECT_EQ(Reply("device add {\"deveui\":\"" + Eui + "\"}"), "{\"status\":\"success\"}\n");
    EXPECT_EQ(Reply(SessionAdd), "{\"status\":\"success\"}\n");
    const std::string add = "packet queue add {\"deveui\":\"" + Eui + "\",\"data\":\"AQI\",\"error\":\"mine\"}";
    EXPECT_EQ(JsonReply(add)["status"], "success");
    EXPECT_EQ(Reply(add), Fail("Device queue is full"));
}

}  // namespace
}  // namespace ConsoleTest
