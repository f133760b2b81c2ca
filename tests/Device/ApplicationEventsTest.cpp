// Bodies of the uplink and reception events, and the recent join reports.
// Frames as in UplinkProcessingTest.cpp (same keys and reference code):
//   frame(0x49be7df1, 2, None, b'')                         no FPort
//   frame(0x49be7df1, 2, 1, b'x', fopts=bytes([2, 3, 4]))  FOpts 02 03 04

#include <gtest/gtest.h>

#include <mutex>

#include "Device/ApplicationEvents.h"
#include "DeviceTestSupport.h"
#include "Gateway/GatewayMemoryList.h"

namespace {

class ApplicationEventsTest : public DeviceRoadTest {
protected:
    // Adds the device, lets 5 s pass and drains the events first, so the payloads taken after
    // Receive belong to this frame alone and at(0) is its up event.
    rapidjson::Document UpEvent(const char* frame) {
        AddDevice(1);
        clock.AdvanceMs(5000);
        TakeEvents();
        Receive(frame);
        return ParseJson(Payloads(TakeEvents(), "up", TestDevEui).at(0));
    }
};

TEST_F(ApplicationEventsTest, UplinkWithoutFPortHasPortOneAndNoData) {
    // This frame has no FPort, yet the event still reports port 1, with size 0 and an empty data
    // string.
    rapidjson::Document up = UpEvent("40F17DBE49000200AB582703");
    EXPECT_EQ(up["port"].GetInt(), 1);
    EXPECT_EQ(up["size"].GetInt(), 0);
    EXPECT_STREQ(up["data"].GetString(), "");
}

TEST_F(ApplicationEventsTest, UplinkCarriesItsFOptsAsHex) {
    rapidjson::Document up = UpEvent("40F17DBE4903020002030401990F359685");
    EXPECT_STREQ(up["opts"].GetString(), "020304");
    // mhdr is the first eight bytes in lower-case hex: MHDR 40, DevAddr, FCtrl 03 for three FOpts
    // bytes, and FCnt 0200, while the FOpts bytes themselves go in opts.
    EXPECT_STREQ(up["mhdr"].GetString(), "40f17dbe49030200");
    EXPECT_EQ(up["size"].GetInt(), 1);
    // The single payload byte 'x' is base64 in data, unlike the hex header fields.
    EXPECT_STREQ(up["data"].GetString(), "eA==");
}

TEST_F(ApplicationEventsTest, FskUplinkGainsItsFskMembers) {
    Lora::ReceivedFrame frame = BuildFrame("40F17DBE49000200AB582703", Reception());
    frame.isFsk = 1;
    frame.rxpkDocument["datr"].SetInt(50000);
    const std::string text = CompactJson(ToUplinkJson(frame));
    // In the compact text, the rxpk's numeric datr must come first and a string copy of it must
    // follow.
    const size_t numeric = text.find("\"datr\":50000");
    const size_t textual = text.find("\"datr\":\"50000\"");
    ASSERT_NE(numeric, std::string::npos) << text;
    ASSERT_NE(textual, std::string::npos) << text;
    EXPECT_LT(numeric, textual);
    EXPECT_NE(text.find("\"fdev\":\"25000\""), std::string::npos) << text;
    EXPECT_EQ(frame.snr, 0);
}

TEST_F(ApplicationEventsTest, GeolocationCarriesTheCounterAsKnownBeforeTheCheck) {
    auto device = AddDevice(131056);
    {
        auto gateway = Gateways().Find(GatewayA);
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        // Enough identical samples give gateway A the position that the event carries as lati and
        // alti.
        for (uint16_t i = 0; i < Gateway::PositionSamplesNeeded; ++i) gateway->UpdatePosition(46.5, 6.6, 420.0);
    }
    Lora::ReceivedFrame frame = BuildFrame("40F17DBE4900050001E4ECC3DABD", Reception());
    // With no lsnr here, the event still has lsnr as the double 0.0, and etime and ftime exist
    // only in the first rsig entry.
    rapidjson::Document rxpk = ParseJson(
        "{\"jver\":2,\"rssi\":-97,\"rsig\":[{\"ant\":0,\"etime\":\"AAEC\",\"ftime\":12345},{\"ant\":1}]}");

    PublishGeolocation(*device, frame, rxpk);

    rapidjson::Document event = ParseJson(Payloads(TakeEvents(), "geolocation", TestDevEui).at(0));
    EXPECT_STREQ(event["deveui"].GetString(), TestDevEui);
    EXPECT_STREQ(event["gweui"].GetString(), "01-02-03-04-05-06-07-08");
    EXPECT_STREQ(event["etime"].GetString(), "AAEC");
    EXPECT_EQ(event["ftime"].GetInt(), 12345);
    EXPECT_TRUE(event["lsnr"].IsDouble());
    EXPECT_EQ(event["lsnr"].GetDouble(), 0.0);
    EXPECT_EQ(event["rssi"].GetInt(), -97);
    // 131056 is 0x1FFF0, so its high half 1 with the frame's FCnt 5 gives 0x10005, which is 65541
    // and not a rolled-over 0x20005.
    EXPECT_EQ(event["seqn"].GetUint(), 65541u);
    EXPECT_DOUBLE_EQ(event["lati"].GetDouble(), 46.5);
    EXPECT_DOUBLE_EQ(event["alti"].GetDouble(), 420.0);
}

TEST_F(ApplicationEventsTest, GeolocationOfAGatewayWithoutPositionLeavesItOut) {
    auto device = AddDevice(0);
    Lora::ReceivedFrame frame = BuildFrame("40F17DBE4900050001E4ECC3DABD", Reception());
    // With an rssi of -60.5 the event has no rssi member, and gateway A gets no position samples
    // in this test, so there is no lati.
    rapidjson::Document rxpk = ParseJson("{\"lsnr\":7.5,\"rssi\":-60.5}");
    PublishGeolocation(*device, frame, rxpk);
    rapidjson::Document event = ParseJson(Payloads(TakeEvents(), "geolocation").at(0));
    EXPECT_EQ(event["lsnr"].GetDouble(), 7.5);
    EXPECT_FALSE(event.HasMember("rssi"));
    EXPECT_FALSE(event.HasMember("lati"));
}

TEST_F(ApplicationEventsTest, JoinReportsAreCompactAndTrimmedToTheNewest) {
    Json::Value request(Json::objectValue);
    request["b"] = 2;
    request["a"] = 1;
    for (int32_t nonce = 0; nonce < 25; ++nonce) {
        // Twenty-five reports with nonces 0 to 24; trimming to 20 drops the five oldest, so the
        // front holds nonce 5.
        ReportJoinEvent(request, Json::Value(), Lora::EUI(uint64_t{1}), Lora::EUI(uint64_t{2}), nonce, 12, "ok");
    }
    TrimRecentJoinReports(20);
    const auto reports = RecentJoinReports();
    ASSERT_EQ(reports.size(), 20u);
    // The request's members come out sorted as a then b, though b was set first, and the empty
    // response appears as null.
    EXPECT_EQ(reports.front(),
              "{\"deveui\":\"00-00-00-00-00-00-00-01\",\"elapsed\":12,\"joineui\":\"00-00-00-00-00-00-00-02\","
              "\"nonce\":5,\"request\":{\"a\":1,\"b\":2},\"response\":null,\"result\":\"ok\"}");
}

}  // namespace
