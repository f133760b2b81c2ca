/*
 * Checks the datagram layer between forwarders and the server. This covers header checks and their
 * logged reasons, which port answers PUSH_DATA and PULL_DATA, and how PULL_DATA records a
 * gateway's downlink address and protocol version. It also covers how SendToGateway builds a
 * PULL_RESP and how TX_ACK bodies are logged. Each test drives FakeForwarder sockets against a
 * ProtocolServer. Deliver waits until the server has processed each datagram, so log, gateway-list
 * and reply checks see its effects.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "Gateway/GatewayMemoryList.h"
#include "Gateway/MessageProtocol.h"
#include "ProtocolServer.h"
#include "Support/FakeForwarder.h"
#include "Support/LogCapture.h"
#include "Utilities/HexCodec.h"

namespace {

using Bytes = FakeForwarder::Bytes;

// Gives each test its own EUI so that gateway entries from earlier tests are not found.
uint64_t NextEui() {
    static uint64_t next = 0x00800000a0000100ULL;
    return next++;
}

class MessageProtocolTest : public ::testing::Test {
protected:
    // Sends and waits until the server has processed the datagram.
    void Deliver(const FakeForwarder& from, uint16_t port, const Bytes& datagram) {
        // `sent` is the running total passed to WaitProcessed, so every datagram delivered through
        // here raises it by one.
        from.Send(port, datagram);
        ASSERT_TRUE(server.WaitProcessed(++sent)) << "datagram not processed";
    }

    LogCapture log;
    ProtocolServer server;
    size_t sent = 0;
};

TEST_F(MessageProtocolTest, PushDataIsAnsweredFromTheUpstreamPortWithTheFourByteAck) {
    FakeForwarder forwarder(NextEui());
    for (uint8_t version : {1, 2}) {
        // Each round uses token 0xbeef and a protocol version. The ack echoes the version and the
        // token bytes, followed by identifier 1.
        Deliver(forwarder, server.UpstreamPort(), forwarder.PushData("{}", 0xbeef, version));
        uint16_t fromPort = 0;
        const std::optional<Bytes> ack = forwarder.Receive(10000, &fromPort);
        ASSERT_TRUE(ack);
        EXPECT_EQ(*ack, (Bytes{version, 0xbe, 0xef, 0x01}));
        EXPECT_EQ(fromPort, server.UpstreamPort());
    }
}

TEST_F(MessageProtocolTest, PullDataIsAnsweredFromTheDownstreamPortAndRecordsTheGateway) {
    FakeForwarder forwarder(NextEui());
    Deliver(forwarder, server.DownstreamPort(), forwarder.PullData(0x0102, 1));
    uint16_t fromPort = 0;
    const std::optional<Bytes> ack = forwarder.Receive(10000, &fromPort);
    ASSERT_TRUE(ack);
    // PULL_ACK carries the version, the token 0x0102 and identifier 4, and it comes from the
    // downstream port.
    EXPECT_EQ(*ack, (Bytes{0x01, 0x01, 0x02, 0x04}));
    EXPECT_EQ(fromPort, server.DownstreamPort());

    // The stored downlink address is the forwarder's loopback address and port, taken from the
    // datagram's sender.
    const sockaddr_in address = Gateways().GetAddress(forwarder.Eui());
    EXPECT_EQ(ntohs(address.sin_port), forwarder.Port());
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(forwarder.Eui());
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->ProtocolVersion(), 1u);
    EXPECT_GT(gateway->LastSeenMs(), 0u);
}

TEST_F(MessageProtocolTest, PullAckComesOnlyOnceTheDownlinkAddressIsStored) {
    FakeForwarder forwarder(NextEui());
    {
        // While the gateway list is held, the address cannot be stored: no
        // PULL_ACK may come meanwhile.
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        // Sent without Deliver: waiting for processing here would block, because the list lock is
        // held by this thread.
        forwarder.Send(server.DownstreamPort(), forwarder.PullData(0x0304, 2));
        EXPECT_TRUE(forwarder.ReceivesNothing(300));
    }
    // Once the lock is released, the address is stored and the delayed PULL_ACK follows.
    const std::optional<Bytes> ack = forwarder.Receive(10000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{0x02, 0x03, 0x04, 0x04}));
    EXPECT_EQ(ntohs(Gateways().GetAddress(forwarder.Eui()).sin_port), forwarder.Port());
}

TEST_F(MessageProtocolTest, LaterPullDataMovesTheDownlinkAddressAndPushDataDoesNot) {
    const uint64_t eui = NextEui();
    FakeForwarder first(eui);
    // Three sockets share one EUI, so only the sending port tells them apart.
    FakeForwarder restarted(eui);
    FakeForwarder pushing(eui);
    const std::string body = "{\"pull\":1}";

    Deliver(first, server.DownstreamPort(), first.PullData(1, 1));
    ASSERT_TRUE(first.Receive());
    Deliver(restarted, server.DownstreamPort(), restarted.PullData(2, 2));
    ASSERT_TRUE(restarted.Receive());
    Deliver(pushing, server.UpstreamPort(), pushing.PushData("{}"));
    ASSERT_TRUE(pushing.Receive());

    // The PULL_RESP goes to whatever address the gateway list holds for this EUI after all three
    // datagrams.
    MessageProtocol::SendToGateway(MessageProtocol::PullResp, Gateways().GetAddress(eui), eui,
                                   reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint16_t>(body.size()));
    const std::optional<Bytes> pullResp = restarted.Receive();
    ASSERT_TRUE(pullResp) << "PULL_RESP goes to the address of the latest PULL_DATA";
    // The reply carries version 2 from the latest PULL_DATA, a zero token and identifier 3,
    // followed by the body.
    Bytes expected = {0x02, 0x00, 0x00, 0x03};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(*pullResp, expected) << "version byte of the latest PULL_DATA";
    EXPECT_TRUE(first.ReceivesNothing());
    EXPECT_TRUE(pushing.ReceivesNothing());
}

TEST_F(MessageProtocolTest, PullRespToAnUnlistedGatewayCarriesVersionOne) {
    FakeForwarder forwarder(NextEui());
    const std::string body = "{\"txpk\":{}}";
    // This address was never listed for the EUI, so the version byte falls back to 1.
    MessageProtocol::SendToGateway(MessageProtocol::PullResp, FakeForwarder::Loopback(forwarder.Port()),
                                   forwarder.Eui(), reinterpret_cast<const uint8_t*>(body.data()),
                                   static_cast<uint16_t>(body.size()));
    const std::optional<Bytes> pullResp = forwarder.Receive();
    ASSERT_TRUE(pullResp);
    EXPECT_EQ(Bytes(pullResp->begin(), pullResp->begin() + 4), (Bytes{0x01, 0x00, 0x00, 0x03}));
    EXPECT_EQ(pullResp->size(), 4 + body.size());
}

TEST_F(MessageProtocolTest, OversizedPullRespBodyIsNotSent) {
    FakeForwarder forwarder(NextEui());
    // One byte over MaxBodySize is dropped with a log line; exactly MaxBodySize is sent with its
    // 4-byte header.
    const std::string body(MessageProtocol::MaxBodySize + 1, 'x');
    MessageProtocol::SendToGateway(MessageProtocol::PullResp, FakeForwarder::Loopback(forwarder.Port()),
                                   forwarder.Eui(), reinterpret_cast<const uint8_t*>(body.data()),
                                   static_cast<uint16_t>(body.size()));
    EXPECT_TRUE(forwarder.ReceivesNothing());
    EXPECT_TRUE(log.Contains("Response packet dropped"));

    const std::string largest(MessageProtocol::MaxBodySize, 'y');
    MessageProtocol::SendToGateway(MessageProtocol::PullResp, FakeForwarder::Loopback(forwarder.Port()),
                                   forwarder.Eui(), reinterpret_cast<const uint8_t*>(largest.data()),
                                   static_cast<uint16_t>(largest.size()));
    const std::optional<Bytes> pullResp = forwarder.Receive();
    ASSERT_TRUE(pullResp);
    EXPECT_EQ(pullResp->size(), 4 + MessageProtocol::MaxBodySize);
}

TEST_F(MessageProtocolTest, MalformedDatagramsAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::string error;
        std::optional<Bytes> ack;  // what comes back before the refusal, if anything
        bool downstream;
    };
    const uint64_t eui = NextEui();
    FakeForwarder forwarder(eui);
    // Builds a header with Datagram and cuts it to `length` bytes. 12 bytes is the shortest length
    // that these cases do not refuse as short.
    auto head = [&](uint8_t version, uint8_t identifier, size_t length) {
        Bytes bytes = forwarder.Datagram(identifier, 0x0a0b, "", version);
        bytes.resize(length);
        return bytes;
    };
    Bytes shortPush = {2, 0x0a, 0x0b, 0, 0x11, 0x22, 0x33, 0x44};
    // The gateway address is checked before the version. PUSH_DATA and PULL_DATA are acknowledged
    // before a short length is refused, but TX_ACK is not. A version 0 PULL_DATA gets no ack.
    const std::vector<Case> cases = {
        {"zero gateway", {2, 0, 0, 0}, "Invalid gateway address 00-00-00-00-00-00-00-00 from 127.0.0.1", {}, false},
        {"all-ones gateway before version check",
         {3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "Invalid gateway address ff-ff-ff-ff-ff-ff-ff-ff from 127.0.0.1",
         {},
         false},
        {"version 3", head(3, 0, 12), "Incorrect version", {}, false},
        {"version 0", head(0, 2, 12), "Incorrect version", {}, true},
        {"PUSH_ACK", head(2, 1, 12), "Unexpected message type 0x1", {}, false},
        {"PULL_RESP", head(2, 3, 12), "Unexpected message type 0x3", {}, true},
        {"PULL_ACK", head(2, 4, 12), "Unexpected message type 0x4", {}, true},
        {"spectral scan", head(2, 6, 12), "Unexpected message type 0x6", {}, true},
        {"identifier 255", head(2, 255, 12), "Unexpected message type 0xff", {}, true},
        {"8-byte PUSH_DATA", shortPush, "Negative length payload", Bytes{2, 0x0a, 0x0b, 1}, false},
        {"11-byte PUSH_DATA", head(1, 0, 11), "Negative length payload", Bytes{1, 0x0a, 0x0b, 1}, false},
        {"11-byte PULL_DATA", head(2, 2, 11), "Negative length payload", Bytes{2, 0x0a, 0x0b, 4}, true},
        {"11-byte TX_ACK", head(2, 5, 11), "Negative length payload", {}, true},
    };
    for (const Case& c : cases) {
        log.Clear();
        Deliver(forwarder, c.downstream ? server.DownstreamPort() : server.UpstreamPort(), c.datagram);
        EXPECT_TRUE(log.Contains("Message Protocol syntax error " + c.error)) << c.name;
        if (c.ack) {
            const std::optional<Bytes> ack = forwarder.Receive();
            ASSERT_TRUE(ack) << c.name;
            EXPECT_EQ(*ack, *c.ack) << c.name;
        }
        // After every case, nothing further may arrive, including a second ack.
        EXPECT_TRUE(forwarder.ReceivesNothing(50)) << c.name;
    }
    // None of these datagrams lists the gateway, not even the short PULL_DATA that was
    // acknowledged.
    EXPECT_FALSE(Gateways().Find(eui)) << "a PULL_DATA without its EUI adds no gateway";
}

TEST_F(MessageProtocolTest, TxAckIsOkWithoutAnErrorAndOneWarningNamingTheErrorWithOne) {
    struct Case {
        const char* name;
        uint8_t version;
        std::string body;
        int32_t level;
        std::string text;  // after "GW:<eui>|TX-ACK|"
    };
    // An unknown error text is cut to 63 characters plus "...", and control characters are shown
    // as \x escapes. A literal backslash is doubled, so logged text cannot pose as an escape.
    const std::string longError(100, 'E');
    const std::vector<Case> cases = {
        {"no body, v1", 1, "", VDR::Logger::INFO_LEVEL, "OK"},
        {"no body, v2", 2, "", VDR::Logger::INFO_LEVEL, "OK"},
        {"empty txpk_ack", 2, R"({"txpk_ack":{}})", VDR::Logger::INFO_LEVEL, "OK"},
        {"error NONE", 2, R"({"txpk_ack":{"error":"NONE"}})", VDR::Logger::INFO_LEVEL, "OK"},
        {"error NONE, v1", 1, R"({"txpk_ack":{"error":"NONE"}})", VDR::Logger::INFO_LEVEL, "OK"},
        {"collision", 2, R"({"txpk_ack":{"error":"COLLISION_PACKET"}})", VDR::Logger::WARNING_LEVEL,
         "ERROR: COLLISION_PACKET"},
        {"too late, v1", 1, R"({"txpk_ack":{"error":"TOO_LATE"}})", VDR::Logger::WARNING_LEVEL, "ERROR: TOO_LATE"},
        {"too early", 2, R"({"txpk_ack":{"error":"TOO_EARLY"}})", VDR::Logger::WARNING_LEVEL, "ERROR: TOO_EARLY"},
        {"beacon", 2, R"({"txpk_ack":{"error":"COLLISION_BEACON"}})", VDR::Logger::WARNING_LEVEL,
         "ERROR: COLLISION_BEACON"},
        {"frequency", 2, R"({"txpk_ack":{"error":"TX_FREQ"}})", VDR::Logger::WARNING_LEVEL, "ERROR: TX_FREQ"},
        {"power", 2, R"({"txpk_ack":{"error":"TX_POWER"}})", VDR::Logger::WARNING_LEVEL, "ERROR: TX_POWER"},
        {"gps", 2, R"({"txpk_ack":{"error":"GPS_UNLOCKED"}})", VDR::Logger::WARNING_LEVEL, "ERROR: GPS_UNLOCKED"},
        {"power warning", 2, R"({"txpk_ack":{"warn":"TX_POWER","value":14}})", VDR::Logger::WARNING_LEVEL,
         "ERROR: warning TX_POWER"},
        {"unknown error, cut and escaped", 2, "{\"txpk_ack\":{\"error\":\"\\u0007" + longError + "\"}}",
         VDR::Logger::WARNING_LEVEL, "ERROR: \\x07" + longError.substr(0, 63) + "..."},
        {"not JSON", 2, "NONE\x01", VDR::Logger::WARNING_LEVEL, "ERROR: unreadable body: NONE\\x01"},
        {"literal backslash sequence", 2, R"({"txpk_ack":{"error":"\\x0aFAKE"}})", VDR::Logger::WARNING_LEVEL,
         R"(ERROR: \\x0aFAKE)"},
        {"no txpk_ack", 2, R"({"error":"NONE"})", VDR::Logger::WARNING_LEVEL,
         R"(ERROR: unreadable body: {"error":"NONE"})"},
        {"error not a text", 2, R"({"txpk_ack":{"error":7}})", VDR::Logger::WARNING_LEVEL,
         R"(ERROR: unreadable body: {"txpk_ack":{"error":7}})"},
    };
    FakeForwarder forwarder(NextEui());
    const std::string prefix = "GW:" + U64ToHex(forwarder.Eui(), 16, '-') + "|TX-ACK|";
    uint16_t token = 0;
    for (const Case& c : cases) {
        log.Clear();
        // Identifier 5 is TX_ACK. Each case uses a new token and sends to the downstream port.
        Deliver(forwarder, server.DownstreamPort(), forwarder.Datagram(5, ++token, c.body, c.version));
        const int32_t other =
            c.level == VDR::Logger::INFO_LEVEL ? VDR::Logger::WARNING_LEVEL : VDR::Logger::INFO_LEVEL;
        // Exactly one line at the expected level and none at the other: OK at info, anything else
        // at warning.
        EXPECT_EQ(log.LinesAt(c.level), (std::vector<std::string>{prefix + c.text})) << c.name;
        EXPECT_TRUE(log.LinesAt(other).empty()) << c.name;
    }
    // TX_ACK gets no reply, unlike PUSH_DATA and PULL_DATA.
    EXPECT_TRUE(forwarder.ReceivesNothing(50)) << "TX_ACK is not acknowledged";
}

TEST_F(MessageProtocolTest, PushDataFromAnUnknownGatewayAddsNoGatewayAndLeavesItsFramesToUplinkProcessing) {
    FakeForwarder forwarder(NextEui());
    const std::string rxpk = R"({"tmst":1,"chan":2,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125",
        "codr":"4/5","lsnr":5.5,"rssi":-35,"size":18,"data":"QAQDAgGAAQABppRkJhXWw7WC"})";
    // The body carries a frame and a stat object, yet it is sent from a gateway that never sent
    // PULL_DATA.
    Deliver(forwarder, server.UpstreamPort(), forwarder.PushData(R"({"rxpk":[)" + rxpk + R"(],
        "stat":{"time":"2024-01-01 00:00:00 GMT","rxnb":1,"rxok":1,"rxfw":1,"ackr":100.0,"dwnb":0,"txnb":0}})"));
    ASSERT_TRUE(forwarder.Receive());
    EXPECT_FALSE(Gateways().Find(forwarder.Eui()));
    // An unlisted EUI reads back an address with port 0.
    EXPECT_EQ(ntohs(Gateways().GetAddress(forwarder.Eui()).sin_port), 0);
    // Uplink processing decides about frames of gateways it does not know.
    ASSERT_EQ(server.Frames().size(), 1u);
    EXPECT_EQ(server.Frames()[0].frame.gatewayEui, forwarder.Eui());
}

}  // namespace
