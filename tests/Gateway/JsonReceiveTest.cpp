/*
 * Checks how PUSH_DATA JSON bodies become received frames, rejections, counters and gateway clock
 * references. Each test builds an rxpk element from BaseRxpk with Rxpk() and wraps elements with
 * Body(). The body is then either sent through the fixture's forwarder to the server's upstream
 * port with Push, or handed straight to MessageProtocol or ParsePushData with an arrival time the
 * test chooses. Frames that are handed on are read back from server.Frames(), and refusals from
 * the captured log. Clock references and counters are read from the gateway entry that Announce
 * finds after a PULL_DATA. One test parses on a small-stack thread to check refusal of deep
 * nesting, and the last test checks the datarate and coding-rate text parsers on their own.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "Database/NetworkStatistics.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/JsonReceive.h"
#include "Gateway/MessageProtocol.h"
#include "Gateway/RecentTextList.h"
#include "Lora/ReceivedFrame.h"
#include "ProtocolServer.h"
#include "Support/FakeForwarder.h"
#include "Support/LogCapture.h"
#include "Utilities/HexCodec.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

using Bytes = FakeForwarder::Bytes;

// The counter is static and shared by every test in this file, so each fixture's forwarder has an
// EUI that no earlier test in the process used.
uint64_t NextEui() {
    static uint64_t next = 0x00800000b0000100ULL;
    return next++;
}

// `data`: 18 bytes, an unconfirmed uplink of DevAddr 01020304.
const char* const BaseRxpk = R"({"tmst":3512348611,"chan":2,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA",
    "datr":"SF7BW125","codr":"4/5","lsnr":5.5,"rssi":-35,"size":18,"data":"QAQDAgGAAQABppRkJhXWw7WC"})";

// Serializes a rapidjson value to compact text with no blanks.
std::string Text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// BaseRxpk with the members of `changes` set and the keys in `removed` taken out.
std::string Rxpk(const std::string& changes = "{}", const std::vector<std::string>& removed = {}) {
    // BaseRxpk is parsed afresh on each call. Each override member first has its old key removed
    // and is then re-added, so a changed key appears once, at the end of the object. Removals run
    // after the changes, so a key that is both changed and removed ends up absent.
    rapidjson::Document rxpk;
    rxpk.Parse(BaseRxpk);
    rapidjson::Document overrides;
    overrides.Parse(changes.c_str());
    for (auto& member : overrides.GetObject()) {
        rxpk.RemoveMember(member.name.GetString());
        // The rapidjson copy constructors with an allocator make deep copies into rxpk's
        // allocator, which is needed because `overrides` is destroyed when this function returns.
        rapidjson::Value name(member.name, rxpk.GetAllocator());
        rapidjson::Value value(member.value, rxpk.GetAllocator());
        rxpk.AddMember(name, value, rxpk.GetAllocator());
    }
    for (const std::string& key : removed) rxpk.RemoveMember(key.c_str());
    return Text(rxpk);
}

// `more` is spliced after the array's closing bracket and must begin with a comma. For example,
// Body({"{}"}, ",\"x\":1") gives {"rxpk":[{}],"x":1}.
std::string Body(const std::vector<std::string>& elements, const std::string& more = "") {
    std::string body = "{\"rxpk\":[";
    for (size_t i = 0; i < elements.size(); ++i) body += (i ? "," : "") + elements[i];
    return body + "]" + more + "}";
}

// Each test gets its own log capture, server and forwarder. The destructor clears
// SkipPacketForwarderFieldCheck so that a test which sets it does not change the field rules for
// later tests.
class JsonReceiveTest : public ::testing::Test {
protected:
    JsonReceiveTest() : forwarder(NextEui()) {}
    ~JsonReceiveTest() override { SkipPacketForwarderFieldCheck = false; }

    // Sends one PUSH_DATA and waits for its processing; the ack is consumed.
    void Push(const std::string& body) {
        forwarder.Send(server.UpstreamPort(), forwarder.PushData(body));
        // WaitProcessed is given the running total of datagrams sent in this test, so `sent` goes
        // up once for each datagram.
        ASSERT_TRUE(server.WaitProcessed(++sent));
        // Reading the PUSH_ACK here keeps it from being taken as the reply to a later datagram.
        ASSERT_TRUE(forwarder.Receive());
    }
    // A PULL_DATA on the downstream port is what lists the gateway. Tests that read `gateway` call
    // this first; tests that skip it push from an unlisted gateway.
    void Announce() {
        forwarder.Send(server.DownstreamPort(), forwarder.PullData());
        ASSERT_TRUE(server.WaitProcessed(++sent));
        ASSERT_TRUE(forwarder.Receive());
        gateway = Gateways().Find(forwarder.Eui());
        ASSERT_TRUE(gateway);
    }
    // Dash-separated 16-digit hex EUI, as it appears in the log prefix "GW:<eui>|".
    std::string Eui() const { return U64ToHex(forwarder.Eui(), 16, '-'); }

    LogCapture log;
    ProtocolServer server;
    FakeForwarder forwarder;
    // Set only by Announce; it stays null in tests that never call it.
    GatewayMemoryList::Pointer gateway;
    size_t sent = 0;
};

TEST_F(JsonReceiveTest, RxpkBecomesAReceivedFrameWithItsRadioData) {
    Announce();
    // tmms and a time string are added to the base element. They feed the GPS reference and rxTime
    // checked below.
    Push(Body({Rxpk(R"({"time":"2024-02-29T23:59:59.5Z","tmms":1234567890123})")}));
    const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    const Lora::ReceivedFrame& frame = frames[0].frame;
    EXPECT_EQ(frame.gatewayEui, forwarder.Eui());
    EXPECT_EQ(ntohs(frame.gatewayAddress.sin_port), forwarder.Port());
    EXPECT_EQ(frame.tmst, 3512348611u);
    EXPECT_EQ(frame.tmms, 1234567890123u);
    EXPECT_EQ(frame.rxTime.year, 2024u);
    // The time's fractional .5 second is kept as 500000 microseconds.
    EXPECT_EQ(frame.rxTime.microseconds, 500000u);
    // freq 868.1 MHz is stored in hertz: 868.1 × 1000000 = 868100000.
    EXPECT_EQ(frame.frequencyHz, 868100000u);
    EXPECT_EQ(frame.spreadingFactor, 7);
    EXPECT_EQ(frame.bandwidthKhz, 125u);
    EXPECT_EQ(frame.codingRateLow, 4);
    EXPECT_EQ(frame.codingRateHigh, 5);
    EXPECT_EQ(frame.rssi, -35);
    // lsnr is stored in tenths of a dB, so 5.5 becomes 55.
    EXPECT_EQ(frame.snr, 55);
    EXPECT_EQ(frame.channel, 2);
    EXPECT_EQ(frame.isFsk, 0);
    EXPECT_EQ(frame.jsonVersion, 1);
    ASSERT_EQ(frame.length, 18);
    EXPECT_EQ(frame.bytes[0], 0x40);
    EXPECT_EQ(frame.bytes[17], 0x82);
    EXPECT_TRUE(frame.rxpkDocument.IsObject());
    EXPECT_EQ(frame.rxpkDocument["tmst"].GetUint64(), 3512348611u);

    // tmst sets the gateway's counter reference and tmms sets its GPS reference.
    EXPECT_EQ(gateway->CounterReference().value, 3512348611u);
    EXPECT_EQ(gateway->GpsReference().value, 1234567890123u);
    // Each received element counts on its chan, here channel 2.
    EXPECT_EQ(gateway->counters.rxChannels[2].load(), 1u);
    // A single-antenna element without rsig leaves TotalChannels at zero; compare the geolocation
    // test, where it becomes 20.
    EXPECT_FALSE(Gateways().Find(forwarder.Eui())->TotalChannels());
    EXPECT_TRUE(log.Contains("GW:" + Eui() + "|FRAME-RX|Parsing 1 packets"));
}

// Every time taken from a datagram is when it reached the server, however
// late it is handled (a busy or paused node): its frames' reception, both
// references of the gateway's clocks, the forwarder's last sign of life.
TEST_F(JsonReceiveTest, EveryTimeOfADatagramIsItsArrival) {
    Announce();
    // The arrival is set 3000 ms in the past and the datagram is processed directly on this
    // thread. A time read from the clock during processing would therefore differ from `arrival`
    // and fail these checks.
    const uint64_t arrival = MonotonicMs() - 3000;
    const Bytes datagram = forwarder.PushData(Body({Rxpk(R"({"tmms":1234567890123})")}));
    const sockaddr_in sender = FakeForwarder::Loopback(forwarder.Port());
    MessageProtocol(datagram.data(), datagram.data() + datagram.size(), &sender, arrival).ProcessDatagram();
    const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.receivedAtMs, arrival);
    EXPECT_EQ(gateway->CounterReference().value, 3512348611u);
    EXPECT_EQ(gateway->CounterReference().arrivalMs, arrival);
    EXPECT_EQ(gateway->GpsReference().arrivalMs, arrival);
    EXPECT_EQ(LastForwarderActivityMs.load(), arrival);
}

// A body the redundant peer relayed after it waited in the peer's socket says
// how long: its frames are timed from when they reached the peer. The same
// member from any other sender changes nothing.
TEST_F(JsonReceiveTest, ABodyRelayedLateByThePeerIsTimedFromWhenItReachedThePeer) {
    Announce();
    // Static so that the capture-free lambda given to InstallPeerQuery can read it; it is set per
    // case before processing.
    static uint32_t peerAddress = 0;
    NodeRole::InstallPeerQuery([](uint32_t address) { return address == peerAddress; });
    struct Case {
        const char* name;
        bool fromPeer;
        const char* wait;
        uint64_t earlierMs;
    };
    const Case cases[] = {
        {"from the peer", true, "2500", 2500},
        {"from a forwarder", false, "2500", 0},
        {"from the peer, no count", true, "\"2500\"", 0},
        {"from the peer, a wait past the clock's start", true, "99999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t arrival = MonotonicMs();
        // The relay-wait member goes beside rxpk at the top level of the body, not inside an
        // element.
        const Bytes datagram = forwarder.PushData(
            Body({Rxpk("{}")}, std::string(",\"") + JSON::Receive::RelayWaitMember + "\":" + c.wait));
        const sockaddr_in sender = FakeForwarder::Loopback(forwarder.Port());
        // The query answers true for the loopback sender only in the peer cases, so the same
        // member from a forwarder is left without effect.
        peerAddress = c.fromPeer ? sender.sin_addr.s_addr : 0;
        const size_t before = server.Frames().size();
        MessageProtocol(datagram.data(), datagram.data() + datagram.size(), &sender, arrival).ProcessDatagram();
        const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
        ASSERT_EQ(frames.size(), before + 1);
        const uint64_t expected = std::string(c.wait) == "99999999999999" && c.fromPeer ? 0 : arrival - c.earlierMs;
        EXPECT_EQ(frames.back().frame.receivedAtMs, expected);
        EXPECT_EQ(gateway->CounterReference().arrivalMs, expected);
    }
    // Removes the query so later tests see no peer.
    NodeRole::InstallPeerQuery(nullptr);
}

// Frames of one datagram share its arrival: a frame without GPS time after
// one with it gives the counter reference alone, which is then read through
// the arrival, not through the earlier frame's GPS time.
TEST_F(JsonReceiveTest, FrameWithoutGpsTimeAfterOneWithItInOneDatagramIsReadThroughTheArrival) {
    Announce();
    const uint64_t arrival = MonotonicMs();
    // The first element has tmst 1000000 with GPS time; the second has tmst 1900000 without it.
    // Its data differs in the last character so that it is not taken as a copy of the first.
    const Bytes datagram = forwarder.PushData(
        Body({Rxpk(R"({"tmst":1000000,"tmms":1234567890123})"), Rxpk(R"({"tmst":1900000,"data":"QAQDAgGAAQABppRkJhXWw7WD"})")}));
    const sockaddr_in sender = FakeForwarder::Loopback(forwarder.Port());
    MessageProtocol(datagram.data(), datagram.data() + datagram.size(), &sender, arrival).ProcessDatagram();
    ASSERT_EQ(server.Frames().size(), 2u);
    // Read from the second frame's counter reference at the arrival: 1900000 plus 100 ms, which
    // adds 100000 counter units, gives 2000000. Reading through the first frame's GPS time would
    // not give this value.
    EXPECT_EQ(gateway->ConcentratorTimeAt(arrival + 100), 2000000u);
}

TEST_F(JsonReceiveTest, FrameCarriesTheCompactTextOfItsRxpkAsListed) {
    // Blanks and line ends go; member order and number forms stay as sent.
    const std::string sent = R"({ "tmst": 3512348611, "chan":2,"rfch":0, "freq":868.1,"stat":1,
        "modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":5.5,"rssi":-35,"size":18,
        "data":"QAQDAgGAAQABppRkJhXWw7WC" })";
    const std::string compact =
        R"({"tmst":3512348611,"chan":2,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125",)"
        R"("codr":"4/5","lsnr":5.5,"rssi":-35,"size":18,"data":"QAQDAgGAAQABppRkJhXWw7WC"})";
    // Empties the recent-packet list so that TakeAll below holds only this frame's text.
    RecentPackets().TrimTo(0);
    Announce();
    Push(Body({sent}));
    const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    // rxpkText is the element's text with blanks removed, not a re-serialization, so 868.1 and the
    // member order survive unchanged.
    EXPECT_EQ(frames[0].frame.rxpkText, compact);
    EXPECT_EQ(RecentPackets().TakeAll(), std::vector<std::string>{compact});
}

TEST_F(JsonReceiveTest, RxpkFieldRules) {
    struct Case {
        std::string changes;
        std::vector<std::string> removed;
        std::string rejection;  // empty: the frame is handed on
        uint32_t bandwidth;
        int32_t spreadingFactor;
        uint16_t codingLow;
        uint16_t codingHigh;
    };
    // A datr that cannot be read falls back to 125 and SF12 instead of refusing the element; SF0
    // is the refused exception. K and M suffixes scale the bandwidth: 812K5 gives 812500 and 1M2
    // gives 1200000. FSK reads datr as a number or numeric text, with SF 13. A missing codr gives
    // 0/0, and a missing side of codr reads as 65535. rssi -32768 is refused while -32767 passes,
    // and chan is accepted from 0 to 9.
    const std::vector<Case> cases = {
        {R"({"datr":"SF7BW125"})", {}, "", 125, 7, 4, 5},
        {R"({"datr":"SF12BW500"})", {}, "", 500, 12, 4, 5},
        {R"({"datr":"SF13BW125"})", {}, "", 125, 12, 4, 5},
        {R"({"datr":"SF7BX125"})", {}, "", 125, 12, 4, 5},
        {R"({"datr":"LORA"})", {}, "", 125, 12, 4, 5},
        {R"({"datr":"SF0x7BW125"})", {}, "", 125, 12, 4, 5},
        {R"({"datr":"SF7BW812K5"})", {}, "", 812500, 7, 4, 5},
        {R"({"datr":"SF9BW1M2"})", {}, "", 1200000, 9, 4, 5},
        {R"({"datr":"SF7BW0"})", {}, "", 125, 12, 4, 5},
        {R"({"datr":125})", {}, "", 125, 12, 4, 5},
        {R"({"datr":50000,"modu":"FSK"})", {}, "", 50000, 13, 4, 5},
        {R"({"datr":"50000","modu":"FSK"})", {}, "", 50000, 13, 4, 5},
        {R"({"datr":"SF0BW125"})", {}, "Unable to read datarate value", 0, 0, 0, 0},
        {R"({"codr":"/5"})", {}, "", 125, 7, 65535, 5},
        {R"({"codr":"4/"})", {}, "", 125, 7, 4, 65535},
        {"{}", {"codr"}, "", 125, 7, 0, 0},
        {R"({"codr":"OFF"})", {}, "Unable to read codingrate value", 0, 0, 0, 0},
        {R"({"codr":"0/5"})", {}, "Unable to read codingrate value", 0, 0, 0, 0},
        {R"({"codr":45})", {}, "Unable to read codingrate value", 0, 0, 0, 0},
        {R"({"freq":0})", {}, "Invalid freq value", 0, 0, 0, 0},
        {R"({"freq":-868.1})", {}, "Invalid freq value", 0, 0, 0, 0},
        {R"({"freq":"868.1"})", {}, "Invalid freq value", 0, 0, 0, 0},
        {R"({"rssi":-32768})", {}, "Invalid rssi value", 0, 0, 0, 0},
        {R"({"rssi":-32767})", {}, "", 125, 7, 4, 5},
        {R"({"rssi":"-40"})", {}, "Invalid rssi value", 0, 0, 0, 0},
        {R"({"chan":10})", {}, "Invalid chan value", 0, 0, 0, 0},
        {R"({"chan":9})", {}, "", 125, 7, 4, 5},
        {R"({"chan":-1})", {}, "Invalid chan value", 0, 0, 0, 0},
        {R"({"lsnr":-3276.8})", {}, "Invalid lsnr value", 0, 0, 0, 0},
        {R"({"lsnr":1e300})", {}, "Invalid lsnr value", 0, 0, 0, 0},
        {R"({"data":"!!!!"})", {}, "Data invalid :!!!!", 0, 0, 0, 0},
        // Padded or not, the text is read whole; one that is not clean base64
        // is refused even where its start would match the size.
        {R"({"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFQ==","size":22})", {}, "", 125, 7, 4, 5},
        {R"({"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFQ","size":22})", {}, "", 125, 7, 4, 5},
        {R"({"data":"QAQDAgGAAQABppRkJhXWw7WC\u0000QUFB"})", {}, R"(Data invalid :QAQDAgGAAQABppRkJhXWw7WC\x00QUFB)",
         0, 0, 0, 0},
        {R"({"data":"QAQDAgGAAQABppRkJhXWw7WC=QUFB"})", {}, "Data invalid :QAQDAgGAAQABppRkJhXWw7WC=QUFB", 0, 0, 0, 0},
        {R"({"data":"QAQDAgGAAQABppRkJhXWw7WC\n"})", {}, R"(Data invalid :QAQDAgGAAQABppRkJhXWw7WC\x0a)", 0, 0, 0, 0},
        {R"({"data":""})", {}, "Data invalid :", 0, 0, 0, 0},
        {R"({"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFQ==","size":23})", {}, "Data size does not match bytes received",
         0, 0, 0, 0},
        {"{}", {"rfch"}, "Missing 'rfch' data member", 0, 0, 0, 0},
        {"{}", {"tmst"}, "Missing 'tmst' data member", 0, 0, 0, 0},
        {R"({"jver":2,"brd":0,"aesk":0,"rsig":[{"ant":0,"chan":1,"lsnr":2.0,"rssic":-60}]})", {"data"},
         "Missing 'data' data member", 0, 0, 0, 0},
        {R"({"tmst":-5})", {}, "Invalid tmst value", 0, 0, 0, 0},
    };
    // One Announce serves all cases. Frames accumulate across the pushes, so each case compares
    // against the count taken before it.
    Announce();
    for (const Case& c : cases) {
        log.Clear();
        const size_t before = server.Frames().size();
        const std::string rxpk = Rxpk(c.changes, c.removed);
        Push(Body({rxpk}));
        const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
        // A refused element adds no frame, and its reason is logged after "Message rejected - ".
        if (!c.rejection.empty()) {
            EXPECT_EQ(frames.size(), before) << rxpk;
            EXPECT_TRUE(log.Contains("Message rejected - " + c.rejection)) << rxpk;
            continue;
        }
        ASSERT_EQ(frames.size(), before + 1) << rxpk;
        const Lora::ReceivedFrame& frame = frames.back().frame;
        EXPECT_EQ(frame.bandwidthKhz, c.bandwidth) << rxpk;
        EXPECT_EQ(frame.spreadingFactor, c.spreadingFactor) << rxpk;
        EXPECT_EQ(frame.codingRateLow, c.codingLow) << rxpk;
        EXPECT_EQ(frame.codingRateHigh, c.codingHigh) << rxpk;
    }
}

TEST_F(JsonReceiveTest, RejectionLogsReasonAndTheElementText) {
    const std::string rxpk = Rxpk(R"({"chan":10})");
    Push(Body({rxpk}));
    // A refusal logs two warnings: the reason, then the element's text prefixed by a space.
    const std::vector<std::string> warnings = log.LinesAt(VDR::Logger::WARNING_LEVEL);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Message rejected - Invalid chan value");
    EXPECT_EQ(warnings[1], " " + rxpk);

    log.Clear();
    // A truncated body logs an empty reason and puts the parse failure on the second line.
    Push("{\"rxpk\":[");
    EXPECT_EQ(log.LinesAt(VDR::Logger::WARNING_LEVEL),
              (std::vector<std::string>{"Message rejected - ", " Unable parse text as JSON"}));
}

TEST_F(JsonReceiveTest, SkippedFieldCheckLetsAMissingRfChainDefaultToZero) {
    // A start-up value: set and used on this thread only.
    SkipPacketForwarderFieldCheck = true;
    // The arguments are the body, the sender address, the gateway EUI and the arrival time.
    JSON::Receive::ParsePushData(Body({Rxpk("{}", {"rfch"})}), FakeForwarder::Loopback(forwarder.Port()),
                                 forwarder.Eui(), MonotonicMs());
    const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.rfChain, 0);
}

TEST_F(JsonReceiveTest, FskFrameHasNoSnr) {
    // An FSK element with no lsnr is accepted, and its snr stays zero.
    Push(Body({Rxpk(R"({"modu":"FSK","datr":50000})", {"lsnr"})}));
    const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.isFsk, 1);
    EXPECT_EQ(frames[0].frame.snr, 0);
}

TEST_F(JsonReceiveTest, CopiesOfOneFrameKeepTheOneWithTheHigherSnr) {
    struct Case {
        double first;
        double second;
        double kept;
    };
    // For each pair, two elements with the same data and different lsnr go in one body; only one
    // frame comes out.
    for (const Case& c : {Case{5.0, 7.5, 7.5}, Case{7.5, 5.0, 7.5}, Case{6.0, 6.0, 6.0}}) {
        const size_t before = server.Frames().size();
        Push(Body({Rxpk("{\"lsnr\":" + std::to_string(c.first) + ",\"tmst\":1}"),
                   Rxpk("{\"lsnr\":" + std::to_string(c.second) + ",\"tmst\":2}")}));
        const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
        ASSERT_EQ(frames.size(), before + 1);
        // snr is in tenths: a kept 7.5 is 75.
        EXPECT_EQ(frames.back().frame.snr, static_cast<int16_t>(c.kept * 10));
        EXPECT_EQ(frames.back().frame.tmst, c.kept == c.first ? 1u : 2u) << "on equal SNR the first stays";
    }
    // Different frames (other last five characters) both go on.
    const size_t before = server.Frames().size();
    // The default element and one with other data both produce frames, because copies are matched
    // on the data's last five characters.
    Push(Body({Rxpk(), Rxpk(R"({"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFQ==","size":22})")}));
    EXPECT_EQ(server.Frames().size(), before + 2);
}

TEST_F(JsonReceiveTest, GeolocationFrameTakesTheStrongestAntenna) {
    Announce();
    // The single-antenna members are removed so that rssi, lsnr and chan must come from the rsig
    // entries.
    const std::string rxpk = Rxpk(R"({"jver":2,"brd":3,"aesk":1,"rsig":[
        {"ant":0,"chan":1,"lsnr":-2.5,"rssic":-110,"ftime":1000,"ftstat":229},
        {"ant":1,"chan":4,"lsnr":7.25,"rssic":-95,"rssis":-97,"foff":-12,"ftdelta":-3},
        {"ant":2,"chan":5,"lsnr":9.0,"rssic":-95}]})",
                                  {"rssi", "lsnr", "chan", "rfch"});
    Push(Body({rxpk}));
    const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    const Lora::ReceivedFrame& frame = frames[0].frame;
    EXPECT_EQ(frame.jsonVersion, 2);
    EXPECT_EQ(frame.board, 3);
    EXPECT_EQ(frame.aesKeyIndex, 1);
    ASSERT_EQ(frame.antennas.size(), 3u);
    // Antennas 1 and 2 tie on rssic -95, and the earlier one is chosen even though antenna 2 has
    // the higher lsnr.
    EXPECT_EQ(frame.bestAntenna, 1);
    EXPECT_EQ(frame.rssi, -95);
    EXPECT_EQ(frame.channel, 4);
    // The chosen antenna's lsnr 7.25 gives 72.5 tenths, stored as 72.
    EXPECT_EQ(frame.snr, 72);
    EXPECT_EQ(frame.antennas[0].ftime, 1000);
    // The expectations split 229 into its top two bits (3), bit 5 (1) and its low five bits (5).
    EXPECT_EQ(frame.antennas[0].ftstatHigh, 3);  // 229 = 0b11100101
    EXPECT_EQ(frame.antennas[0].ftstatBit5, 1);
    EXPECT_EQ(frame.antennas[0].ftstat, 5);
    EXPECT_EQ(frame.antennas[1].rssis, -97);
    EXPECT_EQ(frame.antennas[1].foff, -12);
    EXPECT_EQ(frame.antennas[1].ftdelta, -3);
    EXPECT_EQ(gateway->TotalChannels(), 20);
    // The merged reading stays in the element that was handed on.
    EXPECT_NE(frames[0].rxpk.find("\"rssi\":-95"), std::string::npos);
    EXPECT_NE(frames[0].rxpk.find("\"lsnr\":7.25"), std::string::npos);
}

TEST_F(JsonReceiveTest, GeolocationFieldRules) {
    struct Case {
        std::string changes;
        std::string rejection;
    };
    const std::string antenna = R"({"ant":0,"chan":1,"lsnr":2.0,"rssic":-60})";
    const std::vector<Case> cases = {
        {R"({"jver":2,"brd":-1,"aesk":0,"rsig":[)" + antenna + "]}", "Invalid board value"},
        {R"({"jver":2,"brd":0,"rsig":[)" + antenna + "]}", "AES Key index not found"},
        {R"({"jver":2,"brd":0,"aesk":0,"rsig":[{"ant":0,"chan":1,"lsnr":2.0,"rssic":-32768}]})",
         "Invalid rssic value"},
        {R"({"jver":2,"brd":0,"aesk":0,"rsig":[{"ant":0,"chan":1,"rssic":-60}]})", "Invalid lsnr value"},
        {R"({"jver":2,"brd":0,"aesk":0,"rsig":{}})", "Invalid rsig value"},
        {R"({"jver":2,"aesk":0,"rsig":[)" + antenna + "]}", "Missing 'brd' data member"},
    };
    for (const Case& c : cases) {
        log.Clear();
        // rssi, lsnr and chan are removed but rfch is kept, so each case fails only on the
        // geolocation rule it changes.
        const std::string rxpk = Rxpk(c.changes, {"rssi", "lsnr", "chan"});
        Push(Body({rxpk}));
        EXPECT_TRUE(log.Contains("Message rejected - " + c.rejection)) << rxpk;
    }
    EXPECT_TRUE(server.Frames().empty());
}

TEST_F(JsonReceiveTest, CrcErrorIsCountedListedAndNotHandedOn) {
    Announce();
    RecentPackets().TrimTo(0);
    // The network-wide counter is shared across tests, so it is compared as a difference.
    const uint32_t networkCrcErrors = networkStatistics.rx_crc_errors;
    // stat -1 marks a CRC error. Its tmst and chan still update the counter reference and the
    // channel counter.
    Push(Body({Rxpk(R"({"stat":-1,"tmst":777,"chan":5})")}));
    EXPECT_TRUE(server.Frames().empty());
    EXPECT_EQ(gateway->counters.crcErrors.load(), 1u);
    EXPECT_EQ(networkStatistics.rx_crc_errors - networkCrcErrors, 1u);
    EXPECT_EQ(gateway->counters.rxChannels[5].load(), 1u);
    EXPECT_EQ(gateway->CounterReference().value, 777u);
    // The failed element is still listed among recent packets even though it yields no frame.
    EXPECT_EQ(RecentPackets().Size(), 1u);
    EXPECT_TRUE(log.Contains("GW:" + Eui() + "|FRAME-RX|CRC-ERROR"));
}

TEST_F(JsonReceiveTest, ChannelCountersFollowTheChannelTable) {
    Announce();
    // Each element carries only stat 0 and a chan, and each counts as a CRC error, giving 4. The
    // channels land in rx_ch_21, rx_ch_hbw and rx_ch_fsk_2 for 21, 12 and 8. Channel 25 adds to no
    // channel counter.
    Push(Body({R"({"stat":0,"chan":21})", R"({"stat":0,"chan":12})", R"({"stat":0,"chan":8})",
               R"({"stat":0,"chan":25})"}));
    const GatewayCounters::Values values = gateway->counters.Read();
    const auto& names = GatewayCounters::Names();
    for (size_t i = 0; i < GatewayCounters::Count; ++i) {
        const std::string name = names[i];
        const uint32_t expected = name == "rx_ch_21" || name == "rx_ch_hbw" || name == "rx_ch_fsk_2" ? 1
                                  : name == "crc_errors"                                            ? 4
                                                                                                    : 0;
        EXPECT_EQ(values[i], expected) << name;
    }
}

TEST_F(JsonReceiveTest, RejectionInMidArraySkipsTheRestOfTheBody) {
    Announce();
    const std::string stat =
        R"(,"stat":{"time":"2024-01-01 00:00:00 GMT","rxnb":1,"rxok":1,"rxfw":1,"ackr":100.0,"dwnb":0,"txnb":0})";
    // The second element is refused for freq 0. The first is handed on before that; the third and
    // the stat object after the array are never read.
    Push(Body({Rxpk(R"({"tmst":1})"), Rxpk(R"({"freq":0,"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFQ==","size":22})"),
               Rxpk(R"({"tmst":3,"data":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFg==","size":22})")},
              stat));
    const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.tmst, 1u);
    // StatCounter is read while holding the gateway list lock.
    std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
    EXPECT_EQ(gateway->StatCounter(), 0u) << "the stat object after the rejection is not read";
}

TEST_F(JsonReceiveTest, FrameRefusedByUplinkProcessingIsLoggedAndTheNextOneGoesOn) {
    // The callback throws for tmst 1 only. That frame is logged as rejected, and the next element
    // is still processed.
    server.OnFrame([](const Lora::ReceivedFrame& frame) {
        if (frame.tmst == 1) throw Lora::ReceivedFrame::MessageRejectException(frame, "Frame too short ", 3);
    });
    Push(Body({Rxpk(R"({"tmst":1})"),
               Rxpk(R"({"tmst":2,"data":"AAECAwQFBgcICQoLDA0ODxAREhMUFQ==","size":22})")}));
    const std::vector<ProtocolServer::CapturedFrame> frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.tmst, 2u);
    // The reason's trailing space plus the separator gives the double space before VALUE.
    EXPECT_TRUE(log.Contains("GW:" + Eui() + "|FRAME-RX|REJECTED|REASON: Frame too short  VALUE: 3"));
}

TEST_F(JsonReceiveTest, CommandObjectIsRefusedAfterTheFramesBeforeIt) {
    // The frames before the command object are handed on first, and then the command is refused.
    Push(Body({Rxpk()}, R"(,"command":{"node":"x"})"));
    EXPECT_EQ(server.Frames().size(), 1u);
    EXPECT_TRUE(log.Contains("Message rejected - Commands not supported by packet forwarder protocol"));
    log.Clear();
    Push(R"({"command":{"other":1}})");
    // A command with no node is refused for that member, and its text is logged after the reason.
    EXPECT_TRUE(log.Contains("Message rejected - Missing 'node' data member"));
    EXPECT_TRUE(log.Contains(R"( {"other":1})"));
}

TEST_F(JsonReceiveTest, OddBodiesAreRefusedWithoutHarm) {
    // The cases are a non-object body, a text body, rxpk as an object, non-object elements, stat
    // as an array and an element with only stat. Push asserts an ack and completed processing for
    // each, so no case stops the server.
    for (const char* body : {"[]", "\"text\"", R"({"rxpk":{}})", R"({"rxpk":[1,null,"x"]})", R"({"stat":[]})",
                             R"({"rxpk":[{"stat":1}]})"}) {
        Push(body);
    }
    EXPECT_TRUE(server.Frames().empty());
}

// Runs `work` on a thread with a stack of `bytes`, as the receive workers run.
void RunOnStack(size_t bytes, const std::function<void()>& work) {
    // pthread_join runs before returning, so `work`, passed by address, outlives the thread that
    // calls it.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    // A capture-free lambda converts to the plain function pointer that pthread_create requires.
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(JsonReceiveNestingTest, BodyNestedDeeperThanAForwarderWritesIsRefusedWithoutDeepRecursion) {
    // A datagram holds thousands of brackets; the gateway's receive workers
    // have stacks of tens of KiB. These bodies are parsed on 128 KiB.
    const size_t depth = 8000;
    // 8000 openings and 8000 closings make a 16000-character run of brackets.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    struct Case {
        const char* name;
        std::string body;
        bool refused;
    };
    // Three deep cases are refused as unparsable. Ten-odd levels beside rxpk are accepted, which
    // shows the limit is not set at shallow nesting.
    const Case cases[] = {
        {"closed, inside an element", R"({"rxpk":[{"stat":1,"x":)" + nested + "}]}", true},
        {"closed, beside rxpk", R"({"rxpk":[],"x":)" + nested + "}", true},
        {"open to the end", "{\"rxpk\":" + std::string(16000, '['), true},
        {"a few levels", R"({"rxpk":[],"x":[[[[[[[[[[{"a":[]}]]]]]]]]]]})", false},
    };
    // There is no fixture here. ParsePushData is called with a fixed sender port and EUI on each
    // worker-sized thread.
    sockaddr_in sender = FakeForwarder::Loopback(1700);
    LogCapture log;
    for (const Case& c : cases) {
        log.Clear();
        RunOnStack(128 * 1024,
                   [&] { JSON::Receive::ParsePushData(c.body, sender, 0x00800000b00001ffULL, MonotonicMs()); });
        // The reason line and the parse-failure line appear together only when the body is
        // refused.
        EXPECT_EQ(log.Contains("Message rejected - "), c.refused) << c.name;
        EXPECT_EQ(log.Contains(" Unable parse text as JSON"), c.refused) << c.name;
    }
}

TEST_F(JsonReceiveTest, SpectralScanResultGoesToTheScheduleOrIsInvalid) {
    std::vector<std::string> results;
    // The handler gets the EUI, start, stop and the scan object's text, and accepts only a start
    // of 868000000. The second push is therefore declined, and the third never reaches the handler
    // because its start is quoted. Both of those log the invalid-result line.
    GatewayLinks::SetSpectralScanHandler(
        [&](uint64_t eui, uint32_t start, uint32_t stop, const std::string& result) {
            results.push_back(U64ToHex(eui, 16, '-') + " " + std::to_string(start) + "-" + std::to_string(stop) +
                              " " + result);
            return start == 868000000;
        });
    Push(R"({"spectral_scan":{"start":868000000,"stop":868600000,"rssi":[-120]}})");
    Push(R"({"spectral_scan":{"start":869000000,"stop":869600000}})");
    Push(R"({"spectral_scan":{"start":"868000000","stop":868600000}})");
    GatewayLinks::SetSpectralScanHandler(nullptr);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], Eui() + " 868000000-868600000 {\"start\":868000000,\"stop\":868600000,\"rssi\":[-120]}");
    EXPECT_EQ(log.Count("Spectral scan result is invalid"), 2u);
}

TEST(JsonReceiveParserTest, DatarateAndCodingRateTexts) {
    using JSON::Receive;
    using CodingRate = std::pair<uint16_t, uint16_t>;
    // ParseDatarate returns the bandwidth and then the spreading factor.
    EXPECT_EQ(Receive::ParseDatarate("SF10BW250"), std::make_pair(250u, 10u));
    // Overflowing digits, an empty text and a bandwidth past 100000000 all fall back to 125 and
    // SF12.
    EXPECT_EQ(Receive::ParseDatarate("SF99999999999999999999BW125"), std::make_pair(125u, 12u));
    EXPECT_EQ(Receive::ParseDatarate("SF7BW99999999999999999999"), std::make_pair(125u, 12u));
    EXPECT_EQ(Receive::ParseDatarate("SF7BW100000000"), std::make_pair(100000000u, 7u));
    EXPECT_EQ(Receive::ParseDatarate("SF7BW100000001"), std::make_pair(125u, 12u));
    EXPECT_EQ(Receive::ParseDatarate(""), std::make_pair(125u, 12u));
    EXPECT_EQ(Receive::ParseCodingRate("4/5"), CodingRate(4, 5));
    // The coding-rate sides accept a hex form, unlike the SF digits of a datarate. OFF and empty
    // text both give 0/0.
    EXPECT_EQ(Receive::ParseCodingRate("4/0x6"), CodingRate(4, 6));
    EXPECT_EQ(Receive::ParseCodingRate("OFF"), CodingRate(0, 0));
    EXPECT_EQ(Receive::ParseCodingRate(""), CodingRate(0, 0));
}

}  // namespace
