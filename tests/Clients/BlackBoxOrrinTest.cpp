// The running nimbra and its cloud connector's two ends: a UDP recorder on
// `orrinPort` in place of the connector's request port, and answers published
// on "lora/orrin" of a broker of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Lora/Security.h"
#include "Support/FakeForwarder.h"
#include "Support/FreePort.h"
#include "Support/MosquittoBroker.h"
#include "Support/MqttTestClient.h"
#include "Support/NimbraProcess.h"
#include "Support/ProcessMemory.h"
#include "Support/SqliteTool.h"
#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/JsonText.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/PlatformPaths.h"

namespace {

const char* const Identity = "00-11-22-33-44-55-66-77";
constexpr uint64_t GatewayEui = 0x0016C001FF10A235ULL;
constexpr uint32_t DevAddr = 0x26011234;
const char* const DevEuiHex = "0080000000000001";
const char* const NwkSKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const AppSKeyHex = "000102030405060708090a0b0c0d0e0f";

using Clock = std::chrono::steady_clock;

// A server serving has the cloud's topic granted by the broker within this: a
// bound for one that never subscribes.
constexpr uint32_t SubscribedWithinMs = 10000;

std::string Content(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often `text` occurs in `output`.
size_t Occurrences(const std::string& output, const std::string& text) {
    size_t count = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
    return count;
}

class BlackBoxOrrinTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.Write("var/config/device_info.json", R"({"deviceId":"SN-BB","productId":"P-BB","vendorId":"V-BB"})");
        const uint16_t orrinPort = FreeUdpPort();
        ASSERT_TRUE(connector_.Open(orrinPort, 0, "127.0.0.1"));
        config_["db"] = root_.File("data/nimbra.db");
        config_["log"]["console"] = true;
        config_["log"]["level"] = 60;
        config_["network"]["eui"] = "0011223344556677";
        config_["network"]["key"] = "000102030405060708090a0b0c0d0e0f";
        config_["network"]["orrinEnabled"] = true;
        config_["network"]["orrinNetworkStats"] = true;
        config_["network"]["orrinCheckinInterval"] = 60;
        config_["lora"]["frequencyBand"] = "EU868";
        config_["udp"]["upstreamPort"] = FreeUdpPort();
        config_["udp"]["downstreamPort"] = FreeUdpPort();
        config_["udp"]["appPortUp"] = FreeUdpPort();
        config_["udp"]["appPortDown"] = FreeUdpPort();
        config_["udp"]["orrinPort"] = orrinPort;
        config_["mqtt"]["enabled"] = true;
        config_["mqtt"]["host"] = "127.0.0.1";
        config_["mqtt"]["port"] = broker_.Port();
        mqtt_.emplace(broker_.Port(), std::vector<std::string>{"lora/+/+"});
        ASSERT_TRUE(mqtt_->Connected());
    }

    void Start(const std::map<std::string, std::string>& environment = {}) {
        const std::string path = root_.Write("nimbra.conf", config_.toStyledString());
        server_.emplace(std::vector<std::string>{"-c", path, "--var-run", root_.Path() + "/var", "--lora-eui",
                                                 "0011223344556677"},
                        root_.Path(), environment);
        ASSERT_TRUE(server_->WaitUntilServing(Port("upstreamPort"))) << server_->Output();
        // The gateway is recorded once its PULL_DATA is acknowledged and logged.
        std::optional<FakeForwarder::Bytes> answer = forwarder_.PullUntilAnswered(Port("downstreamPort"));
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(server_->WaitForOutput("|SEEN|PULL-DATA|", 30000)) << server_->Output();
        // Answers take two routes, each open only some time after the server serves.
        ASSERT_TRUE(server_->WaitForOutput("granted_qos: 2 topic: lora/orrin\n", SubscribedWithinMs))
            << server_->Output();
        ASSERT_TRUE(WaitUntilUdpPortBound(Port("appPortDown"), StartUpBoundMs)) << server_->Output();
    }

    void Stop() {
        server_->Signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(server_->WaitForExit(15000, status));
        EXPECT_EQ(status, 0);
    }

    uint16_t Port(const char* key) const { return static_cast<uint16_t>(config_["udp"][key].asUInt()); }

    // The next request whose path ends in `suffix`, as text; other requests are passed over.
    std::optional<std::string> NextRequest(const std::string& suffix, uint32_t timeoutMs) {
        uint8_t buffer[65536];
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            const int32_t received = connector_.Receive(nullptr, buffer, sizeof buffer);
            if (received <= 0) continue;
            std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(received));
            const std::string path = Parse(text)["path"].asString();
            if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                return text;
        }
        return std::nullopt;
    }

    void Answer(const std::string& path, const std::string& result) {
        ASSERT_TRUE(mqtt_->Publish("lora/orrin", "{\"path\":\"" + path + "\",\"result\":" + result + "}"));
    }

    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        ParseJsonText(text, value);
        return value;
    }

    // The device and its session, written to the disk file the server loads.
    void StoreDevice() {
        const std::string savedRoot = PlatformPaths::Root();
        PlatformPaths::SetRoot(root_.Path());
        {
            TempDir work;
            LoraDatabase db(config_["db"].asString(), work.Path());
            db.Initialize();
            ASSERT_TRUE(db.AddDeviceSession(DevAddr, Lora::EUI(std::string(DevEuiHex)), Lora::EUI(0x70B3D57ED0000001ULL),
                                            Lora::EUI(0x70B3D57ED0000001ULL), 0x13,
                                            Lora::CypherKey(std::string(NwkSKeyHex)),
                                            Lora::CypherKey(std::string(AppSKeyHex)), 0, 0, std::string(),
                                            std::string(), std::string()));
            ASSERT_EQ(db.Backup(true), 0);
        }
        PlatformPaths::SetRoot(savedRoot);
    }

    // An unconfirmed uplink of the stored device with FPort 1 in a PUSH_DATA body.
    static std::string UplinkBody(uint16_t fcnt) {
        uint8_t frame[32] = {};
        size_t length = 0;
        frame[length++] = 0x40;
        WriteU32LittleEndian(frame + length, DevAddr);
        length += 4;
        frame[length++] = 0x00;
        WriteU16LittleEndian(frame + length, fcnt);
        length += 2;
        frame[length++] = 1;
        const uint8_t text[] = {'h', 'i'};
        CryptFrmPayload(text, sizeof text, Lora::CypherKey(std::string(AppSKeyHex)), DevAddr, true, fcnt,
                        frame + length);
        length += sizeof text;
        ComputeDataMic(frame, static_cast<uint32_t>(length), Lora::CypherKey(std::string(NwkSKeyHex)), DevAddr, true,
                       fcnt, frame + length);
        length += 4;
        Json::Value rxpk;
        rxpk["tmst"] = 5000000;
        rxpk["chan"] = 0;
        rxpk["rfch"] = 0;
        rxpk["freq"] = 868.1;
        rxpk["stat"] = 1;
        rxpk["modu"] = "LORA";
        rxpk["datr"] = "SF7BW125";
        rxpk["codr"] = "4/5";
        rxpk["lsnr"] = 9.5;
        rxpk["rssi"] = -50;
        rxpk["size"] = static_cast<Json::UInt>(length);
        rxpk["data"] = Base64Encode(frame, length);
        Json::Value body;
        body["rxpk"].append(rxpk);
        return Json::FastWriter().write(body);
    }

    // Sends an uplink of the stored device; true when its "up" event came.
    bool UplinkIsServed(uint16_t fcnt) {
        const std::string topic = "lora/00-80-00-00-00-00-00-01/up";
        const size_t before = mqtt_->Count(topic);
        forwarder_.Send(Port("upstreamPort"), forwarder_.PushData(UplinkBody(fcnt)));
        return WaitUntil([&] { return mqtt_->Count(topic) > before; }, std::chrono::seconds(5),
                         std::chrono::milliseconds(100));
    }

    TempDir root_;
    MosquittoBroker broker_;
    UdpSocket connector_;
    FakeForwarder forwarder_{GatewayEui};
    Json::Value config_{Json::objectValue};
    std::optional<MqttTestClient> mqtt_;
    std::optional<NimbraProcess> server_;
};

// An answer's check-in interval is at least 61 s: this test takes a little
// over a minute. The configured 120 s lies far enough from it that the gap
// between the check-ins tells which interval the server waited, however late
// either check-in reaches the test on a busy machine.
TEST_F(BlackBoxOrrinTest, ChecksInAtStartAndAgainAfterTheIntervalAnAnswerSets) {
    config_["network"]["orrinCheckinInterval"] = 120;
    Start();
    std::optional<std::string> first = NextRequest("/check_in", 30000);
    ASSERT_TRUE(first.has_value()) << server_->Output();
    const auto firstAt = Clock::now();
    // Compact, members sorted, a closing line feed: as jsoncpp's compact writer writes it.
    EXPECT_EQ(*first, Json::FastWriter().write(Parse(*first)));
    EXPECT_EQ(first->back(), '\n');
    const Json::Value request = Parse(*first);
    EXPECT_EQ(request["path"], std::string("m1/gateways/") + Identity + "/check_in");
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["request"]["id"], Identity);
    EXPECT_EQ(request["request"]["stelvar_serial"], "SN-BB");
    const Json::Value& attributes = request["request"]["data"]["attributes"];
    EXPECT_EQ(attributes["check_in_interval"], 120);
    EXPECT_EQ(attributes["stelvar_serial"], "SN-BB");
    EXPECT_EQ(attributes["vendor_id"], "V-BB");
    EXPECT_EQ(attributes["product_id"], "P-BB");
    EXPECT_FALSE(attributes.isMember("redundancy"));

    Answer("m1/gateways/x/check_in", R"({"data":{"attributes":{"check_in_interval":61}}})");
    std::optional<std::string> second = NextRequest("/check_in", 180000);
    ASSERT_TRUE(second.has_value()) << server_->Output();
    const auto gap = Clock::now() - firstAt;
    EXPECT_GE(gap, std::chrono::seconds(50));
    EXPECT_LT(gap, std::chrono::seconds(100));
    EXPECT_EQ(Parse(*second)["request"]["data"]["attributes"]["check_in_interval"], 61);
    Stop();
}

TEST_F(BlackBoxOrrinTest, StatisticsReportAtStartGoesToTheConnectorAndOutAsAnEvent) {
    Start();
    std::optional<std::string> report = NextRequest("/network_statistics", 10000);
    ASSERT_TRUE(report.has_value()) << server_->Output().substr(0, 20000);
    const Json::Value request = Parse(*report);
    EXPECT_FALSE(request.isMember("method"));
    const Json::Value& attributes = request["request"]["data"]["attributes"];
    EXPECT_EQ(attributes["stelvar_serial"], "SN-BB");
    for (const char* member : {"pkt_up", "pkt_down", "join_requests", "mic_fails", "tx_ack_missed"})
        EXPECT_EQ(attributes[member], 0) << member;
    MqttTestClient::Message event;
    ASSERT_TRUE(mqtt_->WaitFor(std::string("lora/") + Identity + "/network_stats", event, 15000));
    EXPECT_EQ(Parse(event.payload), attributes);
    Stop();
}

TEST_F(BlackBoxOrrinTest, AnswersAreStoredAndAMovedDeviceIsNoLongerServed) {
    StoreDevice();
    Start();
    ASSERT_TRUE(UplinkIsServed(1)) << server_->Output();
    Answer("m1/gateways/x/check_in", R"({"data":{"attributes":{
        "device_profiles":[{"device_profile_id":"dp-1","id":"u-1","rx_delay_1":2,"mac_version":"1.0.3"}],
        "network_profiles":[{"network_profile_id":"np-1","class_type":"C","rx_delay_1":"x"}],
        "application_networks":[{"application_network_uuid":"an-1","eui":"00-11-22-33-44-55-66-aa"}]}}})");
    Answer("m1/device_profiles/u-1", R"({"device_profile_id":"dp-1","rx_delay_1":null})");
    // A value the in-memory profile cannot hold refuses the whole record.
    Answer("m1/network_profiles/np-2", R"({"network_profile_id":"np-2","class_type":"C","class_b_timeout":-5})");
    Answer("m1/network_profiles/np-1", R"({"network_profile_id":"np-1","class_type":"B","rx_delay_1":-1})");
    Answer("m1/gateways/x/check_in", R"({"data":{"attributes":{"moved_end_devices":["00-80-00-00-00-00-00-01"]}}})");
    ASSERT_TRUE(server_->WaitForOutput("|MOVED|", 5000)) << server_->Output();
    EXPECT_FALSE(UplinkIsServed(2));
    Stop();

    const std::string db = config_["db"].asString();
    EXPECT_EQ(SqliteOutput(db, "SELECT device_profile_uuid, rx1_delay, mac_version FROM device_profiles "
                         "WHERE device_profile_id = 'dp-1'"),
              "u-1||1.0.3\n");
    EXPECT_EQ(
        SqliteOutput(db, "SELECT device_class, rx1_delay FROM network_profiles WHERE network_profile_id = 'np-1'"),
        "C|\n");
    EXPECT_EQ(SqliteOutput(db, "SELECT eui FROM application_networks WHERE app_net_uuid = 'an-1'"),
              "00112233445566aa\n");
    EXPECT_EQ(SqliteOutput(db, "SELECT COUNT(*) FROM network_profiles WHERE network_profile_id = 'np-2'"), "0\n");
    EXPECT_EQ(Occurrences(server_->Output(), "has a value out of range, ignored"), 2u);
    EXPECT_EQ(SqliteOutput(db, "SELECT COUNT(*) FROM sessions"), "0\n");
    EXPECT_EQ(SqliteOutput(db, "SELECT COUNT(*) FROM end_devices"), "0\n");
}

// The same new answers arrive twice at once, on MQTT and as datagrams on the
// application port: each id gets exactly one row.
TEST_F(BlackBoxOrrinTest, AnswersOnBothRoutesAtOnceGiveOneRowPerId) {
    Start();
    constexpr int Answers = 200;
    std::vector<std::string> payloads;
    for (int i = 0; i < Answers; ++i) {
        const std::string n = std::to_string(i);
        char eui[17];
        std::snprintf(eui, sizeof eui, "0e5a3c00000a%04x", static_cast<unsigned>(i));
        const std::string answers[] = {
            "{\"path\":\"m1/device_profiles/dp-" + n + "\",\"result\":{\"device_profile_id\":\"dp-" + n +
                "\",\"rx_delay_1\":1}}",
            "{\"path\":\"m1/network_profiles/np-" + n + "\",\"result\":{\"network_profile_id\":\"np-" + n +
                "\",\"class_type\":\"A\"}}",
            "{\"path\":\"m1/application_networks/an-" + n + "\",\"result\":{\"application_network_uuid\":\"an-" +
                n + "\",\"application_network_id\":\"a-" + n + "\",\"eui\":\"" + eui + "\"}}"};
        payloads.push_back(answers[i % 3]);
    }
    std::thread datagrams([this, &payloads] {
        UdpSocket sender;
        if (!sender.Open(0, 0, "127.0.0.1")) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(Port("appPortDown"));
        for (const std::string& payload : payloads) {
            const std::string datagram = "lora/orrin " + payload;
            sender.Send(to, reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<uint16_t>(datagram.size()));
        }
    });
    for (const std::string& payload : payloads) ASSERT_TRUE(mqtt_->Publish("lora/orrin", payload));
    datagrams.join();
    WaitUntil([this] { return Occurrences(server_->Output(), "ORRIN message received") >= 2 * Answers; },
              std::chrono::seconds(30), std::chrono::milliseconds(100));
    ASSERT_EQ(Occurrences(server_->Output(), "ORRIN message received"), 2u * Answers);
    // The stop ends the receiving threads before its final save: every answer
    // logged as received is stored by then.
    Stop();

    const std::string db = config_["db"].asString();
    EXPECT_EQ(SqliteOutput(db, "SELECT COUNT(*), COUNT(DISTINCT device_profile_id) FROM device_profiles "
                         "WHERE device_profile_id LIKE 'dp-%'"),
              "67|67\n");
    EXPECT_EQ(SqliteOutput(db, "SELECT COUNT(*), COUNT(DISTINCT network_profile_id) FROM network_profiles "
                         "WHERE network_profile_id LIKE 'np-%'"),
              "67|67\n");
    EXPECT_EQ(SqliteOutput(db, "SELECT COUNT(*), COUNT(DISTINCT app_net_uuid) FROM application_networks "
                         "WHERE app_net_uuid LIKE 'an-%'"),
              "66|66\n");
}

// At TRACE level: answers that do not parse (cut short, nested past the
// reader's limit) and one that does never show the account key, and a large
// answer nested as deep as is read is logged without a copy per level.
TEST_F(BlackBoxOrrinTest, AccountKeyStaysOutOfTheLogAndLargeAnswersStaySmall) {
    Start();
    const std::string kivrel = "\"kivrel\":{\"enabled\":true,\"account_key\":\"ZEMB-SECRET-7731\"}";
    std::string deep =
        "{\"path\":\"m1/gateways/x/check_in\",\"result\":{\"data\":{\"attributes\":{" + kivrel + ",\"x\":";
    for (int level = 0; level < 80; ++level) deep += "[";
    for (int level = 0; level < 80; ++level) deep += "]";
    deep += "}}}}";
    Answer("m1/gateways/x/check_in", "{\"data\":{\"attributes\":{" + kivrel);  // cut short
    ASSERT_TRUE(mqtt_->Publish("lora/orrin", deep));
    Answer("m1/gateways/x/check_in", "{\"data\":{\"attributes\":{\"y\":[{" + kivrel + "}]," + kivrel + "}}}");

    std::string large = "{\"path\":\"m1/nothing\",\"result\":";
    // The message, the levels and the array.
    const uint32_t levels = JsonNestingLimit - 2;
    for (uint32_t level = 0; level < levels; ++level) large += "{\"a\":";
    large += "[";
    while (large.size() < 1000000) large += "123456789,";
    large += "0]";
    for (uint32_t level = 0; level < levels; ++level) large += "}";
    large += "}";
    ASSERT_TRUE(mqtt_->Publish("lora/orrin", large));
    ASSERT_TRUE(server_->WaitForOutput("\"path\":\"m1/nothing\"", 20000));
    EXPECT_LT(ProcessMemoryKb(server_->Pid(), "VmHWM"), 64u * 1024u);

    const std::string output = server_->Output();
    EXPECT_EQ(Occurrences(output, "Failed to parse Orrin message"), 2u) << output.substr(0, 4000);
    EXPECT_EQ(Occurrences(output, "\"account_key\":\"********\""), 2u);
    EXPECT_EQ(output.find("ZEMB-SECRET"), std::string::npos);
    Stop();
}

// Answers past the size bound or too dense in JSON values are refused
// unparsed with a log line and store nothing; one just within the bounds is
// taken. The memory a large parsed answer took goes back to the system once
// it is done, and a 4 MB answer costs only the copies of its text.
TEST_F(BlackBoxOrrinTest, AnswersPastTheBoundsAreRefusedAndLargeOnesGiveTheirMemoryBack) {
    Start();
    const pid_t pid = server_->Pid();
    const uint64_t idle = ProcessMemoryKb(pid, "VmRSS");
    // The densest answer parsed, 1 MiB: one JSON value per 8 bytes.
    std::string dense = "{\"path\":\"m1/dense\",\"result\":[1234567";
    while (dense.size() + 8 + 2 <= 1048576) dense += ",1234567";
    dense += "]}";
    ASSERT_TRUE(mqtt_->Publish("lora/orrin", dense));
    ASSERT_TRUE(server_->WaitForOutput("\"path\":\"m1/dense\"", 20000)) << server_->Output().substr(0, 4000);
    uint64_t resident = 0;
    WaitUntil([&] { return (resident = ProcessMemoryKb(pid, "VmRSS")) <= idle + 4096; }, std::chrono::seconds(5),
              std::chrono::milliseconds(100));
    EXPECT_LE(resident, idle + 4096);

    // A device-profile answer padded with blanks to `bytes`.
    const auto padded = [](const std::string& id, size_t bytes) {
        const std::string head = "{\"path\":\"m1/device_profiles/" + id + "\",\"result\":{\"device_profile_id\":\"" +
                                 id + "\",\"rx_delay_1\":1";
        return head + std::string(bytes - head.size() - 2, ' ') + "}}";
    };
    std::string zeros = "[0";
    while (zeros.size() < 20000) zeros += ",0";
    const struct {
        std::string payload;
        std::string logLine;  // empty: taken
    } answers[] = {
        {padded("at-bound", 1048576), ""},
        {padded("past-bound", 1048577), "ORRIN message of 1048577 bytes refused, larger than 1048576 bytes"},
        {"{\"path\":\"m1/device_profiles/zeros\",\"result\":{\"device_profile_id\":\"zeros\",\"z\":" + zeros +
             "]}}",
         "JSON values where at most"},
        {padded("four-megabytes", 4000000), "ORRIN message of 4000000 bytes refused, larger than 1048576 bytes"},
    };
    for (const auto& answer : answers) {
        ASSERT_TRUE(mqtt_->Publish("lora/orrin", answer.payload));
        const std::string taken = "ORRIN message received {\"path\":\"m1/device_profiles/at-bound\"";
        const std::string awaited = answer.logLine.empty() ? taken : answer.logLine;
        EXPECT_TRUE(server_->WaitForOutput(awaited, 20000)) << awaited;
    }
    // Twice the largest text, the answer's own and libmosquitto's copy, and the tree of the dense one.
    EXPECT_LT(ProcessMemoryKb(pid, "VmHWM"), idle + 40 * 1024);
    Stop();
    EXPECT_EQ(SqliteOutput(config_["db"].asString(), "SELECT device_profile_id FROM device_profiles WHERE "
                                                     "device_profile_id IN ('at-bound', 'past-bound', 'zeros', "
                                                     "'four-megabytes')"),
              "at-bound\n");
}

// Stubs of the gateway's management tools, first on PATH: each records its
// arguments, one call per line between brackets, into a file of its own. A
// call's record is written at once, so a reader never sees half of one (an
// argument may hold a line end of its own).
class BlackBoxRemoteManagementTest : public BlackBoxOrrinTest {
protected:
    void SetUp() override {
        BlackBoxOrrinTest::SetUp();
        root_.Write("sys/devices/platform/vdr-io/product-id", "PELNO-LORA-A\n");
        config_["network"]["orrinKivrel"] = true;
        for (const char* tool : {"morvath", "curl", "parvex"}) {
            const std::string script =
                std::string("#!/bin/sh\ncall=$(for a in \"$@\"; do printf '[%s]' \"$a\"; done)\nprintf '%s\\n' \"$call\" >> '") +
                root_.File(std::string("calls/") + tool) + "'\n" +
                (std::string(tool) == "parvex" ? "echo old-setting\n" : "");
            chmod(root_.Write(std::string("bin/") + tool, script).c_str(), 0755);
        }
        root_.Write("calls/.keep", "");
    }

    std::string Calls(const char* tool) { return Content(root_.File(std::string("calls/") + tool)); }

    bool WaitForCalls(const char* tool, size_t lines) {
        return WaitUntil(
            [&] {
                const std::string calls = Calls(tool);
                return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n')) >= lines;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(100));
    }

    std::map<std::string, std::string> Path() const {
        return {{"PATH", root_.File("bin") + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")}};
    }
};

TEST_F(BlackBoxRemoteManagementTest, ToolGetsEachValueAsOneArgumentAndNoShellReadsThem) {
    Start(Path());
    const std::string marker = root_.File("ran");
    const std::string key = "k'; touch " + marker + "; echo '$(touch " + marker + ")";
    const std::string server = "https://srv`touch " + marker + "`\nnext";
    const std::string url = "https://store|touch " + marker + "&&x";
    Json::Value kivrel;
    kivrel["enabled"] = true;
    kivrel["account_key"] = key;
    kivrel["server_name"] = server;
    kivrel["app_store_url"] = url;
    Json::Value result;
    result["data"]["attributes"]["kivrel"] = kivrel;
    Answer("m1/gateways/x/check_in", Json::FastWriter().write(result));
    ASSERT_TRUE(WaitForCalls("morvath", 1)) << server_->Output();
    // The server name loses its scheme; the values are otherwise as sent.
    EXPECT_EQ(Calls("morvath"), "[true][" + key + "][srv`touch " + marker + "`\nnext][" + url + "]\n");
    // The two read-backs, each a fixed pipeline.
    EXPECT_EQ(Calls("curl"), "[127.0.0.1/api/remoteManagement/accountKey]\n[127.0.0.1/api/remoteManagement/serverName]\n");
    EXPECT_EQ(Calls("parvex"), "[--jsobj][--path][result]\n[--jsobj][--path][result]\n");

    // Without a boolean `enabled` the tool is told to switch off.
    Answer("m1/gateways/x/check_in", R"({"data":{"attributes":{"kivrel":{"enabled":"yes","account_key":"k"}}}})");
    ASSERT_TRUE(WaitForCalls("morvath", 3));
    const std::string calls = Calls("morvath");
    EXPECT_EQ(calls.substr(calls.rfind('\n', calls.size() - 2) + 1), "[false]\n");
    Stop();
    EXPECT_FALSE(std::ifstream(marker).good());
    EXPECT_EQ(server_->Output().find(key), std::string::npos);
}

}  // namespace
