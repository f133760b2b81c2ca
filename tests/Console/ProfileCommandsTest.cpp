// Adding, updating and deleting profiles, application networks and ADR
// policies through the command port, checked through the listings.

#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Console/ConsoleFixture.h"
#include "Database/LoraDatabase.h"
#include "Support/FreePort.h"
#include "Support/SqliteTool.h"
#include "Support/WaitUntil.h"
#include "Utilities/JsonText.h"

namespace ConsoleTest {
namespace {

const std::string Success = "{\"status\":\"success\"}\n";

// The object of `list` whose `member` is `value`; null when none is.
Json::Value Find(const Json::Value& list, const char* member, const std::string& value) {
    for (const Json::Value& object : list)
        if (object[member] == value) return object;
    return Json::Value();
}

std::string Fail(const std::string& message) { return "{\"message\":\"" + message + "\",\"status\":\"fail\"}\n"; }

// Whether `condition` holds within 30 s. An answer is logged as taken before
// it is applied: its effects are waited for.
bool Eventually(const std::function<bool()>& condition) {
    return WaitUntil(condition, std::chrono::seconds(30), std::chrono::milliseconds(100));
}

// How often `text` occurs in `output`.
size_t Occurrences(const std::string& output, const std::string& text) {
    size_t count = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
    return count;
}

TEST_F(BlackBoxConsoleTest, EditsProfilesPoliciesAndApplicationNetworks) {
    Start();
    const std::string profile =
        "{\"device_profile_id\":\"DP-1\",\"supports_class_b\":false,\"supports_class_c\":true,\"class_c_timeout\":30,"
        "\"mac_version\":\"1.0.2\",\"reg_params_revision\":\"B\",\"supports_join\":true,\"max_eirp\":16,"
        "\"rf_region\":\"EU868\"}";
    const struct {
        std::string command;
        std::string reply;
    } table[] = {
        {"profiles device add {\"device_profile_id\":\"DP-1\",\"supports_class_b\":false,\"supports_class_c\":false,"
         "\"mac_version\":\"1.0.2\",\"reg_params_revision\":\"B\",\"supports_join\":true,\"max_eirp\":16}",
         Fail("Missing required field rf_region")},
        {"profiles device add {\"device_profile_id\":\"DP-1\",\"supports_class_b\":true,\"supports_class_c\":false,"
         "\"mac_version\":\"1.0.2\",\"reg_params_revision\":\"B\",\"supports_join\":true,\"max_eirp\":16,"
         "\"rf_region\":\"EU868\",\"class_b_timeout\":5}",
         Fail("Missing required field ping_slot_datarate")},
        {"profiles device add " + profile, Success},
        {"profiles device add " + profile, Fail("Failed to create device profile, profile with ID DP-1 already exists")},
        {"profiles device update " + profile, Success},
        {"profiles device delete", "usage: profiles device delete <DEV-PROFILE-ID>\n"},
        {"profiles device delete a b", Fail("Device Profile a b does not exist")},
        {"profile network add {}", Fail("Missing required field network_profile_id")},
        {"profile network add {\"network_profile_id\":\"NP-1\",\"device_class\":\"C\",\"redundancy\":null}", Success},
        {"profile network add {\"network_profile_id\":\"NP-1\"}",
         Fail("Failed to create network profile, profile with ID NP-1 already exists")},
        {"profile network update {\"network_profile_id\":\"NP-1\"}",
         Fail("No network profile fields found in json configuration")},
        {"profile network update {\"rx1_delay\":2}", Fail("'network_profile_id' required to update device")},
        {"profile network update {\"network_profile_id\":\"NP-9\",\"rx1_delay\":2}", Fail("network profile not found")},
        {"profile network update {\"network_profile_id\":\"NP-1\",\"rx1_delay\":2}", Success},
        {"adr add not json", "{\"input\":\"not json \",\"message\":\"Invalid json adr policy configuration, object "
                             "expected\",\"status\":\"fail\"}\n"},
        {"adr update not json", Fail("Invalid json adr policy configuration, object expected")},
        {"appnet add [1]", "{\"input\":\"[1] \",\"message\":\"Invalid json application network configuration, "
                           "object expected\",\"status\":\"fail\"}\n"},
        {"appnet update not json", Fail("Invalid json application network configuration, object expected")},
        {"adr add {\"adr_policy_id\":\"ADR-1\",\"adr_policy_uuid\":\"u-1\",\"type\":\"adr-policy\","
         "\"limit_values\":[15,15,25,45,0],\"adr_step\":30}",
         Success},
        {"adr add {\"adr_policy_id\":\"ADR-2\",\"adr_policy_uuid\":\"u-2\"}", Success},
        {"adr update {\"adr_policy_uuid\":\"u-1\",\"limit_type\":\"percent\"}", Success},
        {"adr update {\"adr_policy_uuid\":\"u-9\",\"limit_type\":\"percent\"}", Fail("adr policy not found")},
        {"adr delete u-2", Success},
        {"adr delete u-2", Fail("Adr Policy u-2 does not exist")},
        {"appnet add {\"app_net_id\":\"APP-1\",\"app_net_uuid\":\"n-1\",\"eui\":\"0e-5a-3c-00-00-00-e1-9c\","
         "\"url\":\"https://apps.example.com\",\"options\":{\"username\":\"u\"}}",
         Success},
        {"appnet update {\"app_net_uuid\":\"n-1\",\"url\":\"https://other.example.com\"}", Success},
        {"appnet update {\"url\":\"x\"}", Fail("'app_net_uuid' required to update application network")},
    };
    for (const auto& exchange : table) EXPECT_EQ(Reply(exchange.command), exchange.reply) << exchange.command;

    const Json::Value added = Find(JsonReply("profile device list json"), "device_profile_id", "DP-1");
    EXPECT_EQ(added["class_c_timeout"].asUInt(), 30u);
    const Json::Value network = Find(JsonReply("profile network list json"), "network_profile_id", "NP-1");
    EXPECT_EQ(network["rx1_delay"].asInt(), 2);
    EXPECT_TRUE(network["redundancy"].isNull());
    const Json::Value policies = JsonReply("adr list json");
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0]["adr_policy_id"], "ADR-1");
    EXPECT_EQ(policies[0]["limit_type"], "percent");
    EXPECT_EQ(policies[0]["adr_step"].asInt(), 30);
    EXPECT_EQ(JsonReply("appnet get n-1")["url"], "https://other.example.com");
    EXPECT_EQ(JsonReply("appnet get 0e5a3c000000e19c")["app_net_id"], "APP-1");

    EXPECT_EQ(Reply("profiles device delete DP-1"), Success);
    EXPECT_TRUE(Find(JsonReply("profile device list json"), "device_profile_id", "DP-1").isNull());
    EXPECT_EQ(Reply("appnet delete n-1"), Success);
    EXPECT_EQ(Reply("appnet list json"), "[]\r\n");
}

// A value the in-memory record cannot hold (a negative number for an
// unsigned member, an object or array where a number or text is read) fails
// the whole request before the database is written: the table, the list and
// the devices using the profile stay as they were.
TEST_F(BlackBoxConsoleTest, RefusedValuesChangeNeitherTableNorList) {
    Start();
    const std::string Eui = "0e-5a-3c-00-00-00-e1-9c";
    const std::string Key = "e82f07a4c19d6b3e5a70f2d48c1b96e0";
    for (const std::string& setup : {
             "device add {\"deveui\":\"" + Eui + "\",\"class\":\"A\"}",
             "session add {\"deveui\":\"" + Eui + "\",\"dev_addr\":\"00112233\",\"appeui\":\"00-88-88-88-00-00-e1-9c\","
                 "\"joineui\":\"00-99-99-99-00-00-e1-9c\",\"net_id\":\"000017\",\"app_senc_key\":\"" +
                 Key + "\",\"fnwk_sint_key\":\"" + Key + "\"}",
             std::string("profiles device add {\"device_profile_id\":\"DP-1\",\"supports_class_b\":false,"
                         "\"supports_class_c\":false,\"mac_version\":\"1.0.2\",\"reg_params_revision\":\"B\","
                         "\"supports_join\":true,\"max_eirp\":16,\"rf_region\":\"EU868\",\"rx1_delay\":1}"),
             std::string("adr add {\"adr_policy_id\":\"ADR-1\",\"adr_policy_uuid\":\"u-1\",\"type\":\"t\","
                         "\"adr_step\":3}"),
             std::string("appnet add {\"app_net_id\":\"APP-1\",\"app_net_uuid\":\"n-1\","
                         "\"eui\":\"0e-5a-3c-00-00-00-e1-9c\",\"url\":\"https://apps.example.com\"}"),
         })
        ASSERT_EQ(Reply(setup), Success) << setup;
    const std::string deviceProfile =
        "\"device_profile_id\":\"DP-2\",\"supports_class_b\":false,\"supports_class_c\":false,"
        "\"mac_version\":\"1.0.2\",\"reg_params_revision\":\"B\",\"supports_join\":true,\"rf_region\":\"EU868\"";
    const std::string updateDp1 = deviceProfile.substr(0, deviceProfile.find("DP-2")) + "DP-1" +
                                  deviceProfile.substr(deviceProfile.find("DP-2") + 4);
    const auto listings = [this] {
        return Reply("profile device list json") + Reply("profile network list json") + Reply("adr list json") +
               Reply("appnet list json") + Reply("device stats json");
    };
    const std::string before = listings();

    const std::string refused = Fail("Invalid json value type in command");
    const std::string bad[] = {
        "profiles device add {" + deviceProfile + ",\"max_eirp\":16,\"rx1_delay\":-1}",
        "profiles device add {" + deviceProfile + ",\"max_eirp\":{\"dbm\":16}}",
        "profiles device update {" + updateDp1 + ",\"max_eirp\":16,\"rx1_delay\":-1}",
        "profiles device update {" + updateDp1 + ",\"max_eirp\":16,\"class_b_timeout\":-5}",
        "profiles device update {" + updateDp1 + ",\"max_eirp\":16,\"rx1_delay\":256}",
        "profile network add {\"network_profile_id\":\"NP-2\",\"device_class\":\"C\",\"rx1_delay\":-1}",
        "profile network add {\"network_profile_id\":\"NP-2\",\"class_b_timeout\":{}}",
        "profile network update {\"network_profile_id\":\"DEFAULT-CLASS-A\",\"device_class\":\"C\",\"rx1_delay\":-1}",
        "profile network update {\"network_profile_id\":\"DEFAULT-CLASS-A\",\"device_class\":\"C\",\"max_eirp\":[1]}",
        "profile network update {\"network_profile_id\":\"DEFAULT-CLASS-A\",\"device_class\":{\"c\":1}}",
        "appnet add {\"app_net_id\":\"APP-2\",\"app_net_uuid\":\"n-2\",\"eui\":\"0e5a3c000000e19d\",\"url\":{}}",
        "appnet update {\"app_net_uuid\":\"n-1\",\"url\":\"https://x.example.com\",\"eui\":[14]}",
        "appnet update {\"app_net_uuid\":\"n-1\",\"url\":\"https://x.example.com\",\"options\":{\"username\":{}}}",
        "adr add {\"adr_policy_id\":\"ADR-2\",\"adr_policy_uuid\":\"u-2\",\"adr_min_dr\":-1}",
        "adr add {\"adr_policy_id\":\"ADR-2\",\"adr_policy_uuid\":\"u-2\",\"type\":{}}",
        "adr update {\"adr_policy_uuid\":\"u-1\",\"adr_step\":5,\"type\":{\"t\":1}}",
        "adr update {\"adr_policy_uuid\":\"u-1\",\"adr_max_dr\":300}",
        // Ids an update never writes are refused all the same, as the adds refuse them.
        "adr update {\"adr_policy_uuid\":\"u-1\",\"adr_step\":5,\"adr_policy_id\":{\"id\":1}}",
        "appnet update {\"app_net_uuid\":\"n-1\",\"url\":\"https://x.example.com\",\"app_net_id\":[1]}",
    };
    for (const std::string& command : bad) EXPECT_EQ(Reply(command), refused) << command;
    // A text where a number is stored fails the database statement.
    EXPECT_EQ(Reply("profiles device add {" + deviceProfile + ",\"max_eirp\":\"16\"}"),
              Fail("Failed to create device profile"));
    EXPECT_EQ(Reply("profile network update {\"network_profile_id\":\"DEFAULT-CLASS-A\",\"device_class\":\"C\","
                    "\"rx1_delay\":\"2\"}"),
              Fail("failed to update network profile"));
    EXPECT_EQ(listings(), before);
    const Json::Value stats = JsonReply("device stats json");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["class"], "A");

    // The same objects with good values.
    const std::string good[] = {
        "profiles device add {" + deviceProfile + ",\"max_eirp\":16,\"rx1_delay\":2}",
        "profiles device update {" + updateDp1 + ",\"max_eirp\":16,\"rx1_delay\":3}",
        "profile network add {\"network_profile_id\":\"NP-2\",\"device_class\":\"C\",\"rx1_delay\":1}",
        "profile network update {\"network_profile_id\":\"DEFAULT-CLASS-A\",\"device_class\":\"C\",\"rx1_delay\":2}",
        "appnet add {\"app_net_id\":\"APP-2\",\"app_net_uuid\":\"n-2\",\"eui\":\"0e5a3c000000e19d\",\"url\":\"u\"}",
        "appnet update {\"app_net_uuid\":\"n-1\",\"url\":\"https://x.example.com\",\"eui\":\"0e5a3c000000e19e\"}",
        "adr add {\"adr_policy_id\":\"ADR-2\",\"adr_policy_uuid\":\"u-2\",\"adr_min_dr\":1}",
        "adr update {\"adr_policy_uuid\":\"u-1\",\"adr_step\":5,\"type\":\"t2\"}",
    };
    for (const std::string& command : good) EXPECT_EQ(Reply(command), Success) << command;
    EXPECT_EQ(Find(JsonReply("profile device list json"), "device_profile_id", "DP-1")["rx1_delay"].asInt(), 3);
    EXPECT_EQ(Find(JsonReply("profile device list json"), "device_profile_id", "DP-2")["rx1_delay"].asInt(), 2);
    const Json::Value classA = Find(JsonReply("profile network list json"), "network_profile_id", "DEFAULT-CLASS-A");
    EXPECT_EQ(classA["device_class"], "C");
    EXPECT_EQ(classA["rx1_delay"].asInt(), 2);
    EXPECT_EQ(JsonReply("device stats json")[0]["class"], "C");
    EXPECT_EQ(JsonReply("appnet get n-1")["url"], "https://x.example.com");
    EXPECT_EQ(Find(JsonReply("adr list json"), "adr_policy_uuid", "u-1")["adr_step"].asInt(), 5);
    EXPECT_EQ(Find(JsonReply("adr list json"), "adr_policy_uuid", "u-2")["adr_min"].asInt(), 1);
}

// An id is one text in the table, the in-memory list and every answer: ids
// the console would store or type back as another text are refused, and an
// id the cloud sends with quotes is stored, listed and matched without them.
TEST_F(BlackBoxConsoleAndCloudTest, IdsAreOneTextInTableListAndAnswers) {
    StartSubscribed();
    const std::string Key = "e82f07a4c19d6b3e5a70f2d48c1b96e0";
    ASSERT_EQ(Reply("device add {\"deveui\":\"0e-5a-3c-00-00-00-e1-9c\",\"class\":\"A\"}"), Success);
    ASSERT_EQ(Reply("session add {\"deveui\":\"0e-5a-3c-00-00-00-e1-9c\",\"dev_addr\":\"00112233\","
                    "\"appeui\":\"00-88-88-88-00-00-e1-9c\",\"joineui\":\"00-99-99-99-00-00-e1-9c\","
                    "\"net_id\":\"000017\",\"app_senc_key\":\"" +
                    Key + "\",\"fnwk_sint_key\":\"" + Key + "\"}"),
              Success);
    const std::string quote = "the id holds a double quote";
    const struct {
        std::string command;
        std::string reply;
    } refused[] = {
        {DeviceProfileAdd("\"DP\\\"Q\""), Fail("Invalid device_profile_id: " + quote)},
        {DeviceProfileAdd("\"D\\\"P\\\"Q\""), Fail("Invalid device_profile_id: " + quote)},
        {DeviceProfileAdd("\" DPQ\""),
         Fail("Invalid device_profile_id: the id starts or ends with a blank or holds two blanks in a row")},
        {DeviceProfileAdd("\"D\\u0020\\u0020PQ\""),
         Fail("Invalid device_profile_id: the id starts or ends with a blank or holds two blanks in a row")},
        {DeviceProfileAdd("\"D\\tPQ\""), Fail("Invalid device_profile_id: the id holds a control character")},
        {DeviceProfileAdd("\"D \\u0023PQ\""), Fail("Invalid device_profile_id: the id has a word starting with '#'")},
        {DeviceProfileAdd("\"\""), Fail("Invalid device_profile_id: the id is empty")},
        // An update or delete names a stored id, and none holds a quote.
        {"profile network update {\"network_profile_id\":\"DEFAULT-CLASS-A\\\"\",\"device_class\":\"C\"}",
         Fail("network profile not found")},
        {"adr add {\"adr_policy_id\":\"A\\\"1\",\"adr_policy_uuid\":\"u-1\"}", Fail("Invalid adr_policy_id: " + quote)},
        // An update sets another id than its key: that one is new.
        {"adr update {\"adr_policy_uuid\":\"u-9\",\"adr_policy_id\":\"A\\\"1\"}", Fail("Invalid adr_policy_id: " + quote)},
        {"appnet update {\"app_net_uuid\":\"n-9\",\"app_net_id\":\"N\\tq\"}",
         Fail("Invalid app_net_id: the id holds a control character")},
        {"profiles device delete DP\"Q", Fail("Device Profile DP\\\"Q does not exist")},
    };
    for (const auto& exchange : refused) EXPECT_EQ(Reply(exchange.command), exchange.reply) << exchange.command;
    EXPECT_EQ(JsonReply("device stats json")[0]["class"], "A");

    EXPECT_EQ(Reply(DeviceProfileAdd("\"DPQ\"")), Success);
    EXPECT_EQ(Reply(DeviceProfileAdd("\"DPQ\"")),
              Fail("Failed to create device profile, profile with ID DPQ already exists"));
    // The cloud's id loses its quotes before anything: the answer updates DPQ.
    Answer("m1/device_profiles/x", "{\"device_profile_id\":\"DP\\\"Q\",\"rx_delay_1\":3}");
    ASSERT_TRUE(AnswersTaken(1)) << Log();
    EXPECT_EQ(Stored("SELECT device_profile_id, rx1_delay FROM device_profiles WHERE device_profile_id LIKE '%P%Q%'"),
              "DPQ|3\n");

    // Deleted from table and list alike: a cloud answer adds it afresh, and
    // then the console finds it listed.
    EXPECT_EQ(Reply("profiles device delete DPQ"), Success);
    EXPECT_EQ(Reply("profiles device delete DPQ"), Fail("Device Profile DPQ does not exist"));
    Answer("m1/device_profiles/x", "{\"device_profile_id\":\"DPQ\",\"rx_delay_1\":4}");
    ASSERT_TRUE(AnswersTaken(2)) << Log();
    EXPECT_EQ(Log().find("could not be stored"), std::string::npos);
    EXPECT_EQ(Reply(DeviceProfileAdd("\"DPQ\"")),
              Fail("Failed to create device profile, profile with ID DPQ already exists"));

    EXPECT_EQ(Stored("SELECT device_profile_id, rx1_delay FROM device_profiles WHERE device_profile_id LIKE '%P%Q%' "
                     "OR device_profile_id LIKE '% %' OR device_profile_id = ''"),
              "DPQ|4\n");
    EXPECT_EQ(Stored("SELECT device_class FROM network_profiles WHERE network_profile_id = 'DEFAULT-CLASS-A'"), "A\n");
    EXPECT_EQ(Stored("SELECT count(*) FROM adr_policies"), "0\n");
}

// The console and the cloud add the same new ids at the same moment, in five
// rounds of 200 ids of each kind: one row per id, whichever side adds it.
TEST_F(BlackBoxConsoleAndCloudTest, ConsoleAndCloudAddingTheSameIdsStoreOneRowPerId) {
    StartSubscribed();
    constexpr int Rounds = 5;
    constexpr int Ids = 200;
    for (int round = 0; round < Rounds; ++round) {
        const auto id = [round](int i) { return "r" + std::to_string(round) + "-" + std::to_string(i); };
        std::thread cloud([&] {
            for (int i = 0; i < Ids; ++i) {
                Answer("m1/device_profiles/" + id(i), "{\"device_profile_id\":\"" + id(i) + "\",\"rx_delay_1\":2}");
                Answer("m1/network_profiles/" + id(i),
                       "{\"network_profile_id\":\"" + id(i) + "\",\"class_type\":\"A\"}");
            }
        });
        for (int i = 0; i < Ids; ++i) {
            // An id the cloud stored first exists, listed yet or not.
            const std::string device = Reply(DeviceProfileAdd("\"" + id(i) + "\""));
            EXPECT_TRUE(device == Success ||
                        device == Fail("Failed to create device profile, profile with ID " + id(i) + " already exists"))
                << device;
            const std::string network = Reply("profile network add {\"network_profile_id\":\"" + id(i) + "\"}");
            EXPECT_TRUE(network == Success ||
                        network == Fail("Failed to create network profile, profile with ID " + id(i) + " already exists"))
                << network;
        }
        cloud.join();
    }
    ASSERT_TRUE(AnswersTaken(2 * Rounds * Ids)) << Log().substr(0, 4000);
    EXPECT_EQ(Log().find("could not be stored"), std::string::npos);
    const std::string all = std::to_string(Rounds * Ids);
    EXPECT_EQ(Stored("SELECT count(*), count(DISTINCT device_profile_id) FROM device_profiles "
                     "WHERE device_profile_id LIKE 'r_-%'"),
              all + "|" + all + "\n");
    EXPECT_EQ(Stored("SELECT count(*), count(DISTINCT network_profile_id) FROM network_profiles "
                     "WHERE network_profile_id LIKE 'r_-%'"),
              all + "|" + all + "\n");
}

// The four kinds of records, by what the console names them with.
struct RecordKind {
    const char* command;     // "profiles device", ...
    const char* key;         // the member that names a record
    const char* otherId;     // a second id member, or nullptr
    const char* table;
    std::string fields;      // the rest of an add or update, after a comma
    const char* changed;     // a member the update changes, and its new value
    Json::Value changedTo;
};

const std::vector<RecordKind>& RecordKinds() {
    static const std::vector<RecordKind> kinds = {
        {"profiles device", "device_profile_id", nullptr, "device_profiles",
         "\"supports_class_b\":false,\"supports_class_c\":false,\"mac_version\":\"1.0.2\","
         "\"reg_params_revision\":\"B\",\"supports_join\":true,\"max_eirp\":20,\"rf_region\":\"EU868\"",
         "max_eirp", 20},
        {"profile network", "network_profile_id", nullptr, "network_profiles", "\"rx1_delay\":3", "rx1_delay", 3},
        {"appnet", "app_net_uuid", "app_net_id", "application_networks",
         "\"app_net_id\":\"A\",\"eui\":\"0e5a3c000000e19c\",\"url\":\"https://changed.example.com\"", "url",
         "https://changed.example.com"},
        {"adr", "adr_policy_uuid", "adr_policy_id", "adr_policies", "\"adr_policy_id\":\"A\",\"adr_step\":7",
         "adr_step", 7},
    };
    return kinds;
}

// An id that is no UTF-8 is refused in the add of every kind, as the key and
// as the second id, whether its bytes come raw or from an escape (a lone
// surrogate); nothing is stored, so the cloud's answer for the same name in
// UTF-8 makes the one row there is.
TEST_F(BlackBoxConsoleAndCloudTest, IdsThatAreNoUtf8AreRefusedInAddsOfEveryKindAndNeverMakeASecondRow) {
    StartSubscribed();
    for (const RecordKind& kind : RecordKinds()) {
        for (const std::string& bad : {std::string("Z\xe4hler"), std::string("Z\\udc00hler")}) {
            std::vector<std::pair<std::string, std::string>> requests = {
                {kind.key, "{\"" + std::string(kind.key) + "\":\"" + bad + "\"," + kind.fields + "}"}};
            if (kind.otherId != nullptr)
                requests.push_back({kind.otherId, "{\"" + std::string(kind.key) + "\":\"good\",\"" + kind.otherId +
                                                      "\":\"" + bad + "\",\"eui\":\"0e5a3c000000e19c\",\"url\":\"u\"}"});
            for (const auto& request : requests)
                EXPECT_EQ(Reply(std::string(kind.command) + " add " + request.second),
                          Fail("Invalid " + request.first + ": the id is not valid UTF-8"))
                    << kind.command << " " << request.second;
        }
        EXPECT_EQ(Stored(std::string("SELECT count(*) FROM ") + kind.table + " WHERE " + kind.key +
                         " LIKE 'Z%hler' OR " + kind.key + " = 'good'"),
                  "0\n")
            << kind.command;
    }
    EXPECT_EQ(Reply(DeviceProfileAdd("\"Z\xc3\xa4hler\"")), Success);
    Answer("m1/device_profiles/x", "{\"device_profile_id\":\"Z\\u00e4hler\",\"rx_delay_1\":4}");
    ASSERT_TRUE(AnswersTaken(1)) << Log();
    EXPECT_EQ(Reply(DeviceProfileAdd("\"Z\xe4hler\"")), Fail("Invalid device_profile_id: the id is not valid UTF-8"));
    EXPECT_EQ(Stored("SELECT device_profile_id, rx1_delay FROM device_profiles WHERE device_profile_id LIKE 'Z%hler'"),
              "Z\xc3\xa4hler|4\n");
}

// An add of any kind answered success is in the list the server serves
// from as it is answered, also while the cloud stores the same ids: the cloud
// lists a row after writing it, and an add that meets the row between the two
// says the id exists. A profile's list is seen through a device update that
// names it (refused while no profile of that id is listed). A second add of
// every id says it exists, and the listing shows each id once.
TEST_F(BlackBoxConsoleAndCloudTest, EveryAddAnsweredSuccessIsListedAlsoWhileTheCloudStoresTheSameIds) {
    StartSubscribed();
    const std::string devEui = "0e-5a-3c-00-00-00-e1-9c";
    ASSERT_EQ(Reply("device add {\"deveui\":\"" + devEui + "\",\"class\":\"A\"}"), Success);
    constexpr int Ids = 200;
    const struct {
        const RecordKind& kind;
        const char* exists;    // the answer to an add of a stored id, up to the id
        const char* cloud;     // the path of the cloud's answers for the same ids; null for none
        const char* cloudKey;  // the member the cloud names a record by
        const char* cloudRest;
        const char* deviceMember;  // the device member that names a record of the kind; null for none
    } kinds[] = {
        {RecordKinds()[0], "Failed to create device profile, profile with ID ", "m1/device_profiles/x",
         "device_profile_id", "\"rx_delay_1\":2", "device_profile_id"},
        {RecordKinds()[1], "Failed to create network profile, profile with ID ", "m1/network_profiles/x",
         "network_profile_id", "\"class_type\":\"A\"", "network_profile_id"},
        {RecordKinds()[2], "Failed to create application network, app_net with ID ", "m1/application_networks/x",
         "application_network_uuid", "\"application_network_id\":\"A\",\"eui\":\"0e5a3c000000e19c\"", nullptr},
        {RecordKinds()[3], "Failed to create adr policy, adr_policy with ID ", nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& kind : kinds) {
        const auto id = [&kind](int i) { return std::string(kind.kind.table) + "-" + std::to_string(i); };
        const auto add = [&](int i) {
            return std::string(kind.kind.command) + " add {\"" + kind.kind.key + "\":\"" + id(i) + "\"," +
                   kind.kind.fields + "}";
        };
        for (int i = 0; i < Ids; ++i) {
            // The cloud's answer for every other id comes as the console adds it.
            const bool cloudToo = kind.cloud != nullptr && i % 2 == 0;
            if (cloudToo)
                Answer(kind.cloud, "{\"" + std::string(kind.cloudKey) + "\":\"" + id(i) + "\"," + kind.cloudRest + "}");
            const std::string reply = Reply(add(i));
            EXPECT_TRUE(reply == Success || (cloudToo && reply == Fail(kind.exists + id(i) + " already exists")))
                << add(i) << ": " << reply;
            if (reply != Success || kind.deviceMember == nullptr) continue;
            const std::string use =
                "device update {\"deveui\":\"" + devEui + "\",\"" + kind.deviceMember + "\":\"" + id(i) + "\"}";
            EXPECT_EQ(Reply(use), Success) << use;
        }
        for (int i = 0; i < Ids; ++i) EXPECT_EQ(Reply(add(i)), Fail(kind.exists + id(i) + " already exists"));
        std::multiset<std::string> listed;
        for (const Json::Value& record : JsonReply(std::string(kind.kind.command) + " list json"))
            listed.insert(record[kind.kind.key].asString());
        for (int i = 0; i < Ids; ++i) EXPECT_EQ(listed.count(id(i)), 1u) << id(i);
    }
}

// Ids the cloud sends that are no UTF-8 (raw bytes, or a lone surrogate's
// escape), and texts with an escaped NUL, which a stored text would end at,
// are refused whole, on both routes of an answer, with a WARNING that names
// the member: nothing is stored. The same name in UTF-8 makes the one row that
// the listing, a console update, the check-in and the cloud's next answer all
// name.
TEST_F(BlackBoxConsoleAndCloudTest, CloudIdsThatAreNoUtf8AndTextsHoldingANulAreRefusedWithAWarning) {
    UdpSocket connector;
    const uint16_t connectorPort = FreeUdpPort();
    ASSERT_TRUE(connector.Open(connectorPort, 0, "127.0.0.1"));
    config_["udp"]["orrinPort"] = connectorPort;
    config_["network"]["orrinEnabled"] = true;
    StartSubscribed();
    const std::string notUtf8 = " is not valid UTF-8, ignored";
    const std::string nul = " holds a NUL character, ignored";
    const struct {
        std::string path;
        std::string result;
        std::string warning;
    } refused[] = {
        {"m1/device_profiles/x", "{\"device_profile_id\":\"Z\xe4hler\",\"rx_delay_1\":2}",
         "ORRIN: device profile member 'device_profile_id'" + notUtf8},
        {"m1/device_profiles/x", "{\"device_profile_id\":\"Z\\udc00hler\",\"rx_delay_1\":2}",
         "ORRIN: device profile member 'device_profile_id'" + notUtf8},
        {"m1/network_profiles/x", "{\"network_profile_id\":\"Z\xe4hler\",\"class_type\":\"A\"}",
         "ORRIN: network profile member 'network_profile_id'" + notUtf8},
        {"m1/application_networks/x", "{\"application_network_uuid\":\"Z\xe4hler\",\"application_network_id\":\"A\"}",
         "ORRIN: application network member 'application_network_uuid'" + notUtf8},
        {"m1/application_networks/x", "{\"application_network_uuid\":\"Zahler\",\"application_network_id\":\"Z\xe4hler\"}",
         "ORRIN: application network member 'application_network_id'" + notUtf8},
        {"m1/gateways/x/check_in",
         "{\"data\":{\"attributes\":{\"network_profiles\":[{\"network_profile_id\":\"Z\xe4hler\"}]}}}",
         "ORRIN: network profile member 'network_profile_id'" + notUtf8},
        {"m1/device_profiles/x", "{\"device_profile_id\":\"Z\\u0000hler\",\"rx_delay_1\":2}",
         "ORRIN: device profile member 'device_profile_id'" + nul},
        {"m1/device_profiles/x", "{\"device_profile_id\":\"Zahler\",\"mac_version\":\"1.0\\u00002\"}",
         "ORRIN: device profile member 'mac_version'" + nul},
        {"m1/application_networks/x", "{\"application_network_uuid\":\"Zahler\",\"url\":\"https://a\\u0000b\"}",
         "ORRIN: application network member 'url'" + nul},
    };
    for (const auto& answer : refused) {
        Answer(answer.path, answer.result);
        EXPECT_TRUE(Eventually([&] { return Log().find("|WARNING|" + answer.warning) != std::string::npos; }))
            << answer.result << Log();
    }
    for (const char* table : {"device_profiles WHERE device_profile_id", "network_profiles WHERE network_profile_id",
                              "application_networks WHERE app_net_uuid"})
        EXPECT_EQ(Stored(std::string("SELECT count(*) FROM ") + table + " LIKE 'Z%hler'"), "0\n") << table;

    const std::string zahler = "Z\xc3\xa4hler";
    Answer("m1/device_profiles/x", "{\"device_profile_id\":\"Z\\u00e4hler\",\"rx_delay_1\":2}");
    EXPECT_TRUE(Eventually([&] {
        return Find(JsonReply("profiles device list json"), "device_profile_id", zahler)["rx1_delay"] == 2;
    })) << Log();
    EXPECT_EQ(Reply("profiles device update {\"device_profile_id\":\"" + zahler + "\"," + RecordKinds()[0].fields + "}"),
              Success);
    Answer("m1/device_profiles/x", "{\"device_profile_id\":\"" + zahler + "\",\"rx_delay_1\":5}");
    const std::string row = "SELECT device_profile_id, rx1_delay, max_eirp FROM device_profiles WHERE "
                            "device_profile_id LIKE 'Z%hler'";
    EXPECT_TRUE(Eventually([&] { return Stored(row) == zahler + "|5|20\n"; })) << Stored(row);

    // The check-in names the row as stored.
    EXPECT_EQ(Reply("orrin checkin"), "OK\r\n");
    Json::Value reported;
    std::vector<uint8_t> buffer(65536);
    for (int i = 0; i < 300 && reported.isNull(); ++i) {
        const int32_t length = connector.ReceiveWithin(nullptr, buffer.data(), buffer.size(), 100);
        Json::Value request;
        if (length <= 0 ||
            !ParseJsonText(std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length)),
                           request))
            continue;
        const Json::Value& profiles = request["request"]["data"]["attributes"]["device_profiles"];
        if (!Find(profiles, "uuid", zahler).isNull()) reported = profiles;
    }
    ASSERT_TRUE(reported.isArray()) << Log();
    size_t named = 0;
    for (const Json::Value& entry : reported) named += entry["uuid"].asString().rfind("Z", 0) == 0 ? 1 : 0;
    EXPECT_EQ(named, 1u) << reported;
}

// Rows stored before (by an earlier version, or by the cloud) with ids the
// console refuses as new ones are listed, updated and deleted through the
// console by their ids as stored: in an update's JSON, and in a delete as
// the JSON text the listing shows (a second blank in a row written as an
// escape, as a command line joins its words with single blanks).
TEST_F(BlackBoxConsoleTest, StoredIdsTheConsoleRefusesAsNewAreListedUpdatedAndDeleted) {
    const std::vector<std::pair<std::string, std::string>> ids = {
        // The id, and the SQL text that stores it.
        {"#hash", "'#hash'"},
        {" lead", "' lead'"},
        {"trail ", "'trail '"},
        {"tab\there", "'tab' || char(9) || 'here'"},
        {"\x01" "ctl", "char(1) || 'ctl'"},
        {"two  blanks", "'two  blanks'"},
    };
    {
        LoraDatabase db(config_["db"].asString(), root_.Path());
        db.Initialize();
        ASSERT_EQ(db.Backup(true), 0);
    }
    const std::string now = "'2024-01-01T00:00:00Z'";
    std::string rows;
    for (const auto& id : ids) {
        rows += "INSERT INTO device_profiles (device_profile_id, created_at, updated_at) VALUES (" + id.second + ", " +
                now + ", " + now + ");";
        rows += "INSERT INTO network_profiles (network_profile_id, created_at, updated_at) VALUES (" + id.second +
                ", " + now + ", " + now + ");";
        rows += "INSERT INTO application_networks (app_net_id, app_net_uuid, eui, created_at, updated_at) VALUES (" +
                id.second + ", " + id.second + ", '0e5a3c000000e19c', " + now + ", " + now + ");";
        rows += "INSERT INTO adr_policies (adr_policy_id, adr_policy_uuid, created_at, updated_at) VALUES (" +
                id.second + ", " + id.second + ", " + now + ", " + now + ");";
    }
    EXPECT_EQ(SqliteOutput(config_["db"].asString(), rows), "");
    Start();

    // The id as a JSON text, as the listings write it, with a blank after a
    // blank escaped.
    const auto quoted = [](const std::string& id) {
        std::string text = Json::valueToQuotedString(id.c_str());
        for (size_t at = text.find("  "); at != std::string::npos; at = text.find("  ", at))
            text.replace(at + 1, 1, "\\u0020");
        return text;
    };
    for (const RecordKind& kind : RecordKinds()) {
        const std::string listing = std::string(kind.command) + " list json";
        const std::string list = Reply(listing);
        for (const auto& id : ids) {
            EXPECT_NE(list.find("\"" + std::string(kind.key) + "\":" + Json::valueToQuotedString(id.first.c_str())),
                      std::string::npos)
                << kind.command << " " << id.second;
            EXPECT_EQ(Reply(std::string(kind.command) + " update {\"" + kind.key + "\":" + quoted(id.first) + "," +
                            kind.fields + "}"),
                      Success)
                << kind.command << " " << id.second;
            EXPECT_EQ(Find(JsonReply(listing), kind.key, id.first)[kind.changed], kind.changedTo)
                << kind.command << " " << id.second;
            EXPECT_EQ(Reply(std::string(kind.command) + " delete " + quoted(id.first)), Success)
                << kind.command << " " << id.second;
            EXPECT_TRUE(Find(JsonReply(listing), kind.key, id.first).isNull()) << kind.command << " " << id.second;
        }
    }
    EXPECT_EQ(Reply("database backup"), "OK\r\n");
    for (const RecordKind& kind : RecordKinds())
        EXPECT_EQ(SqliteOutput(config_["db"].asString(), "SELECT count(*) FROM " + std::string(kind.table) + " WHERE " +
                                                             kind.key + " NOT LIKE 'DEFAULT-%' AND " + kind.key +
                                                             " NOT LIKE 'LW%'"),
                  "0\n")
            << kind.command;
}

// A kind of record the cloud sends, as the cloud and the console name it.
struct CloudKind {
    const char* name;      // the cloud's WARNING names it
    const char* path;      // of the cloud's answer
    const char* cloudKey;  // the member the cloud names a record by
    const char* base;      // members every answer of the test holds besides
    const RecordKind& console;
};

// One text member of a record kind the cloud sends.
struct CloudText {
    const CloudKind& kind;
    const char* cloud;    // the member the cloud sends
    const char* console;  // the same member in the console's request
};

// The value of the cloud's member `text` in the record `key`, with a NUL or
// without, and the member the console names for the NUL: texts, and the
// options' texts and member names.
std::vector<std::pair<Json::Value, std::string>> TextValues(const CloudText& text, const std::string& key,
                                                            int record, bool withNul) {
    const std::string nul = withNul ? std::string(1, '\0') : std::string();
    const std::string member = std::string(text.cloud);
    if (member == "options") {
        Json::Value inText, inName;
        inText["password"] = "p" + nul + "w";
        inName["p" + nul + "w"] = "x";
        return {{inText, "password"}, {inName, "p" + nul + "w"}};
    }
    if (member == text.kind.cloudKey) return {{Json::Value(key + nul + "x"), text.console}};
    if (member == "eui") {
        char last[16];
        std::snprintf(last, sizeof last, "%02x", static_cast<unsigned>(record % 256));
        return {{Json::Value("0e5a3c00" + nul + "0000e1" + last), text.console}};
    }
    return {{Json::Value("t" + nul + "x"), text.console}};
}

// Every text member of every kind of record the cloud sends, the options
// object's texts and member names among them, follows the console's rule for
// the same member: a NUL refuses the record whole, on both routes of an
// answer, with a WARNING that names the cloud's member, as the console
// refuses its own request naming the member that holds the NUL. Nothing is
// stored, and the same records without the NUL are.
TEST_F(BlackBoxConsoleAndCloudTest, TextsHoldingANulAreRefusedFromTheCloudAsFromTheConsoleMemberForMember) {
    StartSubscribed();
    const CloudKind device{"device profile", "m1/device_profiles/x", "device_profile_id", "{\"rx_delay_1\":2}",
                           RecordKinds()[0]};
    const CloudKind network{"network profile", "m1/network_profiles/x", "network_profile_id",
                            "{\"class_type\":\"A\"}", RecordKinds()[1]};
    const CloudKind appNet{"application network", "m1/application_networks/x", "application_network_uuid",
                           "{\"eui\":\"0e5a3c000000e19c\"}", RecordKinds()[2]};
    const CloudText texts[] = {
        {device, "device_profile_id", "device_profile_id"},
        {device, "id", "device_profile_uuid"},
        {device, "mac_version", "mac_version"},
        {device, "reg_params_revision", "reg_params_revision"},
        {device, "factory_preset_freqs", "factory_preset_freqs"},
        {device, "rf_region", "rf_region"},
        {device, "device_profile_timestamp", "updated_at"},
        {network, "network_profile_id", "network_profile_id"},
        {network, "id", "network_profile_uuid"},
        {network, "channel_mask", "channel_mask"},
        {network, "uplink_channels", "uplink_channels"},
        {network, "downlink_channels", "downlink_channels"},
        {network, "class_type", "device_class"},
        {network, "network_profile_timestamp", "updated_at"},
        {appNet, "application_network_uuid", "app_net_uuid"},
        {appNet, "application_network_id", "app_net_id"},
        {appNet, "eui", "eui"},
        {appNet, "url", "url"},
        {appNet, "options", "options"},
        {appNet, "network_profile_timestamp", "updated_at"},
    };
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    std::map<std::string, size_t> warnings;
    std::map<const CloudKind*, std::set<std::string>> stored;
    int record = 0;
    const auto answer = [&](const CloudText& text, const std::string& key, const Json::Value& value) {
        Json::Value object;
        EXPECT_TRUE(ParseJsonText(text.kind.base, object));
        object[text.kind.cloudKey] = key;
        object[text.cloud] = value;
        Answer(text.kind.path, writer.write(object));
        AnswerOnApplicationPort(text.kind.path, writer.write(object));
        return writer.write(object);
    };
    for (const CloudText& text : texts) {
        for (const bool withNul : {true, false}) {
            const std::string key = (withNul ? "nul-" : "ok-") + std::to_string(++record);
            for (const auto& value : TextValues(text, key, record, withNul)) {
                const std::string sent = answer(text, key, value.first);
                if (!withNul) {
                    stored[&text.kind].insert(key);
                    continue;
                }
                const std::string warning = "|WARNING|ORRIN: " + std::string(text.kind.name) + " member '" +
                                            text.cloud + "' holds a NUL character";
                warnings[warning] += 2;
                EXPECT_TRUE(Eventually([&] { return Occurrences(Log(), warning) >= warnings[warning]; }))
                    << warning << "\n" << sent;

                Json::Value request;
                ASSERT_TRUE(ParseJsonText("{" + text.kind.console.fields + "}", request));
                request[text.kind.console.key] = key;
                request[text.console] = value.first;
                const Json::Value reply =
                    JsonReply(std::string(text.kind.console.command) + " add " + writer.write(request));
                EXPECT_EQ(reply["message"], "Invalid " + value.second + ": its text holds a NUL character")
                    << writer.write(request) << " -> " << reply;
            }
        }
    }
    for (const CloudKind* kind : {&device, &network, &appNet}) {
        const std::string count = std::string("SELECT count(*) FROM ") + kind->console.table + " WHERE " +
                                  kind->console.key + " LIKE ";
        EXPECT_TRUE(Eventually([&] { return Stored(count + "'ok-%'") == std::to_string(stored[kind].size()) + "\n"; }))
            << kind->name << Log();
        EXPECT_EQ(Stored(count + "'nul-%'"), "0\n") << kind->name;
    }
}

// An id stored by an earlier version or by the cloud, the SQL text that
// stores it, and why the console refuses it as a new id.
struct OddId {
    std::string text;
    std::string sql;
    std::string refusal;
    bool fromCloud;  // the cloud may store it as an application network's id
};

const std::vector<OddId>& OddIds() {
    const std::string blank = "starts or ends with a blank or holds two blanks in a row";
    const std::string control = "holds a control character";
    const std::string hash = "has a word starting with '#'";
    static const std::vector<OddId> ids = {
        {" lead", "' lead'", blank, true},
        {"trail ", "'trail '", blank, true},
        {"two  blanks", "'two  blanks'", blank, true},
        {"tab\there", "'tab' || char(9) || 'here'", control, true},
        {"\x01" "ctl", "char(1) || 'ctl'", control, true},
        {"#hash", "'#hash'", hash, true},
        {"a #word", "'a #word'", hash, true},
        {"", "''", "is empty", true},
        // The table keeps ids without double quotes, but an earlier
        // version's may hold one.
        {"q\"uote", "'q\"uote'", "holds a double quote", false},
        {"Z\xe4hler", "'Z' || CAST(X'E4' AS TEXT) || 'hler'", "is not valid UTF-8", false},
    };
    return ids;
}

// `text` as a JSON string that a command line carries whole: a command line
// joins its words with single blanks and takes a word starting with '#' as a
// comment, so a blank or '#' after a blank is written as its escape. Bytes
// that are no UTF-8 go as they are.
std::string CommandLineText(const std::string& text) {
    std::string quoted = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool afterBlank = i > 0 && text[i - 1] == ' ';
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || (afterBlank && (c == ' ' || c == '#'))) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

// The listed `object` sent back by a command line, its member `id` holding
// `text` as stored (the listings write bytes that are no UTF-8 as other text).
std::string SentBack(Json::Value object, const char* id, const std::string& text) {
    object.removeMember(id);
    Json::FastWriter writer;
    return "{\"" + std::string(id) + "\":" + CommandLineText(text) + "," + writer.write(object).substr(1);
}

// An update that sends back the listed object repeats the row's other id as
// stored, whatever its text and whoever stored it (an earlier version, the
// cloud): that id names what is stored and is no new one, so the update goes
// through. A changed other id is new and still follows the rules for new
// ids, also when another row holds it; a refused update changes nothing.
TEST_F(BlackBoxConsoleAndCloudTest, UpdatesRepeatingARowsUnchangedOtherIdPassWhateverItsText) {
    {
        LoraDatabase db(config_["db"].asString(), root_.Path());
        db.Initialize();
        ASSERT_EQ(db.Backup(true), 0);
    }
    const std::vector<OddId>& ids = OddIds();
    const std::string now = "'2024-01-01T00:00:00Z'";
    std::string rows;
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string n = std::to_string(i);
        rows += "INSERT INTO application_networks (app_net_id, app_net_uuid, eui, created_at, updated_at) VALUES (" +
                ids[i].sql + ", 'n-" + n + "', '0e5a3c000000e19" + n + "', " + now + ", " + now + ");";
        rows += "INSERT INTO adr_policies (adr_policy_id, adr_policy_uuid, created_at, updated_at) VALUES (" +
                ids[i].sql + ", 'p-" + n + "', " + now + ", " + now + ");";
    }
    EXPECT_EQ(SqliteOutput(config_["db"].asString(), rows), "");
    StartSubscribed();
    size_t fromCloud = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!ids[i].fromCloud) continue;
        ++fromCloud;
        Answer("m1/application_networks/x", "{\"application_network_uuid\":\"c-" + std::to_string(i) +
                                                "\",\"application_network_id\":" +
                                                Json::valueToQuotedString(ids[i].text.c_str()) +
                                                ",\"eui\":\"0e5a3c000000e1a" + std::to_string(i) + "\"}");
    }
    ASSERT_TRUE(Eventually([&] {
        return Stored("SELECT count(*) FROM application_networks WHERE app_net_uuid LIKE 'c-%'") ==
               std::to_string(fromCloud) + "\n";
    })) << Log();

    const struct {
        const char* command;
        const char* key;
        const char* otherId;
        const char* changed;                // a text member the update changes
        std::vector<std::string> prefixes;  // of the keys: stored before, or by the cloud
    } kinds[] = {
        {"appnet", "app_net_uuid", "app_net_id", "url", {"n-", "c-"}},
        {"adr", "adr_policy_uuid", "adr_policy_id", "type", {"p-"}},
    };
    for (const auto& kind : kinds) {
        const std::string listing = std::string(kind.command) + " list json";
        const std::string update = std::string(kind.command) + " update ";
        for (const std::string& prefix : kind.prefixes) {
            for (size_t i = 0; i < ids.size(); ++i) {
                const std::string key = prefix + std::to_string(i);
                Json::Value object = Find(JsonReply(listing), kind.key, key);
                if (prefix == "c-" && !ids[i].fromCloud) {
                    EXPECT_TRUE(object.isNull()) << key;
                    continue;
                }
                ASSERT_TRUE(object.isObject()) << key;
                object[kind.changed] = "changed-" + key;
                EXPECT_EQ(Reply(update + SentBack(object, kind.otherId, ids[i].text)), Success)
                    << update << key << " " << ids[i].sql;

                const OddId& other = ids[(i + 1) % ids.size()];
                object[kind.changed] = "refused";
                EXPECT_EQ(Reply(update + SentBack(object, kind.otherId, other.text)),
                          Fail("Invalid " + std::string(kind.otherId) + ": the id " + other.refusal))
                    << update << key << " " << other.sql;
                EXPECT_EQ(Find(JsonReply(listing), kind.key, key)[kind.changed], "changed-" + key) << key;
            }
        }
    }
    EXPECT_EQ(Stored("SELECT count(*) FROM application_networks WHERE url LIKE 'changed-%'"),
              std::to_string(ids.size() + fromCloud) + "\n");
    EXPECT_EQ(Stored("SELECT count(*) FROM adr_policies WHERE type LIKE 'changed-%'"),
              std::to_string(ids.size()) + "\n");
    EXPECT_EQ(Stored("SELECT app_net_id FROM application_networks WHERE app_net_uuid = 'n-9'"), "Z\xe4hler\n");
}

}  // namespace
}  // namespace ConsoleTest
