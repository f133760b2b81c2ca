// The session listing of ten thousand stored sessions through the command
// port: every form lists them all, in about the time the device listing of
// the same devices takes, and another sender is answered while it runs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "Console/ConsoleFixture.h"
#include "Database/LoraDatabase.h"
#include "Support/SqliteTool.h"
#include "Utilities/JsonText.h"

namespace ConsoleTest {
namespace {

constexpr uint32_t Sessions = 10000;
// Enough for a listing's datagrams while the test's thread is held up on a
// busy machine.
constexpr uint32_t ReceiveBufferBytes = 4 * 1024 * 1024;
// How a client that gets a JSON listing reads it: after every `every`
// datagrams (from the `from`th on, up to the `until`th) it stops `stop`.
struct StoppingReader {
    const char* name;
    size_t from;
    size_t until;
    size_t every;
    std::chrono::milliseconds stop;
    int runs;
    // Other sockets of the machine come and go meanwhile.
    bool churn = false;
};
const StoppingReader Readers[] = {
    // At the pace of the text listings.
    {"short stops", 1, SIZE_MAX, 300, std::chrono::milliseconds(20), 5},
    // Slowly for three seconds: its queue stays more than half full for
    // longer than a second while it reads.
    {"slow start", 1, 60, 1, std::chrono::milliseconds(50), 1},
    // Held up for three seconds, as a client on a busy machine may be.
    {"long stop", 5000, 5000, 1, std::chrono::milliseconds(3000), 1},
    // The same while other sockets come and go, which hides the client from
    // some reads of the system's table of sockets.
    {"long stop beside other sockets", 5000, 5000, 1, std::chrono::milliseconds(3000), 1, true},
};

// Opens and closes 300 UDP sockets at a time until it is destroyed.
class SocketChurn {
public:
    SocketChurn()
        : thread_([this] {
              while (!stop_.load()) {
                  std::vector<std::unique_ptr<UdpSocket>> sockets;
                  for (int i = 0; i < 300; ++i) {
                      sockets.push_back(std::make_unique<UdpSocket>());
                      sockets.back()->Open(0, 0, "127.0.0.1");
                  }
              }
          }) {}
    ~SocketChurn() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using Clock = std::chrono::steady_clock;

int64_t Ms(Clock::duration duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); }

class BlackBoxSessionListingTest : public BlackBoxConsoleTest {
protected:
    // Devices 1..count, each with a session at DevAddr 0x26000000 + its number.
    void StoreSessions(uint32_t count) {
        {
            LoraDatabase db(config_["db"].asString(), root_.Path());
            db.Initialize();
            ASSERT_EQ(db.Backup(true), 0);
        }
        const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(count) + ") ";
        EXPECT_EQ(SqliteOutput(config_["db"].asString(),
                               "BEGIN;" + n +
                                   "INSERT INTO end_devices (device_eui, created_at) SELECT printf('0e5a3c00%08x', i), "
                                   "'2026-03-01T10:00:00Z' FROM n;" +
                                   "INSERT INTO sessions (device_id, join_eui, app_eui, dev_addr, net_id, app_senc_key, "
                                   "fnwk_sint_key, up_counter, nwk_down_counter, created_at) SELECT id, "
                                   "'70b3d57ed0000001', '70b3d57ed0000002', 637534208 + id, 19, "
                                   "printf('%032x', id), printf('%032x', id + 1), id, 0, '2026-03-01T10:00:00Z' "
                                   "FROM end_devices;"
                                   "COMMIT;"),
                  "");
    }

    // The reply of `command` and how long it took.
    std::string TimedReply(const std::string& command, Clock::duration& took) {
        const auto start = Clock::now();
        std::string reply = Reply(command);
        took = Clock::now() - start;
        return reply;
    }

    // The DevAddr column of the table's rows.
    static std::set<std::string> TableAddresses(const std::string& table, size_t& lines) {
        std::istringstream text(table);
        std::string line;
        std::set<std::string> addresses;
        lines = 0;
        std::getline(text, line);  // the header
        while (std::getline(text, line)) {
            ++lines;
            addresses.insert(line.substr(75, 8));
        }
        return addresses;
    }

    static std::set<std::string> JsonAddresses(const std::string& text) {
        Json::Value list;
        std::set<std::string> addresses;
        if (!ParseJsonText(text, list) || !list.isArray()) return addresses;
        for (const Json::Value& session : list) addresses.insert(session["dev_addr"].asString());
        return addresses;
    }

    // The addresses of the JSON listing `command` as a client with the
    // default receive buffer that reads as `reader` gets them.
    std::set<std::string> ReadByStoppingClient(const std::string& command, const std::string& member,
                                               const StoppingReader& reader) {
        std::string text;
        const std::vector<std::string> datagrams = Datagrams(command, [&reader](size_t received) {
            if (received >= reader.from && received <= reader.until && (received - reader.from) % reader.every == 0)
                std::this_thread::sleep_for(reader.stop);
        });
        for (const std::string& datagram : datagrams) text += datagram;
        Json::Value list;
        std::set<std::string> addresses;
        if (!ParseJsonText(text, list) || !list.isArray()) {
            ADD_FAILURE() << command << ": " << datagrams.size() << " datagrams, " << text.size() << " bytes, no array";
            return addresses;
        }
        for (const Json::Value& row : list) addresses.insert(row[member].asString());
        return addresses;
    }

    // The receive buffer sockets get from the system, and the client's.
    static int32_t SystemDefaultReceiveBuffer() {
        std::ifstream file("/proc/sys/net/core/rmem_default");
        int32_t bytes = 0;
        file >> bytes;
        return bytes;
    }
    int32_t ClientReceiveBuffer() {
        int32_t bytes = 0;
        socklen_t length = sizeof bytes;
        getsockopt(client_.Descriptor(), SOL_SOCKET, SO_RCVBUF, &bytes, &length);
        return bytes;
    }

    static std::set<std::string> StoredAddresses() {
        std::set<std::string> addresses;
        char text[9];
        for (uint32_t i = 1; i <= Sessions; ++i) {
            std::snprintf(text, sizeof text, "%08x", 0x26000000u + i);
            addresses.insert(text);
        }
        return addresses;
    }
};

TEST_F(BlackBoxSessionListingTest, TenThousandSessionsAreListedInEveryFormWhileOtherSendersAreAnswered) {
    StoreSessions(Sessions);
    Start();
    ASSERT_TRUE(client_.SetReceiveBufferSize(ReceiveBufferBytes));
    const std::set<std::string> stored = StoredAddresses();

    Clock::duration deviceListing{};
    size_t lines = 0;
    const std::string devices = TimedReply("device list", deviceListing);
    ASSERT_EQ(std::count(devices.begin(), devices.end(), '\n'), static_cast<long>(Sessions) + 1);

    // Another operator pings once half of the rows are in.
    std::atomic<bool> asked{false};
    std::thread other;
    std::string pingReply;
    Clock::time_point answered{};
    const auto start = Clock::now();
    std::string table;
    for (const std::string& datagram : Datagrams("session list", [&](size_t received) {
             if (received < Sessions / 2 || asked.exchange(true)) return;
             other = std::thread([this, &pingReply, &answered] {
                 pingReply = OtherSenderReply("ping");
                 answered = Clock::now();
             });
         }))
        table += datagram;
    const Clock::time_point ended = Clock::now();
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_EQ(pingReply, Alive);
    // Answered while the listing still ran: a console held by the listing
    // would answer the ping only after its last row (and the end marker
    // this client sent before the ping).
    EXPECT_LT(answered, ended);
    // Paced as the device listing is (a pause per row took 11 s), with room
    // for a busy machine between the two listings.
    EXPECT_LT(Ms(ended - start), 3 * Ms(deviceListing) + 5000) << "device listing " << Ms(deviceListing) << " ms";

    EXPECT_EQ(table.rfind("Dev EUI                  Join EUI", 0), 0u);
    EXPECT_EQ(TableAddresses(table, lines), stored);
    EXPECT_EQ(lines, Sessions);
    EXPECT_NE(table.find("\n0e-5a-3c-00-00-00-27-10  70-b3-d5-7e-d0-00-00-01  70-b3-d5-7e-d0-00-00-02  26002710  "
                         "000013  00000000000000000000000000002710  00000000000000000000000000002711  10000"),
              std::string::npos);
    EXPECT_EQ(Reply("sessions"), table);

    EXPECT_EQ(JsonAddresses(Reply("session list json")), stored);
    const std::string file = root_.File("sessions.json");
    EXPECT_EQ(Reply("session list json file " + file), "{\"status\":\"success\"}\n");
    std::ifstream written(file);
    EXPECT_EQ(JsonAddresses(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>())),
              stored);
    EXPECT_EQ(OtherSenderReply("ping"), Alive);
}

TEST_F(BlackBoxSessionListingTest, JsonListingsOfTenThousandRowsReachAClientWithTheDefaultBufferThatStopsReading) {
    StoreSessions(Sessions);
    Start();
    const int32_t defaultBuffer = SystemDefaultReceiveBuffer();
    ASSERT_GT(defaultBuffer, 0);
    ASSERT_EQ(ClientReceiveBuffer(), defaultBuffer);
    const std::set<std::string> stored = StoredAddresses();
    std::set<std::string> storedDevices;
    char eui[24];
    for (uint32_t i = 1; i <= Sessions; ++i) {
        std::snprintf(eui, sizeof eui, "0e-5a-3c-00-%02x-%02x-%02x-%02x", i >> 24, (i >> 16) & 0xFFu,
                      (i >> 8) & 0xFFu, i & 0xFFu);
        storedDevices.insert(eui);
    }
    for (const StoppingReader& reader : Readers) {
        std::unique_ptr<SocketChurn> churn = reader.churn ? std::make_unique<SocketChurn>() : nullptr;
        for (int run = 1; run <= reader.runs; ++run) {
            EXPECT_EQ(ReadByStoppingClient("session list json", "dev_addr", reader), stored)
                << reader.name << ", run " << run;
            EXPECT_EQ(ReadByStoppingClient("device list json", "deveui", reader), storedDevices)
                << reader.name << ", run " << run;
        }
    }
    EXPECT_EQ(OtherSenderReply("ping"), Alive);

    // A client that stops reading for good holds the console a while only:
    // the listing goes on paced by time, then another sender is answered.
    SendRaw("session list json");
    std::string pingReply;
    for (int attempt = 0; attempt < 3 && pingReply.empty(); ++attempt) pingReply = OtherSenderReply("ping");
    EXPECT_EQ(pingReply, Alive);
}

}  // namespace
}  // namespace ConsoleTest
