/*
 * Tests the MAC command controllers, each holding a payload that starts with its command byte, and
 * two request encoders. Refresh rebuilds a payload from the `lora` configuration or from gathered
 * data, setters write fields directly, and a pending flag marks a command to send. Multi-byte
 * fields are expected least significant byte first. The fixture gives each test an empty
 * configuration document, then restores it and removes any installed channel plan.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Lora/MacCommandControllers.h"
#include "Lora/MacCommandEncoding.h"
#include "Lora/PlanTestSupport.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Renders the payload as space-separated lowercase hex so expectations read byte by byte.
std::string PayloadHex(const OptionController& controller) {
    return BytesToHex(controller.GetPayload().bytes, controller.GetPayload().length, true, ' ');
}

// Gives each test its own process configuration document.
class MacCommandControllersTest : public ::testing::Test {
protected:
    MacCommandControllersTest() : saved(ConfigurationDocument()) { ConfigurationDocument() = Json::Value(Json::objectValue); }
    ~MacCommandControllersTest() override {
        ConfigurationDocument() = saved;
        Lora::InstallChannelPlan(nullptr);
    }

    Json::Value& Lora() { return ConfigurationDocument()["lora"]; }

    ProcessStateReset processState;
    Json::Value saved;
};

TEST_F(MacCommandControllersTest, EachControllerStartsWithItsCommandAndLength) {
    struct Case {
        std::unique_ptr<OptionController> controller;
        std::string payload;
    };
    Case cases[] = {
        {std::make_unique<LinkCheckController>(), "02 00 00"},
        {std::make_unique<DutyCycleController>(), "04 00"},
        {std::make_unique<RxParamSetupController>(), "05 00 00 00 00"},
        {std::make_unique<DeviceStatusRequester>(), "06"},
        {std::make_unique<UplinkChannelController>(), "07 00 00 00 00 00"},
        {std::make_unique<RxTimingSetupController>(), "08 00"},
        {std::make_unique<TxParamSetupController>(), "09 00"},
        {std::make_unique<DownlinkChannelController>(), "0a 00 00 00 00"},
        {std::make_unique<DeviceTimeController>(), "0d 00 00 00 00 00"},
        {std::make_unique<PingSlotInfoController>(), "10"},
        {std::make_unique<PingSlotChannelController>(), "11 00 00 00 00"},
        {std::make_unique<BeaconFrequencyController>(), "13 00 00 00"},
        {std::make_unique<PingController>(), "80 00 00 00 00"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(PayloadHex(*c.controller), c.payload);
        EXPECT_FALSE(c.controller->IsPending()) << c.payload;
        c.controller->SetPending();
        EXPECT_TRUE(c.controller->IsPending()) << c.payload;
        c.controller->ClearPending();
        EXPECT_FALSE(c.controller->IsPending()) << c.payload;
    }
}

// Margins are in tenths of a dB; the answer keeps the current uplink's best margin in whole dB,
// 160 → 16 = 0x10, and its reception count, 2. A new first argument restarts both: −75 → −7 =
// 0xf9, 1 gateway.
TEST_F(MacCommandControllersTest, LinkCheckKeepsTheBestMarginOfOneUplink) {
    LinkCheckController controller;
    controller.AddReception(5, 125, 7, 20);    // margin 95
    controller.AddReception(5, 125, 12, -40);  // margin 160
    EXPECT_TRUE(controller.IsPending());
    controller.Refresh();
    EXPECT_EQ(PayloadHex(controller), "02 10 02");

    controller.AddReception(6, 125, 9, -200);  // a new uplink starts over: margin -75
    controller.Refresh();
    EXPECT_EQ(PayloadHex(controller), "02 f9 01");

    controller.AddReception(7, 500, 8, 0);  // floor -100 + 60
    controller.AddReception(7, 250, 13, -10);  // FSK floor 0 + 30
    controller.Refresh();
    EXPECT_EQ(PayloadHex(controller), "02 04 02");
}

// The count keeps 300 while its payload byte stops at 255.
TEST_F(MacCommandControllersTest, LinkCheckGatewayCountStopsAt255) {
    LinkCheckController controller;
    for (int i = 0; i < 300; ++i) controller.AddReception(9, 125, 7, 0);
    EXPECT_EQ(controller.GatewayCount(), 300);
    controller.Refresh();
    EXPECT_EQ(controller.GetPayload().bytes[2], 255);
}

TEST_F(MacCommandControllersTest, TxParamSetupFromTheConfiguration) {
    struct Case {
        int dwellDown;
        int dwellUp;
        Json::Value maxEirp;
        uint8_t byte;
    };
    // The byte packs downlink dwell time in bit 5, uplink dwell time in bit 4 and a max-EIRP index
    // below: 1, 1, 16 dBm gives 0x20 | 0x10 | 5 = 0x35; 17 dBm takes index 6; no maxEIRP gives 0.
    const Case cases[] = {{1, 1, 16, 0x35}, {1, 1, 40, 0x38}, {0, 0, 14, 0x04}, {0, 1, 8, 0x10},
                          {1, 0, 36, 0x2F}, {0, 0, 17, 0x06}, {0, 0, Json::Value(), 0x00}};
    for (const Case& c : cases) {
        Lora()["dwelltimeDown"] = c.dwellDown;
        Lora()["dwelltimeUp"] = c.dwellUp;
        Lora()["maxEIRP"] = c.maxEirp;
        TxParamSetupController controller;
        controller.Refresh();
        EXPECT_EQ(controller.GetPayload().bytes[1], c.byte) << c.maxEirp;
        EXPECT_EQ(controller.GetPayload().length, 2);
    }
}

TEST_F(MacCommandControllersTest, RxParamSetupCarriesTheRx2FrequencyIn100HzSteps) {
    Lora()["rx2Frequency"] = 869525000;  // 8695250 = 0x84ADD2
    RxParamSetupController controller;
    LogCapture log;
    controller.Refresh();
    // The byte after the command stays 0 and the frequency follows; the log shows frequency << 8,
    // and SetValue puts its low byte first and the rest into the frequency.
    EXPECT_EQ(PayloadHex(controller), "05 00 d2 ad 84");
    EXPECT_TRUE(log.Contains("Set RxParams 84add200"));
    controller.SetValue(0x84ADD253);
    EXPECT_EQ(PayloadHex(controller), "05 53 d2 ad 84");
}

TEST_F(MacCommandControllersTest, RxParamSetupAt24GHzUsesThePlansFrequencyUnit) {
    Lora()["frequencyBand"] = "ISM2400";
    // The plan must be installed before Refresh, which then counts 200 Hz steps.
    Lora::InstallChannelPlan(Lora::BuildChannelPlan(ConfigurationDocument()));
    Lora()["rx2Frequency"] = 2423000000u;  // 12115000 steps of 200 Hz = 0xB8DC38
    RxParamSetupController controller;
    controller.Refresh();
    EXPECT_EQ(PayloadHex(controller), "05 00 38 dc b8");
}

TEST_F(MacCommandControllersTest, ValueControllers) {
    Lora()["rx1Delay"] = 5;
    RxTimingSetupController timing;
    timing.Refresh();
    EXPECT_EQ(PayloadHex(timing), "08 05");

    DutyCycleController dutyCycle;
    dutyCycle.SetValue(7);
    EXPECT_EQ(PayloadHex(dutyCycle), "04 07");
    // Refresh overwrites the set value with the configured one, 0 when absent.
    dutyCycle.Refresh();
    EXPECT_EQ(PayloadHex(dutyCycle), "04 00");

    LogCapture log;
    PingSlotChannelController pingSlot;
    // The low 24 bits are written first and the top byte, 0x03, last.
    pingSlot.SetValue(0x03D2AD84);
    EXPECT_EQ(PayloadHex(pingSlot), "11 84 ad d2 03");
    BeaconFrequencyController beacon;
    beacon.SetValue(0x84ADD2);
    EXPECT_EQ(PayloadHex(beacon), "13 d2 ad 84");
    EXPECT_TRUE(log.Contains("Set PingSlot 03d2ad84"));
    EXPECT_TRUE(log.Contains("Set BeaconFrequency 0084add2"));

    PingSlotInfoController info;
    info.SetValue(5);
    // Length stays 1 while the value sits in bytes[1].
    EXPECT_EQ(info.GetPayload().length, 1);
    EXPECT_EQ(info.GetPayload().bytes[1], 5);
}

TEST_F(MacCommandControllersTest, ChannelControllers) {
    const uint8_t channel[5] = {0x03, 0x18, 0x4F, 0x84, 0x50};
    UplinkChannelController uplink;
    uplink.SetChannel(channel);
    EXPECT_EQ(PayloadHex(uplink), "07 03 18 4f 84 50");
    DownlinkChannelController downlink;
    // DlChannel copies only the first four of the five bytes NewChannel uses.
    downlink.SetChannel(channel);
    EXPECT_EQ(PayloadHex(downlink), "0a 03 18 4f 84");
}

TEST_F(MacCommandControllersTest, DeviceTimeFractionIsIn256thsOfASecond) {
    const uint64_t gpsSeconds = 1000000000;  // 0x3B9ACA00
    ManualClock clock(1000, (GpsEpochOffsetSeconds + gpsSeconds) * 1000000 + 500000);
    DeviceTimeController controller;
    // The argument is milliseconds since the uplink: 0 gives second 0x3B9ACA00 and fraction 0x80
    // from the clock's 0.5 s; 1500 steps back to second 999999999 with fraction 0.
    controller.SetValue(0);
    EXPECT_EQ(PayloadHex(controller), "0d 00 ca 9a 3b 80");
    controller.SetValue(1500);
    EXPECT_EQ(PayloadHex(controller), "0d ff c9 9a 3b 00");
    controller.SetGpsTimeMs(1234567);  // 1234 s and 567 ms = 145.15 / 256
    EXPECT_EQ(PayloadHex(controller), "0d d2 04 00 00 91");
}

TEST_F(MacCommandControllersTest, DeviceTimeLateInTheSecondKeepsItsSecond) {
    const uint64_t gpsSeconds = 1000000000;  // 0x3B9ACA00
    const struct {
        uint64_t msIntoSecond;
        const char* payload;
    } cases[] = {
        {976, "0d 00 ca 9a 3b f9"},  // 249.86 / 256
        {977, "0d 00 ca 9a 3b fa"},  // 250.11 / 256
        {990, "0d 00 ca 9a 3b fd"},
        {996, "0d 00 ca 9a 3b fe"},
        {999, "0d 00 ca 9a 3b ff"},
    };
    for (const auto& c : cases) {
        // The uplink was received 250 ms before the answer is built.
        ManualClock clock(1000, ((GpsEpochOffsetSeconds + gpsSeconds) * 1000 + c.msIntoSecond + 250) * 1000 + 700);
        DeviceTimeController fromClock;
        fromClock.SetValue(250);
        EXPECT_EQ(PayloadHex(fromClock), c.payload) << c.msIntoSecond;
        DeviceTimeController fromGpsTime;
        fromGpsTime.SetGpsTimeMs(gpsSeconds * 1000 + c.msIntoSecond);
        EXPECT_EQ(PayloadHex(fromGpsTime), c.payload) << c.msIntoSecond;
    }
}

TEST_F(MacCommandControllersTest, PingAnswerCarriesRssiAndSnr) {
    PingController controller;
    controller.SetResponse(-80, -35);
    EXPECT_TRUE(controller.IsPending());
    controller.Refresh();
    // RSSI and SNR go out as 16-bit two's complement: −80 = 0xFFB0, −35 = 0xFFDD.
    EXPECT_EQ(PayloadHex(controller), "80 b0 ff dd ff");
}

TEST(MacCommandEncodingTest, NewChannelAndLinkAdrCommands) {
    uint8_t buffer[16] = {};
    uint8_t index = 0;
    EncodeNewChannelReq(buffer, index, 3, 867100000, 0x50);
    EXPECT_EQ(index, 6);
    const uint8_t mask[2] = {0xFF, 0x00};  // ChMask 0xFF00, most significant first
    EncodeLinkAdrReq(buffer, index, 13, 0x1A, mask, 0x21);
    EXPECT_EQ(index, 11);
    // NewChannelReq takes 6 bytes and LinkADRReq 5; 867100000 / 100 = 0x844F18, the DR/power byte
    // is 13 << 4 | 0x0A = 0xda, and the mask goes out low byte first.
    EXPECT_EQ(BytesToHex(buffer, index, true, ' '), "07 03 18 4f 84 50 03 da 00 ff 21");
}

}  // namespace
