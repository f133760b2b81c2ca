// The gateway listing and removal through the command port, with a gateway
// made known by a forwarder's PULL_DATA.

#include "Console/ConsoleFixture.h"
#include "Support/FakeForwarder.h"

namespace ConsoleTest {
namespace {

constexpr uint64_t GatewayEui = 0x0102030405060708ULL;

TEST_F(BlackBoxConsoleTest, GatewaysAreListedAfterTheirPullDataAndDeleted) {
    Start();
    EXPECT_EQ(Reply("gateways list json"), "[]\r\n");
    FakeForwarder forwarder(GatewayEui);
    // The server binds its downstream port on a thread of its own: a pull sent
    // before that is lost, as a forwarder's first one may be, so it is repeated.
    ASSERT_TRUE(forwarder.PullUntilAnswered(static_cast<uint16_t>(config_["udp"]["downstreamPort"].asUInt())))
        << Log();

    Json::Value gateways;
    for (int attempt = 0; attempt < 50 && gateways.size() == 0; ++attempt) gateways = JsonReply("gateway list json");
    ASSERT_EQ(gateways.size(), 1u) << Log();
    const Json::Value& gateway = gateways[0];
    EXPECT_EQ(gateway["gweui"], "01-02-03-04-05-06-07-08");
    EXPECT_EQ(gateway["ip_addr"], "127.0.0.1");
    EXPECT_GT(gateway["ip_port"].asUInt(), 0u);
    EXPECT_EQ(gateway["version"].asUInt(), 2u);
    ASSERT_TRUE(gateway["duty_cycle"].isArray());
    EXPECT_EQ(gateway["duty_cycle"].size(), 4u);
    for (const char* counter : {"uplinks", "downlinks", "rx_ch_0", "rx_ch_fsk_2", "rx_ok", "tx_count", "ack_rate"})
        EXPECT_TRUE(gateway.isMember(counter)) << counter;

    const std::string table = Reply("gateway");
    EXPECT_EQ(table.rfind("Mac Addr                 IP Address       IP Port  Version  Last Seen", 0), 0u);
    EXPECT_NE(table.find("\n01-02-03-04-05-06-07-08  127.0.0.1        "), std::string::npos) << table;

    EXPECT_EQ(Reply("gateways delete"), "usage: gateways delete <GW-EUI>\n");
    EXPECT_EQ(Reply("gateways delete 0102"), "{\"message\":\"Gateway 0102 not found\",\"status\":\"fail\"}\n");
    EXPECT_EQ(Reply("gateways delete 01-02-03-04-05-06-07-08"), "{\"status\":\"success\"}\n");
    EXPECT_EQ(Reply("gateway list json"), "[]\r\n");
}

}  // namespace
}  // namespace ConsoleTest
