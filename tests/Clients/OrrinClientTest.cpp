// The requests to the cloud connector, received by a UDP recorder on the
// connector's port: the check-in and its interval, queued requests in order,
// reports sent at once.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Clients/CloudLink.h"
#include "Clients/OrrinClient.h"
#include "Clients/OrrinThread.h"
#include "Device/AdrPolicy.h"
#include "Device/DeviceProfile.h"
#include "NetworkServer/StopFlag.h"
#include "Support/FreePort.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Utilities/Configuration.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/UdpSocket.h"

namespace {

// The gateway identity that the expected paths and ids carry. Its hex pairs are those of
// CardEuiValue, which the fixture sets.
const char* const Identity = "00-11-22-33-44-55-66-77";

// Each test gets its own connector_ socket on a free loopback port. The tests share process-wide
// state: configuration, gateway values, the CloudLink queue, peers and the profile lists. The
// fixture resets all of it before and after each test, so no test sees another's leftovers.
class OrrinClientTest : public ::testing::Test {
protected:
    // Binding connector_ first and then writing its port to "udp.orrinPort" makes every datagram
    // the client sends land in connector_. The check-in interval is 3600 seconds, which is the
    // 3600000 ms that the interval test advances its clock by.
    OrrinClientTest() {
        const uint16_t port = FreeUdpPort();
        EXPECT_TRUE(connector_.Open(port, 0, "127.0.0.1"));
        {
            // The configuration document is shared with the code under test. It is replaced whole,
            // under its recursive mutex, so no key from an earlier test survives.
            std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
            Json::Value& configuration = ConfigurationDocument();
            configuration = Json::Value(Json::objectValue);
            configuration["udp"]["orrinPort"] = port;
            configuration["network"]["orrinCheckinInterval"] = 3600;
            // This value comes back as the updated_at of the join-request-filter policy in the
            // check-in, as the expected text in CheckInIsCompactSorted shows.
            configuration["trafficManager"]["updated_at"] = "2026-01-01T00:00:00Z";
        }
        GatewaySerial = "SN-1";
        GatewayVendorId = "V1";
        GatewayProductId = "P1";
        FirmwareVersion = "5.3.0";
        CardEuiValue = 0x0011223344556677ULL;
        // A link or queued requests left by an earlier test are dropped here. StopFlag is cleared
        // so that a thread started later keeps running.
        CloudLink::Close();
        CloudLink::ClearQueue();
        StopFlag = false;
    }
    // The thread is stopped first, so it no longer reads the configuration or clock_ while they
    // are being reset. After that the link, the peers, both lists, the configuration and the
    // startup values go back to empty.
    ~OrrinClientTest() override {
        StopThread();
        CloudLink::Close();
        CloudLink::ClearQueue();
        // A default-built Peers replaces any redundancyStatus callback that a test installed.
        OrrinClient::SetPeers(OrrinClient::Peers());
        ClearList(DeviceProfiles());
        ClearList(AdrPolicies());
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument() = Json::Value(Json::objectValue);
        ResetStartupValues();
    }

    // Removes entries one at a time from index 0, under the list's own mutex, until AtUnlocked(0)
    // finds nothing. It serves DeviceProfiles and AdrPolicies alike, since both offer ListMutex,
    // AtUnlocked and Remove by key.
    template <typename List>
    static void ClearList(List& list) {
        std::lock_guard<std::mutex> guard(list.ListMutex());
        while (auto first = list.AtUnlocked(0)) list.Remove(first->key);
    }

    // OrrinThread runs with a null argument. Its first datagram is the check-in, which each test
    // reads with Next before anything else.
    void StartThread() {
        thread_ = std::thread([] { OrrinThread(nullptr); });
    }
    // Returns at once when no thread runs, so the destructor can call it after a test that already
    // stopped the thread. StopFlag is set to make OrrinThread return, then cleared after the join
    // for the next start.
    void StopThread() {
        if (!thread_.joinable()) return;
        StopFlag = true;
        thread_.join();
        StopFlag = false;
    }

    // The next datagram at the connector, within `timeoutMs`.
    std::optional<std::string> Next(uint32_t timeoutMs = 3000) {
        // 65536 bytes holds any UDP datagram. Each failed Receive counts as 100 ms, so the default
        // 3000 allows 30 receive calls before giving up.
        uint8_t buffer[65536];
        for (uint32_t waited = 0; waited < timeoutMs; waited += 100) {
            const int32_t received = connector_.Receive(nullptr, buffer, sizeof buffer);
            if (received >= 0) return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(received));
        }
        return std::nullopt;
    }

    // A text that is not JSON records a failure showing the text, but a value is still returned so
    // the test goes on to its own checks.
    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        EXPECT_TRUE(ParseJsonText(text, value)) << text;
        return value;
    }

    UdpSocket connector_;
    // A test's clock, when it installs one: the fixture owns it, as the link
    // thread reads it until the fixture stops the thread.
    std::optional<ManualClock> clock_;
    // Joinable only between StartThread and StopThread.
    std::thread thread_;
};

// A request without a "path", or one that is not an object at all, is refused and nothing is
// queued. With a path it is queued as compact JSON with its keys in order, and a "request" member
// holding the gateway serial is added.
TEST_F(OrrinClientTest, RequestWithoutPathIsNotQueued) {
    Json::Value request;
    request["method"] = "GET";
    EXPECT_FALSE(OrrinClient::QueueRequest(request));
    Json::Value notAnObject = "m1/x";
    EXPECT_FALSE(OrrinClient::QueueRequest(notAnObject));
    EXPECT_EQ(CloudLink::QueuedCount(), 0u);

    request["path"] = "m1/x";
    EXPECT_TRUE(OrrinClient::QueueRequest(request));
    CloudLink::QueuedRequest queued;
    ASSERT_TRUE(CloudLink::Take(queued));
    EXPECT_EQ(queued.path, "m1/x");
    EXPECT_EQ(queued.text, "{\"method\":\"GET\",\"path\":\"m1/x\",\"request\":{\"stelvar_serial\":\"SN-1\"}}\n");
}

// No link is opened by the test: the thread sends the check-in itself. The device-profile row is
// reported under "uuid" from device_profile_id. The spectral-scan time comes from the client, so
// the expected text asks it rather than fixing a value.
TEST_F(OrrinClientTest, CheckInIsCompactSortedWithTheListsAndEndsInALineFeed) {
    DeviceProfileRow row;
    row.id = 4;
    row.device_profile_id = "dp-1";
    row.updated_at = "2026-01-02T03:04:05Z";
    DeviceProfiles().AddOrReplace(std::make_shared<DeviceProfile>(row), true);
    StartThread();

    std::optional<std::string> checkIn = Next();
    ASSERT_TRUE(checkIn.has_value());
    const std::string expected =
        std::string("{\"method\":\"POST\",\"path\":\"m1/gateways/") + Identity +
        "/check_in\",\"request\":{\"data\":{\"attributes\":{\"application_networks\":[],\"check_in_interval\":3600,"
        "\"device_profiles\":[{\"updated_at\":\"2026-01-02T03:04:05Z\",\"uuid\":\"dp-1\"}],\"helmar_version\":"
        "\"5.3.0\",\"network_profiles\":[],\"policies\":[{\"type\":\"join-request-filter\",\"updated_at\":"
        "\"2026-01-01T00:00:00Z\"}],\"product_id\":\"P1\",\"spectral_scan\":{\"updated_at\":\"" +
        OrrinClient::SpectralScanSettingsTime() +
        "\"},\"stelvar_serial\":\"SN-1\",\"vendor_id\":\"V1\"},\"type\":\"check_in\"},\"id\":\"" + Identity +
        "\",\"stelvar_serial\":\"SN-1\"}}\n";
    EXPECT_EQ(*checkIn, expected);
}

// CloudLink is opened without the thread, so CheckIn queues its request and Take reads it back. A
// null redundancy status and an empty ADR list leave both keys out. One policy and a status object
// bring both keys in.
TEST_F(OrrinClientTest, CheckInCarriesAdrPoliciesAndRedundancyOnlyWhenThereAreAny) {
    ASSERT_TRUE(CloudLink::Open());
    OrrinClient::Peers peers;
    peers.redundancyStatus = [] { return Json::Value(); };
    OrrinClient::SetPeers(peers);
    OrrinClient::CheckIn();
    CloudLink::QueuedRequest queued;
    ASSERT_TRUE(CloudLink::Take(queued));
    Json::Value attributes = Parse(queued.text)["request"]["data"]["attributes"];
    EXPECT_FALSE(attributes.isMember("adr_policies"));
    EXPECT_FALSE(attributes.isMember("redundancy"));

    AdrPolicyRow policy;
    policy.id = 1;
    policy.adr_policy_uuid = "ap-1";
    policy.updated_at = "2026-02-03T04:05:06Z";
    AdrPolicies().AddOrReplace(std::make_shared<AdrPolicy>(policy), true);
    peers.redundancyStatus = [] {
        Json::Value status;
        status["role"] = "primary";
        status["paired"] = true;
        return status;
    };
    OrrinClient::SetPeers(peers);
    OrrinClient::CheckIn();
    ASSERT_TRUE(CloudLink::Take(queued));
    attributes = Parse(queued.text)["request"]["data"]["attributes"];
    EXPECT_EQ(attributes["adr_policies"], Parse(R"([{"updated_at":"2026-02-03T04:05:06Z","uuid":"ap-1"}])"));
    EXPECT_EQ(attributes["redundancy"]["role"], "primary");
}

// emplace makes the fixture's clock, which the link thread reads, so the interval passes only when
// the test advances it.
TEST_F(OrrinClientTest, SecondCheckInFollowsOnlyWhenMoreThanTheIntervalHasPassed) {
    ManualClock& clock = clock_.emplace();
    StartThread();
    ASSERT_TRUE(Next().has_value());

    // Queued requests leave in order, one datagram each.
    OrrinClient::FetchDeviceProfile("dp-9");
    OrrinClient::FetchApplicationNetwork("00-11-22-33-44-55-66-88");
    std::optional<std::string> first = Next();
    std::optional<std::string> second = Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Parse(*first)["path"], "m1/device_profiles/dp-9");
    EXPECT_EQ(Parse(*first)["method"], "GET");
    EXPECT_EQ(Parse(*second)["path"], "m1/application_networks/00-11-22-33-44-55-66-88");

    // Advancing exactly 3600000 ms, the interval, brings no check-in within 500 ms. One more
    // millisecond does, so the interval has to be exceeded, not just reached.
    clock.AdvanceMs(3600000);
    EXPECT_FALSE(Next(500).has_value());
    clock.AdvanceMs(1);
    std::optional<std::string> checkIn = Next();
    ASSERT_TRUE(checkIn.has_value());
    EXPECT_EQ(Parse(*checkIn)["path"], std::string("m1/gateways/") + Identity + "/check_in");
    StopThread();
}

// An answer of 60 seconds leaves the interval at 3600000 ms, while 61 sets 61000 ms. Advancing
// 61001 ms, just past the new interval, brings a check-in that reports 61.
TEST_F(OrrinClientTest, IntervalFromAnAnswerTakesEffectAndIsReported) {
    ManualClock& clock = clock_.emplace();
    StartThread();
    ASSERT_TRUE(Next().has_value());
    OrrinClient::HandleCheckInResult(Parse(R"({"data":{"attributes":{"check_in_interval":60}}})"));
    EXPECT_EQ(OrrinClient::CheckInIntervalMs(), 3600000u);
    OrrinClient::HandleCheckInResult(Parse(R"({"data":{"attributes":{"check_in_interval":61}}})"));
    EXPECT_EQ(OrrinClient::CheckInIntervalMs(), 61000u);

    clock.AdvanceMs(61001);
    std::optional<std::string> checkIn = Next();
    ASSERT_TRUE(checkIn.has_value());
    EXPECT_EQ(Parse(*checkIn)["request"]["data"]["attributes"]["check_in_interval"], 61);
    StopThread();
}

// Also before the link thread has opened the cloud socket.
TEST_F(OrrinClientTest, EndDeviceReportGoesOutAtOnce) {
    // The report skips the queue: QueuedCount stays 0, and a datagram reaches connector_ even
    // though the fixture closed CloudLink and no thread runs. The comparison is on parsed JSON, so
    // key order does not matter. The device's attributes gain the gateway serial.
    OrrinClient::ReportEndDevice(Parse(R"({"deveui":"00-80-00-00-00-00-00-01","class":"A"})"));
    EXPECT_EQ(CloudLink::QueuedCount(), 0u);
    std::optional<std::string> report = Next();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(Parse(*report), Parse(std::string(R"({"method":"PUT","path":"m1/gateways/)") + Identity +
                                     R"(/end_devices/00-80-00-00-00-00-00-01","request":{"id":")" + Identity +
                                     R"(","stelvar_serial":"SN-1","data":{"type":"gateways","attributes":
                                     {"deveui":"00-80-00-00-00-00-00-01","class":"A","stelvar_serial":"SN-1"}}}})"));
}

// The first text lacks its closing brace, so it is logged and not queued. The second is queued
// under the path that the expected text gives for this EUI, with its object placed as the
// attributes.
TEST_F(OrrinClientTest, SpectralScanResultIsPostedOnlyWhenItIsJson) {
    LogCapture log;
    OrrinClient::PostSpectralScan(0x0016C001FF10A235ULL, "{\"freq\":868100000,\"points\":[1,2]");
    EXPECT_TRUE(log.Contains("ORRIN Spectral scan json is invalid, ignoring"));
    EXPECT_EQ(CloudLink::QueuedCount(), 0u);

    OrrinClient::PostSpectralScan(0x0016C001FF10A235ULL, "{\"freq\":868100000,\"points\":[1,2]}");
    CloudLink::QueuedRequest queued;
    ASSERT_TRUE(CloudLink::Take(queued));
    EXPECT_EQ(queued.path, "m1/gateways/00-16-c0-01-ff-10-a2-35/spectral_scans");
    EXPECT_EQ(Parse(queued.text)["request"]["data"],
              Parse(R"({"type":"spectral_scans","attributes":{"freq":868100000,"points":[1,2]}})"));
    EXPECT_TRUE(log.Contains("ORRIN: Posting scan result: "));
}

}  // namespace

namespace {

// A text holding a NUL (which a stored text would end at) is left out too.
TEST(OrrinEndDeviceInfoTest, TextsLoseDoubleQuotesOtherTypesAreLeftOutAndClassDefaultsToA) {
    // Each case gives the device's info, the record before the call, and the record expected after
    // it.
    struct Case {
        const char* source;
        const char* record;  // before
        const char* expected;
    };
    // The cases cover four things. First, quotes are stripped from a string, the number and the
    // null are left out, keys are renamed and class_type A is added. Second, an empty source keeps
    // an existing class C. Third, an array source turns a null class_type into A. Fourth, a string
    // holding a NUL is left out.
    const Case cases[] = {
        {R"({"SerialNumber":"S\"1\"","ProductID":7,"Name":"n","HardwareVersion":null,"FirmwareVersion":"1.2"})", "{}",
         R"({"serial_number":"S1","name":"n","firmware_version":"1.2","class_type":"A"})"},
        {"{}", R"({"class_type":"C"})", R"({"class_type":"C"})"},
        {R"(["SerialNumber"])", R"({"class_type":null})", R"({"class_type":"A"})"},
        {R"({"SerialNumber":"S\u0000x","Name":"n"})", "{}", R"({"name":"n","class_type":"A"})"},
    };
    for (const Case& c : cases) {
        Json::Value record;
        ASSERT_TRUE(ParseJsonText(c.record, record));
        Json::Value source;
        ASSERT_TRUE(ParseJsonText(c.source, source));
        // The record is changed in place, so keys already in it, such as class_type, take part in
        // the result.
        OrrinClient::ParseEndDeviceInfo(source, record);
        Json::Value expected;
        ASSERT_TRUE(ParseJsonText(c.expected, expected));
        EXPECT_EQ(record, expected) << c.source;
    }
}

}  // namespace
