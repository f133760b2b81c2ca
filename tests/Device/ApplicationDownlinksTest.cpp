// Application downlinks and queue commands through DispatchAppMessage, stored
// in the real downlink queue table.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Device/ApplicationDownlinks.h"
#include "DeviceTestSupport.h"
#include "Support/LogCapture.h"
#include "Utilities/Base64.h"
#include "Utilities/StartupValues.h"

namespace {

const std::string DownTopic = std::string("lora/") + TestDevEui + "/down";

// Each test starts with one device added, the one TestDevEui names in the topics, and checks two
// sides of it: the in-memory queue and the downlink_queue table.
class ApplicationDownlinksTest : public DeviceRoadTest {
protected:
    void SetUp() override { device = AddDevice(0); }

    // A live reference into the device's queue, so it shows what later dispatches added without
    // being fetched again.
    const std::vector<Lora::FrameApplicationData>& Queue() const { return device->transmitController.appQueue; }
    // Each row comes back as "id|device_eui|data_size|port|data", in the order the table gave out
    // ids.
    std::vector<std::string> StoredRows() {
        return Rows("SELECT id, device_eui, data_size, port, data FROM downlink_queue ORDER BY id;");
    }
    // Parse errors are dropped. A text that does not parse leaves values that fail the comparisons
    // after it, so nothing throws here.
    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        reader->parse(text.data(), text.data() + text.size(), &value, &errors);
        return value;
    }

    std::shared_ptr<Device> device;
};

// One message must give three things bound by one id: a stored row, a queue entry whose recordId
// is the row's id, and a down_queued report carrying that same id.
TEST_F(ApplicationDownlinksTest, DownlinkIsStoredQueuedAndReported) {
    DispatchAppMessage(DownTopic, "{\"data\":\"AQID\",\"port\":5}");

    const std::vector<std::string> rows = StoredRows();
    ASSERT_EQ(rows.size(), 1u);
    // The id is assigned by the table, so it is cut off before the first '|'. The rest is then
    // compared whole: "AQID" decodes to 01 02 03, giving data_size 3, and the row keeps the base64
    // text as sent.
    const std::string rowId = rows[0].substr(0, rows[0].find('|'));
    EXPECT_EQ(rows[0], rowId + "|008000000000aa01|3|5|AQID");
    ASSERT_EQ(Queue().size(), 1u);
    EXPECT_EQ(Queue()[0].length, 3);
    // The third decoded byte of "AQID" is 0x03.
    EXPECT_EQ(Queue()[0].bytes[2], 0x03);
    EXPECT_EQ(Queue()[0].port, 5);
    EXPECT_EQ(std::to_string(Queue()[0].recordId), rowId);

    const auto events = TakeEvents();
    const auto queued = Payloads(events, "down_queued", TestDevEui);
    ASSERT_EQ(queued.size(), 1u);
    const Json::Value message = Parse(queued[0]);
    EXPECT_EQ(message["id"].asString(), rowId);
    EXPECT_EQ(message["data_size"].asInt(), 3);
    EXPECT_EQ(message["port"].asInt(), 5);
    EXPECT_EQ(message["deveui"].asString(), "008000000000aa01");
}

TEST_F(ApplicationDownlinksTest, MessageFieldsAreReadAsTheQueueStoresThem) {
    struct Case {
        const char* payload;
        uint8_t port;
        uint8_t ack;
        uint8_t retries;
        uint8_t window;
        // A null Value means the report has no port member at all; that happens when the message
        // gave none.
        Json::Value reportedPort;  // `port` of the reported message
    };
    const Case cases[] = {
        // A port text is read as a decimal number and cut to one byte.
        {"{\"data\":\"AQ==\",\"port\":\"300\"}", 44, 0, 8, 0, 44},
        // A text without a number is no port: the default, never the MAC-command port 0.
        {"{\"data\":\"AQ==\",\"port\":\"five\"}", 1, 0, 8, 0, 1},
        {"{\"data\":\"AQ==\",\"port\":\"\"}", 1, 0, 8, 0, 1},
        {"{\"data\":\"AQ==\"}", 1, 0, 8, 0, Json::Value()},
        {"{\"data\":\"AQ==\",\"ack\":true,\"ack_retries\":3,\"rx_wnd\":2}", 1, 1, 3, 2, Json::Value()},
        {"{\"data\":\"AQ==\",\"ack_retries\":\"3\",\"rx_wnd\":3}", 1, 0, 8, 0, Json::Value()},
    };
    // Port "300" becomes 300 mod 256 = 44. An ack_retries given as text keeps the default 8, and
    // an rx_wnd of 3 leaves the window at 0, while 2 is taken.
    for (const Case& c : cases) {
        // Emptying the queue and the events before each case leaves exactly one entry and one
        // report to check.
        device->ClearQueue();
        TakeEvents();
        // The command is written in capitals here and the message is still queued.
        DispatchAppMessage(std::string("lora/") + TestDevEui + "/DOWN", c.payload);
        ASSERT_EQ(Queue().size(), 1u) << c.payload;
        EXPECT_EQ(Queue()[0].port, c.port) << c.payload;
        EXPECT_EQ(Queue()[0].ack, c.ack) << c.payload;
        EXPECT_EQ(Queue()[0].ackRetries, c.retries) << c.payload;
        EXPECT_EQ(Queue()[0].rxWindow, c.window) << c.payload;
        const auto reported = Payloads(TakeEvents(), "down_queued");
        ASSERT_EQ(reported.size(), 1u) << c.payload;
        EXPECT_EQ(Parse(reported[0])["port"], c.reportedPort) << c.payload;
    }
}

TEST_F(ApplicationDownlinksTest, FullQueueDropsTheDownlinkAndSaysSo) {
    uint8_t byte = 1;
    // The queue is filled directly, without dispatching, so no rows exist before the message that
    // is refused.
    for (uint16_t i = 0; i < DeviceQueueSize; ++i) ASSERT_TRUE(device->QueueApplicationData(Lora::FrameApplicationData(&byte, 1)));
    const std::string payload = "{\"data\":\"AQID\",\"port\":5}";
    DispatchAppMessage(DownTopic, payload);

    const auto events = TakeEvents();
    // The order matters: first down_dropped, carrying the refused data, then queue_full with an
    // empty payload.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->event, "down_dropped");
    EXPECT_EQ(Parse(Payloads(events, "down_dropped")[0])["data"].asString(), "AQID");
    EXPECT_EQ(events[1]->event, "queue_full");
    EXPECT_EQ(events[1]->length, 0);
    // The queue was filled without rows, so an empty table shows the refused message left no row
    // either.
    EXPECT_TRUE(StoredRows().empty());
    EXPECT_EQ(Queue().size(), DeviceQueueSize);
}

TEST_F(ApplicationDownlinksTest, ConfirmedDownlinkToAMulticastGroupIsRefusedWithItsReason) {
    // Once the device is a multicast group, only the confirmed message is refused. The same data
    // unconfirmed is queued.
    device->SetMulticastClass(2);
    DispatchAppMessage(DownTopic, "{\"data\":\"AQID\",\"ack\":true}");
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->event, "down_dropped");
    const Json::Value reported = Parse(Payloads(events, "down_dropped")[0]);
    EXPECT_EQ(reported["data"].asString(), "AQID");
    EXPECT_EQ(reported["error"].asString(), "a multicast group takes no confirmed downlink");
    EXPECT_TRUE(StoredRows().empty());
    EXPECT_TRUE(Queue().empty());

    // Unconfirmed, it is queued.
    DispatchAppMessage(DownTopic, "{\"data\":\"AQID\",\"ack\":false}");
    EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(ApplicationDownlinksTest, ClearEmptiesTheQueueAndItsRows) {
    DispatchAppMessage(DownTopic, "{\"data\":\"AQID\"}");
    DispatchAppMessage(DownTopic, "{\"data\":\"BAUG\"}");
    ASSERT_EQ(StoredRows().size(), 2u);
    // Draining here leaves only the clear's own event to count.
    TakeEvents();

    // The payload is empty; the topic alone carries the command.
    DispatchAppMessage(std::string("lora/") + TestDevEui + "/clear", "");

    EXPECT_TRUE(Queue().empty());
    EXPECT_TRUE(StoredRows().empty());
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->event, "cleared");
    EXPECT_EQ(events[0]->eui, TestDevEui);
    EXPECT_EQ(events[0]->length, 0);
}

TEST_F(ApplicationDownlinksTest, DownlinkWhoseRowCannotBeStoredIsReportedDropped) {
    SqlDb::Client client(&db->GetSqlDb());
    // With the table gone, storing the row fails. The message must then be reported dropped and
    // never queued, even in memory.
    ASSERT_TRUE(client.Execute("DROP TABLE downlink_queue;", false));
    Json::Value message = Parse("{\"data\":\"AQID\",\"deveui\":\"008000000000aa01\",\"data_size\":4}");
    int64_t recordId = 0;

    EXPECT_FALSE(QueueApplicationDownlink(nullptr, message, recordId));

    // The id is left untouched when no row was stored.
    EXPECT_EQ(recordId, 0);
    EXPECT_TRUE(Queue().empty());
    const auto events = TakeEvents();
    EXPECT_EQ(Payloads(events, "down_dropped").size(), 1u);
    EXPECT_TRUE(Payloads(events, "down_queued").empty());
}

TEST_F(ApplicationDownlinksTest, ConsoleDownlinkFindsTheDeviceByItsDevEui) {
    // The device stores its DevEui as "008000000000aa01", yet the dashed form still finds it.
    Json::Value message = Parse("{\"data\":\"AQID\",\"deveui\":\"00-80-00-00-00-00-AA-01\",\"data_size\":4}");
    int64_t recordId = 0;
    EXPECT_TRUE(QueueApplicationDownlink(nullptr, message, recordId));
    EXPECT_GT(recordId, 0);
    // On success the message itself is rewritten: its id becomes the row's id, and its stated
    // data_size of 4 is replaced by the 3 bytes actually decoded.
    EXPECT_EQ(message["id"].asInt64(), recordId);
    EXPECT_EQ(message["data_size"].asInt(), 3);
    EXPECT_EQ(Queue().size(), 1u);
}

// The message of a downlink of `size` bytes (1, 2, 3, ...), and the bytes.
std::string DownlinkOf(size_t size, std::vector<uint8_t>& bytes) {
    bytes.resize(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    return "{\"data\":\"" + Base64Encode(bytes.data(), bytes.size()) + "\"}";
}

// The refusal text names the given size and the limit of 242.
std::string TooLong(size_t size) {
    return "Unable to queue 'data': " + std::to_string(size) + " bytes, at most 242 for a queued downlink";
}

TEST_F(ApplicationDownlinksTest, DataIsQueuedWholeOrRefusedWithItsReason) {
    struct Case {
        std::string payload;
        std::vector<uint8_t> queued;  // the payload queued, when it is
        std::string reason;           // else the reason the application is given
    };
    const std::string Outside = "Unable parse 'data' as base64: a character outside the base64 alphabet";
    const std::string Padding =
        "Unable parse 'data' as base64: padding that does not end the text or does not complete its last group";
    // These vectors are filled by DownlinkOf while the case table is built. Members of each case
    // are initialized in order, so the payload is made before the same vector is copied as the
    // expected bytes.
    std::vector<uint8_t> bytes242;
    std::vector<uint8_t> bytes243;
    std::vector<uint8_t> bytes300;
    std::vector<uint8_t> bytes10k;
    // 100,000 'A's are 25,000 groups of four characters, 3 bytes each, so 75,000 bytes. Adding one
    // space turns the reason into the alphabet error, so the alphabet is checked before the
    // length.
    const Case cases[] = {
        {R"({"data":"AQID"})", {1, 2, 3}, ""},
        {R"({"data":"AQI="})", {1, 2}, ""},
        {R"({"data":"AQ"})", {1}, ""},
        // No payload: the port alone (or MAC commands on port 0) goes.
        {R"({"data":""})", {}, ""},
        {R"({"data":"AQ\u0000ID"})", {}, Outside},
        {R"({"data":"\u0000AQID"})", {}, Outside},
        {R"({"data":"AQ ID"})", {}, Outside},
        {R"({"data":"!!!!"})", {}, Outside},
        {R"({"data":"AQ=ID"})", {}, Padding},
        {R"({"data":"AQ="})", {}, Padding},
        {R"({"data":"A"})", {}, "Unable parse 'data' as base64: a lone last character"},
        {R"({"data":12345})", {}, "Unable parse 'data' as base64: not a text"},
        // The most a frame of any datarate carries is queued whole; more is
        // refused naming both sizes, however long (a text of 100,000
        // characters holds 75,000 bytes).
        {DownlinkOf(242, bytes242), bytes242, ""},
        {DownlinkOf(243, bytes243), {}, TooLong(243)},
        {DownlinkOf(300, bytes300), {}, TooLong(300)},
        {DownlinkOf(10240, bytes10k), {}, TooLong(10240)},
        {R"({"data":")" + std::string(100000, 'A') + R"("})", {}, TooLong(75000)},
        // A text that is not clean says so first, whatever its length.
        {R"({"data":")" + std::string(100000, 'A') + R"( "})", {}, Outside},
    };
    for (const Case& c : cases) {
        device->ClearQueue();
        LogCapture log;
        DispatchAppMessage(DownTopic, c.payload);
        const auto events = TakeEvents();
        // Only the first 80 characters go into failure messages, so the 100,000-character cases
        // stay readable.
        const std::string shown = c.payload.substr(0, 80);
        if (c.reason.empty()) {
            ASSERT_EQ(Queue().size(), 1u) << shown;
            EXPECT_EQ(std::vector<uint8_t>(Queue()[0].bytes, Queue()[0].bytes + Queue()[0].length), c.queued)
                << shown;
            const auto queued = Payloads(events, "down_queued");
            ASSERT_EQ(queued.size(), 1u) << shown;
            EXPECT_EQ(Parse(queued[0])["data_size"].asUInt(), c.queued.size()) << shown;
            continue;
        }
        EXPECT_TRUE(Queue().empty()) << shown;
        EXPECT_TRUE(Payloads(events, "down_queued").empty()) << shown;
        const auto dropped = Payloads(events, "down_dropped");
        ASSERT_EQ(dropped.size(), 1u) << shown;
        const Json::Value reported = Parse(dropped[0]);
        // The data member is compared as parsed JSON, so the number 12345 is reported back as a
        // number, not as text.
        EXPECT_EQ(reported["data"], Parse(c.payload)["data"]) << shown;
        EXPECT_EQ(reported["error"].asString(), c.reason) << shown;
        // The same reason that goes to the application is also logged.
        EXPECT_TRUE(log.Contains("Dropping downstream message - " + c.reason)) << shown;
    }
    // Only the queued ones left rows.
    EXPECT_EQ(StoredRows().size(), 5u);
}

TEST_F(ApplicationDownlinksTest, RefusedMessagesLeaveNothingBehind) {
    struct Case {
        std::string topic;
        const char* payload;
        const char* logLine;
    };
    // The first topic's EUI has only 15 hex digits. A case with a null log line is checked only
    // for leaving nothing queued.
    const Case cases[] = {
        {"lora/00800000000aa01/down", "{\"data\":\"AQID\"}", "Device EUI not found in message topic"},
        {"lora/008000000000aa01", "{\"data\":\"AQID\"}", nullptr},
        {"lora/00-80-00-00-00-00-zz-01/down", "{\"data\":\"AQID\"}", "Device EUI could not be parsed"},
        {"lora/00-80-00-00-00-00-aa-09/down", "{\"data\":\"AQID\"}", "Device '00-80-00-00-00-00-aa-09' is not available"},
        {DownTopic, "{\"port\":2}", "Dropping downstream message - 'data' member not found in json"},
        {DownTopic, "{\"data\":", "Dropping downstream message - Unable parse text as JSON"},
        {DownTopic, "{\"data\":\"!!!!\"}", "Dropping downstream message - Unable parse 'data' as base64"},
        // A data member that is no text carries no payload; nothing is queued empty.
        {DownTopic, "{\"data\":12345}", "Dropping downstream message - Unable parse 'data' as base64"},
        // The topic decides the device: another `deveui` is refused.
        {DownTopic, "{\"data\":\"AQID\",\"deveui\":\"008000000000aa02\"}", "'deveui' does not match the topic"},
        {"lora/foo", "{\"data\":\"AQID\"}", nullptr},
    };
    // The queue is not cleared between cases, since each case must leave it empty anyway.
    for (const Case& c : cases) {
        LogCapture log;
        DispatchAppMessage(c.topic, c.payload);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.Contains(c.logLine)) << c.topic << " " << c.payload;
        }
        EXPECT_TRUE(Queue().empty()) << c.topic << " " << c.payload;
        EXPECT_TRUE(Payloads(TakeEvents(), "down_queued").empty()) << c.topic << " " << c.payload;
    }
    // Refusals must leave no row behind, whatever stage refused them.
    EXPECT_TRUE(StoredRows().empty());
}

TEST_F(ApplicationDownlinksTest, CloudAnswersGoToTheInstalledHandler) {
    std::vector<std::string> answers;
    // The handler gets the topic and payload as they came in.
    SetCloudAnswerHandler([&answers](const std::string& topic, const std::string& payload) {
        answers.push_back(topic + " " + payload);
    });
    DispatchAppMessage("lora/orrin", "{\"path\":\"x\"}");
    // The handler is removed before `answers`, which the lambda holds by reference, goes out of
    // scope.
    SetCloudAnswerHandler(nullptr);
    EXPECT_EQ(answers, std::vector<std::string>{"lora/orrin {\"path\":\"x\"}"});
}

}  // namespace
