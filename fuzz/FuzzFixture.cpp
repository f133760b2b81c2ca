/*
 * Builds one shared world for the fuzzers: a temporary folder as the platform root, a fixed EU868
 * configuration and channel plan, a database in that folder, the runtime subsystems, one gateway
 * and the devices in `devices`. `Initialise` sets all of it up once per process. A fuzzer then
 * feeds its input through `DeliverDatagram`, `DeliverReception` or `DeliverUplink`, which build a
 * forwarder datagram around it. Afterwards `Settle` runs what the input scheduled and puts the
 * devices and lists back, so no input sees another's state. `UndoCloudAnswers` takes back what an
 * answer on the cloud topic added.
 */
#include "FuzzFixture.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Database/LoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/ApplicationNetwork.h"
#include "Device/Device.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Device/NetworkProfile.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/MessageProtocol.h"
#include "Gateway/RecentTextList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/EUI.h"
#include "Lora/Security.h"
#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Configuration.h"
#include "Utilities/DateTime.h"
#include "Utilities/Time.h"
#include "Utilities/Exception.h"
#include "Utilities/NodeRole.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

namespace Fuzz {

const Lora::CypherKey JoinKey(std::string("2b7e151628aed2a6abf7158809cf4f3c"));

// The index wraps modulo `JoinDeviceCount`, so any device byte of an input names one of that many
// fixed DevEUIs.
uint64_t JoinDevEui(size_t index) { return 0x0080000000BB0000ULL + index % JoinDeviceCount; }

namespace {

const char* const AppEui = "70b3d57ed0000001";

// `AddDevices` adds back each entry whose DevAddr is missing from the device list. `Settle`
// returns each one's session state to the same start.
TestDevice devices[DeviceCount] = {
    {0x49BE7DF1, "00800000000aa001", Lora::CypherKey(std::string("44024241ed4ce9a68c6a8bc055233fd3")),
     Lora::CypherKey(std::string("ec925802ae430ca77fd3dd73cb2cc588"))},
    {0x26011BDA, "00800000000aa002", Lora::CypherKey(std::string("000102030405060708090a0b0c0d0e0f")),
     Lora::CypherKey(std::string("0f0e0d0c0b0a09080706050403020100"))},
};

// Uplinks, downlink queue rows and packets a run keeps in the database.
constexpr int32_t PacketRowsKept = 100;
// Every 1000th `Settle` trims the packet rows to `PacketRowsKept` and deletes the devices' queued
// downlinks, so a long run keeps the database bounded.
constexpr uint32_t InputsBetweenTrims = 1000;

std::string folder;
std::unique_ptr<LoraDatabase> database;
uint32_t inputsSinceTrim = 0;

bool AlwaysActive() { return true; }

void RemoveFolder() {
    std::error_code ignored;
    // The `error_code` overload keeps a failed removal at exit from throwing. An empty `folder`
    // means no folder was made.
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

// The database's work copy is synced on every write: in memory-backed
// /dev/shm when there is one, else under /tmp.
void MakeFolder() {
    char inMemory[] = "/dev/shm/nimbra-fuzz-XXXXXX";
    char onDisk[] = "/tmp/nimbra-fuzz-XXXXXX";
    // `mkdtemp` rewrites the `XXXXXX` in place, which is why both templates are writable arrays;
    // `/tmp` is the fallback where `/dev/shm` is missing.
    const char* made = mkdtemp(inMemory);
    if (made == nullptr) made = mkdtemp(onDisk);
    if (made == nullptr) {
        perror("mkdtemp");
        // Every later step needs this root, so there is no point in going on without it.
        abort();
    }
    folder = made;
    atexit(RemoveFolder);
    PlatformPaths::SetRoot(folder);
}

void Configure() {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    Json::Value& configuration = ConfigurationDocument();
    configuration = Json::Value(Json::objectValue);
    configuration["lora"]["frequencyBand"] = "EU868";
    configuration["network"]["eui"] = "70b3d57ed0000001";
    configuration["network"]["key"] = "2b7e151628aed2a6abf7158809cf4f3c";
    configuration["whitelist"]["enabled"] = true;
    configuration["whitelist"]["devices"] = Json::Value(Json::arrayValue);
    configuration["test"]["disableDutyCycle"] = true;
    // The plan built from this document becomes the process-wide one; `ConfigurationFuzzer` keeps
    // its own plan apart so this one stays installed.
    Lora::InstallChannelPlan(Lora::BuildChannelPlan(configuration));
}

void AddGateway() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // `DeliverReception` writes `GatewayEui` into every PUSH_DATA header, so receptions come from
    // this loopback gateway.
    Gateways().AddOrReplace(std::make_shared<Gateway>(GatewayEui, 2, &address), true);
}

void AddDevices() {
    DateTime joined;
    joined.Now();
    for (const TestDevice& device : devices) {
        // Devices already listed are skipped, so a repeat call (as from `UndoCloudAnswers`) only
        // restores the devices that were removed.
        if (Devices().Find(device.devAddr)) continue;
        auto added = std::make_shared<::Device>(device.devAddr, Lora::EUI(std::string(device.devEui)),
                                                Lora::EUI(std::string(AppEui)), Lora::EUI(std::string(AppEui)), 0x13,
                                                device.nwkSKey, device.appSKey, 0, 0, 600000, true, joined,
                                                std::string(), std::string());
        Devices().Add(added, true);
    }
}

template <typename List>
void EmptyList(List& list) {
    std::lock_guard<std::mutex> guard(list.ListMutex());
    while (auto first = list.AtUnlocked(0)) list.Remove(first->key);
}

// The tables cloud answers add to, with their highest row id in the fresh schema.
struct CloudTable {
    const char* name;
    std::string schemaMaxId;
};
// `schemaMaxId` is filled in by `Initialise` once the schema exists; `UndoCloudAnswers` deletes
// rows above it.
CloudTable cloudTables[] = {{"device_profiles", ""}, {"network_profiles", ""}, {"application_networks", ""}};

std::string MaxRowId(const char* table) {
    SqlDb::Client client(&database->GetSqlDb());
    // `IFNULL` turns an empty table into "0", so the string comparison has a value; the function
    // returns an empty string when no row comes back.
    client.Execute(std::string("SELECT IFNULL(MAX(id), 0) FROM ") + table + ";", true);
    return client.Next() ? client.GetItem(0) : std::string();
}

}  // namespace

void Initialise() {
    static std::once_flag once;
    // Each fuzzer calls this on every input, but setup runs only on the first call.
    std::call_once(once, [] {
        VDR::Logger::setPrintLevel(VDR::Logger::OFF_LEVEL, false);
        MakeFolder();
        // A configuration can only name a log file when none is set yet.
        LogFilePath() = "/dev/null";
        Configure();
        // The database lives in the folder that `MakeFolder` made, so that call comes first.
        database = std::make_unique<LoraDatabase>(folder + "/disk.db", folder);
        database->Initialize();
        SetProcessDatabase(database.get());
        // The runtime's own wiring of the gateway side to the device side.
        InstallSubsystems();
        NodeRole::InstallActiveQuery(&AlwaysActive);
        AddGateway();
        AddDevices();
        // Recorded after the schema is created, so rows the fresh schema already holds count as
        // the baseline and are never deleted.
        for (CloudTable& table : cloudTables) table.schemaMaxId = MaxRowId(table.name);
    });
}

const TestDevice& Device(size_t index) { return devices[index % DeviceCount]; }

void Settle() {
    // What the input planned is built and sent now, as the time thread would
    // when it falls due (the forwarder sockets are absent: sends count as failed).
    ScheduledTransmissionList& schedule = ScheduledTransmissions();
    // Iterates over a snapshot because handing an entry over may change the schedule; each entry
    // is looked up again by its due time.
    for (const ScheduledTransmission& entry : schedule.Snapshot()) {
        if (std::optional<ScheduledTransmissionList::DueEntry> due = schedule.FindDue(entry.dueTimeMs))
            Subsystems().handOverDue(*due);
    }
    while (ApplicationEventQueue().PopFront()) {
    }
    // `UINT64_MAX` makes every remaining entry count as expired, so the schedule ends empty.
    while (schedule.RemoveExpiredHead(UINT64_MAX)) {
    }
    RecentPackets().TrimTo(0);
    for (const TestDevice& entry : devices) {
        std::shared_ptr<::Device> device = Devices().Find(entry.devAddr);
        if (!device) continue;
        std::lock_guard<::Device> guard(*device);
        // Returning the counter to 0 means `DeliverUplink`'s fixed counter of 1 meets the same
        // session state on every input.
        device->session.up_counter = 0;
        device->duplicateReady = false;
        // Long enough ago that the next uplink is answered (no quiet period).
        device->lastUplinkMs = 0;
        device->ClearQueue();
    }
    if (++inputsSinceTrim >= InputsBetweenTrims) {
        inputsSinceTrim = 0;
        database->TrimPackets(PacketRowsKept);
        for (const TestDevice& entry : devices)
            database->DeleteQueuedDownlink(-1, Lora::EUI(std::string(entry.devEui)));
    }
}

void DeliverDatagram(const uint8_t* bytes, size_t length) {
    std::vector<uint8_t> buffer(bytes, bytes + length);
    // The appended zero follows the bytes, but the end pointer excludes it, so text parsing stops
    // inside the buffer.
    buffer.push_back(0);
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_port = htons(41000);
    sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    try {
        // Both exception types are swallowed here, as the receive loops do.
        MessageProtocol(buffer.data(), buffer.data() + length, &sender, MonotonicMs()).ProcessDatagram();
    } catch (const MessageProtocol::SyntaxError&) {
    } catch (const Exception&) {
    }
}

void DeliverReception(const std::vector<uint8_t>& phyPayload) {
    // Each reception a few seconds after the last on the concentrator's clock,
    // so that its answer never overlaps one booked before.
    static uint32_t tmst = 0;
    // Each call advances the timestamp by 5,000,000 µs (5 s): the first reception carries 5000000,
    // the second 10000000.
    tmst += 5000000;
    const std::string body =
        "{\"rxpk\":[{\"tmst\":" + std::to_string(tmst) + ",\"time\":\"2024-01-01T00:00:00.000000Z\",\"chan\":0,\"rfch\":0,"
        "\"freq\":868.1,\"stat\":1,\"modu\":\"LORA\",\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"lsnr\":9.5,"
        "\"rssi\":-50,\"size\":" +
        std::to_string(phyPayload.size()) + ",\"data\":\"" + Base64Encode(phyPayload.data(), phyPayload.size()) +
        "\"}]}";
    // The header bytes are version 2, token 0x12 0x34 and the PUSH_DATA identifier. Resizing to
    // `HeaderSize` leaves room for the gateway EUI, written big-endian from offset 4.
    std::vector<uint8_t> datagram = {2, 0x12, 0x34, MessageProtocol::PushData};
    datagram.resize(MessageProtocol::HeaderSize);
    WriteU64BigEndian(datagram.data() + 4, GatewayEui);
    datagram.insert(datagram.end(), body.begin(), body.end());
    DeliverDatagram(datagram.data(), datagram.size());
}

void DeliverUplink(size_t index) {
    const TestDevice& device = Device(index);
    const uint32_t counter = 1;
    std::vector<uint8_t> frame(8, 0);
    // MHDR 0x40 marks an unconfirmed data uplink. The frame is DevAddr at bytes 1–4, FCtrl 0 at
    // byte 5 and FCnt at bytes 6–7, with no port or payload; the 4-byte MIC follows.
    frame[0] = 0x40;
    WriteU32LittleEndian(frame.data() + 1, device.devAddr);
    WriteU16LittleEndian(frame.data() + 6, static_cast<uint16_t>(counter));
    uint8_t mic[4];
    ComputeDataMic(frame.data(), static_cast<uint32_t>(frame.size()), device.nwkSKey, device.devAddr, true, counter,
                   mic);
    frame.insert(frame.end(), mic, mic + sizeof mic);
    DeliverReception(frame);
}

void UndoCloudAnswers() {
    // The lists start empty: whatever they hold came from an answer.
    EmptyList(DeviceProfiles());
    EmptyList(NetworkProfiles());
    EmptyList(ApplicationNetworks());
    for (const CloudTable& table : cloudTables) {
        // Tables whose highest id still equals the schema's gained no rows and are left alone.
        if (MaxRowId(table.name) == table.schemaMaxId) continue;
        SqlDb::Client client(&database->GetSqlDb());
        client.Execute(std::string("DELETE FROM ") + table.name + " WHERE id > " + table.schemaMaxId + ";", false);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        // An answer may have added this member to the shared configuration.
        ConfigurationDocument().removeMember("trafficManager");
    }
    // Restores any fixture device that an answer removed from the device list.
    AddDevices();
}

const std::string& Folder() { return folder; }

}  // namespace Fuzz
