// Received frames refused or dispatched by ProcessReceivedFrame.

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "Device/FrameDispatch.h"
#include "Gateway/GatewayMemoryList.h"

namespace {

// Fixture with no members of its own; every test here runs on the DeviceRoadTest setup.
class FrameDispatchTest : public DeviceRoadTest {};

TEST_F(FrameDispatchTest, RefusesMalformedFramesWithTheirCodes) {
    struct Case {
        const char* frame;
        const char* message;
        uint16_t code;
    };
    // Each case pairs a hex frame with the message and code its refusal must carry.
    const Case cases[] = {
        {"40F17DBE490F0200010000", "Frame too short ", 11},  // FOptsLen 15 needs 23 bytes
        {"41F17DBE4900020001954378762B11FF0D", "Incorrect version ", 1},
        {"20F17DBE4900020001954378762B11FF0D", "Unexpected message type", 1},
        {"60F17DBE4900020001954378762B11FF0D", "Unexpected message type", 3},
        {"C0F17DBE4900020001954378762B11FF0D", "Unexpected message type", 6},
        {"402C1B01260002000195437876", "Message received from unknown device 26-01-1b-2c", 32767},
    };
    for (const Case& c : cases) {
        try {
            Receive(c.frame);
            // Reached only when Receive returns normally, so a frame that is accepted fails the
            // test instead of passing in silence.
            ADD_FAILURE() << c.frame << " was not refused";
        } catch (const Lora::ReceivedFrame::MessageRejectException& refusal) {
            EXPECT_EQ(refusal.message, c.message) << c.frame;
            EXPECT_EQ(refusal.code, c.code) << c.frame;
            // The refusal must carry the whole frame: two hex characters make one byte, so the
            // first 22-character frame must report a length of 11.
            EXPECT_EQ(refusal.frame.length, std::string(c.frame).size() / 2);
        }
    }
    const auto gateway = Gateways().Find(GatewayA);
    // Of the six refused frames, four are expected to be counted as uplinks on GatewayA, and one
    // as from an unknown device.
    EXPECT_EQ(gateway->counters.uplinks.load(), 4u);  // the header checks come first
    EXPECT_EQ(gateway->counters.uplinksNokUnknown.load(), 1u);
}

TEST_F(FrameDispatchTest, ProprietaryFrameGoesToTheApplicationsUnderTheGatewayEui) {
    Lora::ReceivedFrame frame = BuildFrame("E00102030400060708090A0B0C", Reception());
    rapidjson::Document rxpk;
    // A separate copy of the rxpk is kept so the event payload can be compared with the document
    // as it was before dispatch.
    rxpk.CopyFrom(frame.rxpkDocument, rxpk.GetAllocator());
    ProcessReceivedFrame(frame, rxpk);
    auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->eui, "01-02-03-04-05-06-07-08");
    EXPECT_EQ(events[0]->event, "proprietary");
    EXPECT_EQ(ParseJson(Payloads(events, "proprietary")[0]), rxpk);
}

TEST_F(FrameDispatchTest, FrameFromAnUnlistedGatewayIsStillDispatched) {
    Reception stranger;
    // This EUI is never added to Gateways(); refusal code 32767 shows the frame still reached the
    // device lookup.
    stranger.gateway = 0x2222222222222222ULL;
    try {
        Receive("402C1B01260002000195437876", stranger);
        ADD_FAILURE() << "unknown device not refused";
    } catch (const Lora::ReceivedFrame::MessageRejectException& refusal) {
        EXPECT_EQ(refusal.code, 32767);
    }
}

TEST_F(FrameDispatchTest, JoinRequestsGoToTheInstalledJoinRoad) {
    int joins = 0;
    SetJoinRequestHandler([&joins](Lora::ReceivedFrame& frame, const rapidjson::Value&) {
        EXPECT_EQ(frame.bytes[0], 0x00);
        ++joins;
    });
    Receive("0001020304050607080807060504030201AABB11223344");
    // The installed handler must run exactly once for the join request.
    EXPECT_EQ(joins, 1);
}

TEST(AllOnesKeyTest, OnlySixteenFfBytesMeanNoKey) {
    EXPECT_TRUE(IsAllOnesKey(Lora::CypherKey(std::string(32, 'f'))));
    // Changing only the last byte is enough for the key to stop counting as all ones.
    EXPECT_FALSE(IsAllOnesKey(Lora::CypherKey(std::string("fffffffffffffffffffffffffffffffe"))));
    EXPECT_FALSE(IsAllOnesKey(Lora::CypherKey()));
}

}  // namespace
