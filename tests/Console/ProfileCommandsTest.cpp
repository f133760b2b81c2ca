// Adding, updating and deleting profiles, application networks and ADR
// policies through the command port, checked through the listings.

#include <chrono>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "Console/ConsoleFixture.h"
#include "Database/LoraDatabase.h"
#include "Support/FreePort.h"
#include "Support/SqliteTool.h"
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
            const std::string device = Reply(DeviceProfileAdd("\"" + id(i) + "\""));
            EXPECT_TRUE(device == Success || device == Fail("Failed to create device profile") ||
                        device == Fail("Failed to create device profile, profile with ID " + id(i) + " already exists"))
                << device;
            const std::string network = Reply("profile network add {\"network_profile_id\":\"" + id(i) + "\"}");
            EXPECT_TRUE(
                network == Success || network == Fail("Failed to create network profile") ||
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
    // An answer is logged as taken before it is applied: its effects are waited for.
    const auto eventually = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 300; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    for (const auto& answer : refused) {
        Answer(answer.path, answer.result);
        EXPECT_TRUE(eventually([&] { return Log().find("|WARNING|" + answer.warning) != std::string::npos; }))
            << answer.result << Log();
    }
    for (const char* table : {"device_profiles WHERE device_profile_id", "network_profiles WHERE network_profile_id",
                              "application_networks WHERE app_net_uuid"})
        EXPECT_EQ(Stored(std::string("SELECT count(*) FROM ") + table + " LIKE 'Z%hler'"), "0\n") << table;

    const std::string zahler = "Z\xc3\xa4hler";
    Answer("m1/device_profiles/x", "{\"device_profile_id\":\"Z\\u00e4hler\",\"rx_delay_1\":2}");
    EXPECT_TRUE(eventually([&] {
        return Find(JsonReply("profiles device list json"), "device_profile_id", zahler)["rx1_delay"] == 2;
    })) << Log();
    EXPECT_EQ(Reply("profiles device update {\"device_profile_id\":\"" + zahler + "\"," + RecordKinds()[0].fields + "}"),
              Success);
    Answer("m1/device_profiles/x", "{\"device_profile_id\":\"" + zahler + "\",\"rx_delay_1\":5}");
    const std::string row = "SELECT device_profile_id, rx1_delay, max_eirp FROM device_profiles WHERE "
                            "device_profile_id LIKE 'Z%hler'";
    EXPECT_TRUE(eventually([&] { return Stored(row) == zahler + "|5|20\n"; })) << Stored(row);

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

}  // namespace
}  // namespace ConsoleTest
