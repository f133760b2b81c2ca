/*
 * Starts one whole network server in-process for each test and gives the tests helpers to drive
 * it. The constructor roots files in a temporary folder, writes the configuration, opens the
 * database, wires the subsystems and adds two devices that already share session keys. It then
 * starts the receive threads and the MQTT application client, and announces a fake packet
 * forwarder. Tests send datagrams through the forwarder and watch the effects through the log,
 * MQTT topics and database snapshots. The destructor stops the threads before unhooking handlers
 * and clearing shared lists, so the next test starts from empty globals.
 */
#include "ServingFixture.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "Clients/AppDataReceive.h"
#include "Clients/ApplicationMessages.h"
#include "Clients/MqttThread.h"
#include "Database/ProcessDatabase.h"
#include "Device/Device.h"
#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/EUI.h"
#include "NetworkServer/GatewayReceive.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Support/FreePort.h"
#include "Support/WaitUntil.h"
#include "Utilities/Base64.h"
#include "Utilities/Configuration.h"
#include "Utilities/DateTime.h"
#include "Utilities/HexCodec.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/PlatformPaths.h"

namespace Robustness {

// Uplinks of the good device in counter order. GoodUplinkIsDelivered expects frame i to arrive as
// FCnt i + 2 with payload "AQ==" (byte 01).
const char* const GoodDevEui = "00-80-00-00-00-00-aa-01";
const char* const OtherDevEui = "00-80-00-00-00-00-aa-02";
const char* const NwkSKey = "44024241ed4ce9a68c6a8bc055233fd3";
const char* const AppSKey = "ec925802ae430ca77fd3dd73cb2cc588";
const char* const JoinKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const GoodFrames[5] = {"40F17DBE4900020001E0DF02E7F4", "40F17DBE49000300012440B1DF88",
                                   "40F17DBE490004000100FA8A7067", "40F17DBE4900050001E4ECC3DABD",
                                   "40F17DBE4900060001F57389D512"};

namespace {

const char* const AppEui = "70-b3-d5-7e-d0-00-00-01";
// The token of the forwarder's first PULL_DATA, and its acknowledgement.
constexpr uint16_t PullToken = 0x5678;
// Built from the token: 0x5678 gives {2, 0x56, 0x78, 4}, i.e. version, token high byte, token low
// byte, then identifier. PullIsAcknowledged compares whole datagrams against it.
const FakeForwarder::Bytes PullAck{2, PullToken >> 8, PullToken & 0xFF, 4};
// Long-lived threads of the fixture that count as running worker threads:
// downstream receive, MQTT and application-data receive.
constexpr uint32_t LongLivedThreads = 3;

// Installed as the node-role query so the server always acts in the active role.
bool AlwaysActive() { return true; }

// Empties the shared device and gateway lists under their mutexes, drains the application event
// queue, and removes scheduled transmissions. Passing UINT64_MAX as the time makes every entry
// count as expired. The constructor and destructor both call it, so nothing from another test
// stays in the globals.
void ClearLists() {
    {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, false);
    }
    {
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        while (auto first = Gateways().AtUnlocked(0)) Gateways().RemoveUnlocked(first->key);
    }
    while (ApplicationEventQueue().PopFront()) {
    }
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
}

}  // namespace

// The order is needed. The root moves to the temporary folder before anything writes files.
// Configuration comes before the database and the channel plan, and the devices are added before
// the threads start. The application client subscribes to lora/# before the PULL_DATA, so it hears
// every event after setup.
ServingTest::ServingTest() : savedRoot_(PlatformPaths::Root()) {
    PlatformPaths::SetRoot(folder.Path());
    ResetStartupValues();
    StopFlag = false;
    ClearLists();
    Configure();
    // The database lives in the per-test folder and is opened before it is registered as the
    // process database.
    db = std::make_unique<LoraDatabase>(folder.Path() + "/disk.db", folder.Path());
    db->Initialize();
    SetProcessDatabase(db.get());
    // The runtime's own wiring of the gateway side to the device side.
    InstallSubsystems();
    NodeRole::InstallActiveQuery(&AlwaysActive);
    AddDevices();
    StartThreads();
    application = std::make_unique<MqttTestClient>(broker.Port(), std::vector<std::string>{"lora/#"});
    // The forwarder announces itself: the gateway is listed and stored.
    forwarder.Send(downstreamPort_, forwarder.PullData(PullToken));
    EXPECT_TRUE(PullIsAcknowledged());
    EXPECT_TRUE(Gateways().Find(GatewayEui) != nullptr) << "acknowledged but not listed";
}

// StopFlag lets the four fixture threads return before they are joined. Worker threads get up to
// 5000 ms to finish before the pool is freed. Handlers and sockets are unhooked next, so a late
// callback cannot reach the freed state. The database is unregistered before it is destroyed.
ServingTest::~ServingTest() {
    StopFlag = true;
    for (std::thread& thread : threads_) thread.join();
    WaitForWorkerThreads(5000);
    FreeWorkerPool();
    GatewayLinks::SetForwarderSockets(nullptr, nullptr);
    GatewayLinks::SetFrameHandler(nullptr);
    SetJoinRequestHandler(nullptr);
    SetAppMessageHandler(nullptr);
    SetMqttClient(nullptr);
    application.reset();
    NodeRole::InstallActiveQuery(nullptr);
    ClearLists();
    SetProcessDatabase(nullptr);
    db.reset();
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument() = Json::Value(Json::objectValue);
    }
    ResetStartupValues();
    StopFlag = false;
    PlatformPaths::SetRoot(savedRoot_);
}

// Takes three free ports and records them for the helpers. appPortUp gets a fresh port too, but it
// is not kept because no helper sends to it.
void ServingTest::Configure() {
    upstreamPort_ = FreeUdpPort();
    downstreamPort_ = FreeUdpPort();
    appPortDown_ = FreeUdpPort();
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    Json::Value& configuration = ConfigurationDocument();
    configuration = Json::Value(Json::objectValue);
    // The local join server answers joins for this JoinEUI under JoinKey;
    // other joins are refused (whitelist on, nothing forwarded).
    configuration["network"]["eui"] = "0011223344556677";
    configuration["network"]["key"] = JoinKey;
    configuration["whitelist"]["enabled"] = true;
    configuration["whitelist"]["devices"] = Json::Value(Json::arrayValue);
    Json::Value& lora = configuration["lora"];
    lora["frequencyBand"] = "EU868";
    lora["rx1Delay"] = 1;
    lora["rx2Datarate"] = 0;
    // Duty-cycle limits are off, so downlinks queued back to back in one test are not held back.
    configuration["test"]["disableDutyCycle"] = true;
    configuration["udp"]["upstreamPort"] = upstreamPort_;
    configuration["udp"]["downstreamPort"] = downstreamPort_;
    configuration["udp"]["appPortUp"] = FreeUdpPort();
    configuration["udp"]["appPortDown"] = appPortDown_;
    configuration["mqtt"]["enabled"] = true;
    configuration["mqtt"]["host"] = "127.0.0.1";
    configuration["mqtt"]["port"] = broker.Port();
    // The channel plan is built from the configuration just written, so it must come after the
    // lora settings.
    Lora::InstallChannelPlan(Lora::BuildChannelPlan(configuration));
}

// Both devices share AppEui, NwkSKey and AppSKey, so SignedUplink can sign for either DevAddr.
// Their uplink counter is 1, which is why GoodFrames[0] is delivered as FCnt 2.
void ServingTest::AddDevices() {
    DateTime joined;
    joined.Now();
    const std::pair<uint32_t, const char*> devices[] = {{GoodDevAddr, GoodDevEui}, {OtherDevAddr, OtherDevEui}};
    for (const auto& [devAddr, devEui] : devices) {
        // Last uplink ten minutes ago, uplink counter 1.
        auto device = std::make_shared<Device>(devAddr, Lora::EUI(std::string(devEui)), Lora::EUI(std::string(AppEui)),
                                               Lora::EUI(std::string(AppEui)), 0x13,
                                               Lora::CypherKey(std::string(NwkSKey)),
                                               Lora::CypherKey(std::string(AppSKey)), 0, 1, 600000, true, joined,
                                               std::string(), std::string());
        ASSERT_TRUE(Devices().Add(device, true));
    }
}

// Five workers handle parsed frames. The four threads here are the upstream and downstream gateway
// receivers, the MQTT thread and the application-data receiver. The MQTT client is set before its
// thread starts.
void ServingTest::StartThreads() {
    AllocateWorkerPool(5);
    Subsystems().setForwarderSockets(&UpstreamSocket(), &DownstreamSocket());
    SetMqttClient(CreateConfiguredMqttClient());
    threads_.emplace_back([] { GatewayReceive(); });
    threads_.emplace_back([] { GatewayDownstreamReceive(nullptr); });
    threads_.emplace_back([] { MqttThread(nullptr); });
    threads_.emplace_back([] { AppDataReceive(nullptr); });
    // Each gateway port is bound by its receive thread once that runs: a
    // datagram sent before is lost (a lost PULL_DATA leaves the gateway
    // unlisted). Waited for without probes, whose late acknowledgements
    // would be taken for the answers to later datagrams.
    for (const uint16_t port : {upstreamPort_, downstreamPort_})
        EXPECT_TRUE(WaitUntilUdpPortBound(port, 30000)) << "gateway port " << port << " not bound";
    // The application's two routes open apart: the broker grants the MQTT
    // client's topics one after the other, and the receive thread binds the
    // application port once it runs.
    EXPECT_TRUE(WaitForLog("granted_qos: 2 topic: lora/+/+"));
    // Both subscriptions must be granted before a test publishes. An answer on lora/orrin
    // published earlier would be lost.
    EXPECT_TRUE(WaitForLog("granted_qos: 2 topic: lora/orrin"));
    EXPECT_TRUE(WaitUntilUdpPortBound(appPortDown_, 30000));
}

// Turns hex into bytes, capped at 255 bytes; an odd last digit is ignored. It then builds one rxpk
// object with a fixed tmst and radio settings. Example: "40F17DBE49" is 5 bytes, giving "size":5
// and a data field of 8 base64 characters. `lsnr` lets copies of one frame differ.
std::string ServingTest::Rxpk(const std::string& phyPayloadHex, double lsnr) {
    uint8_t bytes[255] = {};
    const size_t length = std::min<size_t>(phyPayloadHex.size() / 2, sizeof bytes);
    HexToBytes(phyPayloadHex, bytes, length, false);
    return "{\"tmst\":5000000,\"chan\":0,\"rfch\":0,\"freq\":868.1,\"stat\":1,\"modu\":\"LORA\",\"datr\":\"SF7BW125\","
           "\"codr\":\"4/5\",\"lsnr\":" +
           std::to_string(lsnr) + ",\"rssi\":-50,\"size\":" + std::to_string(length) + ",\"data\":\"" +
           Base64Encode(bytes, length) + "\"}";
}

// Joins the objects with commas: two give {"rxpk":[a,b]} and none gives {"rxpk":[]}.
std::string ServingTest::PushBody(const std::vector<std::string>& rxpk) {
    std::string body = "{\"rxpk\":[";
    for (size_t i = 0; i < rxpk.size(); ++i) body += (i ? "," : "") + rxpk[i];
    return body + "]}";
}

// With `acknowledged` set, it waits up to 10 s for any reply, without checking its content.
// Otherwise it expects nothing for 100 ms. In both cases it then waits for the workers, so the
// datagram's effects are done before the caller checks them.
void ServingTest::SendUpstream(const FakeForwarder::Bytes& datagram, bool acknowledged) {
    forwarder.Send(upstreamPort_, datagram);
    if (acknowledged) {
        EXPECT_TRUE(forwarder.Receive(10000).has_value());
    } else {
        EXPECT_TRUE(forwarder.ReceivesNothing(100));
    }
    WaitForWorkers();
}

// Idle means only the long-lived threads are still running.
void ServingTest::WaitForWorkers() {
    EXPECT_TRUE(WaitUntil([] { return RunningThreadCount() <= LongLivedThreads; }, std::chrono::seconds(30)));
}

// Other datagrams can come first, such as a late reply. They are collected as hex for the failure
// message, and waiting goes on until the deadline. The +1 ms keeps the last wait from being zero
// when the millisecond count rounds down.
bool ServingTest::PullIsAcknowledged() {
    std::string cameInstead;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        const std::optional<FakeForwarder::Bytes> datagram = forwarder.Receive(static_cast<uint32_t>(waitMs) + 1);
        if (!datagram) break;
        if (*datagram == PullAck) return true;
        cameInstead += " " + BytesToHex(datagram->data(), datagram->size());
    }
    ADD_FAILURE() << "waited 10 s for the PULL_ACK " << BytesToHex(PullAck.data(), PullAck.size())
                  << " of the forwarder's PULL_DATA; came instead:" << (cameInstead.empty() ? " nothing" : cameInstead)
                  << "\nlog:\n" << LogText();
    return false;
}

std::string ServingTest::LogText() const {
    std::string text;
    for (const std::string& line : log.Lines()) text += line + "\n";
    return text;
}

bool ServingTest::WaitForLog(const std::string& fragment) {
    return WaitUntil([&] { return log.Contains(fragment); }, std::chrono::seconds(30));
}

// The watcher subscribes before the send so the event cannot be missed. A payload that fails to
// parse leaves `event` null, so the check compares against 0 and returns false.
bool ServingTest::GoodUplinkIsDelivered(size_t index) {
    const std::string topic = std::string("lora/") + GoodDevEui + "/up";
    MqttTestClient watcher(broker.Port(), {topic});
    SendUpstream(forwarder.PushData(PushBody({Rxpk(GoodFrames[index])})), true);
    MqttTestClient::Message message;
    if (!watcher.WaitFor(topic, message, 30000)) return false;
    Json::Value event;
    Json::Reader().parse(message.payload, event);
    return event["fcnt"].asUInt() == index + 2 && event["data"].asString() == "AQ==";
}

// The rows are counted before publishing, so it checks that exactly one downlink was added, not
// merely that some exist. It needs both the down_queued event and the new row.
bool ServingTest::GoodDownlinkIsQueued() {
    const std::string topic = std::string("lora/") + GoodDevEui + "/down_queued";
    MqttTestClient watcher(broker.Port(), {topic});
    const size_t rows = QueuedDownlinkRows();
    application->Publish(std::string("lora/") + GoodDevEui + "/down", R"({"data":"AQID","port":5})");
    MqttTestClient::Message message;
    return watcher.WaitFor(topic, message, 30000) && QueuedDownlinkRows() == rows + 1;
}

// Snapshots every table except SQLite's own, in name order. Each row's columns are joined by '|',
// and the rows are sorted so two snapshots compare equal whatever order the rows were stored in.
std::map<std::string, std::vector<std::string>> ServingTest::DatabaseContent() {
    std::map<std::string, std::vector<std::string>> content;
    std::vector<std::string> tables;
    {
        SqlDb::Client client(&db->GetSqlDb());
        EXPECT_TRUE(client.Execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY name", true));
        while (client.Next()) tables.push_back(client.GetItem(0));
    }
    for (const std::string& table : tables) {
        SqlDb::Client client(&db->GetSqlDb());
        EXPECT_TRUE(client.Execute("SELECT * FROM \"" + table + "\"", true)) << table;
        std::vector<std::string>& rows = content[table];
        while (client.Next()) {
            std::string row;
            for (int32_t column = 0; column < client.GetColumnCount(); ++column)
                row += (column > 0 ? "|" : "") + client.GetItem(column);
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
    }
    return content;
}

size_t ServingTest::QueuedDownlinkRows() { return DatabaseContent()["downlink_queue"].size(); }

// Sends from a fresh socket on an ephemeral port, so the server sees a sender other than the
// forwarder.
void ServingTest::SendToAppPortDown(const std::string& datagram) {
    UdpSocket sender;
    ASSERT_TRUE(sender.Open(0, 0, "127.0.0.1"));
    ASSERT_TRUE(sender.Send(FakeForwarder::Loopback(appPortDown_), reinterpret_cast<const uint8_t*>(datagram.data()),
                            static_cast<uint16_t>(datagram.size())));
}

}  // namespace Robustness
