/*
 * Starts the nimbra binary against a private MQTT broker, a fake packet forwarder and a UDP
 * listener, then checks application traffic end to end: uplinks reaching MQTT and the application
 * port, downlinks queued from both routes, frame counters saved at shutdown, and downlink timing.
 * Each test runs SetUp (which stores the ABP device session on disk), then Start, then its
 * traffic, then Stop. Stop must come before any database check, since the tests read what the
 * server wrote out on exit. Uplinks are built here with the session keys so the server can verify
 * and decipher them.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <json/json.h>

#include <chrono>
#include <optional>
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
#include "Support/ServingConfiguration.h"
#include "Support/SqliteTool.h"
#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/PlatformPaths.h"

namespace {

// Device address written into every uplink and checked in the downlink frame.
constexpr uint32_t DevAddr = 0x26011234;
constexpr uint64_t GatewayEui = 0x0016C001FF10A235ULL;
const char* const DevEuiHex = "0080000000000001";
const char* const DevEuiText = "00-80-00-00-00-00-00-01";
const char* const AppEuiHex = "70b3d57ed0000001";
const char* const NwkSKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const AppSKeyHex = "000102030405060708090a0b0c0d0e0f";

// A server serving has its topics granted by the broker within this: a bound
// for one that never subscribes.
constexpr uint32_t SubscribedWithinMs = 10000;

// MQTT topic for one event of the stored device, built from the dash-separated EUI, such as
// lora/<DevEuiText>/up.
std::string Topic(const char* event) { return std::string("lora/") + DevEuiText + "/" + event; }

// Runs nimbra against a broker of the test's own, with one ABP device stored
// in its database beforehand, a fake packet forwarder and a UDP listener on
// the application-data uplink port.
class BlackBoxApplicationTest : public ::testing::Test {
protected:
    // The listener is bound before the configuration names its port, so the server sends to a port
    // this test already holds.
    void SetUp() override {
        // A port is picked free first and then bound by appUp_.
        const uint16_t appPortUp = FreeUdpPort();
        ASSERT_TRUE(appUp_.Open(appPortUp, 0, "127.0.0.1"));
        config_ = ServingConfiguration(root_);
        // The 600 ms lead time is what the downlink timing test measures against.
        config_["lora"]["networkLeadTime"] = 600;
        config_["udp"]["appPortUp"] = appPortUp;
        config_["mqtt"]["enabled"] = true;
        config_["mqtt"]["host"] = "127.0.0.1";
        config_["mqtt"]["port"] = broker_.Port();
        // The device must be on disk before Start, because the server loads it at start-up.
        StoreDevice();
    }

    // The device and its session, written to the disk file the server loads.
    void StoreDevice() {
        // The database is created under the test's root, so the platform root is switched for this
        // scope and restored afterwards.
        const std::string savedRoot = PlatformPaths::Root();
        PlatformPaths::SetRoot(root_.Path());
        {
            // The scratch folder lives only as long as the database object in this block.
            TempDir work;
            LoraDatabase db(config_["db"].asString(), work.Path());
            db.Initialize();
            // The session holds the two hex keys Uplink uses, so frames built there pass the
            // server's MIC check and decipher to the sent text.
            ASSERT_TRUE(db.AddDeviceSession(DevAddr, Lora::EUI(std::string(DevEuiHex)), Lora::EUI(std::string(AppEuiHex)),
                                            Lora::EUI(std::string(AppEuiHex)), 0x13,
                                            Lora::CypherKey(std::string(NwkSKeyHex)),
                                            Lora::CypherKey(std::string(AppSKeyHex)), 0, 0, std::string(),
                                            std::string(), std::string()));
            // Backup returning 0 means the session reached the disk file named by config_["db"].
            ASSERT_EQ(db.Backup(true), 0);
        }
        // Restored so later code in this process sees the original root.
        PlatformPaths::SetRoot(savedRoot);
    }

    void Start() {
        // The configuration is written only now, so any changes a test makes after SetUp are
        // included.
        const std::string path = root_.Write("nimbra.conf", config_.toStyledString());
        // Each step below must pass before the next one starts.
        server_.emplace(std::vector<std::string>{"-c", path, "--var-run", root_.Path() + "/var"}, root_.Path());
        ASSERT_TRUE(server_->WaitUntilServing(Port("upstreamPort"))) << server_->Output();
        // The gateway is known, with its downlink address, once its PULL_DATA is
        // acknowledged and recorded (the acknowledgement goes out first).
        std::optional<FakeForwarder::Bytes> answer = forwarder_.PullUntilAnswered(Port("downstreamPort"));
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(server_->WaitForOutput("|SEEN|PULL-DATA|", 30000)) << server_->Output();
        // A downlink published before the broker granted the server its topic is lost.
        ASSERT_TRUE(server_->WaitForOutput("granted_qos: 2 topic: lora/+/+\n", SubscribedWithinMs))
            << server_->Output();
        // The test client subscribes last and watches every event of the device.
        mqtt_.emplace(broker_.Port(), std::vector<std::string>{std::string("lora/") + DevEuiText + "/+"});
        ASSERT_TRUE(mqtt_->Connected());
    }

    void Stop() {
        // SIGTERM is the orderly stop; the tests expect exit status 0 from it.
        server_->Signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(server_->WaitForExit(15000, status));
        EXPECT_EQ(status, 0);
    }

    // Reads a UDP port from the configuration as the server will see it.
    uint16_t Port(const char* key) const { return static_cast<uint16_t>(config_["udp"][key].asUInt()); }

    // An unconfirmed data uplink with FPort 1, enciphered and signed with the session keys.
    static std::string Uplink(uint16_t fcnt, const std::string& text, bool confirmed = false) {
        uint8_t frame[64] = {};
        size_t length = 0;
        // The first byte marks a confirmed or unconfirmed data uplink.
        frame[length++] = confirmed ? 0x80 : 0x40;
        WriteU32LittleEndian(frame + length, DevAddr);
        length += 4;
        // FCtrl is zero, so there are no FOpts and FPort follows FCnt directly.
        frame[length++] = 0x00;
        WriteU16LittleEndian(frame + length, fcnt);
        length += 2;
        // FPort 1, which the first test expects back in the event.
        frame[length++] = 1;
        // The payload is enciphered in place after the header, as an uplink (true), with the frame
        // counter.
        CryptFrmPayload(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                        Lora::CypherKey(std::string(AppSKeyHex)), DevAddr, true, fcnt, frame + length);
        length += text.size();
        // The MIC covers everything written so far and is appended as the last 4 bytes.
        ComputeDataMic(frame, static_cast<uint32_t>(length), Lora::CypherKey(std::string(NwkSKeyHex)), DevAddr, true,
                       fcnt, frame + length);
        length += 4;
        // The frame is 9 header bytes, then the text, then 4 MIC bytes; for "hello" that is 18
        // bytes.
        return Base64Encode(frame, length);
    }

    // A PUSH_DATA body with one reception of `data` at concentrator time `tmst`.
    static std::string PushBody(const std::string& data, uint32_t tmst, size_t size) {
        Json::Value rxpk;
        rxpk["tmst"] = tmst;
        rxpk["chan"] = 0;
        rxpk["rfch"] = 0;
        rxpk["freq"] = 868.1;
        rxpk["stat"] = 1;
        rxpk["modu"] = "LORA";
        rxpk["datr"] = "SF7BW125";
        rxpk["codr"] = "4/5";
        rxpk["lsnr"] = 9.5;
        rxpk["rssi"] = -50;
        // The caller passes the frame size: 13 bytes of header and MIC plus the text length.
        rxpk["size"] = static_cast<Json::UInt>(size);
        rxpk["data"] = data;
        Json::Value body;
        body["rxpk"].append(rxpk);
        return Json::FastWriter().write(body);
    }

    void SendUplink(uint16_t fcnt, const std::string& text, uint32_t tmst) {
        // The uplink is always unconfirmed here.
        forwarder_.Send(Port("upstreamPort"), forwarder_.PushData(PushBody(Uplink(fcnt, text), tmst, 13 + text.size())));
    }

    // The next datagram on the application-data uplink port that starts with `prefix`.
    std::optional<std::string> AppDatagram(const std::string& prefix, uint32_t timeoutMs, std::string* next = nullptr) {
        // Each pass counts 100 ms against the timeout whether or not a datagram came.
        sockaddr_in from{};
        uint8_t buffer[4096];
        for (uint32_t waited = 0; waited < timeoutMs; waited += 100) {
            int32_t received = appUp_.Receive(&from, buffer, sizeof buffer);
            if (received <= 0) continue;
            std::string datagram(reinterpret_cast<const char*>(buffer), static_cast<size_t>(received));
            // Datagrams that do not begin with the prefix are dropped, and the wait goes on.
            if (datagram.rfind(prefix, 0) != 0) continue;
            if (next) {
                // With next set, one further receive is read as the follow-up; it comes back empty
                // if nothing arrives.
                received = appUp_.Receive(&from, buffer, sizeof buffer);
                *next = received > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(received))
                                     : std::string();
            }
            return datagram;
        }
        return std::nullopt;
    }

    static Json::Value Parse(const std::string& text) {
        Json::Value value;
        // Parse errors are ignored, so a bad payload shows up as missing members in the checks.
        Json::Reader().parse(text, value);
        return value;
    }

    TempDir root_;
    MosquittoBroker broker_;
    UdpSocket appUp_;
    FakeForwarder forwarder_{GatewayEui};
    Json::Value config_{Json::objectValue};
    // Both are optional so they are created in Start, after the configuration file exists.
    std::optional<NimbraProcess> server_;
    std::optional<MqttTestClient> mqtt_;
};

TEST_F(BlackBoxApplicationTest, UplinkReachesMqttAtQos1AndTheApplicationPort) {
    Start();
    // The tmst value only places the reception on the concentrator clock.
    SendUplink(1, "hello", 1000000);

    MqttTestClient::Message message;
    ASSERT_TRUE(mqtt_->WaitFor(Topic("up"), message, 30000)) << server_->Output();
    EXPECT_EQ(message.qos, 1);
    Json::Value event = Parse(message.payload);
    // The event carries the payload Base64-encoded: "hello" becomes aGVsbG8=.
    EXPECT_EQ(event["data"].asString(), "aGVsbG8=");
    EXPECT_EQ(event["port"].asUInt(), 1u);
    EXPECT_EQ(event["fcnt"].asUInt(), 1u);

    std::string lineEnd;
    // The application port gets the topic, a space and the same JSON as MQTT, then the line end
    // "\r\n" as a separate datagram.
    std::optional<std::string> datagram = AppDatagram(Topic("up") + " ", 5000, &lineEnd);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(*datagram, Topic("up") + " " + message.payload);
    EXPECT_EQ(lineEnd, "\r\n");
    Stop();
}

TEST_F(BlackBoxApplicationTest, DownlinksFromMqttAndTheApplicationPortAreQueuedAndStored) {
    Start();
    // One downlink comes in over MQTT and one over the application port; each must be confirmed on
    // down_queued.
    ASSERT_TRUE(mqtt_->Publish(Topic("down"), R"({"data":"AQID","port":5})"));
    MqttTestClient::Message queued;
    ASSERT_TRUE(mqtt_->WaitFor(Topic("down_queued"), queued, 30000)) << server_->Output();

    UdpSocket application;
    ASSERT_TRUE(application.Open(0, 0, "127.0.0.1"));
    // The application port takes the topic, a space and the JSON body in a single datagram.
    const std::string datagram = Topic("down") + R"( {"data":"BAUG","port":6})";
    ASSERT_TRUE(application.Send(FakeForwarder::Loopback(Port("appPortDown")),
                                 reinterpret_cast<const uint8_t*>(datagram.data()),
                                 static_cast<uint16_t>(datagram.size())));
    // The loop ends after 30 s even if the second confirmation never comes; the exact-count check
    // below decides.
    WaitUntil([this] { return mqtt_->Count(Topic("down_queued")) >= 2; }, std::chrono::seconds(30),
              std::chrono::milliseconds(50));
    EXPECT_EQ(mqtt_->Count(Topic("down_queued")), 2u) << server_->Output();

    Stop();
    // Stop comes first because the queue is read from the file written on exit; the ids keep the
    // arrival order.
    EXPECT_EQ(SqliteOutput(config_["db"].asString(), "SELECT port, data FROM downlink_queue ORDER BY id;"),
              "5|AQID\n6|BAUG\n");
}

TEST_F(BlackBoxApplicationTest, ReducedUpdatesSaveEveryUplinkCounterAtShutdown) {
    // With reduced updates, counters are only required in the database after shutdown.
    config_["lora"]["reducedPacketUpdates"] = true;
    Start();
    for (uint16_t fcnt = 1; fcnt <= 3; ++fcnt) {
        // Each uplink is 2 s after the previous one on the concentrator clock and is awaited
        // before the next is sent, so the counters arrive in order 1, 2, 3.
        SendUplink(fcnt, "x", 1000000 + fcnt * 2000000u);
        WaitUntil([&] { return mqtt_->Count(Topic("up")) >= fcnt; }, std::chrono::seconds(30),
                  std::chrono::milliseconds(20));
        ASSERT_EQ(mqtt_->Count(Topic("up")), fcnt) << server_->Output();
    }
    Stop();
    // Only the last counter is expected to be saved.
    EXPECT_EQ(SqliteOutput(config_["db"].asString(), "SELECT up_counter FROM sessions;"), "3\n");
}

TEST_F(BlackBoxApplicationTest, DueDownlinkLeavesTheTimeThreadTheLeadTimeAheadOfItsWindow) {
    // Duty-cycle budgets start empty; the budget test would hold the answer back.
    config_["test"]["disableDutyCycle"] = true;
    Start();
    ASSERT_TRUE(mqtt_->Publish(Topic("down"), R"({"data":"AQID","port":5})"));
    MqttTestClient::Message queued;
    ASSERT_TRUE(mqtt_->WaitFor(Topic("down_queued"), queued, 30000)) << server_->Output();

    // A device loaded at start-up counts as just heard: an uplink within a
    // second of that gets no answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Timing starts just before the uplink is sent.
    const auto sent = std::chrono::steady_clock::now();
    SendUplink(1, "hello", 2000000);
    std::optional<FakeForwarder::Bytes> answer;
    // Replies other than PULL_RESP (identifier 3 in byte 3), such as PUSH_ACK, are skipped. A 3 s
    // silence ends the loop with no answer.
    while ((answer = forwarder_.Receive(3000)) && (answer->size() < 4 || (*answer)[3] != 3)) {
    }
    ASSERT_TRUE(answer.has_value()) << server_->Output();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    // RX1 opens a second after the uplink; the forwarder gets the answer the
    // configured 600 ms ahead.
    EXPECT_GE(elapsedMs, 370);
    // For example, RX1 opens at 1000 ms and the answer leaves 600 ms earlier, so it arrives at
    // about 400 ms, inside 370 to 550.
    EXPECT_LE(elapsedMs, 550);

    // PULL_RESP has a 4-byte header with no EUI, so the JSON starts at byte 4.
    Json::Value txpk = Parse(std::string(answer->begin() + 4, answer->end()))["txpk"];
    // 2000000 from the uplink plus 1 s to RX1 gives 3000000.
    EXPECT_EQ(txpk["tmst"].asUInt(), 3000000u);
    uint8_t frame[64] = {};
    const uint16_t length = Base64Decode(txpk["data"].asString().c_str(), frame, sizeof frame);
    // The low nibble of FCtrl gives the FOpts length, which shifts FPort and the payload.
    const uint8_t foptsLength = frame[5] & 0x0F;
    // 1 MHDR + 4 DevAddr + 1 FCtrl + 2 FCnt + 1 FPort + 3 payload + 4 MIC gives 16 bytes, plus any
    // FOpts.
    ASSERT_EQ(length, 16u + foptsLength);
    EXPECT_EQ(ReadU32LittleEndian(frame + 1), DevAddr);
    EXPECT_EQ(frame[8 + foptsLength], 5);
    uint8_t payload[3];
    // Deciphered as a downlink (false) with the frame's own counter; the published "AQID" must
    // come back as bytes 1, 2, 3.
    CryptFrmPayload(frame + 9 + foptsLength, 3, Lora::CypherKey(std::string(AppSKeyHex)), DevAddr, false,
                    ReadU16LittleEndian(frame + 6), payload);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 3), (std::vector<uint8_t>{1, 2, 3}));
    Stop();
}

}  // namespace
