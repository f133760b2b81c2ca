// The session listing of ten thousand stored sessions through the command
// port: every form lists them all, in about the time the device listing of
// the same devices takes, and another sender is answered while it runs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Console/ConsoleFixture.h"
#include "Console/Listing.h"
#include "Database/LoraDatabase.h"
#include "Support/SqliteTool.h"
#include "Utilities/JsonText.h"

namespace ConsoleTest {
namespace {

constexpr uint32_t Sessions = 10000;
// Enough for a listing's datagrams while the test's thread is held up on a
// busy machine.
constexpr uint32_t ReceiveBufferBytes = 4 * 1024 * 1024;
// How a client that gets a JSON listing reads it: a client of `family`
// that, after every `every` datagrams (from the `from`th on, up to the
// `until`th), stops `stop` (never with `every` 0).
struct StoppingReader {
    const char* name;
    ClientFamily family;
    size_t from;
    size_t until;
    size_t every;
    std::chrono::milliseconds stop;
    int runs;
    // Other sockets of the machine come and go meanwhile.
    bool churn = false;
    // Read once more beside OtherSockets idle sockets, in about the same time.
    bool besideOtherSockets = false;
    // Read from a server whose looks read the system's tables as well.
    bool fromTables = false;
};
constexpr auto NoStop = std::chrono::milliseconds(0);
const StoppingReader Readers[] = {
    // Straight and at the pace of the text listings, from each family: the
    // system lists a dual-stack client among the IPv6 sockets, though it
    // talks IPv4.
    {"straight", ClientFamily::Ipv4, 0, 0, 0, NoStop, 1, false, true},
    {"straight", ClientFamily::Ipv6, 0, 0, 0, NoStop, 1, false, true, true},
    {"straight", ClientFamily::DualStack, 0, 0, 0, NoStop, 1, false, true, true},
    {"short stops", ClientFamily::Ipv4, 1, SIZE_MAX, 300, std::chrono::milliseconds(20), 5, false, true},
    {"short stops", ClientFamily::Ipv6, 1, SIZE_MAX, 300, std::chrono::milliseconds(20), 1, false, true},
    {"short stops", ClientFamily::DualStack, 1, SIZE_MAX, 300, std::chrono::milliseconds(20), 1, false, true},
    // Slowly for three seconds: its queue stays more than half full for
    // longer than a second while it reads.
    {"slow start", ClientFamily::Ipv4, 1, 60, 1, std::chrono::milliseconds(50), 1},
    // Held up for three seconds, as a client on a busy machine may be: after
    // the listing's first text (the statement runs meanwhile; the client
    // has read almost nothing of the listing) and half-way.
    {"late start", ClientFamily::Ipv4, 1, 1, 1, std::chrono::milliseconds(3000), 1},
    {"long stop", ClientFamily::Ipv4, 5000, 5000, 1, std::chrono::milliseconds(3000), 1},
    {"long stop", ClientFamily::DualStack, 5000, 5000, 1, std::chrono::milliseconds(3000), 1, false, false, true},
    // The same while other sockets come and go, which hides the client from
    // some reads of the system's tables of sockets.
    {"long stop beside other sockets", ClientFamily::Ipv4, 5000, 5000, 1, std::chrono::milliseconds(3000), 1, true,
     false, true},
};
// How long another sender's command waits once the console is free.
constexpr int64_t OtherSenderWaitMs = 1000;
// Rows of each other listing, and gateways (listed 1 ms apart).
constexpr uint32_t OtherRows = 2000;
constexpr uint32_t ListedGateways = 1000;
// Idle sockets of the machine, which a look at one client must not pay for.
constexpr size_t OtherSockets = 2000;
// About half of the datagrams of the session listing.
constexpr size_t HalfListing = 15000;
// The README's bound: a client that stops for good holds the console at
// most this long.
constexpr int64_t StoppedClientBoundMs = 6000;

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

// `count` UDP sockets on 127.0.0.1, open while it lives; fewer where the
// process may not hold so many descriptors (Opened says how many).
class IdleSockets {
public:
    explicit IdleSockets(size_t count) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t needed = static_cast<rlim_t>(count) + 256;
        if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
            limit.rlim_cur = needed;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (size_t i = 0; i < count; ++i) {
            sockets_.push_back(std::make_unique<UdpSocket>());
            if (!sockets_.back()->Open(0, 0, "127.0.0.1")) {
                sockets_.pop_back();
                break;
            }
        }
    }
    size_t Opened() const { return sockets_.size(); }

private:
    std::vector<std::unique_ptr<UdpSocket>> sockets_;
};

using Clock = std::chrono::steady_clock;

// What the log says of a listing whose client it gave up.
const char* const StoppedLine = "stopped, the rest is not sent: it read nothing for 5000 ms";

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

int64_t Ms(Clock::duration duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); }

class BlackBoxSessionListingTest : public BlackBoxConsoleTest {
protected:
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

    // The `member` of each object of the JSON array `text`.
    static std::set<std::string> JsonMembers(const std::string& text, const char* member) {
        Json::Value list;
        std::set<std::string> values;
        if (!ParseJsonText(text, list) || !list.isArray()) return values;
        for (const Json::Value& object : list) values.insert(object[member].asString());
        return values;
    }

    // The addresses of the JSON listing `command` as a client with the
    // default receive buffer that reads as `reader` gets them; the time its
    // reply took is added to `took`.
    std::set<std::string> ReadByStoppingClient(const std::string& command, const std::string& member,
                                               const StoppingReader& reader, Clock::duration& took) {
        std::string text;
        const auto start = Clock::now();
        const std::vector<std::string> datagrams = Datagrams(command, [&reader](size_t received) {
            if (reader.every > 0 && received >= reader.from && received <= reader.until &&
                (received - reader.from) % reader.every == 0)
                std::this_thread::sleep_for(reader.stop);
        });
        took += Clock::now() - start;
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

    // The receive buffer sockets get from the system.
    static int32_t SystemDefaultReceiveBuffer() {
        std::ifstream file("/proc/sys/net/core/rmem_default");
        int32_t bytes = 0;
        file >> bytes;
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
    // The CPU time the server has used (user and system), in ms.
    int64_t ServerCpuMs() const {
        std::ifstream stat("/proc/" + std::to_string(server_->Pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        int64_t user = 0;
        int64_t system = 0;
        // State, then 10 fields before utime and stime.
        for (int i = 0; i < 11; ++i) fields >> field;
        fields >> user >> system;
        return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
    }

    // What the readers read again beside other sockets cost the server: in
    // their first run, and in that one.
    struct Cost {
        int64_t aloneCpuMs = 0;
        int64_t besideCpuMs = 0;
    };

    // Both JSON listings as each reader of `Readers` for which `use` holds
    // gets them, with `besideOthers` once more beside other sockets where
    // the reader says so.
    Cost ReadAsReaders(bool (*use)(const StoppingReader&), bool besideOthers) {
        Cost cost;
        const int32_t defaultBuffer = SystemDefaultReceiveBuffer();
        EXPECT_GT(defaultBuffer, 0);
        const std::set<std::string> stored = StoredAddresses();
        const std::set<std::string> storedDevices = StoredDevices();
        // The server's CPU time for both, and how long their replies took.
        auto readBoth = [&](const StoppingReader& reader, const std::string& run, Clock::duration& took) {
            const int64_t cpuMs = ServerCpuMs();
            EXPECT_EQ(ReadByStoppingClient("session list json", "dev_addr", reader, took), stored) << run;
            EXPECT_EQ(ReadByStoppingClient("device list json", "deveui", reader, took), storedDevices) << run;
            return ServerCpuMs() - cpuMs;
        };
        for (const StoppingReader& reader : Readers) {
            if (!use(reader)) continue;
            const std::string name = std::string(reader.name) + ", " + FamilyName(reader.family);
            if (!UseClient(reader.family)) {
                std::printf("%s: skipped, no IPv6 loopback here\n", name.c_str());
                continue;
            }
            EXPECT_EQ(client_->ReceiveBufferSize(), defaultBuffer) << name;
            std::unique_ptr<SocketChurn> churn = reader.churn ? std::make_unique<SocketChurn>() : nullptr;
            Clock::duration first{};
            int64_t firstCpuMs = 0;
            for (int run = 1; run <= reader.runs; ++run) {
                Clock::duration took{};
                const int64_t cpuMs = readBoth(reader, name + ", run " + std::to_string(run), took);
                if (run > 1) continue;
                first = took;
                firstCpuMs = cpuMs;
            }
            if (!besideOthers || !reader.besideOtherSockets) continue;
            const IdleSockets others(OtherSockets);
            EXPECT_EQ(others.Opened(), OtherSockets);
            Clock::duration beside{};
            const int64_t besideCpuMs = readBoth(reader, name + ", beside other sockets", beside);
            std::printf("%s: %lld ms (server CPU %lld ms), beside %zu other sockets %lld ms (%lld ms)\n",
                        name.c_str(), static_cast<long long>(Ms(first)), static_cast<long long>(firstCpuMs),
                        others.Opened(), static_cast<long long>(Ms(beside)), static_cast<long long>(besideCpuMs));
            cost.aloneCpuMs += firstCpuMs;
            cost.besideCpuMs += besideCpuMs;
        }
        return cost;
    }

    // How long another sender's ping waits behind a client of `family` that
    // sends `asks` (one datagram each, at once; the first a listing of the
    // sessions) and never reads, or reads about half of the first listing
    // and closes its socket: from the moment the ping waits at the command
    // port to the moment its answer reaches its sender (the system's times,
    // however late the test's threads ran); -1 when it got no answer. A
    // client that never reads is pinged as soon as its first listing began
    // (its first text, which goes before the listing's statement runs, is
    // queued): the time the statement takes counts.
    int64_t OtherSenderWaitBehindStoppedClient(ClientFamily family, bool closesHalfWay,
                                               const std::vector<std::string>& asks = {"session list json"}) {
        OperatorSocket stopping(family, commandPort_);
        if (!stopping.Valid()) return 0;  // no IPv6 loopback here
        for (const std::string& ask : asks) stopping.Send(ask);
        for (const auto start = Clock::now(); stopping.QueuedRoom() == 0;) {
            if (Clock::now() - start > std::chrono::seconds(20)) {
                ADD_FAILURE() << "the listing did not begin";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (closesHalfWay) {
            std::vector<uint8_t> buffer(65536);
            size_t read = 0;
            for (auto last = Clock::now(); read < HalfListing && Clock::now() - last < std::chrono::seconds(20);)
                if (stopping.Receive(buffer) >= 0) {
                    ++read;
                    last = Clock::now();
                }
            EXPECT_EQ(read, HalfListing);
            stopping.Close();
        }
        const StampedReply ping = OtherSenderStampedReply("ping");
        if (ping.text != Alive) return -1;
        return static_cast<int64_t>(ping.answeredMs - ping.sentMs);
    }

    // Rows for every other listing beside the sessions: gateways, uplinks
    // (data and join requests), downlinks (data and join accepts) and queued
    // downlinks of the first OtherRows devices, and as many profiles of each
    // kind, application networks and ADR policies.
    void StoreOtherListingRows() {
        const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(OtherRows) + ") ";
        const std::string at = "'2026-03-01T10:00:00Z'";
        EXPECT_EQ(SqliteOutput(config_["db"].asString(),
                               "BEGIN;" + n +
                                   "INSERT INTO gateways (gateway_eui, protocol_version, ip_address, ip_port, "
                                   "last_seen, created_at) SELECT printf('0e5a3cfe%08x', i), 2, '127.0.0.1', '1700', " +
                                   at + ", " + at + " FROM n WHERE i <= " + std::to_string(ListedGateways) + ";" + n +
                                   "INSERT INTO uplink_packets (device_id, gateway_id, session_id, rx_time, tmst, "
                                   "frequency, datarate, rssi, snr, message_type, dev_addr, counter, port, data, mic, "
                                   "created_at) SELECT i, 1 + i % " + std::to_string(ListedGateways) + ", i, " + at +
                                   ", i, 868.1, 'SF7BW125', -41, 9.5, (i % 2) * 2, 637534208 + i, i, 7, "
                                   "'0e5a3c01', '3c5a0e02', " + at + " FROM n;" + n +
                                   "INSERT INTO downlink_packets (device_id, gateway_id, session_id, tx_time, tmst, "
                                   "frequency, tx_power, datarate, message_type, dev_addr, counter, port, data, mic, "
                                   "rx_window, created_at) SELECT i, 1 + i % " + std::to_string(ListedGateways) +
                                   ", i, " + at + ", i, 869.525, 14, 'SF9BW125', 1 + (i % 2) * 2, 637534208 + i, i, "
                                   "7, '0e5a3c03', '3c5a0e04', 1, " + at + " FROM n;" + n +
                                   "INSERT INTO downlink_queue (device_id, device_eui, data_size, port, data, "
                                   "priority, ack, rx_window, retry_max, retry_count, created_at) SELECT i, "
                                   "printf('0e5a3c00%08x', i), 4, 7, 'DlpcAQ==', 0, 0, 0, 0, 0, " + at + " FROM n;" +
                                   n +
                                   "INSERT INTO device_profiles (device_profile_id, created_at, updated_at) SELECT "
                                   "printf('dp-%05d', i), " + at + ", " + at + " FROM n;" + n +
                                   "INSERT INTO network_profiles (network_profile_id, created_at, updated_at) SELECT "
                                   "printf('np-%05d', i), " + at + ", " + at + " FROM n;" + n +
                                   "INSERT INTO application_networks (app_net_id, app_net_uuid, eui, created_at, "
                                   "updated_at) SELECT printf('an-%05d', i), printf('an-%05d', i), "
                                   "printf('0e5a3cfd%08x', i), " + at + ", " + at + " FROM n;" + n +
                                   "INSERT INTO adr_policies (adr_policy_id, adr_policy_uuid, created_at, updated_at) "
                                   "SELECT printf('ap-%05d', i), printf('ap-%05d', i), " + at + ", " + at +
                                   " FROM n;"
                                   "COMMIT;"),
                  "");
    }

    // The number `count` statement gives on the stored database.
    size_t StoredCount(const std::string& count) const {
        return std::stoul(SqliteOutput(config_["db"].asString(), count));
    }

    // The DevEUIs of the stored devices.
    static std::set<std::string> StoredDevices() {
        std::set<std::string> devices;
        char eui[24];
        for (uint32_t i = 1; i <= Sessions; ++i) {
            std::snprintf(eui, sizeof eui, "0e-5a-3c-00-%02x-%02x-%02x-%02x", i >> 24, (i >> 16) & 0xFFu,
                          (i >> 8) & 0xFFu, i & 0xFFu);
            devices.insert(eui);
        }
        return devices;
    }
};

TEST_F(BlackBoxSessionListingTest, TenThousandSessionsAreListedInEveryFormWhileOtherSendersAreAnswered) {
    StoreSessions(Sessions);
    Start();
    ASSERT_TRUE(client_->SetReceiveBufferSize(ReceiveBufferBytes));
    const std::set<std::string> stored = StoredAddresses();

    Clock::duration deviceListing{};
    size_t lines = 0;
    const std::string devices = TimedReply("device list", deviceListing);
    ASSERT_EQ(std::count(devices.begin(), devices.end(), '\n'), static_cast<long>(Sessions) + 1);

    // Another operator pings once the first row is in: its ping waits at
    // the command port behind the listing and this client's end marker.
    std::thread other;
    StampedReply ping;
    const auto start = Clock::now();
    std::string table;
    for (const std::string& datagram : Datagrams("session list", [&](size_t received) {
             if (received != 2) return;
             other = std::thread([this, &ping] { ping = OtherSenderStampedReply("ping"); });
         }))
        table += datagram;
    const Clock::time_point ended = Clock::now();
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_EQ(ping.text, Alive);
    // Answered as soon as the console is free: once the listing and the
    // marker were answered, or, when they were before the ping came, at
    // once. The times are the system's, of the datagrams' arrival, whenever
    // the test's threads took them.
    const uint64_t freeMs = std::max(ping.sentMs, replyEndedMs_);
    std::printf("ping sent %lld ms before the listing's end, answered %lld ms after the console was free\n",
                static_cast<long long>(replyEndedMs_) - static_cast<long long>(ping.sentMs),
                static_cast<long long>(ping.answeredMs) - static_cast<long long>(freeMs));
    EXPECT_LT(static_cast<int64_t>(ping.answeredMs - freeMs), OtherSenderWaitMs);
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

    EXPECT_EQ(JsonMembers(Reply("session list json"), "dev_addr"), stored);
    const std::string file = root_.File("sessions.json");
    EXPECT_EQ(Reply("session list json file " + file), "{\"status\":\"success\"}\n");
    std::ifstream written(file);
    EXPECT_EQ(JsonMembers(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()),
                          "dev_addr"),
              stored);
    EXPECT_EQ(OtherSenderReply("ping"), Alive);
}

TEST_F(BlackBoxSessionListingTest, JsonListingsOfTenThousandRowsReachAClientWithTheDefaultBufferThatStopsReading) {
    StoreSessions(Sessions);
    Start();
    const Cost cost = ReadAsReaders([](const StoppingReader&) { return true; }, true);
    // Each look at the client costs the same however many sockets the
    // machine holds (read from the system's tables, 2,000 more took the
    // server several times the CPU). The server's CPU time, not the
    // listings' time, which a busy machine moves more than that.
    EXPECT_LT(cost.besideCpuMs, cost.aloneCpuMs * 3 / 2 + 100)
        << "alone " << cost.aloneCpuMs << " ms, beside other sockets " << cost.besideCpuMs << " ms";
    EXPECT_EQ(OtherSenderReply("ping"), Alive);
}

// A client that never reads, or closes its socket half-way, holds another
// sender at most the README's bound, counted from that sender's command sent
// once the listing began (the time its statement takes on a busy machine
// included): then the rest of its listing is not sent, the other sender is
// answered, and the console serves on.
TEST_F(BlackBoxSessionListingTest, ClientThatStopsForGoodHoldsOtherSendersAtMostSixSeconds) {
    StoreSessions(Sessions);
    Start();
    // The first statement after the start reads the database's pages, which
    // takes seconds on a very busy machine: the cases measure what a client
    // that stops costs.
    EXPECT_EQ(JsonMembers(Reply("session list json"), "dev_addr"), StoredAddresses());
    const std::set<std::string> storedDevices = StoredDevices();
    struct Case {
        ClientFamily family;
        const char* listing;
        bool closesHalfWay;
    };
    const char* const json = "session list json";
    const Case cases[] = {
        {ClientFamily::Ipv4, json, false},
        {ClientFamily::Ipv4, json, true},
        // The table's header goes before its statement runs, as "[" does.
        {ClientFamily::Ipv4, "session list", false},
        {ClientFamily::Ipv6, json, false},
        {ClientFamily::Ipv6, json, true},
        {ClientFamily::DualStack, json, false},
        {ClientFamily::DualStack, json, true},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(FamilyName(c.family)) + ", " + c.listing +
                                 (c.closesHalfWay ? ", closes half-way" : ", never reads");
        SCOPED_TRACE(name);
        const int64_t waited = OtherSenderWaitBehindStoppedClient(c.family, c.closesHalfWay, {c.listing});
        std::printf("%s: another sender waited %lld ms\n", name.c_str(), static_cast<long long>(waited));
        EXPECT_GE(waited, 0);
        EXPECT_LT(waited, StoppedClientBoundMs);
        // The console serves on: a whole listing to a client that reads.
        if (!UseClient(c.family)) continue;
        EXPECT_EQ(JsonMembers(Reply("device list json"), "deveui"), storedDevices);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("stopped, the rest is not sent: it read nothing for 5000 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped, the rest is not sent: its socket is closed"), std::string::npos) << log;
}

// Every listing on the command port, text table and JSON, reaches a client
// with the system's default receive buffer that reads it straight whole: the
// JSON forms are paced by the room they take in its buffer, the tables too.
TEST_F(BlackBoxSessionListingTest, EveryListingReachesAClientWithTheDefaultBufferWhole) {
    StoreSessions(Sessions);
    StoreOtherListingRows();
    const size_t uplinks = StoredCount("SELECT count(*) FROM uplink_packets;");
    const size_t downlinks = StoredCount("SELECT count(*) FROM downlink_packets;");
    const size_t joins = StoredCount(
        "SELECT (SELECT count(*) FROM uplink_packets WHERE message_type = 0) + "
        "(SELECT count(*) FROM downlink_packets WHERE message_type = 1);");
    const size_t dataUplinks = StoredCount("SELECT count(*) FROM uplink_packets WHERE message_type != 0;");
    const size_t deviceProfiles = StoredCount("SELECT count(*) FROM device_profiles;");
    const size_t networkProfiles = StoredCount("SELECT count(*) FROM network_profiles;");
    // Packet rows are kept whatever their number.
    config_["trimRows"] = 10 * OtherRows;
    Start();
    ASSERT_EQ(client_->ReceiveBufferSize(), SystemDefaultReceiveBuffer());
    struct Listing {
        const char* command;
        size_t rows;
    };
    const Listing listings[] = {
        {"device list", Sessions},
        {"device stats", Sessions},
        {"session list", Sessions},
        {"packet list", uplinks + downlinks},
        {"packet join", joins},
        {"packet up", dataUplinks},
        {"packet down", downlinks},
        {"packet queue", OtherRows},
        {"profile device list", deviceProfiles},
        {"profile network list", networkProfiles},
        {"appnet list", OtherRows},
        {"adr list", OtherRows},
        {"gateway list", ListedGateways},
    };
    for (const Listing& listing : listings) {
        for (bool json : {false, true}) {
            const std::string command = std::string(listing.command) + (json ? " json" : "");
            SCOPED_TRACE(command);
            const std::vector<std::string> datagrams = Datagrams(command);
            std::string text;
            for (const std::string& datagram : datagrams) text += datagram;
            if (json) {
                Json::Value list;
                const bool whole = ParseJsonText(text, list) && list.isArray();
                EXPECT_TRUE(whole) << datagrams.size() << " datagrams, " << text.size() << " bytes";
                EXPECT_EQ(whole ? list.size() : 0u, listing.rows);
            } else {
                // The header line, then a line per row.
                EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), listing.rows + 1)
                    << datagrams.size() << " datagrams";
            }
        }
    }
}

// The packet listings that join uplinks and downlinks give each record once,
// the newest first across both tables, however the times of the two tables
// interleave over several pages of each: uplink i at 3i seconds, downlink i
// at 2i (the downlinks come ahead at first, then the uplinks alone). Every
// fifth uplink is a join request and every seventh downlink a join accept.
TEST_F(BlackBoxSessionListingTest, PacketListingsGiveEveryRecordOnceTheNewestFirstAcrossUplinksAndDownlinks) {
    constexpr uint32_t Records = 700;
    StoreSessions(Records);
    const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(Records) + ") ";
    const auto at = [](const std::string& seconds) {
        return "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-03-01 10:00:00', '+' || (" + seconds + ") || ' seconds')";
    };
    const std::string upAt = at("3 * i");
    const std::string downAt = at("2 * i");
    EXPECT_EQ(SqliteOutput(config_["db"].asString(),
                           "BEGIN;"
                           "INSERT INTO gateways (gateway_eui, protocol_version, ip_address, ip_port, last_seen, "
                           "created_at) VALUES ('0e5a3cfe00000001', 2, '127.0.0.1', '1700', '2026-03-01T10:00:00Z', "
                           "'2026-03-01T10:00:00Z');" +
                               n +
                               "INSERT INTO uplink_packets (device_id, gateway_id, session_id, rx_time, tmst, "
                               "frequency, datarate, message_type, dev_addr, counter, port, data, mic, created_at) "
                               "SELECT i, 1, i, " + upAt + ", i, 868.1, 'SF7BW125', CASE WHEN i % 5 = 0 THEN 0 ELSE 2 "
                               "END, 637534208 + i, i, 7, '0e5a3c01', '3c5a0e02', " + upAt + " FROM n;" +
                               n +
                               "INSERT INTO downlink_packets (device_id, gateway_id, session_id, tx_time, tmst, "
                               "frequency, tx_power, datarate, message_type, dev_addr, counter, port, data, mic, "
                               "rx_window, created_at) SELECT i, 1, i, " + downAt + ", i, 869.525, 14, 'SF9BW125', "
                               "CASE WHEN i % 7 = 0 THEN 1 ELSE 3 END, 637534208 + i, i, 7, '0e5a3c03', "
                               "'3c5a0e04', 1, " + downAt + " FROM n;"
                               "COMMIT;"),
              "");
    config_["trimRows"] = 10 * Records;
    Start();
    const struct {
        const char* command;
        size_t records;
    } listings[] = {
        {"packet list json", 2 * Records},
        {"packet join json", Records / 5 + Records / 7},
    };
    for (const auto& listing : listings) {
        SCOPED_TRACE(listing.command);
        Json::Value list;
        ASSERT_TRUE(ParseJsonText(Reply(listing.command), list) && list.isArray());
        std::set<std::string> listed;
        std::string newer = "9999";
        for (const Json::Value& record : list) {
            const std::string time = record["trx_time"].asString();
            EXPECT_LE(time, newer) << "listed after " << newer;
            newer = time;
            const std::string key = record["direction"].asString() + " " + record["deveui"].asString();
            EXPECT_TRUE(listed.insert(key).second) << key << " listed twice";
        }
        EXPECT_EQ(listed.size(), listing.records);
    }
}

// A client that asks for several listings at once (back to back, or in an
// include file) and then stops reading for good, or closes its socket
// half-way through the first, holds the console at most the README's bound
// after its last read, not that long per listing: a later listing to it is
// not sent while it has read nothing since the one before was stopped.
TEST_F(BlackBoxSessionListingTest, ClientThatAsksForSeveralListingsAndStopsHoldsOtherSendersAtMostSixSeconds) {
    StoreSessions(Sessions);
    Start();
    // As above: the cases begin with the database's pages read.
    EXPECT_EQ(JsonMembers(Reply("session list json"), "dev_addr"), StoredAddresses());
    const std::string json = "session list json";
    const std::string threeListings = root_.Write("three-listings", json + "\n" + json + "\n" + json + "\n");
    const std::string mixedListings =
        root_.Write("mixed-listings", "device stats json\nsession list\ndevice list json\ndevice stats\n");
    struct Asks {
        const char* name;
        std::vector<std::string> datagrams;
    };
    const Asks asks[] = {
        {"two back to back", {json, json}},
        {"three back to back", {json, json, json}},
        {"an include file of three", {"include " + threeListings}},
        {"back to back, then an include file of tables and JSON", {json, "include " + mixedListings, "device list"}},
    };
    const std::set<std::string> storedDevices = StoredDevices();
    for (const Asks& ask : asks) {
        for (bool closesHalfWay : {false, true}) {
            SCOPED_TRACE(std::string(ask.name) + (closesHalfWay ? ", closes half-way" : ", never reads"));
            const int64_t waited = OtherSenderWaitBehindStoppedClient(ClientFamily::Ipv4, closesHalfWay, ask.datagrams);
            std::printf("%s%s: another sender waited %lld ms\n", ask.name,
                        closesHalfWay ? ", closes half-way" : ", never reads", static_cast<long long>(waited));
            EXPECT_GE(waited, 0);
            EXPECT_LT(waited, StoppedClientBoundMs);
            EXPECT_EQ(JsonMembers(Reply("device list json"), "deveui"), storedDevices);
        }
    }
    const std::string log = Log();
    EXPECT_NE(log.find("not sent: it read nothing for "), std::string::npos) << log;
    EXPECT_NE(log.find("not sent: its socket is closed"), std::string::npos) << log;

    // A client given up that reads again gets its next listing whole.
    ASSERT_TRUE(UseClient(ClientFamily::Ipv4));
    const size_t givenUp = Occurrences(Log(), StoppedLine);
    SendRaw(json);
    for (const auto start = Clock::now(); Occurrences(Log(), StoppedLine) == givenUp;) {
        ASSERT_LT(Clock::now() - start, std::chrono::seconds(20)) << "the listing was not given up";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<uint8_t> buffer(65536);
    while (client_->Receive(buffer) >= 0) {
    }
    EXPECT_EQ(JsonMembers(Reply("device list json"), "deveui"), storedDevices);
}

// Where the kernel gives no socket diagnostics (an older or smaller kernel,
// the ARM emulator), a look reads the system's tables of UDP sockets, IPv4
// and IPv6: the listings reach clients of each family whole, and a client
// that closes its socket is given up once it read nothing for 5 s and the
// tables no longer show it (how long the looks take grows with the
// machine's sockets).
TEST_F(BlackBoxSessionListingTest, WithoutTheKernelsSocketDiagnosticsTheTablesServeEveryFamily) {
    const char* library = std::getenv("NIMBRA_NO_SOCKET_DIAGNOSTICS_LIBRARY");
    if (library == nullptr || *library == '\0') GTEST_SKIP() << "this build cannot preload a library into nimbra";
    StoreSessions(Sessions);
    Start({{"LD_PRELOAD", library}});
    ReadAsReaders([](const StoppingReader& reader) { return reader.fromTables; }, false);
    for (ClientFamily family : {ClientFamily::Ipv4, ClientFamily::DualStack}) {
        SCOPED_TRACE(FamilyName(family));
        EXPECT_GE(OtherSenderWaitBehindStoppedClient(family, true), 0);
    }
    EXPECT_NE(Log().find("stopped, the rest is not sent: it read nothing for 5000 ms, the system's tables no longer "
                         "show its socket"),
              std::string::npos);
    // A later listing to a client the tables no longer show is not sent.
    const int64_t waited =
        OtherSenderWaitBehindStoppedClient(ClientFamily::Ipv4, true, {"session list json", "session list json"});
    std::printf("two listings, closes half-way: another sender waited %lld ms\n", static_cast<long long>(waited));
    EXPECT_GE(waited, 0);
    const std::string log = Log();
    const size_t notSent = log.find("not sent: it read nothing for ");
    ASSERT_NE(notSent, std::string::npos) << log;
    EXPECT_NE(log.substr(notSent, log.find('\n', notSent) - notSent).find("the system's tables no longer show its socket"),
              std::string::npos)
        << log;
    EXPECT_EQ(Log().find("stopped, the rest is not sent: its socket is closed"), std::string::npos);
}

}  // namespace
}  // namespace ConsoleTest
