// MAC commands: those a device sends (FOpts and port-0 payloads), those the
// downlinks carry (checked byte for byte against the independent
// implementation of DownlinkTestSupport.h), the session-start commands and
// the settings check that arms them.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "Device/ChannelMaskBatch.h"
#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "DownlinkTestSupport.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/HexCodec.h"
#include "Utilities/Time.h"

namespace {

// MHDR of an unconfirmed data uplink: MType 010 in the top three bits gives 0x40.
constexpr uint8_t Unconfirmed = 0x40;
const char* const DefaultChannels = "002876845001f87d845002c8858450";  // EU868 868.1, 868.3, 868.5 MHz

// Expected text of a mac_recv event for the test device, with the command's CID as id and its
// argument bytes as data. The data member is left out when empty, so MacRecv(13) has none and
// MacRecv(6, "fe14") has "data":"fe14".
std::string MacRecv(uint32_t cid, const std::string& data = "") {
    return "{\"appeui\":\"70-b3-d5-7e-d0-00-00-01\"," + (data.empty() ? std::string() : "\"data\":\"" + data + "\",") +
           "\"deveui\":\"00-80-00-00-00-00-aa-01\",\"gweui\":\"01-02-03-04-05-06-07-08\",\"id\":" +
           std::to_string(cid) + "}";
}

// Hex of the MAC command bytes a controller currently offers, in the lower case BytesToHex
// produces.
std::string PayloadHex(const OptionController& controller) {
    const OptionController::Payload& payload = controller.GetPayload();
    return BytesToHex(payload.bytes, payload.length);
}

// Fixture that adds a fresh device per case, creates numbered network and device profiles, and
// runs one uplink through to its delivered downlink.
class MacCommandsTest : public DownlinkRoadTest {
protected:
    // A fresh device of the test session that has had downlinks.
    std::shared_ptr<Device> FreshDevice(uint32_t downlinkCounter = 7) {
        {
            // The list mutex is held while the previous device is removed, so each case starts
            // from a newly added device with the same DevAddr.
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            Devices().Remove(TestDevAddr, false);
        }
        auto device = AddDevice(1);
        device->SetDownlinkCounter(downlinkCounter);
        // Moving 5 s on and draining the events leaves each case with an empty event list.
        Wait(5000);
        TakeEvents();
        return device;
    }

    void UseNetworkProfile(Device& device, const Json::Value& members) {
        Json::Value profile = members;
        // The counter yields ids n1, n2, ..., so a second profile within a test never reuses an
        // id.
        profile["network_profile_id"] = "n" + std::to_string(++profiles);
        AddNetworkProfile(profile);
        device.SetNetworkProfileId(profile["network_profile_id"].asString());
    }

    void UseDeviceProfile(Device& device, const char* macVersion) {
        // Shares the counter with the network profiles: after n1 this gives d2.
        const std::string id = "d" + std::to_string(++profiles);
        AddDeviceProfile(JsonObject({{"device_profile_id", id}, {"mac_version", macVersion}}));
        device.SetDeviceProfileId(id);
    }

    // One uplink received (with `tmms` as its GPS time) and its answer
    // delivered; the answer's frame as hex, empty when none was sent.
    std::string Answer(const std::string& uplink, const Reception& reception = Reception(), uint64_t tmms = 0) {
        Lora::ReceivedFrame frame = BuildFrame(uplink, reception);
        // tmms is set after BuildFrame, so it is only on the frame passed to ProcessReceivedFrame,
        // not in the rxpk copy.
        frame.tmms = tmms;
        rapidjson::Document rxpk;
        // Deep copy into the local document; the frame keeps its own.
        rxpk.CopyFrom(frame.rxpkDocument, rxpk.GetAllocator());
        ProcessReceivedFrame(frame, rxpk);
        // With nothing delivered there is no answer: an uplink that queued nothing yields "".
        if (!DeliverNext()) return std::string();
        const std::string body = NextPullResp(300);
        // Waits up to 300 for the gateway's PULL_RESP; an empty body also yields "".
        return body.empty() ? std::string() : FrameHex(body);
    }

    // Builds into heldFrame the answer in RX1 through gateway A, due in a second.
    static void BuildRx1Frame(DeviceTransmitController& controller) {
        ScheduledTransmission entry;
        entry.devAddr = TestDevAddr;
        entry.gatewayEui = GatewayA;
        // Due one second ahead of now, in the RX1 window at gateway A; GenerateDataFrame writes
        // the result into controller.heldFrame.
        entry.dueTimeMs = MonotonicMs() + 1000;
        entry.window = 1;
        // Air booked for the longest frame: only the datarate limits it.
        entry.timeOnAirMs = static_cast<int32_t>(AirtimeWithPaddingMs(12, 255, 125));
        controller.GenerateDataFrame(GatewayA, entry);
    }

    // Counter behind both the network and the device profile ids.
    uint32_t profiles = 0;
};

TEST_F(MacCommandsTest, ReceivedCommandsUpdateTheDeviceAndArePublished) {
    // One received command list per case: setUp prepares the device and may be null, events lists
    // the mac_recv payloads expected in order, and check inspects the device afterwards.
    struct Case {
        const char* name;
        std::string fopts;
        std::function<void(Device&)> setUp;
        std::vector<std::string> events;
        std::function<void(Device&)> check;
    };
    const Case cases[] = {
        {"DevStatusAns", "06FE14", nullptr, {MacRecv(6, "fe14")},
         [](Device& d) {
             // DevStatusAns FE 14: battery 0xFE = 254, and the margin's six bits 0x14 = 20 are
             // stored as 200. In the next case 3B gives the six-bit value 59, which is negative:
             // 59 - 64 = -5, stored as -50.
             EXPECT_EQ(d.session.status_battery, 254);
             EXPECT_EQ(d.session.status_snr, 200);
         }},
        {"negative margin", "06FE3B", nullptr, {MacRecv(6, "fe3b")},
         [](Device& d) { EXPECT_EQ(d.session.status_snr, -50); }},
        {"DeviceTimeReq and LinkCheckReq", "0D02", nullptr, {MacRecv(13), MacRecv(2)},
         [](Device& d) {
             // 0D02 is two CID-only commands, DeviceTimeReq 0D then LinkCheckReq 02, and each arms
             // its answer.
             EXPECT_TRUE(d.transmitController.deviceTime.IsPending());
             EXPECT_TRUE(d.transmitController.linkCheck.IsPending());
         }},
        {"unknown CID stops the reading", "0C02", nullptr, {},
         [](Device& d) { EXPECT_FALSE(d.transmitController.linkCheck.IsPending()); }},
        {"command cut short", "06FE", nullptr, {}, [](Device& d) { EXPECT_EQ(d.session.status_battery, 0); }},
        {"LinkADRAns refusing the datarate", "0305",
         [](Device& d) {
             // Status 05 sets the power ACK (bit 2) and the channel-mask ACK (bit 0) but not the
             // datarate ACK (bit 1). The batch, redundancy and extra channel are set so the check
             // can see the refusal drop the batch, reset redundancy to 1 and leave the channels.
             const uint8_t batch[5] = {0x03, 0x30, 0x02, 0x00, 0x71};
             d.transmitController.adr.SetCustomPayload(batch, sizeof batch);
             d.SetRedundancy(3);
             d.SetUplinkChannels(std::string(DefaultChannels) + "03184f8450");
         },
         {MacRecv(3, "05")},
         [](Device& d) {
             EXPECT_FALSE(d.transmitController.adr.IsCustomPayloadSet());
             EXPECT_EQ(d.GetRedundancy(), 1);
             EXPECT_EQ(d.GetUplinkChannels(), std::string(DefaultChannels) + "03184f8450");
         }},
        {"RXParamSetupAns refusing", "0506",
         [](Device& d) {
             // RXParamSetupAns status 06 leaves the RX1 channel ACK (bit 0) clear, so the RX2
             // datarate stays 3. Status 07 in the next case accepts all three settings, and the
             // datarate becomes 0.
             d.transmitController.rxParamSetup.SetPending();
             d.SetRx2Datarate(3);
         },
         {MacRecv(5, "06")},
         [](Device& d) {
             EXPECT_FALSE(d.transmitController.rxParamSetup.IsPending());
             EXPECT_EQ(d.GetRx2Datarate(), 3);
             // Answered by a downlink all the same.
             EXPECT_TRUE(d.settingsConfirmed);
         }},
        {"RXParamSetupAns accepting", "0507",
         [](Device& d) {
             d.transmitController.rxParamSetup.SetPending();
             d.SetRx2Datarate(3);
         },
         {MacRecv(5, "07")},
         [](Device& d) {
             EXPECT_EQ(d.GetRx2Datarate(), 0);
             EXPECT_TRUE(d.settingsConfirmed);
         }},
        {"PingSlotInfoReq", "100B", nullptr, {MacRecv(16, "0b")},
         [](Device& d) {
             // PingSlotInfoReq 0B: periodicity sits in bits 2..0, and 0b011 = 3.
             EXPECT_EQ(d.GetPingSlotPeriodicity(), 3);
             EXPECT_TRUE(d.transmitController.pingSlotInfo.IsPending());
         }},
    };
    // FreshDevice per case replaces the previous case's device, so no case sees another's
    // settings.
    for (const Case& c : cases) {
        auto device = FreshDevice();
        if (c.setUp) c.setUp(*device);
        Receive(Uplink(2, Unconfirmed, 0, c.fopts));
        // For "0C02" and "06FE" the list is empty: reading stops at the unknown CID 0C, and at the
        // DevStatusAns that lacks its second byte.
        EXPECT_EQ(Payloads(TakeEvents(), "mac_recv"), c.events) << c.name;
        c.check(*device);
    }
}

TEST_F(MacCommandsTest, CommandsOfAPortZeroPayloadAreReadLikeFOpts) {
    auto device = FreshDevice();
    // The commands travel in the FPort 0 payload 100B0D: PingSlotInfoReq with 0B, then
    // DeviceTimeReq.
    Receive(Uplink(2, Unconfirmed, 0, "", 0, "100B0D"));
    EXPECT_EQ(Payloads(TakeEvents(), "mac_recv"), (std::vector<std::string>{MacRecv(16, "0b"), MacRecv(13)}));
    EXPECT_EQ(device->GetPingSlotPeriodicity(), 3);
    EXPECT_TRUE(device->transmitController.deviceTime.IsPending());
}

TEST_F(MacCommandsTest, LinkCheckAnswerCountsEveryGatewayThatHeardTheRequest) {
    auto device = FreshDevice();
    // The device lock is held across the direct controller calls below.
    std::lock_guard<Device> guard(*device);
    DeviceTransmitController& controller = device->transmitController;
    const std::string request = Uplink(2, Unconfirmed, 0, "02");
    Reception first;
    first.snr = 20;
    Reception second;
    second.gateway = GatewayB;
    second.snr = 100;
    // Two copies of one uplink, from GatewayA and GatewayB; the second is passed with true.
    controller.bestGateway.NewFrame(BuildFrame(request, first), false);
    controller.bestGateway.NewFrame(BuildFrame(request, second), true);
    // Only the first copy is published; the margin is the best one (17.5 dB at SF7).
    EXPECT_EQ(Payloads(TakeEvents(), "mac_recv"), std::vector<std::string>{MacRecv(2)});
    controller.linkCheck.Refresh();
    // 02 is LinkCheckAns, 11 the margin of 17 dB (17.5 truncated), and the last 02 the count of
    // the two gateways.
    EXPECT_EQ(PayloadHex(controller.linkCheck), "021102");
}

TEST_F(MacCommandsTest, AcceptedChannelGrowsTheSessionChannelsByOne) {
    auto device = FreshDevice();
    // The profile holds two channels beyond the session's three defaults.
    UseNetworkProfile(*device, JsonObject({{"uplink_channels", "03184f845004f87d8450"},
                                           {"downlink_channels", "03184f8404f87d84"}}));
    device->SetUplinkChannels(DefaultChannels);
    // 07 03 is NewChannelAns and 0A 03 is DlChannelAns, each with both status bits set.
    Receive(Uplink(2, Unconfirmed, 0, "07030A03"));
    // One accepted answer adds one profile channel: 03184f8450 after the defaults, with 03184f84
    // as its downlink.
    EXPECT_EQ(device->GetUplinkChannels(), std::string(DefaultChannels) + "03184f8450");
    EXPECT_EQ(device->GetDownlinkChannels(), "03184f84");
    EXPECT_TRUE(device->settingsConfirmed);
    Wait(5000);
    Receive(Uplink(3, Unconfirmed, 0, "07030A03"));
    // The second answer adds the profile's next channel, 04f87d8450, with its downlink 04f87d84.
    EXPECT_EQ(device->GetUplinkChannels(), std::string(DefaultChannels) + "03184f845004f87d8450");
    EXPECT_EQ(device->GetDownlinkChannels(), "03184f8404f87d84");
    // With the profile reached, a further answer changes nothing.
    Wait(5000);
    Receive(Uplink(4, Unconfirmed, 0, "07030A03"));
    EXPECT_EQ(device->GetUplinkChannels(), std::string(DefaultChannels) + "03184f845004f87d8450");
    EXPECT_EQ(device->GetDownlinkChannels(), "03184f8404f87d84");
}

TEST_F(MacCommandsTest, ChannelRequestWithNothingLeftToAnnounceIsNotRepeated) {
    auto device = FreshDevice();
    // Both channel requests are armed while the session already matches the profile.
    device->transmitController.uplinkChannel.SetPending();
    device->transmitController.downlinkChannel.SetPending();
    // Session and profile channels agree: one frame without commands, then no more.
    EXPECT_EQ(Answer(Uplink(2)), "60F17DBE4900080053452C1B");
    EXPECT_FALSE(device->transmitController.uplinkChannel.IsPending());
    EXPECT_FALSE(device->transmitController.downlinkChannel.IsPending());
    Wait(5000);
    // Nothing is pending any more, so the uplink gets no downlink.
    EXPECT_EQ(Answer(Uplink(3)), "");
}

TEST_F(MacCommandsTest, DownlinkCarriesThePendingCommandsInOrder) {
    Reception dr0;
    dr0.spreadingFactor = 12;
    // In each case setUp arms commands, reception sets the datarate (dr0 is SF12), tmms is the
    // uplink's GPS time, and expected is the answer frame as hex.
    struct Case {
        const char* name;
        std::function<void(Device&)> setUp;
        Reception reception;
        uint64_t tmms;
        const char* expected;
    };
    const Case cases[] = {
        // Nothing queued: FPort 0 with DutyCycleReq 04 00 and DevStatusReq 06.
        {"port 0 at DR0",
         [](Device& d) {
             d.transmitController.deviceStatus.SetPending();
             d.transmitController.dutyCycle.SetPending();
         },
         dr0, 0, "60F17DBE4900080000139EA1ECB74137"},
        // Beside application data the commands go into FOpts: 04 05 and 06, FPort 2 "01".
        {"FOpts beside data",
         [this](Device& d) {
             UseNetworkProfile(d, JsonObject({{"max_duty_cycle", 5}}));
             QueueDownlink(d, 2, "01");
             d.transmitController.deviceStatus.SetPending();
             d.transmitController.dutyCycle.SetPending();
         },
         Reception(), 0, "60F17DBE49030800040506020919416A8E"},
        // RXParamSetupReq: DLsettings 23, 869.525 MHz (8695250 = 84 AD D2 in units of 100 Hz).
        {"RXParamSetupReq",
         [this](Device& d) {
             // DLsettings 23: RX1DROffset 2 in bits 6..4 gives 0x20, and RX2 datarate 3 in bits
             // 3..0 gives 0x03.
             UseNetworkProfile(d, JsonObject({{"rx1_datarate_offset", 2}, {"rx2_datarate_index", 3},
                                                 {"rx2_frequency", 869.525}}));
             d.transmitController.rxParamSetup.SetPending();
         },
         Reception(), 0, "60F17DBE490008000012BD75D3048668DA78"},
        // NewChannelReq for the profile's channel 3, DlChannelReq for its downlink.
        {"NewChannelReq and DlChannelReq",
         [this](Device& d) {
             UseNetworkProfile(d, JsonObject({{"uplink_channels", "03184f8450"}, {"downlink_channels", "03184f84"}}));
             d.transmitController.uplinkChannel.SetPending();
             d.transmitController.downlinkChannel.SetPending();
         },
         Reception(), 0, "60F17DBE4900080000109DBF3104421156EC7A9599813026"},
        // DeviceTimeAns of the uplink's GPS time 1234567890.123 s: fraction 31/256.
        {"DeviceTimeAns", nullptr, Reception(), 1234567890123ull, "60F17DBE49000800001A4CA5E8C90DD7AF3071"},
    };
    for (const Case& c : cases) {
        auto device = FreshDevice();
        if (c.setUp) c.setUp(*device);
        // Only the DeviceTimeAns case sends DeviceTimeReq (0D) in FOpts; the others send empty
        // FOpts.
        const std::string fopts = std::string(c.name) == "DeviceTimeAns" ? "0D" : "";
        EXPECT_EQ(Answer(Uplink(2, Unconfirmed, 0, fopts), c.reception, c.tmms), c.expected) << c.name;
        Wait(5000);
    }
}

TEST_F(MacCommandsTest, FOptsRoomAndPacketRoomLimitWhatAFrameCarries) {
    // Each case builds one RX1 frame and checks what it holds, whether LinkCheckAns waits, and
    // that the application record stays queued whole.
    struct Case {
        const char* name;
        int32_t spreadingFactor;
        size_t payloadLength;
        const char* expected;
        bool linkCheckLeft;
    };
    const Case cases[] = {
        // DR0 holds 51 bytes: the 60-byte record waits, FPending says so;
        // header, FOpts 02 11 01 and 06, MIC.
        {"too long for DR0", 12, 60, "60F17DBE49140800021101066A6C0137", false},
        // 240 bytes leave FOpts room 2: the 3-byte LinkCheckAns waits, DevStatusReq goes.
        {"FOpts room 2", 7, 240, nullptr, true},
    };
    for (const Case& c : cases) {
        auto device = FreshDevice();
        Reception reception;
        reception.spreadingFactor = c.spreadingFactor;
        std::lock_guard<Device> guard(*device);
        DeviceTransmitController& controller = device->transmitController;
        controller.bestGateway.NewFrame(BuildFrame(Uplink(2), reception), false);
        // 2 × payloadLength hex characters 'a' give payloadLength bytes of 0xAA.
        QueueDownlink(*device, 2, std::string(2 * c.payloadLength, 'a'));
        controller.deviceStatus.SetPending();
        controller.linkCheck.AddReception(2, 125, 7, 95);
        BuildRx1Frame(controller);
        const std::string frame = BytesToHex(controller.heldFrame.bytes, controller.heldFrame.length);
        if (c.expected != nullptr) {
            std::string expected = c.expected;
            // BytesToHex yields lower case, so the expected hex is lowered before comparing.
            for (char& ch : expected) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(frame, expected) << c.name;
        } else {
            EXPECT_EQ(frame.substr(0, 20), "60f17dbe490108000602") << c.name;  // FOptsLen 1: 06, FPort 2
        }
        EXPECT_EQ(controller.linkCheck.IsPending(), c.linkCheckLeft) << c.name;
        // Sent or not, the record stays in the queue with its full length; it is never split.
        EXPECT_EQ(controller.appQueue.size(), 1u) << c.name;
        EXPECT_EQ(controller.appQueue.front().length, c.payloadLength) << c.name;
    }
}

// At DR0 a frame holds 51 bytes beside header, FPort and MIC. Answers the
// device waits for go first and a payload they leave no room for waits with
// FPending set; the server's own requests only take what the payload leaves.
TEST_F(MacCommandsTest, AnswersGoFirstAndRequestsLeaveThePayloadItsRoom) {
    struct Case {
        const char* name;
        size_t payloadLength;
        bool linkCheckAnswer;
        bool deviceStatusRequest;
        const char* fopts;  // hex
        bool payloadSent;
        bool requestLeft;
    };
    const Case cases[] = {
        {"request waits for the payload", 51, false, true, "", true, true},
        {"answer leaves the payload no room", 51, true, false, "021101", false, false},
        {"answer beside the payload, request waits", 48, true, true, "021101", true, true},
        {"room for all", 45, true, true, "02110106", true, false},
    };
    for (const Case& c : cases) {
        auto device = FreshDevice();
        Reception dr0;
        dr0.spreadingFactor = 12;
        std::lock_guard<Device> guard(*device);
        DeviceTransmitController& controller = device->transmitController;
        controller.bestGateway.NewFrame(BuildFrame(Uplink(2), dr0), false);
        QueueDownlink(*device, 2, std::string(2 * c.payloadLength, 'a'));
        if (c.deviceStatusRequest) controller.deviceStatus.SetPending();
        if (c.linkCheckAnswer) controller.linkCheck.AddReception(2, 125, 7, 95);
        BuildRx1Frame(controller);
        const Lora::Frame& frame = controller.heldFrame;
        // MHDR 1 + DevAddr 4 + FCtrl 1 + FCnt 2 + MIC 4 = 12 bytes at least, and 64 is that plus
        // FPort and the 51 bytes DR0 allows.
        ASSERT_GT(frame.length, 12) << c.name;
        EXPECT_LE(frame.length, 64) << c.name;
        // FOptsLen is the low nibble of FCtrl at byte 5; FOpts start at byte 8, after MHDR,
        // DevAddr, FCtrl and FCnt.
        const size_t foptsLength = frame.bytes[5] & 0x0Fu;
        EXPECT_EQ(BytesToHex(frame.bytes + 8, foptsLength), c.fopts) << c.name;
        // Worked example: a 48-byte payload with LinkCheckAns gives 12 + 3 + 1 + 48 = 64, the
        // limit, so DevStatusReq 06 waits. 45 bytes leave room for it: 12 + 4 + 1 + 45 = 62. 51
        // bytes with the answer would need 67, so the payload waits.
        EXPECT_EQ(frame.length, 12 + foptsLength + (c.payloadSent ? 1 + c.payloadLength : 0)) << c.name;
        EXPECT_EQ(controller.frameCarriesHead, c.payloadSent) << c.name;
        // FPending is FCtrl bit 4 (0x10), set exactly when the payload was held back.
        EXPECT_EQ((frame.bytes[5] & 0x10u) != 0, !c.payloadSent) << c.name;  // FPending
        EXPECT_EQ(controller.deviceStatus.IsPending(), c.requestLeft) << c.name;
        EXPECT_EQ(controller.appQueue.size(), 1u) << c.name;
    }
}

// A request early in the order leaves the 15 bytes of FOpts to the answers
// after it: the 10-byte channel-mask batch waits for LinkCheckAns and
// DeviceTimeAns.
TEST_F(MacCommandsTest, RequestsLeaveTheFOptsRoomToTheAnswersAfterThem) {
    auto device = FreshDevice();
    std::lock_guard<Device> guard(*device);
    DeviceTransmitController& controller = device->transmitController;
    controller.bestGateway.NewFrame(BuildFrame(Uplink(2), Reception()), false);
    // Two five-byte LinkADRReq: ten bytes, which do not fit beside 9 bytes of answers in 15.
    const uint8_t batch[10] = {0x03, 0x50, 0x02, 0x00, 0x71, 0x03, 0x50, 0x00, 0xFF, 0x01};
    controller.adr.SetCustomPayload(batch, sizeof batch);
    QueueDownlink(*device, 2, "0102");
    controller.linkCheck.AddReception(2, 125, 7, 95);
    controller.deviceTime.SetPending();
    BuildRx1Frame(controller);
    const Lora::Frame& frame = controller.heldFrame;
    // FOptsLen 9: LinkCheckAns at bytes 8..10 (3 bytes) and DeviceTimeAns from byte 11 (6 bytes).
    // Since 9 + 10 > 15, the batch stays set.
    ASSERT_EQ(frame.bytes[5] & 0x0Fu, 9u);
    EXPECT_EQ(frame.bytes[8], 0x02);
    EXPECT_EQ(frame.bytes[11], 0x0D);
    EXPECT_TRUE(controller.adr.IsCustomPayloadSet());
    EXPECT_FALSE(controller.deviceTime.IsPending());
}

TEST_F(MacCommandsTest, FrequencyFieldsAt2400MhzCountIn200HzSteps) {
    // The keys come first, and ReloadPlan makes the ISM2400 plan and its RX2 frequency take effect
    // before the device is added.
    SetLoraKey("frequencyBand", "ISM2400");
    SetLoraKey("rx2Frequency", 2423000000u);
    ReloadPlan();
    auto device = FreshDevice();
    Reception reception;
    reception.frequencyHz = 2403000000u;
    reception.bandwidthKhz = 812;
    std::lock_guard<Device> guard(*device);
    DeviceTransmitController& controller = device->transmitController;
    controller.bestGateway.NewFrame(BuildFrame(Uplink(2), reception), false);
    // RXParamSetupReq carries the RX2 frequency, the field whose step size this test checks.
    controller.rxParamSetup.SetPending();
    BuildRx1Frame(controller);
    // FPort 0: 05 00, then 2423 MHz / 200 Hz = 12115000 = B8 DC 38.
    EXPECT_EQ(BytesToHex(controller.heldFrame.bytes, controller.heldFrame.length), "60f17dbe4900080000129e9fa238cf2a1c7f");
}

TEST_F(MacCommandsTest, LinkAdrRequestCarriesTheProfileMaskAndRedundancy) {
    auto device = FreshDevice();
    UseNetworkProfile(*device, JsonObject({{"channel_mask", "00ff"}}));
    device->SetRedundancy(2);
    AdaptiveDataRateController& adr = device->transmitController.adr;
    // A history of strong uplinks at DR0 asks for a higher datarate.
    for (uint32_t counter = 0; counter < 10; ++counter) adr.AddUplink(counter, true, 0, 100);
    // FCtrl 0x80 is the uplink ADR bit, which lets the answer carry LinkADRReq.
    const std::string frame = Answer(Uplink(10, Unconfirmed, 0x80), Reception{GatewayA, 5000000, -50, 100, 868100000, 12, 125});
    ASSERT_FALSE(frame.empty());
    // FPort 0: 03, DR5 (the plan's highest) and TXPower 1, ChMask 00ff,
    // Redundancy with NbTrans 2.
    EXPECT_EQ(frame, "60F17DBE490008000014CF587E8233C7C910");
    // The device's TX datarate follows the ADR controller's choice.
    EXPECT_EQ(device->GetTxDatarate(), adr.ChosenDatarate());
}

TEST_F(MacCommandsTest, SessionStartSetsTheUs915SubBandInOneBatch) {
    SetLoraKey("frequencyBand", "US915");
    SetLoraKey("frequencySubBand", 2);
    SetLoraKey("rx2Datarate", 8);
    ReloadPlan();
    Lora::CurrentChannelPlan()->SetChannelMask("");
    // Downlink counter 0 gives the answer FCnt 1, just as counter 7 gives FCnt 08 00 in the other
    // tests' frames.
    auto device = FreshDevice(0);
    Reception subBand2;
    subBand2.frequencyHz = 903900000;
    const std::string frame = Answer(Uplink(2), subBand2);
    // FCnt 1, FPort 0: 03 30 02 00 71 (all off but 65), 03 30 00 FF 01 (channels 8-15).
    EXPECT_EQ(frame, "60F17DBE4900010000DE2F745284675EB6C8D6CFEBAF3D");
    EXPECT_TRUE(device->transmitController.adr.IsCustomPayloadSet());

    // The batch goes out with every downlink until the LinkADRAns.
    Wait(5000);
    // LinkADRAns 07 accepts all three settings and clears the batch.
    Receive(Uplink(3, Unconfirmed, 0, "0307"), subBand2);
    EXPECT_FALSE(device->transmitController.adr.IsCustomPayloadSet());
}

TEST_F(MacCommandsTest, SessionStartCommandsByRegionAndMacVersion) {
    struct Case {
        const char* band;
        const char* macVersion;
        bool batch;
        const char* firstCommand;  // the batch's first LinkADRReq
        bool txParamSetup;
        bool deviceTime;
    };
    const Case cases[] = {
        {"US915", "1.0.3", true, "0330020071", false, true},
        {"US915", "1.0.4", false, "", false, true},
        {"AU915", "1.0.2", true, "0350020071", false, false},
        {"AU915", "1.0.3", true, "0350020071", false, true},
        {"AU915", "1.0.4", true, "03ff020071", false, true},
        {"AS923", "1.0.3", false, "", true, true},
        {"EU868", "1.0.3", false, "", false, true},
        {"EU868", "1.0", false, "", false, false},
    };
    // Each case reloads the band's plan with sub-band 2 and an empty mask, then starts a session
    // directly under the device lock.
    for (const Case& c : cases) {
        SetLoraKey("frequencyBand", c.band);
        SetLoraKey("frequencySubBand", 2);
        ReloadPlan();
        Lora::CurrentChannelPlan()->SetChannelMask("");
        auto device = FreshDevice(0);
        UseDeviceProfile(*device, c.macVersion);
        Lora::ReceivedFrame frame = BuildFrame(Uplink(2), Reception());
        std::lock_guard<Device> guard(*device);
        device->transmitController.StartSession(frame);
        DeviceTransmitController& controller = device->transmitController;
        const std::string name = std::string(c.band) + " " + c.macVersion;
        EXPECT_EQ(controller.adr.IsCustomPayloadSet(), c.batch) << name;
        if (c.batch) {
            controller.adr.Refresh();
            // The first ten hex digits are the batch's first five-byte LinkADRReq.
            EXPECT_EQ(PayloadHex(controller.adr).substr(0, 10), c.firstCommand) << name;
        }
        EXPECT_EQ(controller.txParamSetup.IsPending(), c.txParamSetup) << name;
        EXPECT_EQ(controller.deviceTime.IsPending(), c.deviceTime) << name;
    }
}

TEST_F(MacCommandsTest, TxParamSetupRequestIsRepeatedUntilAnswered) {
    SetLoraKey("frequencyBand", "AS923");
    ReloadPlan();
    auto device = FreshDevice(0);
    Reception as923;
    as923.frequencyHz = 923200000;
    // Two uplinks with no answer to the request: it goes out in both downlinks, with FCnt 1 and 2.
    const std::string first = Answer(Uplink(2), as923);
    Wait(5000);
    const std::string second = Answer(Uplink(3), as923);
    // FPort 0: TxParamSetupReq 09 25 (the downlink dwell time the plan's size
    // table assumes, no uplink dwell time, MaxEIRP 16 dBm), FCnt 1 and 2.
    EXPECT_EQ(first, "60F17DBE4900010000D43A0E973FCE");
    EXPECT_EQ(second, "60F17DBE490002000027FD07F9BCB3");
    Wait(5000);
    // 09 is TxParamSetupAns; once the request is answered, nothing is left to send.
    EXPECT_EQ(Answer(Uplink(4, Unconfirmed, 0, "09"), as923), "");
    EXPECT_FALSE(device->transmitController.txParamSetup.IsPending());
}

TEST_F(MacCommandsTest, SettingsCheckArmsTheCommandsOfChangedSettings) {
    auto device = FreshDevice();
    UseNetworkProfile(*device, JsonObject({{"rx1_delay", 3}, {"max_duty_cycle", 2}}));
    device->rxWindowPending = false;
    DeviceTransmitController& controller = device->transmitController;
    std::lock_guard<Device> guard(*device);
    // PrepareDownlink runs the settings check, which arms only the commands of changed profile
    // settings: rx1_delay and max_duty_cycle here.
    controller.PrepareDownlink();
    EXPECT_TRUE(controller.rxTimingSetup.IsPending());
    EXPECT_TRUE(controller.dutyCycle.IsPending());
    EXPECT_FALSE(controller.rxParamSetup.IsPending());
    EXPECT_FALSE(controller.uplinkChannel.IsPending());

    // Once every five seconds.
    controller.rxTimingSetup.ClearPending();
    Wait(5000);
    controller.PrepareDownlink();
    // At exactly 5000 ms after the last check it does not run again; one millisecond later it
    // does.
    EXPECT_FALSE(controller.rxTimingSetup.IsPending());
    Wait(1);
    controller.PrepareDownlink();
    EXPECT_TRUE(controller.rxTimingSetup.IsPending());
}

// Each LinkADRReq is five bytes (03, DataRate_TXPower, two ChMask bytes, Redundancy), so the cases
// give 2, 1 and 3 commands.
TEST(ChannelMaskBatchTest, CommandsFollowTheEnabledChannels) {
    struct Case {
        uint32_t w0, w1, w2;
        const char* expected;
    };
    const Case cases[] = {
        // Sub-band 2 (channels 8-15) and channel 65: all off but 65, then block 0.
        {0x0000FF00, 0, 0x02, "0330020071033000ff01"},
        // All 64: one command, all on, with the 500 kHz channels.
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFF, "0330ff0061"},
        // 40 channels: all on, then the blocks with an empty half.
        {0x00FFFFFF, 0x0000FFFF, 0x00, "03300000610330ff00110330000031"},
    };
    for (const Case& c : cases) {
        // A zeroed buffer of the batch's capacity; the return value is the number of bytes
        // written.
        uint8_t out[ChannelMaskBatchCapacity] = {};
        const uint8_t length = BuildChannelMaskBatch(c.w0, c.w1, c.w2, 3, 0, out);
        EXPECT_EQ(BytesToHex(out, length), c.expected);
    }
}

}  // namespace
