// The cloud connector's side of the serving server: answers published on
// MQTT "lora/orrin" change profiles, application networks, filters and
// devices; bad answers change nothing; the statistics report goes to a UDP
// recorder on the connector's port and out as the "network_stats" event.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Clients/CloudLink.h"
#include "Clients/OrrinClient.h"
#include "Database/NetworkStatistics.h"
#include "Device/ApplicationNetwork.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Device/MqttMessageQueue.h"
#include "Device/NetworkProfile.h"
#include "Lora/ConfigurationValue.h"
#include "NetworkServer/SubsystemHooks.h"
#include "ServingFixture.h"
#include "Support/FreePort.h"
#include "Support/WaitUntil.h"
#include "Utilities/Configuration.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/UdpSocket.h"

namespace Robustness {
namespace {

// The card EUI the constructor sets (0x0011223344556677) in the dashed text form. The statistics
// tests expect it in the request path, the request id and the MQTT topic.
const char* const Identity = "00-11-22-33-44-55-66-77";

// Whether `condition` holds within `timeoutMs`: an answer is taken on the
// receiving thread, its effects come after the test has sent it.
template <typename Condition>
bool WaitUntil(Condition condition, uint32_t timeoutMs = 30000) {
    // Polls `condition` every 20 ms until it holds or the timeout passes. The call is qualified
    // because this overload hides ::WaitUntil inside the namespace.
    return ::WaitUntil(condition, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
}

// A parse failure is recorded as a non-fatal failure that shows the text. The value is still
// returned, so a test goes on and fails on its later comparisons instead.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonText(text, value)) << text;
    return value;
}

// Loopback with real-time waits: on the build machine only (X86Only).
class X86OnlyCloudAnswerTest : public ServingTest {
protected:
    // Runs after the ServingTest constructor has started the server. It opens a UDP socket on a
    // free port to play the connector and writes that port to udp.orrinPort. It then reopens
    // CloudLink so the link uses the new port, and sets the card EUI and gateway serial that the
    // statistics report carries.
    X86OnlyCloudAnswerTest() {
        const uint16_t port = FreeUdpPort();
        EXPECT_TRUE(connector_.Open(port, 0, "127.0.0.1"));
        {
            // The configuration document is shared with the server's threads, so each edit holds
            // its recursive mutex.
            std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
            ConfigurationDocument()["udp"]["orrinPort"] = port;
        }
        // Opened afresh for this port.
        CloudLink::Close();
        EXPECT_TRUE(CloudLink::Open());
        CardEuiValue = 0x0011223344556677ULL;
        GatewaySerial = "SN-1";
    }
    // Runs before the base destructor stops the server. It closes the link and puts the check-in
    // interval back to 3600000 ms, the value the bad-answers test expects to find unchanged. It
    // also empties the profile and application-network lists, which the fixture's ClearLists does
    // not touch.
    ~X86OnlyCloudAnswerTest() override {
        CloudLink::Close();
        OrrinClient::SetCheckInIntervalMs(3600000);
        ClearList(DeviceProfiles());
        ClearList(NetworkProfiles());
        ClearList(ApplicationNetworks());
    }

    // Removes entries from the front until AtUnlocked(0) yields nothing. The Unlocked accessor is
    // used because the guard below already holds the list's mutex.
    template <typename List>
    static void ClearList(List& list) {
        std::lock_guard<std::mutex> guard(list.ListMutex());
        while (auto first = list.AtUnlocked(0)) list.Remove(first->key);
    }

    // Publishes an answer as the cloud would. `result` is pasted in unescaped, so it must itself
    // be JSON text. An ASSERT failure here ends only this helper, and the calling test carries on.
    void Answer(const std::string& path, const std::string& result) {
        ASSERT_TRUE(application->Publish("lora/orrin", "{\"path\":\"" + path + "\",\"result\":" + result + "}"));
    }

    // Returns each row of `sql` with its columns joined by '|', e.g. 'u-1|2|7|1.0.3'. An expected
    // row such as 'u-1||7|1.0.3' relies on a cleared column reading back as empty text.
    std::vector<std::string> Rows(const std::string& sql) {
        SqlDb::Client client(&db->GetSqlDb());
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

    // A column of the good device's `end_devices` row.
    static std::string DeviceOfGoodSession(const char* column) {
        // Finds the device through its session, because the test knows the good device by DevAddr,
        // not by its end_devices id.
        return std::string("SELECT ") + column +
               " FROM end_devices WHERE id = (SELECT device_id FROM sessions WHERE dev_addr = " +
               std::to_string(GoodDevAddr) + ")";
    }

    // True once the query returns exactly one row equal to `row`, within the 30 s default. The
    // query reruns on every poll because answers are applied on the MQTT receiving thread.
    bool WaitForRow(const std::string& sql, const std::string& row) {
        return WaitUntil([&] {
            std::vector<std::string> rows = Rows(sql);
            return rows.size() == 1 && rows[0] == row;
        });
    }

    // Writes network.<key> under the configuration mutex. The statistics report reads orrinEnabled
    // and orrinNetworkStats from here each time it runs.
    static void SetNetworkKey(const char* key, const Json::Value& value) {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument()["network"][key] = value;
    }

    // The next datagram at the connector's port.
    std::optional<Json::Value> NextRequest(uint32_t timeoutMs = 2000) {
        // The 64 KiB buffer holds any UDP datagram. The timeout is counted in rounds of 100 ms, so
        // the real wait depends on how long each Receive call blocks when nothing arrives.
        uint8_t buffer[65536];
        for (uint32_t waited = 0; waited < timeoutMs; waited += 100) {
            const int32_t received = connector_.Receive(nullptr, buffer, sizeof buffer);
            if (received > 0) return Parse(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(received)));
        }
        return std::nullopt;
    }

    // CloudLink sends the statistics requests to this socket, as it would to the connector.
    UdpSocket connector_;
};

// The device is given profile id 'dp-1' before the profile exists. This checks that the profile's
// arrival writes its row id into the device's end_devices row.
TEST_F(X86OnlyCloudAnswerTest, DeviceProfileAnswerAddsThenUpdatesWithNullsClearedAndWrongTypesSkipped) {
    // A device that names the profile before it exists gets the profile's row id.
    {
        std::shared_ptr<Device> device = Devices().Find(GoodDevAddr);
        // Device is lockable, and its fields are changed only while holding its lock.
        std::lock_guard<Device> guard(*device);
        device->SetDeviceProfileId("dp-1");
    }
    // The first answer wraps its fields in data.attributes. The second answer sends them flat, so
    // both shapes are exercised.
    Answer("m1/device_profiles/u-1",
           R"({"data":{"attributes":{"device_profile_id":"dp-1","id":"u-1","rx_delay_1":2,"max_duty_cycle":0.01,
               "mac_version":"1.0.3","device_profile_timestamp":"2026-01-02T03:04:05Z"}}})");
    const std::string select =
        "SELECT device_profile_uuid, rx1_delay, max_duty_cycle, mac_version FROM device_profiles "
        "WHERE device_profile_id = 'dp-1'";
    // The first column is the profile's id attribute ('u-1'), stored as device_profile_uuid.
    ASSERT_TRUE(WaitForRow(select, "u-1|2|7|1.0.3"));
    ASSERT_TRUE(WaitUntil([] { return DeviceProfiles().Find("dp-1") != nullptr; }));
    const std::string rowId = Rows("SELECT id FROM device_profiles WHERE device_profile_id = 'dp-1'").at(0);
    EXPECT_TRUE(WaitUntil([&] {
        return Rows(DeviceOfGoodSession("device_profile_id")) == std::vector<std::string>{rowId};
    }));

    // Null clears rx_delay_1, which reads back as an empty column and unset in memory. A number
    // for mac_version and text for max_duty_cycle are wrong types, so both members keep their
    // earlier values of 1.0.3 and 7.
    Answer("m1/device_profiles/u-1",
           R"({"device_profile_id":"dp-1","rx_delay_1":null,"mac_version":5,"max_duty_cycle":"half"})");
    ASSERT_TRUE(WaitForRow(select, "u-1||7|1.0.3"));
    std::shared_ptr<DeviceProfile> profile = DeviceProfiles().Find("dp-1");
    // Fields of the listed profile are read under its own lock, as the handler thread may write
    // them.
    std::lock_guard<DeviceProfile> guard(*profile);
    EXPECT_FALSE(profile->rx1_delay.IsSet());
    EXPECT_EQ(profile->mac_version, "1.0.3");
    EXPECT_EQ(profile->max_duty_cycle.value, 7);
    EXPECT_TRUE(log.Contains("ORRIN: device profile member 'mac_version' has the wrong type, skipped"));
}

// A single check-in answer carries network profiles, application networks and policies, and each
// part is checked by its own effect. np-1 gets a row with class C and redundancy 2. an-1's EUI is
// stored as lowercase hex without dashes. The join-request-filter policy turns trafficManager on
// and records its updated_at. check_in_interval 120 becomes 120000 ms. The entries "np-2", 7 and
// the policy of type "other" sit alongside without breaking the valid parts.
TEST_F(X86OnlyCloudAnswerTest, CheckInAnswerAppliesEachPartInTurn) {
    Answer("m1/gateways/x/check_in", R"({"data":{"attributes":{
        "check_in_interval":120,
        "network_profiles":[{"network_profile_id":"np-1","class_type":"C","redundancy":2}, "np-2", 7],
        "application_networks":[{"application_network_uuid":"an-1","eui":"00-11-22-33-44-55-66-AA",
                                 "url":"tcp://h:1883","options":{"api_key":"k1"}}],
        "policies":[{"type":"join-request-filter","join_eui_filters":[["0011223344556677","0011223344556677"]],
                     "dev_eui_filters":[],"updated_at":"2026-03-04T05:06:07Z"},
                    {"type":"other","join_eui_filters":[],"dev_eui_filters":[]}]}}})");
    ASSERT_TRUE(WaitForRow("SELECT device_class, redundancy FROM network_profiles WHERE network_profile_id = 'np-1'",
                           "C|2"));
    ASSERT_TRUE(WaitForRow("SELECT eui, url FROM application_networks WHERE app_net_uuid = 'an-1'",
                           "00112233445566aa|tcp://h:1883"));
    // The policy's timestamp is waited for because configuration, not the database, is where the
    // filter lands.
    ASSERT_TRUE(WaitUntil([] {
        return Lora::ConfigurationValue(ConfigurationDocument(), "trafficManager", "updated_at") ==
               "2026-03-04T05:06:07Z";
    }));
    EXPECT_TRUE(Lora::IsTrue(Lora::ConfigurationValue(ConfigurationDocument(), "trafficManager", "enabled")));
    EXPECT_EQ(OrrinClient::CheckInIntervalMs(), 120000u);
    EXPECT_TRUE(NetworkProfiles().Find("np-1") != nullptr);
    EXPECT_TRUE(ApplicationNetworks().Find("an-1") != nullptr);

    // A null EUI is stored as zeros; a filter policy without both lists changes nothing.
    Answer("m1/application_networks/an-1", R"({"application_network_uuid":"an-1","eui":null})");
    // This policy has join_eui_filters but no dev_eui_filters, so updated_at must keep the first
    // policy's value.
    Answer("m1/gateways/x/check_in",
           R"({"data":{"attributes":{"policies":[{"type":"join-request-filter","join_eui_filters":[]}]}}})");
    // A null EUI becomes sixteen zeros while the url from the check-in is kept, so the update
    // touches only the members present.
    EXPECT_TRUE(WaitForRow("SELECT eui, url FROM application_networks WHERE app_net_uuid = 'an-1'",
                           "0000000000000000|tcp://h:1883"));
    EXPECT_EQ(Lora::ConfigurationValue(ConfigurationDocument(), "trafficManager", "updated_at"),
              "2026-03-04T05:06:07Z");
}

// The path contains both "device_profiles" and "check_in", so the profile handler and the check-in
// handler both see the answer. The profile row created is 'dp-3', taken from data.attributes, not
// the top-level 'dp-2'.
TEST_F(X86OnlyCloudAnswerTest, PathNamingTwoKindsRunsBothHandlersProfileFirst) {
    Answer("m1/device_profiles/check_in",
           R"({"device_profile_id":"dp-2","data":{"attributes":{"device_profile_id":"dp-3","check_in_interval":90}}})");
    EXPECT_TRUE(WaitForRow("SELECT COUNT(*) FROM device_profiles WHERE device_profile_id = 'dp-3'", "1"));
    EXPECT_TRUE(WaitUntil([] { return OrrinClient::CheckInIntervalMs() == 90000u; }));
}

// moved_end_devices mixes the good device's DevEui with a number and non-hex text. Only the good
// device goes: its list entry, its end_devices row and its session. The other device stays, and
// the good device's next uplink is not delivered.
TEST_F(X86OnlyCloudAnswerTest, MovedDeviceIsNoLongerServedAndItsRowsAreGone) {
    ASSERT_TRUE(GoodUplinkIsDelivered(0));
    // Precondition: the session maps to exactly one device row, so the later count drop of one is
    // this device.
    ASSERT_EQ(Rows(DeviceOfGoodSession("id")).size(), 1u);
    const size_t devices = Rows("SELECT id FROM end_devices").size();
    Answer("m1/gateways/x/check_in",
           R"({"data":{"attributes":{"moved_end_devices":["00-80-00-00-00-00-aa-01", 17, "not hex"]}}})");
    // The in-memory removal is waited for first. The row counts after it are checked without
    // waiting.
    ASSERT_TRUE(WaitUntil([] { return Devices().Find(GoodDevAddr) == nullptr; }));
    EXPECT_EQ(Rows("SELECT id FROM end_devices").size(), devices - 1);
    EXPECT_TRUE(Rows("SELECT id FROM sessions WHERE dev_addr = " + std::to_string(GoodDevAddr)).empty());
    EXPECT_TRUE(Devices().Find(OtherDevAddr) != nullptr);
    // Expected to fail only after GoodUplinkIsDelivered's full 30 s MQTT wait, so this line is
    // slow by design.
    EXPECT_FALSE(GoodUplinkIsDelivered(1));
}

// Publishes answers that are not JSON, cut short, nested 3000 deep, lack path or result, or have
// mistyped members. Each should be logged and change nothing, while the server keeps serving.
TEST_F(X86OnlyCloudAnswerTest, BadAnswersAreLoggedAndChangeNothing) {
    const auto before = DatabaseContent();
    const size_t profiles = DeviceProfiles().Count();
    const size_t networkProfiles = NetworkProfiles().Count();
    // 100000 numbers ending in a string. A handler that walks lists element by element meets a
    // wrong type on every entry.
    std::string hugeArray = "[";
    for (int i = 0; i < 100000; ++i) hugeArray += "17,";
    hugeArray += "\"x\"]";
    const std::string bad[] = {
        "not json at all",
        "{\"path\":\"m1/device_profiles/x\",\"result\":{\"device_profile_id\":\"cut",
        std::string(3000, '[') + std::string(3000, ']'),
        "[\"m1/device_profiles/x\"]",
        R"({"result":{"device_profile_id":"dp-x"}})",
        R"({"path":"m1/device_profiles/x"})",
        R"({"path":17,"result":{"device_profile_id":"dp-x"}})",
        R"({"path":"m1/device_profiles/x","result":{"device_profile_id":17,"rx_delay_1":2}})",
        R"({"path":"m1/network_profiles/x","result":{"id":"u","redundancy":3}})",
        R"({"path":"m1/application_networks/x","result":["an-x"]})",
        R"({"path":"m1/gateways/x/check_in","result":{"data":"attributes"}})",
        R"({"path":"m1/gateways/x/check_in","result":{"data":{"attributes":{"check_in_interval":"3600",
            "moved_end_devices":"00-80-00-00-00-00-aa-01","device_profiles":{"device_profile_id":"dp-x"},
            "network_profiles":[1,2,3],"kivrel":{"enabled":true,"account_key":"k","server_name":"s",
            "app_store_url":"u"},"policies":"join-request-filter","unknown":{"a":[1]}}}}})",
        "{\"path\":\"m1/gateways/x/check_in\",\"result\":{\"data\":{\"attributes\":{\"moved_end_devices\":" +
            hugeArray + ",\"device_profiles\":" + hugeArray + "}}}}",
        R"({"path":"m1/things/x","result":{"device_profile_id":"dp-x"},"extra":[1,2]})",
    };
    // Published on the same topic one after another, then the marker follows.
    for (const std::string& payload : bad) ASSERT_TRUE(application->Publish("lora/orrin", payload));
    // Answers are handled in order: once the marker is stored, every bad one was seen.
    Answer("m1/device_profiles/marker", R"({"device_profile_id":"marker"})");
    ASSERT_TRUE(WaitForRow("SELECT COUNT(*) FROM device_profiles WHERE device_profile_id = 'marker'", "1"));
    // The row is written before the record joins the list.
    ASSERT_TRUE(WaitUntil([] { return DeviceProfiles().Find("marker") != nullptr; }));

    // The marker row is the one expected change. Every device_profiles row containing "marker" is
    // dropped before the comparison with the snapshot.
    auto after = DatabaseContent();
    std::vector<std::string>& rows = after["device_profiles"];
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const std::string& row) { return row.find("marker") != std::string::npos; }),
               rows.end());
    EXPECT_EQ(after, before);
    // Plus one for the marker. No bad answer added a profile, even the ones naming 'dp-x'.
    EXPECT_EQ(DeviceProfiles().Count(), profiles + 1);
    EXPECT_EQ(NetworkProfiles().Count(), networkProfiles);
    // The check-in answer's interval "3600" is text, so it is skipped and the interval stays at
    // 3600000 ms.
    EXPECT_EQ(OrrinClient::CheckInIntervalMs(), 3600000u);
    EXPECT_TRUE(Devices().Find(GoodDevAddr) != nullptr);
    // These texts are matched as fragments of the server's log lines and must stay in step with
    // the server's wording.
    EXPECT_TRUE(log.Contains("Failed to parse Orrin message"));
    EXPECT_TRUE(log.Contains("Failed to Orrin message missing 'path' or 'result'"));
    EXPECT_TRUE(log.Contains("ORRIN: device profile without an id text, ignored"));
    EXPECT_TRUE(GoodUplinkIsDelivered(0));
}

// A first report closes the period that includes the fixture's setup traffic and shows reports
// reach the connector. Then two good uplinks and one frame with a broken MIC are sent, and two
// join response times are planted. The second report must show pkt_up 2, mic_fails 1 and
// join_response_avg (300 + 100) / 2 = 200. The same attributes must also go out on MQTT, and a
// third report with no traffic must be all zeros.
TEST_F(X86OnlyCloudAnswerTest, StatisticsReportCarriesTheCountsOfItsPeriodToTheConnectorAndMqtt) {
    SetNetworkKey("orrinEnabled", true);
    SetNetworkKey("orrinNetworkStats", true);
    // The hook is installed by the fixture's InstallSubsystems. An empty hook ends the test here.
    const auto& report = Subsystems().reportNetworkStatistics;
    ASSERT_TRUE(report);
    // Its request is consumed here so the next NextRequest gets the second report.
    report();
    ASSERT_TRUE(NextRequest().has_value());

    ASSERT_TRUE(GoodUplinkIsDelivered(0));
    ASSERT_TRUE(GoodUplinkIsDelivered(1));
    // Frame 2 with its MIC broken.
    std::string broken = GoodFrames[2];
    // Flipping the last hex digit between '0' and '1' changes one bit of the MIC, so the frame
    // counts as a MIC failure.
    broken.back() = broken.back() == '0' ? '1' : '0';
    SendUpstream(forwarder.PushData(PushBody({Rxpk(broken)})), true);
    {
        // Written under the statistics lock that the report takes, so the report reads both values
        // as one set.
        std::lock_guard<VDR::Lock> guard(networkStatistics.lock);
        networkStatistics.joinResponseTimes = {300, 100};
    }
    const std::string topic = std::string("lora/") + Identity + "/network_stats";
    // Subscribed before the report so the event cannot pass before the subscription is in place.
    MqttTestClient watcher(broker.Port(), {topic});
    report();

    std::optional<Json::Value> request = NextRequest();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["path"], std::string("m1/gateways/") + Identity + "/network_statistics");
    EXPECT_FALSE(request->isMember("method"));
    EXPECT_EQ((*request)["request"]["id"], Identity);
    EXPECT_EQ((*request)["request"]["data"]["type"], "network_statistics");
    const Json::Value& attributes = (*request)["request"]["data"]["attributes"];
    EXPECT_EQ(attributes["stelvar_serial"], "SN-1");
    EXPECT_EQ(attributes["pkt_up"], 2);
    EXPECT_EQ(attributes["mic_fails"], 1);
    EXPECT_EQ(attributes["join_requests"], 0);
    EXPECT_EQ(attributes["join_response_avg"], 200);
    // The report carries exactly 31 attributes. A member added or dropped fails here.
    EXPECT_EQ(attributes.size(), 31u);
    MqttTestClient::Message event;
    ASSERT_TRUE(watcher.WaitFor(topic, event, 30000));
    EXPECT_EQ(Parse(event.payload), attributes);

    // No traffic since: every count and response time of the next period is 0.
    report();
    request = NextRequest();
    ASSERT_TRUE(request.has_value());
    // stelvar_serial is text, so it is the one member left out of the zero check.
    for (const std::string& name : (*request)["request"]["data"]["attributes"].getMemberNames()) {
        if (name == "stelvar_serial") continue;
        EXPECT_EQ((*request)["request"]["data"]["attributes"][name], 0) << name;
    }
}

// Each case turns the report off in a different way: statistics switched off, orrinEnabled given
// as text instead of a boolean, or no card EUI (all ones). None must send a request, and
// reportedStatistics.rx_pkts must not move, so the uplink stays counted for a later report.
TEST_F(X86OnlyCloudAnswerTest, StatisticsReportSwitchedOffSendsNothingAndKeepsCounting) {
    struct Off {
        const char* name;
        Json::Value enabled, stats;
        uint64_t cardEui;
    };
    const Off cases[] = {
        {"stats off", true, false, 0x0011223344556677ULL},
        {"enabled as text", "true", true, 0x0011223344556677ULL},
        {"no card EUI", true, true, UINT64_MAX},
    };
    ASSERT_TRUE(GoodUplinkIsDelivered(0));
    // Snapshot after one uplink. A report that ran would have changed this value.
    const uint32_t reported = reportedStatistics.rx_pkts.load();
    const std::string topic = std::string("lora/") + Identity + "/network_stats";
    // Queued after the cases, on the queue their event would have taken: once
    // it is at the broker, an event of theirs would be too.
    const std::string marker = std::string("lora/") + Identity + "/marker";
    // Watches both topics before any case runs, so a stray statistics event would be seen.
    MqttTestClient watcher(broker.Port(), {topic, marker});
    for (const Off& c : cases) {
        SetNetworkKey("orrinEnabled", c.enabled);
        SetNetworkKey("orrinNetworkStats", c.stats);
        CardEuiValue = c.cardEui;
        Subsystems().reportNetworkStatistics();
        // Three rounds of 100 ms; a request arriving later than that would go unnoticed.
        EXPECT_FALSE(NextRequest(300).has_value()) << c.name;
        EXPECT_EQ(reportedStatistics.rx_pkts.load(), reported) << c.name;
    }
    // Queued after the cases on the path their event would take. Once it arrives, any event of
    // theirs would have arrived first.
    ASSERT_TRUE(QueueMqttMessage(Identity, "marker", "{}"));
    MqttTestClient::Message received;
    ASSERT_TRUE(watcher.WaitFor(marker, received, 30000));
    // No statistics event reached the broker during any case.
    EXPECT_EQ(watcher.Count(topic), 0u);
}

}  // namespace
}  // namespace Robustness
