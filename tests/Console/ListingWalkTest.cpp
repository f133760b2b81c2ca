// The console's listings of devices and gateways through the real binary
// while devices join (over a forwarder) and are deleted (by the cloud's
// answer), and gateways are heard for the first time: each listing lists
// every element once, and every element that was listed before it began and
// is still listed after its end.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Console/ConsoleFixture.h"
#include "Support/FakeForwarder.h"
#include "Support/LorawanReference.h"
#include "Support/SqliteTool.h"
#include "Support/WaitUntil.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/Time.h"

namespace ConsoleTest {
namespace {

constexpr uint32_t StoredDevices = 10000;
constexpr uint32_t StoredGateways = 200;
// Devices that join and devices deleted during each device listing, and
// gateways heard for the first time during each gateway listing.
constexpr uint32_t Churn = 50;
// The local join server (ServingConfiguration's network section).
const char* const JoinEui = "0011223344556677";
const char* const JoinKey = "000102030405060708090a0b0c0d0e0f";
// New devices take addresses among the stored ones (NwkAddr 1 to 10,000).
const char* const LastNwkAddr = "00004e20";
// The stored devices' DevEUIs, the joining ones' and the gateways' EUIs
// (0e5a3cfe followed by the gateway's number).
constexpr uint64_t StoredDevEuis = 0x0e5a3c0000000000ULL;
constexpr uint64_t JoiningDevEuis = 0x0e5a3c0100000000ULL;
constexpr uint64_t GatewayEuis = 0x0e5a3cfe00000000ULL;
// The forwarders the devices join through.
constexpr uint64_t JoinGatewayEuis = 0x0e5a3cff00000000ULL;
// How long the joins and deletions of one listing may take to show.
constexpr auto ChurnShowsWithin = std::chrono::seconds(60);

// How a client with the default receive buffer reads a listing: straight,
// or stopping after every `every` datagrams.
struct Reader {
    const char* name;
    size_t every;
    std::chrono::milliseconds stop;
};

std::string EuiText(uint64_t eui) { return U64ToHex(eui, 16, '-'); }

// The elements of a listing in the order listed (an element listed twice is
// there twice): the `member` of each object of a JSON array, or the `width`
// characters at `offset` of each line of a table after its header. A JSON
// listing that is no array lists one element "(no JSON array)".
struct Form {
    const char* member;
    size_t offset;
    size_t width;
};

std::vector<std::string> Elements(const std::string& text, const Form& form) {
    std::vector<std::string> elements;
    if (form.member != nullptr) {
        Json::Value list;
        if (!ParseJsonText(text, list) || !list.isArray()) return {"(no JSON array)"};
        for (const Json::Value& object : list) elements.push_back(object[form.member].asString());
        return elements;
    }
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) elements.push_back(line.substr(form.offset, form.width));
    return elements;
}

std::string FirstFew(const std::vector<std::string>& elements) {
    std::string text;
    for (size_t i = 0; i < elements.size() && i < 5; ++i) text += " " + elements[i];
    return elements.size() > 5 ? text + " ..." : text;
}

// A listing made while its list changed, judged by the listings before and
// after it: no element twice, every element of both listed, none of
// neither.
void ExpectListedOnce(const std::vector<std::string>& listed, const std::set<std::string>& before,
                      const std::set<std::string>& after) {
    std::map<std::string, size_t> times;
    for (const std::string& element : listed) ++times[element];
    std::vector<std::string> twice;
    std::vector<std::string> unknown;
    for (const auto& [element, count] : times) {
        if (count > 1) twice.push_back(element + " (" + std::to_string(count) + " times)");
        if (before.count(element) == 0 && after.count(element) == 0) unknown.push_back(element);
    }
    std::vector<std::string> missing;
    for (const std::string& element : before)
        if (after.count(element) > 0 && times.count(element) == 0) missing.push_back(element);
    EXPECT_TRUE(twice.empty()) << twice.size() << " listed more than once:" << FirstFew(twice);
    EXPECT_TRUE(missing.empty()) << missing.size() << " listed before and after, but not while the list changed:"
                                 << FirstFew(missing);
    EXPECT_TRUE(unknown.empty()) << unknown.size() << " listed neither before nor after:" << FirstFew(unknown);
}

class BlackBoxListingWalkTest : public BlackBoxConsoleAndCloudTest {
protected:
    BlackBoxListingWalkTest() {
        config_["lora"]["netID"] = "000013";
        config_["addressRange"]["start"] = "00000001";
        config_["addressRange"]["end"] = LastNwkAddr;
        // Joins of every device under the network's key, none forwarded.
        config_["whitelist"]["enabled"] = true;
        config_["whitelist"]["devices"] = Json::Value(Json::arrayValue);
        config_["test"]["disableDutyCycle"] = true;
    }

    uint16_t Port(const char* name) const { return static_cast<uint16_t>(config_["udp"][name].asUInt()); }

    // A forwarder of the gateway `eui`, known to the server by its PULL_DATA.
    std::unique_ptr<FakeForwarder> HeardForwarder(uint64_t eui) {
        auto forwarder = std::make_unique<FakeForwarder>(eui);
        EXPECT_TRUE(forwarder->PullUntilAnswered(Port("downstreamPort"))) << EuiText(eui) << " got no PULL_ACK";
        return forwarder;
    }

    // Gateways 2, 4, ... 2 * count, stored once the database is made.
    void StoreGateways(uint32_t count) {
        const std::string at = "'2026-03-01T10:00:00Z'";
        EXPECT_EQ(SqliteOutput(config_["db"].asString(),
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                   std::to_string(count) +
                                   ") INSERT INTO gateways (gateway_eui, protocol_version, ip_address, ip_port, "
                                   "last_seen, created_at) SELECT printf('0e5a3cfe%08x', 2 * i), 2, '127.0.0.1', "
                                   "'1700', " + at + ", " + at + " FROM n;"),
                  "");
    }

    // `command` read as `reader` reads it, the first datagram starting
    // `change` on a thread of its own; judged by the same listing before and
    // once `settled` (polled, at most ChurnShowsWithin) says the change shows.
    template <typename Change, typename Settled>
    void ListWhileChanging(const std::string& command, const Form& form, const Reader& reader, Change change,
                           Settled settled) {
        SCOPED_TRACE(command + ", read " + reader.name);
        const std::vector<std::string> first = Elements(Reply(command), form);
        const std::set<std::string> before(first.begin(), first.end());
        ASSERT_EQ(before.size(), first.size()) << "listed twice with nothing changing";
        std::thread changing;
        const std::vector<std::string> datagrams = Datagrams(command, [&](size_t received) {
            if (received == 1) changing = std::thread(change);
            if (reader.every > 0 && received % reader.every == 0) std::this_thread::sleep_for(reader.stop);
        });
        ASSERT_TRUE(changing.joinable()) << "no datagram of the listing";
        changing.join();
        std::string text;
        for (const std::string& datagram : datagrams) text += datagram;
        ASSERT_TRUE(WaitUntil(settled, ChurnShowsWithin, std::chrono::milliseconds(200)))
            << "the change did not show\n" << Log().substr(Log().size() > 4000 ? Log().size() - 4000 : 0);
        const std::vector<std::string> last = Elements(Reply(command), form);
        ExpectListedOnce(Elements(text, form), before, std::set<std::string>(last.begin(), last.end()));
    }
};

const Form DeviceStatsTable{nullptr, 13, 23};
const Form DeviceJson{"deveui", 0, 0};
const Form GatewayTable{nullptr, 0, 23};
const Form GatewayJson{"gweui", 0, 0};

// Every device listing, straight and by a slow reader, while 50 devices join
// and 50 stored ones are deleted: the joins take addresses among the stored
// devices', so that a walk by position would meet them ahead and behind.
TEST_F(BlackBoxListingWalkTest, DeviceListingsListEachDeviceOnceWhileDevicesJoinAndLeave) {
    StoreSessions(StoredDevices);
    StartSubscribed();
    const uint16_t upstream = Port("upstreamPort");
    std::vector<std::unique_ptr<FakeForwarder>> forwarders;
    for (uint32_t i = 0; i < Churn; ++i) forwarders.push_back(HeardForwarder(JoinGatewayEuis + i + 1));

    const struct {
        const char* command;
        const Form& form;
    } listings[] = {
        {"device stats", DeviceStatsTable},
        {"device stats json", DeviceJson},
        {"device list json", DeviceJson},
        {"session list json", DeviceJson},
    };
    const Reader readers[] = {{"straight", 0, std::chrono::milliseconds(0)},
                              {"slowly", 300, std::chrono::milliseconds(20)}};
    uint32_t round = 0;
    for (const auto& listing : listings) {
        for (const Reader& reader : readers) {
            // Each join through a forwarder of its own, so that every accept
            // has its window; each deleted device a stored one not deleted yet.
            std::vector<FakeForwarder::Bytes> joins;
            std::set<std::string> joining;
            std::vector<std::string> leaving;
            for (uint32_t i = 0; i < Churn; ++i) {
                const uint64_t devEui = JoiningDevEuis + round * Churn + i;
                joining.insert(EuiText(devEui));
                joins.push_back(forwarders[i]->Uplink(
                    LorawanReference::JoinRequest(JoinKey, JoinEui, U64ToHex(devEui, 16), 1),
                    static_cast<uint32_t>(MonotonicUs())));
                leaving.push_back(EuiText(StoredDevEuis + 1 + (round * Churn + i) * 197 % StoredDevices));
            }
            ++round;
            const auto change = [&] {
                for (uint32_t i = 0; i < Churn; ++i) {
                    forwarders[i]->Send(upstream, joins[i]);
                    AnswerOnApplicationPort("m1/gateways/x/check_in",
                                            "{\"data\":{\"attributes\":{\"moved_end_devices\":[\"" + leaving[i] +
                                                "\"]}}}");
                }
            };
            const auto settled = [&] {
                const std::vector<std::string> listed = Elements(Reply("device stats json"), DeviceJson);
                const std::set<std::string> now(listed.begin(), listed.end());
                return std::all_of(joining.begin(), joining.end(), [&](const auto& eui) { return now.count(eui); }) &&
                       std::none_of(leaving.begin(), leaving.end(), [&](const auto& eui) { return now.count(eui); });
            };
            ListWhileChanging(listing.command, listing.form, reader, change, settled);
        }
    }
}

// The gateway listing, straight and by a slow reader, while 50 gateways are
// heard for the first time, their EUIs among the stored gateways'. Gateways
// leave the list only by the console's "gateway delete", which waits for the
// listing.
TEST_F(BlackBoxListingWalkTest, GatewayListingListsEachGatewayOnceWhileGatewaysAreHeardForTheFirstTime) {
    CreateDatabase();
    StoreGateways(StoredGateways);
    StartSubscribed();
    const Reader readers[] = {{"straight", 0, std::chrono::milliseconds(0)},
                              {"slowly", 20, std::chrono::milliseconds(20)}};
    std::vector<std::unique_ptr<FakeForwarder>> forwarders;
    uint32_t round = 0;
    for (const auto& [command, form] : {std::make_pair("gateway list", GatewayTable),
                                        std::make_pair("gateway list json", GatewayJson)}) {
        for (const Reader& reader : readers) {
            // Odd numbers spread over the stored gateways' even ones.
            std::vector<uint64_t> heard;
            for (uint32_t i = 0; i < Churn; ++i) heard.push_back(GatewayEuis + 2 * (i * 4 + round) + 1);
            ++round;
            const auto change = [&] {
                for (uint64_t eui : heard) {
                    forwarders.push_back(std::make_unique<FakeForwarder>(eui));
                    forwarders.back()->Send(Port("downstreamPort"), forwarders.back()->PullData());
                }
            };
            const auto settled = [&] {
                const std::vector<std::string> listed = Elements(Reply("gateway list json"), GatewayJson);
                return std::all_of(heard.begin(), heard.end(), [&](uint64_t eui) {
                    return std::find(listed.begin(), listed.end(), EuiText(eui)) != listed.end();
                });
            };
            ListWhileChanging(command, form, reader, change, settled);
        }
    }
}

}  // namespace
}  // namespace ConsoleTest
