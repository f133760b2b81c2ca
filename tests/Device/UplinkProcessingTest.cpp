// Data uplinks through ProcessReceivedFrame on a real database, channel plan,
// gateway list and event queue.
//
// Frames were computed once with an independent LoRaWAN 1.0 implementation
// (Python, the `cryptography` package; AES-CMAC MIC over B0 | MHDR..FRMPayload,
// FRMPayload XOR AES(A_i)), NwkSKey 44024241ed4ce9a68c6a8bc055233fd3, AppSKey
// ec925802ae430ca77fd3dd73cb2cc588, DevAddr 49be7df1 unless noted:
//
//   def frame(devaddr, fcnt, port, plain, mtype=2, fctrl=0, fopts=b''):
//       hdr = (bytes([mtype << 5]) + pack('<I', devaddr) + bytes([fctrl | len(fopts)])
//              + pack('<H', fcnt & 0xFFFF) + fopts)
//       body = bytes([port]) + crypt(nwk if port == 0 else app, devaddr, fcnt, plain) if port is not None else b''
//       return hdr + body + mic(nwk, devaddr, fcnt, hdr + body)
//   def crypt(key, devaddr, fcnt, payload):  # uplink
//       blocks = AES_ECB(key, bytes([1, 0, 0, 0, 0, 0]) + pack('<II', devaddr, fcnt) + bytes([0, i + 1]))
//       return payload XOR blocks
//   def mic(key, devaddr, fcnt, msg):  # uplink
//       return AES_CMAC(key, bytes([0x49, 0, 0, 0, 0, 0]) + pack('<II', devaddr, fcnt) + bytes([0, len(msg)]) + msg)[:4]

#include <gtest/gtest.h>

#include "Database/NetworkStatistics.h"
#include "DeviceTestSupport.h"
#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/TimeOnAir.h"
#include "Support/LogCapture.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

// The published test frame: unconfirmed, FCnt 2, FPort 1, "test".
const char* const PublishedFrame = "40F17DBE4900020001954378762B11FF0D";
// The same uplink confirmed (MHDR 0x80).
const char* const ConfirmedFrame = "80F17DBE4900020001954378766723ABEF";
// FCnt 13, FPort 1, "hi".
const char* const Counter13Frame = "40F17DBE49000D00019CF86660CD39";
// FCnt 2..6, FPort 1, payload 01.
const char* const SequenceFrames[] = {"40F17DBE4900020001E0DF02E7F4", "40F17DBE49000300012440B1DF88",
                                      "40F17DBE490004000100FA8A7067", "40F17DBE4900050001E4ECC3DABD",
                                      "40F17DBE4900060001F57389D512"};
// FCnt 2 with the class B bit, DevAddr 49be7df1 and 49be7df2.
const char* const ClassBFrameDevice1 = "40F17DBE4910020001E0C420CE22";
const char* const ClassBFrameDevice2 = "40F27DBE4910020001D4EE59525B";
// FCnt 2, FPort 0, MAC command 02 enciphered under the NwkSKey.
const char* const Port0Frame = "40F17DBE490002000034E0AF473B";

class UplinkProcessingTest : public DeviceRoadTest {
protected:
    // A device whose last uplink lies well before now (no quiet period).
    std::shared_ptr<Device> AddQuietDevice(uint32_t upCounter, uint32_t devAddr = TestDevAddr,
                                           const char* devEui = TestDevEui) {
        auto device = AddDevice(upCounter, devAddr, devEui);
        clock.AdvanceMs(5000);
        TakeEvents();
        return device;
    }
};

TEST_F(UplinkProcessingTest, PublishedFrameBecomesUpEventUnderThreeTopics) {
    auto device = AddQuietDevice(1);
    Lora::ReceivedFrame frame = Receive(PublishedFrame);
    auto events = TakeEvents();

    const std::string devEui = TestDevEui;
    const std::string appEui = TestAppEui;
    ASSERT_EQ(Payloads(events, "up", devEui).size(), 1u);
    EXPECT_EQ(Payloads(events, "up", appEui + "/" + devEui).size(), 1u);
    EXPECT_EQ(Payloads(events, "up", appEui + "/" + devEui + "/1").size(), 1u);
    EXPECT_EQ(Payloads(events, "packet_recv").size(), 2u);
    EXPECT_EQ(Payloads(events, "packet_recv", "01-02-03-04-05-06-07-08/" + devEui).size(), 1u);
    EXPECT_EQ(Payloads(events, "geolocation", devEui).size(), 1u);
    // packet_recv carries the received rxpk object in compact form, under both topics.
    ASSERT_EQ(Payloads(events, "packet_recv", devEui).size(), 1u);
    const std::string received = Payloads(events, "packet_recv", devEui)[0];
    EXPECT_EQ(Payloads(events, "packet_recv", "01-02-03-04-05-06-07-08/" + devEui)[0], received);
    EXPECT_EQ(received.front(), '{');
    EXPECT_EQ(received.find(' '), std::string::npos);

    rapidjson::Document up = ParseJson(Payloads(events, "up", devEui)[0]);
    EXPECT_EQ(up["fcnt"].GetInt(), 2);
    EXPECT_EQ(up["port"].GetInt(), 1);
    EXPECT_EQ(up["size"].GetInt(), 4);
    EXPECT_STREQ(up["data"].GetString(), "dGVzdA==");
    EXPECT_STREQ(up["devaddr"].GetString(), "49be7df1");
    EXPECT_STREQ(up["mhdr"].GetString(), "40f17dbe49000200");
    EXPECT_STREQ(up["opts"].GetString(), "");
    EXPECT_EQ(up["cls"].GetInt(), 0);
    EXPECT_EQ(up["seqn"].GetUint(), 2u);
    EXPECT_FALSE(up["ack"].GetBool());
    EXPECT_FALSE(up["adr"].GetBool());
    EXPECT_STREQ(up["deveui"].GetString(), TestDevEui);
    EXPECT_STREQ(up["appeui"].GetString(), TestAppEui);
    EXPECT_STREQ(up["gweui"].GetString(), "01-02-03-04-05-06-07-08");
    EXPECT_TRUE(up.HasMember("time"));

    EXPECT_EQ(device->GetUplinkCounter(), 2u);
    EXPECT_EQ(device->pktsUp, 1u);
    EXPECT_EQ(networkStatistics.rx_pkts.load(), 1u);
    EXPECT_EQ(Gateways().Find(GatewayA)->counters.uplinksOk.load(), 1u);
    EXPECT_EQ(Rows("SELECT up_counter FROM sessions WHERE dev_addr = ?;", {TestDevAddr}),
              std::vector<std::string>{"2"});
    EXPECT_EQ(Rows("SELECT counter, port FROM uplink_packets;"), std::vector<std::string>{"2|1"});
}

TEST_F(UplinkProcessingTest, ForgedFrameIsCountedAndChangesNoDeviceState) {
    auto device = AddQuietDevice(1);
    device->settingsConfirmed = true;
    const DateTime lastUplink = device->lastUplinkUtc;
    std::string forged = PublishedFrame;
    forged[20] = forged[20] == '0' ? '1' : '0';  // one FRMPayload byte
    LogCapture log;

    Receive(forged);

    EXPECT_TRUE(log.Contains("ED:00-80-00-00-00-00-aa-01|CHECK-PKT|MIC Check Failed 0x00000002"));
    EXPECT_TRUE(log.Contains("AUTH KEY: "));
    EXPECT_FALSE(log.Contains(TestNwkSKey));
    EXPECT_EQ(networkStatistics.rx_mic_fails.load(), 1u);
    EXPECT_EQ(Gateways().Find(GatewayA)->counters.micFails.load(), 1u);
    EXPECT_EQ(Gateways().Find(GatewayA)->counters.uplinksNokMic.load(), 1u);
    auto events = TakeEvents();
    EXPECT_TRUE(Payloads(events, "up").empty());
    EXPECT_EQ(device->GetUplinkCounter(), 1u);
    // A forged frame must not hold back class B and C downlinks.
    EXPECT_FALSE(device->rxWindowPending);
    EXPECT_TRUE(device->settingsConfirmed);
    EXPECT_EQ(device->lastUplinkUtc, lastUplink);
    EXPECT_TRUE(Planned().empty());
    EXPECT_TRUE(Rows("SELECT id FROM uplink_packets;").empty());
}

TEST_F(UplinkProcessingTest, AnswerIsPlannedIntoRx1OrRx2) {
    struct Case {
        uint8_t headWindow;  // rx_wnd of the queued downlink
        uint8_t window;
        uint64_t dueAfterMs;
        uint64_t gatewayTimeAfterUs;
    };
    const Case cases[] = {{0, 1, 500, 1000000}, {2, 2, 1500, 2000000}};
    for (const Case& c : cases) {
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        auto device = AddQuietDevice(1);
        Lora::FrameApplicationData queued;
        queued.rxWindow = c.headWindow;
        {
            std::lock_guard<Device> guard(*device);
            ASSERT_TRUE(device->QueueApplicationData(queued));
        }
        const uint64_t receivedAt = MonotonicMs();
        Reception reception;
        reception.tmst = 7000000;
        Receive(PublishedFrame, reception);

        auto planned = Planned();
        ASSERT_EQ(planned.size(), 1u) << "rx_wnd " << int(c.headWindow);
        EXPECT_EQ(planned[0].window, c.window);
        EXPECT_EQ(planned[0].gatewayEui, GatewayA);
        EXPECT_EQ(planned[0].dueTimeMs, receivedAt + c.dueAfterMs);
        EXPECT_EQ(planned[0].gatewayTime, 7000000 + c.gatewayTimeAfterUs);
        EXPECT_TRUE(device->rxWindowPending);
        EXPECT_EQ(device->transmitController.appQueue.front().windowTime, receivedAt + c.dueAfterMs);
    }
    EXPECT_EQ(networkStatistics.pkts_1st_wnd.load(), 1u);
    EXPECT_EQ(networkStatistics.pkts_2nd_wnd.load(), 1u);
}

TEST_F(UplinkProcessingTest, SessionRx1DelayTimesBothTheDueTimeAndTheGatewayTime) {
    auto device = AddQuietDevice(1);
    device->SetDownlinkCounter(1);  // past the session start, which resets the settings
    device->SetRx1Delay(3);
    const uint64_t receivedAt = MonotonicMs();
    Receive(PublishedFrame);
    auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].dueTimeMs, receivedAt + 3000 - 500);
    EXPECT_EQ(planned[0].gatewayTime, 5000000u + 3000000u);
}

TEST_F(UplinkProcessingTest, FasterRx2WinsUnlessAReceiveWindowCommandIsPending) {
    for (const bool pending : {false, true}) {
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        auto device = AddQuietDevice(1);
        device->SetDownlinkCounter(1);  // past the session start, which resets the settings
        device->SetRx2Datarate(5);
        if (pending) device->transmitController.rxTimingSetup.SetPending();
        Reception sf12;
        sf12.spreadingFactor = 12;
        Receive(PublishedFrame, sf12);
        auto planned = Planned();
        ASSERT_EQ(planned.size(), 1u);
        EXPECT_EQ(planned[0].window, pending ? 1 : 2) << "pending " << pending;
    }
}

TEST_F(UplinkProcessingTest, PayloadTooLongForRx1IsAnsweredInRx2) {
    auto device = AddQuietDevice(1);
    device->SetDownlinkCounter(1);  // past the session start, which resets the settings
    device->SetRx2Datarate(5);
    uint8_t payload[60] = {};
    {
        std::lock_guard<Device> guard(*device);
        ASSERT_TRUE(device->QueueApplicationData(Lora::FrameApplicationData(payload, sizeof payload)));
    }
    LogCapture log;
    Reception sf12;
    sf12.spreadingFactor = 12;
    Receive(PublishedFrame, sf12);

    EXPECT_TRUE(log.Contains("Can only fit in RX2 size: 73 Rx1: 0:64 Rx2: 5:255"));
    auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].window, 2);
    EXPECT_EQ(planned[0].displaceable, 0);
}

// The answer goes without the record and books the air of a frame without
// it; the record waits, marked, for a datarate that carries it.
TEST_F(UplinkProcessingTest, PayloadTooLongForBothWindowsWaitsAndTheAnswerGoesWithoutIt) {
    auto device = AddQuietDevice(1);
    uint8_t payload[60] = {};
    {
        std::lock_guard<Device> guard(*device);
        ASSERT_TRUE(device->QueueApplicationData(Lora::FrameApplicationData(payload, sizeof payload)));
    }
    LogCapture log;
    Reception sf12;
    sf12.spreadingFactor = 12;
    Receive(PublishedFrame, sf12);

    EXPECT_TRUE(log.Contains("SCHED-FAIL|Plan restricts downlink on RX1 DR0 of size 73, max is 64"));
    EXPECT_TRUE(log.Contains("SCHED-FAIL|Plan restricts downlink on RX2 DR0 of size 73, max is 64"));
    const auto& queue = device->transmitController.appQueue;
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].length, 60);
    EXPECT_NE(queue[0].tooLongSince, 0u);
    EXPECT_EQ(queue[0].windowTime, 0u);
    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_LT(planned[0].timeOnAirMs, static_cast<int32_t>(AirtimeWithPaddingMs(12, 73, 125)));
}

TEST_F(UplinkProcessingTest, ConfirmedUplinkThatFindsNoWindowIsDropped) {
    auto device = AddQuietDevice(1);
    Lora::ReceivedFrame late = BuildFrame(ConfirmedFrame, Reception());
    clock.AdvanceMs(2000);  // both windows have passed when processing starts
    rapidjson::Document rxpk;
    rxpk.CopyFrom(late.rxpkDocument, rxpk.GetAllocator());
    ProcessReceivedFrame(late, rxpk);

    auto events = TakeEvents();
    EXPECT_EQ(Payloads(events, "packet_drop"),
              std::vector<std::string>{"{\"code\":101,\"message\":\"Downlink ACK could not be scheduled\"}"});
    EXPECT_EQ(networkStatistics.pkts_dropped.load(), 1u);
    EXPECT_FALSE(device->rxWindowPending);
    EXPECT_EQ(Payloads(events, "up").size(), 3u);
}

// Copies of one transmission that a busy node reads late, together, are
// compared by when they arrived (50 ms apart), not by when they are read:
// one answer, in the window still ahead.
TEST_F(UplinkProcessingTest, CopiesReadLateAreComparedByWhenTheyArrived) {
    AddQuietDevice(1);
    Lora::ReceivedFrame first = BuildFrame(ConfirmedFrame, Reception());
    clock.AdvanceMs(50);
    Reception other;
    other.gateway = GatewayB;
    Lora::ReceivedFrame second = BuildFrame(ConfirmedFrame, other);
    clock.AdvanceMs(1100);  // RX1 has passed, RX2 is still ahead
    for (Lora::ReceivedFrame* copy : {&first, &second}) {
        rapidjson::Document rxpk;
        rxpk.CopyFrom(copy->rxpkDocument, rxpk.GetAllocator());
        ProcessReceivedFrame(*copy, rxpk);
    }
    const std::vector<ScheduledTransmission> planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].window, 2u);
    EXPECT_EQ(networkStatistics.tx_ack_missed.load(), 1u);
    // Not taken for a repetition of the frame, which would be answered again.
    EXPECT_EQ(networkStatistics.rx_dups.load(), 0u);
    EXPECT_EQ(Payloads(TakeEvents(), "up").size(), 3u);
}

TEST_F(UplinkProcessingTest, CopiesOfAConfirmedUplinkAreAnsweredOnceForEachRepetition) {
    auto device = AddQuietDevice(1);
    Receive(ConfirmedFrame);
    ASSERT_EQ(Planned().size(), 1u);
    TakeEvents();

    // The same frame through a second gateway 50 ms later.
    clock.AdvanceMs(50);
    Reception second;
    second.gateway = GatewayB;
    Receive(ConfirmedFrame, second);
    EXPECT_EQ(networkStatistics.tx_ack_missed.load(), 1u);
    EXPECT_EQ(networkStatistics.rx_dups.load(), 0u);
    EXPECT_EQ(Planned().size(), 1u);
    EXPECT_TRUE(Payloads(TakeEvents(), "up").empty());

    // The device repeats it 2 s later: answered again, no second record.
    clock.AdvanceMs(2000);
    Reception repeat;
    repeat.tmst = 7050000;
    Receive(ConfirmedFrame, repeat);
    EXPECT_EQ(networkStatistics.rx_dups.load(), 1u);
    EXPECT_EQ(Planned().size(), 2u);
    EXPECT_TRUE(Payloads(TakeEvents(), "up").empty());
    EXPECT_EQ(Rows("SELECT counter FROM uplink_packets;"), std::vector<std::string>{"2"});
    EXPECT_EQ(device->GetUplinkCounter(), 2u);
    EXPECT_EQ(device->duplicateCount, 2);

    // The repetition through the second gateway 50 ms later is the same
    // transmission: no second answer, which would take the device's next
    // FCnt in a window it no longer listens to.
    clock.AdvanceMs(50);
    second.tmst = 9000000;
    Receive(ConfirmedFrame, second);
    EXPECT_EQ(Planned().size(), 2u);
    EXPECT_EQ(networkStatistics.rx_dups.load(), 1u);
    EXPECT_EQ(device->duplicateCount, 3);
}

// An answer goes through a gateway that heard the transmission it answers,
// at that gateway's counter time of it; a gateway that heard only an
// earlier transmission of the frame has no time for it.
TEST_F(UplinkProcessingTest, RepetitionIsAnsweredOnlyThroughAGatewayThatHeardIt) {
    AddQuietDevice(1);
    Reception strong;
    Receive(ConfirmedFrame, strong);
    clock.AdvanceMs(50);
    Reception weak;
    weak.gateway = GatewayB;
    weak.tmst = 3000000;
    weak.snr = 10;
    weak.rssi = -100;
    Receive(ConfirmedFrame, weak);
    ASSERT_EQ(Planned().size(), 1u);

    // The repetition reaches the weaker gateway alone.
    clock.AdvanceMs(2000);
    const uint64_t heard = MonotonicMs();
    weak.tmst = 5050000;
    Receive(ConfirmedFrame, weak);
    auto planned = Planned();
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_EQ(planned[1].gatewayEui, GatewayB);
    EXPECT_EQ(planned[1].window, 1);
    EXPECT_EQ(planned[1].gatewayTime, 6050000u);
    EXPECT_EQ(planned[1].dueTimeMs, heard + 500);

    // The next repetition reaches the stronger gateway alone, booked over
    // both windows: the weaker one, which did not hear it, carries nothing.
    clock.AdvanceMs(3000);
    ScheduleTransmission(ScheduledTransmissions(), 0x1234, GatewayA, MonotonicMs() + 400, 0, 1, 2000, 0, 0);
    strong.tmst = 10100000;
    TakeEvents();
    Receive(ConfirmedFrame, strong);
    EXPECT_EQ(Planned().size(), 2u);
    EXPECT_EQ(Payloads(TakeEvents(), "packet_drop"),
              std::vector<std::string>{"{\"code\":101,\"message\":\"Downlink ACK could not be scheduled\"}"});
}

TEST_F(UplinkProcessingTest, UnconfirmedCopiesPlanNothing) {
    AddQuietDevice(1);
    Receive(PublishedFrame);
    clock.AdvanceMs(2000);
    Receive(PublishedFrame);
    EXPECT_EQ(Planned().size(), 1u);
    EXPECT_EQ(Payloads(TakeEvents(), "up").size(), 3u);
}

TEST_F(UplinkProcessingTest, MissedFramesAreReported) {
    auto device = AddQuietDevice(10);
    LogCapture log;
    Receive(Counter13Frame);
    EXPECT_TRUE(log.Contains("ED:00-80-00-00-00-00-aa-01|MISSED-PKT|Count: 2"));
    EXPECT_EQ(Payloads(TakeEvents(), "packet_missed"), std::vector<std::string>{"{\"count\":2}"});
    EXPECT_EQ(networkStatistics.pkts_missed.load(), 2u);
    // The first counted uplinks do not add to the device's total.
    EXPECT_EQ(device->missedTotal, 0u);
}

TEST_F(UplinkProcessingTest, ReducedUpdatesWriteEveryHundredthUplinkOrAfterFiveMinutes) {
    ReducedPacketUpdates = true;
    auto device = AddQuietDevice(1);
    auto storedCounter = [this] { return Rows("SELECT up_counter FROM sessions WHERE dev_addr = ?;", {TestDevAddr}); };

    Receive(SequenceFrames[0]);  // counter 2, first counted uplink
    clock.AdvanceMs(2000);
    Receive(SequenceFrames[1]);  // counter 3
    EXPECT_EQ(storedCounter(), std::vector<std::string>{"1"});
    EXPECT_TRUE(Rows("SELECT id FROM uplink_packets;").empty());

    // More than 300 s after the last write (not after the last uplink).
    clock.AdvanceMs(299000);
    Receive(SequenceFrames[2]);  // counter 4
    EXPECT_EQ(storedCounter(), std::vector<std::string>{"4"});
    EXPECT_EQ(Rows("SELECT counter FROM uplink_packets;"), std::vector<std::string>{"4"});

    clock.AdvanceMs(2000);
    device->pktsUp = 98;
    Receive(SequenceFrames[3]);  // the 99th: nothing written
    EXPECT_EQ(storedCounter(), std::vector<std::string>{"4"});
    clock.AdvanceMs(2000);
    Receive(SequenceFrames[4]);  // the 100th
    EXPECT_EQ(storedCounter(), std::vector<std::string>{"6"});
    EXPECT_EQ(Rows("SELECT counter FROM uplink_packets ORDER BY id;"), (std::vector<std::string>{"4", "6"}));

    // Shutdown writes what is left.
    device->session.up_counter = 7;
    Devices().SaveUplinkCounters();
    EXPECT_EQ(storedCounter(), std::vector<std::string>{"7"});
}

TEST_F(UplinkProcessingTest, ClassBFlagIsWrittenForEachDevice) {
    AddQuietDevice(1, TestDevAddr);
    AddQuietDevice(1, TestDevAddr + 1, "00-80-00-00-00-00-aa-02");
    auto classB = [this](uint32_t devAddr) {
        return Rows("SELECT is_class_b FROM sessions WHERE dev_addr = ?;", {devAddr});
    };
    Receive(ClassBFrameDevice1);
    Receive(ClassBFrameDevice2);
    EXPECT_EQ(classB(TestDevAddr), std::vector<std::string>{"1"});
    EXPECT_EQ(classB(TestDevAddr + 1), std::vector<std::string>{"1"});

    clock.AdvanceMs(2000);
    Receive(SequenceFrames[1]);  // device 1, counter 3, class B bit clear
    EXPECT_EQ(classB(TestDevAddr), std::vector<std::string>{"0"});
    EXPECT_EQ(classB(TestDevAddr + 1), std::vector<std::string>{"1"});
}

TEST_F(UplinkProcessingTest, PortZeroIsDecryptedWithTheNetworkSessionKey) {
    AddQuietDevice(1);
    Lora::ReceivedFrame frame = Receive(Port0Frame);
    EXPECT_EQ(frame.bytes[9], 0x02);
    rapidjson::Document up = ParseJson(Payloads(TakeEvents(), "up", TestDevEui).at(0));
    EXPECT_EQ(up["port"].GetInt(), 0);
    EXPECT_STREQ(up["data"].GetString(), "Ag==");
}

TEST_F(UplinkProcessingTest, UplinkMetadataGoesToTheCloudConnectorWhenAskedFor) {
    std::vector<std::string> requests;
    GatewayLinks::SetCloudSender([&requests](const std::string& request) {
        requests.push_back(request);
        return true;
    });
    GatewaySerial = "SER-1";
    SetKey("network", "orrinEnabled", true);
    SetKey("network", "orrinPacketMetadata", true);
    AddQuietDevice(1);
    Receive(PublishedFrame);
    GatewayLinks::SetCloudSender(nullptr);

    ASSERT_EQ(requests.size(), 1u);
    rapidjson::Document request = ParseJson(requests[0]);
    EXPECT_STREQ(request["path"].GetString(), "m1/gateways/01-02-03-04-05-06-07-08/uplink_packets");
    EXPECT_STREQ(request["request"]["id"].GetString(), "01-02-03-04-05-06-07-08");
    EXPECT_STREQ(request["request"]["stelvar_serial"].GetString(), "SER-1");
    EXPECT_STREQ(request["request"]["data"]["type"].GetString(), "uplink_packets");
    const rapidjson::Value& attributes = request["request"]["data"]["attributes"];
    EXPECT_FALSE(attributes.HasMember("ack"));
    EXPECT_FALSE(attributes.HasMember("adr"));
    EXPECT_FALSE(attributes.HasMember("data"));
    EXPECT_EQ(attributes["size"].GetInt(), 5);
    EXPECT_STREQ(attributes["protocol_version"].GetString(), "1.0");
    EXPECT_STREQ(attributes["stelvar_serial"].GetString(), "SER-1");
    EXPECT_TRUE(attributes.HasMember("timestamp"));
    EXPECT_EQ(attributes["fcnt"].GetInt(), 2);
}

TEST_F(UplinkProcessingTest, UnknownGatewayDropsTheFrame) {
    auto device = AddQuietDevice(1);
    Reception stranger;
    stranger.gateway = 0x2222222222222222ULL;
    LogCapture log;
    Receive(PublishedFrame, stranger);
    EXPECT_TRUE(log.Contains("GW-ERROR|Failed to find gateway 22-22-22-22-22-22-22-22"));
    EXPECT_EQ(device->GetUplinkCounter(), 1u);
    EXPECT_TRUE(Payloads(TakeEvents(), "up").empty());
}

}  // namespace
