/*
 * Runs the protocol server against a LoraDatabase in a temporary folder and checks, through SQL
 * reads, what gateway traffic writes to the gateways and gateway_statistics tables and what
 * LoadFromDatabase brings back into the in-memory gateway list. Each test sends PULL_DATA or
 * PUSH_DATA from a FakeForwarder. It waits until the server has handled that many datagrams and
 * has answered, and only then queries the tables.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Gateway/GatewayMemoryList.h"
#include "ProtocolServer.h"
#include "Support/FakeForwarder.h"
#include "Support/LogCapture.h"
#include "Support/TempDir.h"
#include "Utilities/HexCodec.h"

namespace {

// Hands out a fresh EUI on each call from a starting value of its own, because the gateway list is
// shared by the whole test process and a reused EUI would find a gateway left there by an earlier
// test.
uint64_t NextEui() {
    static uint64_t next = 0x00800000f0000100ULL;
    return next++;
}

// A database in a fresh folder, published as the process database.
class GatewayDatabaseTest : public ::testing::Test {
protected:
    // Member order matters here: temp is declared before database, so its folder exists when the
    // path is taken, and log comes first so it is already capturing when the other members start.
    GatewayDatabaseTest() : database(temp.Path() + "/disk.db", temp.Path()) {
        database.Initialize();
        SetProcessDatabase(&database);
    }
    // Runs before the members are destroyed, so the process database stops pointing at this
    // database while it is still open.
    ~GatewayDatabaseTest() override { SetProcessDatabase(nullptr); }

    std::vector<std::string> Rows(const std::string& sql) {
        SqlDb::Client client(&database.GetSqlDb());
        EXPECT_TRUE(client.Execute(sql, true)) << sql;
        std::vector<std::string> rows;
        while (client.Next()) {
            std::string row;
            for (int32_t column = 0; column < client.GetColumnCount(); ++column)
                row += (column > 0 ? "|" : "") + client.GetItem(column);
            rows.push_back(row);
        }
        return rows;
    }
    void Exec(const std::string& sql) {
        SqlDb::Client client(&database.GetSqlDb());
        ASSERT_TRUE(client.Execute(sql, false)) << sql;
    }
    // sent counts every datagram this test has sent. Waiting for the server to have processed that
    // total, and then for the forwarder's reply, keeps the next query from running before the
    // server has written.
    void Push(const FakeForwarder& forwarder, const std::string& body) {
        forwarder.Send(server.UpstreamPort(), forwarder.PushData(body));
        ASSERT_TRUE(server.WaitProcessed(++sent));
        ASSERT_TRUE(forwarder.Receive());
    }
    void Pull(const FakeForwarder& forwarder) {
        forwarder.Send(server.DownstreamPort(), forwarder.PullData(0x0102, 2));
        ASSERT_TRUE(server.WaitProcessed(++sent));
        ASSERT_TRUE(forwarder.Receive());
    }
    static std::string Hex(uint64_t eui) { return U64ToHex(eui, 16); }

    LogCapture log;
    TempDir temp;
    LoraDatabase database;
    ProtocolServer server;
    size_t sent = 0;
};

TEST_F(GatewayDatabaseTest, NewGatewayIsStoredWithTheAddressOfItsFirstPullData) {
    FakeForwarder forwarder(NextEui());
    Pull(forwarder);
    // The row carries protocol version 2 and the loopback address and port the PULL_DATA came
    // from, and one statistics row is made for the gateway.
    EXPECT_EQ(Rows("SELECT protocol_version, ip_address, ip_port FROM gateways WHERE gateway_eui = '" +
                   Hex(forwarder.Eui()) + "';"),
              (std::vector<std::string>{"2|127.0.0.1|" + std::to_string(forwarder.Port())}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM gateway_statistics;"), (std::vector<std::string>{"1"}));
}

TEST_F(GatewayDatabaseTest, StatusSumsAndAveragedPositionAreStored) {
    FakeForwarder forwarder(NextEui());
    Pull(forwarder);
    const std::string where = " WHERE gateway_eui = '" + Hex(forwarder.Eui()) + "'";
    auto stat = [](int second, int rxnb) {
        std::ostringstream text;
        text << R"({"stat":{"time":"2024-03-05 07:08:)" << (second < 10 ? "0" : "") << second
             << R"( GMT","lati":46.5,"long":6.625,"alti":400,"rxnb":)" << rxnb << R"(,"rxok":)" << rxnb
             << R"(,"rxfw":)" << rxnb << R"(,"ackr":50.0,"dwnb":3,"txnb":2}})";
        return text.str();
    };
    Push(forwarder, stat(1, 10));
    Push(forwarder, stat(2, 5));
    // Counts are summed over both statuses: 10 + 5 = 15 frames, 3 + 3 = 6 downlinks and 2 + 2 = 4
    // transmissions.
    EXPECT_EQ(Rows("SELECT rx_count, rx_ok, rx_forwarded, ack_rate, downlink_count, tx_count FROM gateway_statistics"
                   " WHERE gateway_id = (SELECT id FROM gateways" +
                   where + ");"),
              (std::vector<std::string>{"15|15|15|0.625|6|4"}));
    // last_seen holds the newest status time in ISO form.
    EXPECT_EQ(Rows("SELECT last_seen, latitude FROM gateways" + where + ";"),
              (std::vector<std::string>{"2024-03-05T07:08:02Z|"}))
        << "no position before five agreeing statuses";

    // A repeated status writes nothing.
    Exec("UPDATE gateway_statistics SET rx_count = 99;");
    Push(forwarder, stat(2, 5));
    EXPECT_EQ(Rows("SELECT rx_count FROM gateway_statistics;"), (std::vector<std::string>{"99"}));

    // Seconds 3 to 5 bring the count to five distinct statuses with the same position, so the
    // position is now stored.
    for (int second = 3; second <= 5; ++second) Push(forwarder, stat(second, 1));
    EXPECT_EQ(Rows("SELECT latitude, longitude, altitude FROM gateways" + where + ";"),
              (std::vector<std::string>{"46.5|6.625|400.0"}));
}

TEST_F(GatewayDatabaseTest, LoadAddsStoredGatewaysWithTheirAddresses) {
    const uint64_t stored = NextEui();
    const uint64_t unreadable = NextEui();
    const uint64_t listed = NextEui();
    // ip_port is written as text, and the middle row's address cannot be read as an IPv4 address.
    Exec("INSERT INTO gateways (gateway_eui, protocol_version, ip_address, ip_port, last_seen, created_at) VALUES "
         "('" + Hex(stored) + "', 2, '10.1.2.3', '1700', '', ''), "
         "('" + Hex(unreadable) + "', 1, 'nowhere', '1701', '', ''), "
         "('" + Hex(listed) + "', 1, '10.9.9.9', '1702', '', '');");
    sockaddr_in address = FakeForwarder::Loopback(4242);
    // listed is put in memory before the load, with port 4242 instead of its stored 1702.
    Gateways().UpdateGatewayInfo(listed, 2, &address);

    Gateways().LoadFromDatabase();

    const sockaddr_in loaded = Gateways().GetAddress(stored);
    EXPECT_EQ(ntohl(loaded.sin_addr.s_addr), 0x0a010203u);
    EXPECT_EQ(ntohs(loaded.sin_port), 1700);
    EXPECT_EQ(Gateways().Find(stored)->ProtocolVersion(), 2u);
    // An unreadable address leaves the address bytes zero but still loads the port.
    EXPECT_EQ(Gateways().GetAddress(unreadable).sin_addr.s_addr, 0u);
    EXPECT_EQ(ntohs(Gateways().GetAddress(unreadable).sin_port), 1701);
    EXPECT_TRUE(log.Contains("Could not get gw address."));
    EXPECT_EQ(ntohs(Gateways().GetAddress(listed).sin_port), 4242) << "a listed gateway keeps its record";
}

}  // namespace
