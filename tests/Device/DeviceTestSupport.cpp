/*
 * Sets up an isolated device-side environment for each test. The constructor points the platform
 * root at a fresh temporary folder, resets flags and startup values, installs the test
 * configuration and the channel plan built from it, and empties every process-wide list and queue.
 * It then opens a new database in that folder, registers it process-wide, installs the profile
 * directory and adds gateways A and B on loopback at free UDP ports. The destructor empties the
 * lists again, unregisters and closes the database and restores the saved root. The helpers add
 * devices and profiles both to the database and to the in-memory lists, build frames as the
 * gateway receiver does, and read back events, scheduled entries and SQL rows.
 */
#include "DeviceTestSupport.h"

#include <arpa/inet.h>

#include <mutex>

#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Device/AdrPolicy.h"
#include "Device/ClassAWindows.h"
#include "Device/ApplicationEvents.h"
#include "Device/ApplicationNetwork.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Device/FrameDispatch.h"
#include "Device/HeardJoinRequests.h"
#include "Device/NetworkProfile.h"
#include "Device/ProfileListDirectory.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Utilities/Base64.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/NodeRole.h"
#include "Utilities/PlatformFlags.h"
#include "Utilities/StartupValues.h"
#include "Vdr/PlatformPaths.h"
#include "Support/FreePort.h"
#include "Support/RoadTestConfiguration.h"

// These definitions match the extern declarations in the header. AddDevice parses them into the
// test device's EUIs and session keys.
const char* const TestNwkSKey = "44024241ed4ce9a68c6a8bc055233fd3";
const char* const TestAppSKey = "ec925802ae430ca77fd3dd73cb2cc588";
const char* const TestDevEui = "00-80-00-00-00-00-aa-01";
const char* const TestAppEui = "70-b3-d5-7e-d0-00-00-01";

namespace {

// Holds the list mutex and removes the first record by key until AtUnlocked(0) returns nothing.
// The loop ends only because each Remove shrinks the list.
template <typename List>
void EmptyRecordList(List& list) {
    std::lock_guard<std::mutex> guard(list.ListMutex());
    while (auto first = list.AtUnlocked(0)) list.Remove(first->key);
}

// Gives the gateway a loopback IPv4 address with the port in network byte order. A downlink sent
// to it therefore has a pull address, unlike a gateway built with a null address.
void AddGateway(uint64_t eui, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    Gateways().AddOrReplace(std::make_shared<Gateway>(eui, 1, &address), true);
}

}  // namespace

void ClearDeviceState() {
    {
        // Devices are removed one at a time under the list mutex, always taking whichever is now
        // at index 0.
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, false);
    }
    {
        // The gateway lock is already held here, so RemoveUnlocked is used rather than a removal
        // that would take the lock again.
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        while (auto first = Gateways().AtUnlocked(0)) Gateways().RemoveUnlocked(first->key);
    }
    EmptyRecordList(DeviceProfiles());
    EmptyRecordList(NetworkProfiles());
    EmptyRecordList(AdrPolicies());
    EmptyRecordList(ApplicationNetworks());
    while (ApplicationEventQueue().PopFront()) {
    }
    // UINT64_MAX as the time makes every scheduled entry count as expired, so the loop drains the
    // whole schedule.
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
    ClassBListenerWindows().Clear();
    HeardJoins().Clear();
    // Passing 0 trims every recent join report, the join handler and node-role query are
    // uninstalled, and the statistics counters are zeroed.
    TrimRecentJoinReports(0);
    SetJoinRequestHandler(nullptr);
    NodeRole::InstallActiveQuery(nullptr);
    networkStatistics.Reset();
}

// The previous root is captured in the initializer list before SetRoot changes it. The database is
// opened only after the lists are cleared, and the gateways are added last so that the clear does
// not remove them.
DeviceRoadTest::DeviceRoadTest() : savedRoot(PlatformPaths::Root()) {
    PlatformPaths::SetRoot(temp.Path());
    PlatformFlags::Reset();
    ResetStartupValues();
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument() = RoadTestConfiguration();
    }
    ReloadPlan();
    ClearDeviceState();
    db = std::make_unique<LoraDatabase>(temp.Path() + "/disk.db", temp.Path());
    db->Initialize();
    SetProcessDatabase(db.get());
    InstallProfileListDirectory();
    AddGateway(GatewayA, FreeUdpPort());
    AddGateway(GatewayB, FreeUdpPort());
}

// State is cleared while the database is still registered. The process-wide pointer is then unset
// before the database is destroyed, so nothing holds it dangling, and the root is restored last.
DeviceRoadTest::~DeviceRoadTest() {
    ClearDeviceState();
    SetProcessDatabase(nullptr);
    db.reset();
    ResetStartupValues();
    PlatformPaths::SetRoot(savedRoot);
}

// Keys set through SetLoraKey reach the installed channel plan only when this rebuilds the plan
// from the current configuration.
void DeviceRoadTest::ReloadPlan() { Lora::InstallChannelPlan(Lora::BuildChannelPlan(ConfigurationDocument())); }

void DeviceRoadTest::SetLoraKey(const char* key, const Json::Value& value) { SetKey("lora", key, value); }

// Holds the recursive configuration mutex, so a caller that already holds it can nest this call.
void DeviceRoadTest::SetKey(const char* section, const char* key, const Json::Value& value) {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    ConfigurationDocument()[section][key] = value;
}

// The join time is the current time, and upCounter seeds the uplink counter. The device is
// returned even when Add fails; that failure is only recorded as a test failure.
std::shared_ptr<Device> DeviceRoadTest::AddDevice(uint32_t upCounter, uint32_t devAddr, const char* devEui) {
    DateTime joined;
    joined.Now();
    auto device = std::make_shared<Device>(devAddr, Lora::EUI(std::string(devEui)), Lora::EUI(std::string(TestAppEui)),
                                           Lora::EUI(std::string(TestAppEui)), 0x13, Lora::CypherKey(std::string(TestNwkSKey)),
                                           Lora::CypherKey(std::string(TestAppSKey)), 0, upCounter, 0, true, joined,
                                           std::string(), std::string());
    EXPECT_TRUE(Devices().Add(device, true));
    return device;
}

// ASSERT_EQ in a void helper returns only from the helper. The in-memory list is loaded only after
// the database accepted exactly one row.
void DeviceRoadTest::AddDeviceProfile(const Json::Value& profile) {
    ASSERT_EQ(db->AddDeviceProfile(profile), 1);
    DeviceProfiles().AddFromJson(profile);
}

void DeviceRoadTest::AddNetworkProfile(const Json::Value& profile) {
    ASSERT_EQ(db->AddNetworkProfile(profile), 1);
    NetworkProfiles().AddFromJson(profile);
}

// Two hex characters make one byte, so a trailing odd character is dropped. The rxpk mirrors the
// fields the receiver gets: freq in MHz (868100000 gives 868.1), lsnr as snr/10 (95 gives 9.5),
// datr such as "SF7BW125", and jver/brd only for JSON version 2. The coding rate is fixed at 4/5.
Lora::ReceivedFrame DeviceRoadTest::BuildFrame(const std::string& hex, const Reception& reception) const {
    uint8_t bytes[255] = {};
    const size_t length = hex.size() / 2;
    HexToBytes(hex, bytes, length, false);
    Lora::ReceivedFrame frame;
    frame.Assign(bytes, length);
    frame.gatewayEui = reception.gateway;
    frame.tmst = reception.tmst;
    frame.rssi = reception.rssi;
    frame.snr = reception.snr;
    frame.frequencyHz = reception.frequencyHz;
    frame.spreadingFactor = reception.spreadingFactor;
    frame.bandwidthKhz = reception.bandwidthKhz;
    frame.codingRateLow = 4;
    frame.codingRateHigh = 5;
    frame.jsonVersion = reception.jsonVersion;
    frame.board = reception.board;
    rapidjson::Document& rxpk = frame.rxpkDocument;
    rxpk.SetObject();
    auto& allocator = rxpk.GetAllocator();
    if (reception.jsonVersion == 2) {
        rxpk.AddMember("jver", 2, allocator);
        rxpk.AddMember("brd", reception.board, allocator);
    }
    rxpk.AddMember("tmst", reception.tmst, allocator);
    rxpk.AddMember("chan", 0, allocator);
    rxpk.AddMember("rfch", 0, allocator);
    rxpk.AddMember("freq", reception.frequencyHz / 1000000.0, allocator);
    rxpk.AddMember("stat", 1, allocator);
    rxpk.AddMember("modu", "LORA", allocator);
    const std::string datr = "SF" + std::to_string(reception.spreadingFactor) + "BW" + std::to_string(reception.bandwidthKhz);
    rxpk.AddMember("datr", rapidjson::Value(datr.c_str(), allocator), allocator);
    rxpk.AddMember("codr", "4/5", allocator);
    rxpk.AddMember("lsnr", reception.snr / 10.0, allocator);
    rxpk.AddMember("rssi", reception.rssi, allocator);
    rxpk.AddMember("size", static_cast<unsigned>(length), allocator);
    const std::string data = Base64Encode(bytes, length);
    rxpk.AddMember("data", rapidjson::Value(data.c_str(), allocator), allocator);
    return frame;
}

// ProcessReceivedFrame receives a separate copy of the rxpk document alongside the frame, so the
// frame keeps its own.
Lora::ReceivedFrame DeviceRoadTest::Receive(const std::string& hex, const Reception& reception) {
    Lora::ReceivedFrame frame = BuildFrame(hex, reception);
    rapidjson::Document rxpk;
    rxpk.CopyFrom(frame.rxpkDocument, rxpk.GetAllocator());
    ProcessReceivedFrame(frame, rxpk);
    return frame;
}

// Drains the event queue, taking ownership of each message in queue order.
std::vector<std::unique_ptr<MqttMessage>> DeviceRoadTest::TakeEvents() {
    std::vector<std::unique_ptr<MqttMessage>> events;
    while (auto message = ApplicationEventQueue().PopFront()) events.push_back(std::move(message));
    return events;
}

// Skips events of another name and, when eui is given, of another EUI. Each payload is copied
// using message->length bytes.
std::vector<std::string> DeviceRoadTest::Payloads(const std::vector<std::unique_ptr<MqttMessage>>& events,
                                                  const std::string& event, const std::string& eui) {
    std::vector<std::string> payloads;
    for (const auto& message : events) {
        if (message->event != event || (!eui.empty() && message->eui != eui)) continue;
        payloads.emplace_back(reinterpret_cast<const char*>(message->payload.data()), message->length);
    }
    return payloads;
}

// Filters a snapshot of the schedule, so entries added or removed afterwards do not change the
// result.
std::vector<ScheduledTransmission> DeviceRoadTest::Planned(uint32_t devAddr) const {
    std::vector<ScheduledTransmission> planned;
    for (const ScheduledTransmission& entry : ScheduledTransmissions().Snapshot()) {
        if (entry.devAddr == devAddr) planned.push_back(entry);
    }
    return planned;
}

// Each row's columns are joined with '|', so up_counter 7 and nwk_down_counter 1 give "7|1". A
// failing query is recorded as a test failure and yields no rows.
std::vector<std::string> DeviceRoadTest::Rows(const std::string& sql, const SqlParams& params) {
    SqlDb::Client client(&db->GetSqlDb());
    EXPECT_TRUE(client.Execute(sql, true, params)) << sql;
    std::vector<std::string> rows;
    while (client.Next()) {
        std::string row;
        for (int32_t column = 0; column < client.GetColumnCount(); ++column)
            row += (column > 0 ? "|" : "") + client.GetItem(column);
        rows.push_back(row);
    }
    return rows;
}

// A parse error is recorded as a test failure, but the document is still returned.
rapidjson::Document DeviceRoadTest::ParseJson(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}
