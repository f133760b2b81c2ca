// Bad input on the packet forwarders' ports: each datagram is refused with a
// log line, the server keeps serving the devices, and the database keeps
// what it held.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Lora/CypherKey.h"
#include "Lora/Security.h"
#include "ServingFixture.h"
#include "Support/WaitUntil.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"

namespace Robustness {
namespace {

using Bytes = FakeForwarder::Bytes;

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

Bytes Cut(Bytes datagram, size_t length) {
    datagram.resize(length);
    return datagram;
}

Bytes WithByte(Bytes datagram, size_t offset, uint8_t value) {
    datagram[offset] = value;
    return datagram;
}

// The next good frame (FCnt 4) with one bit of its MIC turned over.
std::string Forged() {
    std::string frame = GoodFrames[2];
    frame.back() = frame.back() == '4' ? '5' : '4';
    return frame;
}

// An unconfirmed uplink with FPort 1 and payload 01, signed with the test
// session's NwkSKey for the full counter `fcnt` (frames whose counter
// matters rather than their crypto; the crypto is checked against published
// vectors elsewhere).
std::string SignedUplink(uint32_t devAddr, uint32_t fcnt) {
    uint8_t frame[16] = {0x40};
    WriteU32LittleEndian(frame + 1, devAddr);
    frame[5] = 0;
    WriteU16LittleEndian(frame + 6, static_cast<uint16_t>(fcnt));
    frame[8] = 1;
    frame[9] = 1;
    const Lora::CypherKey nwkSKey{std::string(NwkSKey)};
    const Lora::CypherKey appSKey{std::string(AppSKey)};
    CryptFrmPayload(frame + 9, 1, appSKey, devAddr, true, fcnt, frame + 9);
    ComputeDataMic(frame, 10, nwkSKey, devAddr, true, fcnt, frame + 10);
    return BytesToHex(frame, 14);
}

// A join request to the local join server, signed with its key (or, with
// `forged`, with one bit of the MIC turned over).
std::string JoinRequest(uint64_t devEui, uint16_t devNonce, bool forged = false) {
    uint8_t frame[23] = {0x00};
    WriteU64LittleEndian(frame + 1, JoinEui);
    WriteU64LittleEndian(frame + 9, devEui);
    WriteU16LittleEndian(frame + 17, devNonce);
    ComputeJoinMic(frame, 19, Lora::CypherKey(std::string(JoinKey)), frame + 19);
    if (forged) frame[22] ^= 0x01;
    return BytesToHex(frame, sizeof frame);
}

// Loopback with real-time waits: on the build machine only (X86Only).
class X86OnlyBadDatagramTest : public ServingTest {};

TEST_F(X86OnlyBadDatagramTest, EachBadDatagramIsRefusedAndNothingStoredChanges) {
    // FCnt 2 and 3 arrive, so that a replay of 2 is a replay; a device joins
    // with DevNonce 0x0102, so that another request with it is one too.
    ASSERT_TRUE(GoodUplinkIsDelivered(0));
    ASSERT_TRUE(GoodUplinkIsDelivered(1));
    const uint64_t joiningEui = 0x00800000000BB001ULL;
    SendUpstream(forwarder.PushData(PushBody({Rxpk(JoinRequest(joiningEui, 0x0102))})), true);
    ASSERT_TRUE(WaitForLog("New End Device assigning DevAddr"));
    const auto storedBefore = DatabaseContent();
    // The application's own client may hear the two uplinks later than the
    // watchers that waited for them.
    const std::string upTopic = std::string("lora/") + GoodDevEui + "/up";
    const size_t upEvents = 2;
    ASSERT_TRUE(WaitUntil([&] { return application->Count(upTopic) >= upEvents; }, std::chrono::seconds(30)));

    FakeForwarder noEui(0);
    FakeForwarder allOnes(UINT64_MAX);
    std::string manyElements = "{\"rxpk\":[{}";
    for (int i = 0; i < 5000; ++i) manyElements += ",{}";
    manyElements += "]}";
    std::vector<std::string> forgedCopies;
    for (int i = 0; i < 60; ++i) forgedCopies.push_back(Rxpk(Forged(), i / 10.0));
    const std::string huge = R"({"rxpk":[{"stat":1,"pad":")" + std::string(15000, 'x') + R"("}]})";

    struct Case {
        const char* name;
        Bytes datagram;
        bool acknowledged;
        std::string logged;
        bool downstream = false;  // sent to the downstream port
    };
    const Bytes push = forwarder.PushData("{}");
    const Case cases[] = {
        {"one byte", Bytes{2}, false, "Message Protocol syntax error Invalid gateway address 00-00-00-00-00-00-00-00 from 127.0.0.1"},
        {"garbage", Bytes{0x7f, 0x45, 0x4c, 0x46, 0x02, 0x01, 0x01, 0x00, 0x3e, 0x00, 0x01, 0x00, 0xb0, 0x10}, false,
         "Message Protocol syntax error Incorrect version"},
        {"header cut inside the EUI", Cut(push, 8), true, "Message Protocol syntax error Negative length payload"},
        {"version 0", WithByte(push, 0, 0), false, "Message Protocol syntax error Incorrect version"},
        {"version 3", WithByte(push, 0, 3), false, "Message Protocol syntax error Incorrect version"},
        {"identifier PUSH_ACK", WithByte(push, 3, 1), false, "Message Protocol syntax error Unexpected message type 0x1"},
        {"identifier PULL_RESP", WithByte(push, 3, 3), false, "Message Protocol syntax error Unexpected message type 0x3"},
        {"identifier 255", WithByte(push, 3, 0xff), false, "Message Protocol syntax error Unexpected message type 0xff"},
        {"gateway EUI 0", noEui.PushData("{}"), false, "Invalid gateway address 00-00-00-00-00-00-00-00 from 127.0.0.1"},
        {"gateway EUI all ones", allOnes.PushData("{}"), false, "Invalid gateway address ff-ff-ff-ff-ff-ff-ff-ff"},
        {"TX_ACK cut short", Cut(forwarder.Datagram(5, 1), 9), false, "Negative length payload", true},
        {"TX_ACK with an error", forwarder.Datagram(5, 1, R"({"txpk_ack":{"error":"TOO_LATE"}})"), false,
         "TX-ACK|ERROR: TOO_LATE", true},
        {"PULL_DATA of version 9", WithByte(forwarder.PullData(), 0, 9), false, "Incorrect version", true},
        {"PULL_DATA cut short", Cut(forwarder.PullData(), 6), true, "Negative length payload", true},
        {"PULL_ACK to the server", WithByte(forwarder.PullData(), 3, 4), false, "Unexpected message type 0x4", true},
        {"JSON cut short", forwarder.PushData(R"({"rxpk":[{"stat":1,)"), true, "Unable parse text as JSON"},
        {"JSON of another type", forwarder.PushData("[1,2,3]"), true, "Unable parse text as JSON"},
        {"JSON nested deep", forwarder.PushData("{\"rxpk\":" + Nested(8000) + "}"), true, "Unable parse text as JSON"},
        {"JSON huge", forwarder.PushData(huge), true, "Message rejected - Missing 'tmst' data member"},
        {"rxpk of another type", forwarder.PushData(R"({"rxpk":{"stat":1}})"), true, "Message rejected - "},
        {"rxpk with 5001 elements", forwarder.PushData(manyElements), true, "Parsing 5001 packets"},
        {"rxpk field of another type", forwarder.PushData(PushBody({R"({"tmst":"now","stat":1,"data":"QAE="})"})), true,
         "Message rejected - "},
        {"bad MIC", forwarder.PushData(PushBody({Rxpk(Forged())})), true, "MIC Check Failed"},
        {"60 copies with a bad MIC", forwarder.PushData(PushBody(forgedCopies)), true, "MIC Check Failed"},
        // An older 16-bit counter reads as one from the next 65536.
        {"replayed counter", forwarder.PushData(PushBody({Rxpk(GoodFrames[0])})), true, "MAX_FCNT_GAP exceeded diff: 65535"},
        {"far-jumped counter", forwarder.PushData(PushBody({Rxpk(SignedUplink(GoodDevAddr, 3 + 20000))})), true,
         "MAX_FCNT_GAP exceeded diff: 20000"},
        {"join request with a bad MIC", forwarder.PushData(PushBody({Rxpk(JoinRequest(joiningEui, 0x0103, true))})),
         true, "Join Request rejected"},
        {"join request with a used DevNonce", forwarder.PushData(PushBody({Rxpk(JoinRequest(joiningEui, 0x0102))})),
         true, "Tossing join request with duplicate nonce"},
        {"unknown device", forwarder.PushData(PushBody({Rxpk(SignedUplink(0x01020304, 4))})), true,
         "Message received from unknown device 01-02-03-04"},
        {"frame too short", forwarder.PushData(PushBody({Rxpk("40F17DBE49")})), true, "Frame too short"},
        {"frame of another major version", forwarder.PushData(PushBody({Rxpk("41" + std::string(GoodFrames[0]).substr(2))})),
         true, "Incorrect version"},
        {"frame of a downlink type", forwarder.PushData(PushBody({Rxpk("60" + std::string(GoodFrames[0]).substr(2))})), true,
         "Unexpected message type"},
    };
    for (const Case& c : cases) {
        log.Clear();
        if (c.downstream) {
            forwarder.Send(DownstreamPort(), c.datagram);
            EXPECT_EQ(forwarder.Receive(c.acknowledged ? 2000 : 100).has_value(), c.acknowledged) << c.name;
        } else {
            SendUpstream(c.datagram, c.acknowledged);
        }
        EXPECT_TRUE(WaitForLog(c.logged)) << c.name;
    }
    WaitForWorkers();
    EXPECT_EQ(DatabaseContent(), storedBefore);

    // The device goes on with its next counter, and downlinks still queue.
    // The broker hands the application its events in order, so once it has
    // this uplink's, any event a bad datagram made is there too.
    EXPECT_TRUE(GoodUplinkIsDelivered(2));
    EXPECT_TRUE(WaitUntil([&] { return application->Count(upTopic) > upEvents; }, std::chrono::seconds(30)));
    EXPECT_EQ(application->Count(upTopic), upEvents + 1) << "no bad datagram became an uplink event";
    EXPECT_TRUE(GoodDownlinkIsQueued());
}

}  // namespace
}  // namespace Robustness
