// Class A downlinks from the uplink to the PULL_RESP datagram at a fake
// packet forwarder on a loopback port: transmit times, the txpk object, the
// frames (checked against the independent implementation of
// DownlinkTestSupport.h), confirmed downlinks and their acknowledgement, the
// duty cycle and the application events.

#include <gtest/gtest.h>

#include <mutex>

#include "Database/NetworkStatistics.h"
#include "Device/ApplicationDownlinks.h"
#include "Device/DeviceMemoryList.h"
#include "DownlinkTestSupport.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Support/LogCapture.h"
#include "Utilities/Base64.h"
#include "Utilities/HexCodec.h"
#include "Utilities/Time.h"

namespace {

// MHDR bytes of unconfirmed and confirmed data uplinks, and the FCtrl ACK bit, for Uplink's mhdr
// and fctrl arguments.
constexpr uint8_t Unconfirmed = 0x40;
constexpr uint8_t Confirmed = 0x80;
constexpr uint8_t AckBit = 0x20;

class DownlinkTransmitTest : public DownlinkRoadTest {
protected:
    // A device whose session has had downlinks (no session-start work), its
    // last uplink long ago.
    std::shared_ptr<Device> AddSessionDevice(uint32_t downlinkCounter = 7) {
        auto device = AddDevice(1);
        // The next downlink takes the counter after this one: 7 gives frames and events with
        // sequence number 8.
        device->SetDownlinkCounter(downlinkCounter);
        // Ages the last uplink by 5 s and expires old entries; TakeEvents then drops the setup's
        // events so that each test sees only its own.
        Wait(5000);
        TakeEvents();
        return device;
    }

    // One uplink received at gateway time `tmst`, its answer delivered.
    std::string Answer(const std::string& uplink, uint64_t tmst = 5000000) {
        Reception reception;
        reception.tmst = tmst;
        Receive(uplink, reception);
        // Fails the test if nothing fell due within DeliverNext's default limit; the body is empty
        // then.
        EXPECT_TRUE(DeliverNext());
        return NextPullResp();
    }

    // Raised after each uplink so that repeated uplinks in one test never reuse a frame counter.
    uint32_t nextCounter = 2;
};

TEST_F(DownlinkTransmitTest, AnswerIsTimedFromTheUplinkTimestampInItsWindow) {
    struct Case {
        uint64_t uplinkTmst;
        bool rx1Disabled;
        uint64_t expectedTmst;
        uint32_t window;
        double frequency;
        const char* datr;
    };
    // Traced: 5000000 plus the 1 s RX1 delay gives 6000000; with RX1 disabled, RX2 at 2 s gives
    // 7000000. 4294467295 plus 1000000, less 2^32, gives 499999.
    const Case cases[] = {
        {5000000, false, 6000000, 1, 868.1, "SF7BW125"},
        {5000000, true, 7000000, 2, 869.525, "SF12BW125"},
        // The concentrator counter wraps at 2^32: 0.5 s before the wrap plus
        // the RX1 delay is 0.5 s after it, less one microsecond.
        {4294467295u, false, 499999, 1, 868.1, "SF7BW125"},
    };
    auto device = AddSessionDevice();
    for (const Case& c : cases) {
        SetKey("test", "disableRxWindow1", c.rx1Disabled);
        const std::string body = Answer(Uplink(nextCounter++, Confirmed), c.uplinkTmst);
        // Lets the previous answer's entry expire before the next case sends its uplink.
        Wait(5000);
        ASSERT_FALSE(body.empty()) << c.uplinkTmst;
        const Json::Value txpk = ParseText(body)["txpk"];
        EXPECT_EQ(txpk["tmst"].asUInt64(), c.expectedTmst);
        EXPECT_EQ(txpk["twnd"].asUInt(), c.window);
        // The session keeps frequencies in single precision.
        EXPECT_NEAR(txpk["freq"].asDouble(), c.frequency, 0.0001);
        EXPECT_EQ(txpk["datr"].asString(), c.datr);
        // The answer is timed by tmst and never sent immediately.
        EXPECT_FALSE(txpk.isMember("imme"));
    }
}

TEST_F(DownlinkTransmitTest, JoinAcceptIsSentFiveOrSixSecondsAfterTheJoinRequest) {
    // MHDR 00, JoinEUI, DevEUI, DevNonce, MIC.
    const std::string joinRequest = "000100D07ED5B37001AA000000000080123401020304";
    const std::string accept = "FF0102030405060708090A0B0C0D0E0F10";
    // Join accepts wait 5 s in window 1 and 6 s in window 2; from tmst 3000000 that is 8000000 or
    // 9000000.
    for (const uint8_t window : {1, 2}) {
        auto device = AddDevice(0);
        {
            std::lock_guard<Device> guard(*device);
            // Set as an uplink would leave it, so the scheduled entry is answered.
            device->rxWindowPending = true;
            Lora::FrameApplicationData record;
            uint8_t bytes[17];
            HexToBytes(accept, bytes, sizeof bytes, false);
            record.Assign(bytes, sizeof bytes);
            record.isJoinAccept = 1;
            ASSERT_TRUE(device->QueueApplicationData(record));
            Reception reception;
            reception.tmst = 3000000;
            Lora::ReceivedFrame request = BuildFrame(joinRequest, reception);
            request.isJoinAccept = 1;
            // Makes the join request the best-gateway frame that the transmission is timed and
            // routed from.
            device->transmitController.bestGateway.NewFrame(request, false);
            ScheduleTransmission(ScheduledTransmissions(), TestDevAddr, GatewayA, MonotonicMs() + 100,
                                 3000000 + 5000000u + (window == 2 ? 1000000u : 0u), window, 60, 0, 0);
        }
        TakeEvents();
        ASSERT_TRUE(DeliverNext());
        const std::string body = NextPullResp();
        const Json::Value txpk = ParseText(body)["txpk"];
        EXPECT_EQ(txpk["tmst"].asUInt64(), window == 1 ? 8000000u : 9000000u);
        EXPECT_EQ(txpk["size"].asUInt(), 17u);
        // Only the first byte of the queued record is replaced, by 20; the other 16 bytes go out
        // as queued.
        EXPECT_EQ(FrameHex(body), "20" + accept.substr(2));
        const auto sent = Payloads(TakeEvents(), "packet_sent", TestDevEui);
        ASSERT_EQ(sent.size(), 1u);
        const Json::Value event = ParseText(sent[0]);
        EXPECT_EQ(event["mhdr"].asString(), "");
        EXPECT_EQ(event["opts"].asString(), "");
        EXPECT_EQ(event["port"].asUInt(), 0u);
        // The join accept leaves no queued record and no held frame.
        EXPECT_TRUE(device->transmitController.appQueue.empty());
        EXPECT_EQ(device->transmitController.heldFrame.length, 0);
        std::lock_guard<std::mutex> listGuard(Devices().ListMutex());
        // The device is removed under the list lock so that the next window starts with a new one.
        Devices().Remove(TestDevAddr, false);
    }
}

TEST_F(DownlinkTransmitTest, TxpkIsCompactSortedJsonWithAFinalNewline) {
    AddSessionDevice();
    const std::string body = Answer(Uplink(2, Confirmed));
    // Keys come in sorted order with no spaces and a final newline. A confirmed uplink with
    // nothing queued gets a 12-byte ACK-only answer.
    EXPECT_EQ(body,
              "{\"txpk\":{\"appeui\":\"70-b3-d5-7e-d0-00-00-01\",\"codr\":\"4/5\",\"data\":\"YPF9vkkgCAA0sRTe\","
              "\"datr\":\"SF7BW125\",\"deveui\":\"00-80-00-00-00-00-aa-01\",\"freq\":868.1,"
              "\"gweui\":\"01-02-03-04-05-06-07-08\",\"ipol\":true,\"modu\":\"LORA\",\"ncrc\":true,\"powe\":14,"
              "\"rfch\":0,\"size\":12,\"tmst\":6000000,\"twnd\":1}}\n");
}

TEST_F(DownlinkTransmitTest, FramesDecryptWithAnIndependentImplementation) {
    struct Case {
        const char* name;
        uint8_t uplinkMhdr;
        std::vector<std::tuple<uint8_t, std::string, bool>> queued;  // port, payload, confirmed
        const char* expected;
    };
    const Case cases[] = {
        // ACK only: MHDR 60, FCtrl ACK, FCnt 8, no FPort.
        {"ack", Confirmed, {}, "60F17DBE4920080034B114DE"},
        // Confirmed data with a second record queued: MHDR A0, FPending, FPort 2 "hello".
        {"confirmed", Unconfirmed, {{2, "68656c6c6f", true}, {3, "01", false}}, "A0F17DBE491008000260CEA907AE12BDA3D3"},
        // Unconfirmed data answering a confirmed uplink: ACK, FPort 5 "0102".
        {"data", Confirmed, {{5, "0102", false}}, "60F17DBE492008000509A967979E82"},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            // Each case starts from a new device with counter 7, so every expected frame has
            // counter 8 and answers uplink counter 2.
            Devices().Remove(TestDevAddr, false);
        }
        auto device = AddSessionDevice(7);
        for (const auto& [port, payload, confirmed] : c.queued) QueueDownlink(*device, port, payload, confirmed);
        const std::string body = Answer(Uplink(2, c.uplinkMhdr));
        EXPECT_EQ(FrameHex(body), c.expected) << c.name;
    }
}

TEST_F(DownlinkTransmitTest, ConfirmedDownlinkIsHeldUntilAnUplinkAcknowledgesIt) {
    auto device = AddSessionDevice(7);
    Json::Value request = JsonObject({{"deveui", TestDevEui}, {"data", "aGVsbG8="}, {"data_size", 5}, {"port", 2},
                                      {"ack", true}});
    int64_t rowId = 0;
    // The request is stored as a row of downlink_queue, and its id comes back in rowId.
    ASSERT_TRUE(QueueApplicationDownlink(device, request, rowId));
    const std::string rowQuery = "SELECT count(*) FROM downlink_queue WHERE id = " + std::to_string(rowId) + ";";

    // Sent confirmed; frame and record are held.
    std::string body = Answer(Uplink(2));
    // MHDR A0 marks the downlink as confirmed.
    EXPECT_EQ(FrameHex(body).substr(0, 2), "A0");
    EXPECT_NE(device->transmitController.heldFrame.length, 0);
    ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
    EXPECT_EQ(Payloads(TakeEvents(), "cleared").size(), 0u);

    // An uplink without ACK gives the frame up; the record goes out again.
    Wait(5000);
    // Counter 3 without ACK: the held frame is given up, but the record stays for a new
    // transmission.
    Receive(Uplink(3));
    EXPECT_EQ(device->transmitController.heldFrame.length, 0);
    EXPECT_EQ(device->transmitController.appQueue.size(), 1u);
    ASSERT_TRUE(DeliverNext());
    body = NextPullResp();
    EXPECT_EQ(FrameHex(body).substr(0, 2), "A0");
    EXPECT_EQ(Payloads(TakeEvents(), "packet_ack").size(), 0u);
    // The queued row survives while the downlink is unacknowledged.
    EXPECT_EQ(Rows(rowQuery), std::vector<std::string>{"1"});

    // The first copy with ACK acknowledges; a later copy of it does not count again.
    Wait(5000);
    Receive(Uplink(4, Unconfirmed, AckBit));
    const auto events = TakeEvents();
    EXPECT_EQ(Payloads(events, "packet_ack"),
              std::vector<std::string>{"{\"seqn\":9, \"id\": " + std::to_string(rowId) + "}"});
    EXPECT_EQ(Payloads(events, "cleared").size(), 1u);
    EXPECT_TRUE(device->transmitController.appQueue.empty());
    EXPECT_EQ(device->transmitController.heldFrame.length, 0);
    // The acknowledgement removes the record from the queue and its row from the database.
    EXPECT_EQ(Rows(rowQuery), std::vector<std::string>{"0"});
}

TEST_F(DownlinkTransmitTest, AnswerThatDoesNotFitTheDutyCycleRightAfterStartIsDropped) {
    // With the duty cycle checked, a band that has had no time to earn a budget leaves no room for
    // either window. The ACK is dropped with code 101 and nothing is planned.
    SetKey("test", "disableDutyCycle", false);
    AddSessionDevice();
    LogCapture log;
    Receive(Uplink(2, Confirmed));
    EXPECT_TRUE(Planned().empty());
    EXPECT_TRUE(log.Contains("Rx1 and Rx2 could not be scheduled"));
    EXPECT_EQ(Payloads(TakeEvents(), "packet_drop"),
              std::vector<std::string>{"{\"code\":101,\"message\":\"Downlink ACK could not be scheduled\"}"});
}

TEST_F(DownlinkTransmitTest, DownlinkBeyondTheBudgetLeftIsNeitherSentNorRecorded) {
    SetKey("test", "disableDutyCycle", false);
    auto device = AddSessionDevice();
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    gateway->RefreshDutyCycle();
    QueueDownlink(*device, 2, "0102");
    const std::string countQuery = "SELECT count(*) FROM downlink_packets;";

    for (const bool fits : {false, true}) {
        // An hour earns the band its whole budget.
        Wait(3600000);
        gateway->RefreshDutyCycle();
        Receive(Uplink(nextCounter++));
        const auto planned = Planned();
        ASSERT_EQ(planned.size(), 1u);
        // What is left in the band: exactly the planned air time, or one more.
        const uint64_t budget = gateway->BandBudgetMs(1);
        const uint64_t left = static_cast<uint64_t>(planned[0].timeOnAirMs) + (fits ? 1 : 0);
        // Records band use that leaves only `left` milliseconds of the refreshed budget.
        gateway->UpdateDutyCycleBand(868.1, static_cast<int32_t>(budget - left));
        LogCapture log;
        ASSERT_TRUE(DeliverNext());
        if (fits) {
            EXPECT_FALSE(NextPullResp().empty());
            EXPECT_EQ(Rows(countQuery), std::vector<std::string>{"1"});
            EXPECT_TRUE(device->transmitController.appQueue.empty());
        } else {
            EXPECT_TRUE(log.Contains("duty-cycle limit reached"));
            EXPECT_TRUE(forwarder.ReceivesNothing());
            EXPECT_EQ(Rows(countQuery), std::vector<std::string>{"0"});
            ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
            // A record dropped by the duty cycle has windowTime 0 again, so a later window can
            // carry it.
            EXPECT_EQ(device->transmitController.appQueue.front().windowTime, 0u);
            EXPECT_EQ(device->transmitController.heldFrame.length, 0);
        }
        Wait(5000);
        // Clears every remaining entry, whatever its time, before the next pass.
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
    }
}

TEST_F(DownlinkTransmitTest, SentDownlinkIsPublishedWithItsFieldsAndMacCommands) {
    auto device = AddSessionDevice(7);
    QueueDownlink(*device, 2, "68656c6c6f", false, 41);
    // Makes the answer carry a DevStatusReq, the 06 in FOpts.
    device->transmitController.deviceStatus.SetPending();
    const std::string body = Answer(Uplink(2));
    const std::string frame = FrameHex(body);
    // DevStatusReq in FOpts, FPort 2 "hello".
    EXPECT_EQ(frame, "60F17DBE49010800060260CEA907AE6BA94CDE");
    const auto events = TakeEvents();

    const std::string devEui = TestDevEui;
    const std::string appEui = TestAppEui;
    const auto sent = Payloads(events, "packet_sent", devEui);
    ASSERT_EQ(sent.size(), 1u);
    // The same payload goes out under the DevEUI, AppEUI/DevEUI and AppEUI/DevEUI/port topics.
    EXPECT_EQ(Payloads(events, "packet_sent", appEui + "/" + devEui), sent);
    EXPECT_EQ(Payloads(events, "packet_sent", appEui + "/" + devEui + "/2"), sent);
    const Json::Value event = ParseText(sent[0]);
    EXPECT_EQ(event["seqn"].asUInt(), 8u);
    EXPECT_EQ(event["port"].asUInt(), 2u);
    EXPECT_EQ(event["mhdr"].asString(), "60f17dbe49010800");
    EXPECT_EQ(event["opts"].asString(), "06");
    // The event reports the MIC as the frame's last four bytes in lower-case hex.
    std::string mic = frame.substr(frame.size() - 8);
    for (char& c : mic) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(event["mic"].asString(), mic);
    EXPECT_EQ(event["id"].asInt(), 41);
    EXPECT_EQ(event["tmst"].asUInt64(), 6000000u);
    EXPECT_EQ(event["gweui"].asString(), "01-02-03-04-05-06-07-08");
    EXPECT_EQ(Payloads(events, "mac_sent", devEui),
              std::vector<std::string>{"{\"appeui\":\"70-b3-d5-7e-d0-00-00-01\",\"deveui\":\"00-80-00-00-00-00-aa-01\","
                                       "\"gweui\":\"01-02-03-04-05-06-07-08\",\"opts\":\"06\"}"});
    EXPECT_EQ(Payloads(events, "cleared").size(), 1u);
}

TEST_F(DownlinkTransmitTest, DataDownlinkIsReportedToTheCloudWithoutItsRadioFlags) {
    for (const bool withPayload : {false, true}) {
        // Each pass enables the reports with the payload toggled: "data" holds base64 "hello" only
        // when payload data is on.
        SetKey("network", "orrinEnabled", true);
        SetKey("network", "orrinPacketMetadata", true);
        SetKey("network", "orrinPacketPayloadData", withPayload);
        std::vector<std::string> requests;
        GatewayLinks::SetCloudSender([&requests](const std::string& request) {
            // The uplink's own report goes the same way.
            if (request.find("/downlink_packets") != std::string::npos) requests.push_back(request);
            return true;
        });
        auto device = AddSessionDevice(7);
        QueueDownlink(*device, 2, "68656c6c6f");
        Answer(Uplink(nextCounter++));
        GatewayLinks::SetCloudSender(nullptr);
        ASSERT_EQ(requests.size(), 1u);
        const Json::Value request = ParseText(requests[0]);
        EXPECT_EQ(request["path"].asString(), "m1/gateways/01-02-03-04-05-06-07-08/downlink_packets");
        EXPECT_EQ(request["request"]["id"].asString(), "01-02-03-04-05-06-07-08");
        const Json::Value& data = request["request"]["data"];
        EXPECT_EQ(data["type"].asString(), "downlink_packets");
        const Json::Value& attributes = data["attributes"];
        EXPECT_FALSE(attributes.isMember("ipol"));
        EXPECT_FALSE(attributes.isMember("ncrc"));
        EXPECT_EQ(attributes["protocol_version"].asString(), "1.0");
        // FPort and the five payload bytes make 6.
        EXPECT_EQ(attributes["size"].asUInt(), 6u);  // FPort and payload
        EXPECT_EQ(attributes["tmst"].asUInt64(), 6000000u);
        EXPECT_TRUE(attributes.isMember("stelvar_serial"));
        EXPECT_TRUE(attributes.isMember("timestamp"));
        EXPECT_EQ(attributes["data"].asString(), withPayload ? "aGVsbG8=" : "");
        Wait(5000);
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

TEST_F(DownlinkTransmitTest, TxpkOfAnFskWindowAndOfAVersionTwoGateway) {
    auto device = AddSessionDevice();
    // Datarate 7 makes the RX2 window an FSK one: datr 50000 and fdev 25000, with no coding rate.
    device->SetRx2Datarate(7);
    Lora::ReceivedFrame uplink = BuildFrame(Uplink(2), Reception());
    // A version 2 uplink makes the txpk carry ant and brd instead of rfch.
    uplink.jsonVersion = 2;
    std::lock_guard<Device> guard(*device);
    device->transmitController.bestGateway.NewFrame(uplink, false);
    Json::Value json;
    ASSERT_TRUE(device->transmitController.FormJsonString(GatewayA, uplink, json, 2));
    const Json::Value& txpk = json["txpk"];
    EXPECT_EQ(txpk["datr"].asInt(), 50000);
    EXPECT_EQ(txpk["fdev"].asInt(), 25000);
    EXPECT_EQ(txpk["ncrc"], Json::Value(false));
    EXPECT_EQ(txpk["modu"], Json::Value("FSK"));
    EXPECT_FALSE(txpk.isMember("codr"));
    EXPECT_EQ(txpk["ant"], Json::Value(0));
    EXPECT_EQ(txpk["brd"], Json::Value(0));
    EXPECT_FALSE(txpk.isMember("rfch"));

    LogCapture log;
    // GatewayB is never registered, so forming the JSON fails and the failure is logged under its
    // EUI.
    EXPECT_FALSE(device->transmitController.FormJsonString(GatewayB, uplink, json, 2));
    EXPECT_TRUE(log.Contains("GW:11-12-13-14-15-16-17-18|PACKET-TX|Failed to find gateway"));
}

TEST(UplinkChannelTextTest, NamesTheChannelsOfTheLog) {
    const char* const names[] = {"LC1", "LC2", "LC3", "LC4", "LC5", "LC6", "LC7", "FC1", "LC9", "ERR"};
    // Channels 0 to 9 map to the names in order; 65535 falls outside them and gives "ERR".
    for (uint16_t channel = 0; channel < 10; ++channel) EXPECT_EQ(UplinkChannelText(channel), names[channel]);
    EXPECT_EQ(UplinkChannelText(65535), "ERR");
}

}  // namespace
