// Bad forwarder datagrams sent to the real nimbra binary: it logs each
// refusal, goes on acknowledging its forwarders and serving its device (the
// next uplink becomes an event on MQTT), exits cleanly on SIGTERM, and its
// stored devices, sessions and queued downlinks stay as they were.

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "StoredServer.h"
#include "Support/FakeForwarder.h"
#include "Support/MosquittoBroker.h"
#include "Support/MqttTestClient.h"
#include "Support/NimbraProcess.h"

namespace {

using Bytes = FakeForwarder::Bytes;

// The device's first uplink as its gateway reports it.
std::string FirstUplinkBody() {
    return R"({"rxpk":[{"tmst":5000000,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125",)"
           R"("codr":"4/5","lsnr":9.5,"rssi":-50,"size":14,"data":"QPF9vkkAAgAB4N8C5/Q="}]})";
}

Bytes WithByte(Bytes datagram, size_t offset, uint8_t value) {
    datagram[offset] = value;
    return datagram;
}

TEST(BlackBoxBadDatagramTest, ServerLogsEachRefusalAndGoesOnServing) {
    MosquittoBroker broker;
    StoredServer stored;
    stored.config["mqtt"]["enabled"] = true;
    stored.config["mqtt"]["host"] = "127.0.0.1";
    stored.config["mqtt"]["port"] = broker.Port();
    const std::string before = stored.Stored();
    NimbraProcess server(stored.Arguments(), stored.root.Path());
    ASSERT_TRUE(server.WaitUntilServing(stored.UpstreamPort())) << server.Output();
    FakeForwarder forwarder(StoredServer::GatewayEui);
    const uint16_t up = stored.UpstreamPort();

    std::string manyElements = "{\"rxpk\":[{}";
    for (int i = 0; i < 5000; ++i) manyElements += ",{}";
    manyElements += "]}";
    const Bytes push = forwarder.PushData("{}");
    struct Case {
        const char* name;
        Bytes datagram;
        const char* logged;
    };
    const Case cases[] = {
        {"one byte", Bytes{1}, "Invalid gateway address 00-00-00-00-00-00-00-00 from 127.0.0.1"},
        {"version 7", WithByte(push, 0, 7), "Message Protocol syntax error Incorrect version"},
        {"identifier 6", WithByte(push, 3, 6), "Message Protocol syntax error Unexpected message type 0x6"},
        {"header cut", Bytes(push.begin(), push.begin() + 10), "Message Protocol syntax error Negative length payload"},
        {"JSON cut short", forwarder.PushData(R"({"rxpk":[{"tmst":)"), "Unable parse text as JSON"},
        {"JSON nested deep", forwarder.PushData("{\"rxpk\":" + std::string(8000, '[') + std::string(8000, ']') + "}"),
         "Unable parse text as JSON"},
        {"rxpk with 5001 elements", forwarder.PushData(manyElements), "Parsing 5001 packets"},
        {"rxpk field of another type", forwarder.PushData(R"({"rxpk":[{"stat":1,"tmst":-5,"data":"QAE="}]})"),
         "Message rejected - "},
        {"stat of another type", forwarder.PushData(R"({"stat":{"rxnb":"many"}})"), "Message rejected - "},
    };
    for (const Case& c : cases) {
        forwarder.Send(up, c.datagram);
        EXPECT_TRUE(server.WaitForOutput(c.logged, 30000)) << c.name;
    }

    // Still serving: the device's next uplink becomes its event, PUSH_DATA and
    // PULL_DATA are acknowledged.
    const std::string upTopic = std::string("lora/") + StoredServer::DevEui + "/up";
    MqttTestClient application(broker.Port(), {upTopic});
    forwarder.Send(up, forwarder.PushData(FirstUplinkBody()));
    MqttTestClient::Message event;
    ASSERT_TRUE(application.WaitFor(upTopic, event, 30000)) << server.Output();
    EXPECT_NE(event.payload.find("\"data\":\"AQ==\""), std::string::npos) << event.payload;

    forwarder.Send(up, forwarder.PushData("{}", 0x4242));
    std::optional<Bytes> answer;
    while ((answer = forwarder.Receive(10000)) && *answer != Bytes{2, 0x42, 0x42, 1}) {
    }
    EXPECT_TRUE(answer.has_value());
    forwarder.Send(stored.DownstreamPort(), forwarder.PullData(0x4343));
    while ((answer = forwarder.Receive(10000)) && *answer != Bytes{2, 0x43, 0x43, 4}) {
    }
    EXPECT_TRUE(answer.has_value());

    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitForExit(15000, status));
    EXPECT_EQ(status, 0) << server.Errors();
    // The PULL_DATA came from a new address: the gateway's row records it.
    std::string after = stored.Stored();
    const std::string gatewayRows = "gateways:\n";
    // The uplink counter and the uplink's record changed with the good uplink;
    // the devices and the queued downlink did not.
    EXPECT_EQ(after.substr(0, after.find("sessions:")), before.substr(0, before.find("sessions:")));
    const auto queue = [](const std::string& content) {
        const size_t start = content.find("downlink_queue:");
        return content.substr(start, content.find("device_profiles:") - start);
    };
    EXPECT_EQ(queue(after), queue(before));
    EXPECT_NE(after.find("0016c001ff10a235"), std::string::npos) << after;
}

}  // namespace
