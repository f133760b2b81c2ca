#include "FuzzFixture.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Database/LoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/Device.h"
#include "Device/DeviceMemoryList.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/RecentTextList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/EUI.h"
#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/Configuration.h"
#include "Utilities/DateTime.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

namespace Fuzz {

const Lora::CypherKey JoinKey(std::string("2b7e151628aed2a6abf7158809cf4f3c"));

uint64_t JoinDevEui(size_t index) { return 0x0080000000BB0000ULL + index % JoinDeviceCount; }

namespace {

const char* const AppEui = "70b3d57ed0000001";

TestDevice devices[DeviceCount] = {
    {0x49BE7DF1, "00800000000aa001", Lora::CypherKey(std::string("44024241ed4ce9a68c6a8bc055233fd3")),
     Lora::CypherKey(std::string("ec925802ae430ca77fd3dd73cb2cc588"))},
    {0x26011BDA, "00800000000aa002", Lora::CypherKey(std::string("000102030405060708090a0b0c0d0e0f")),
     Lora::CypherKey(std::string("0f0e0d0c0b0a09080706050403020100"))},
};

// Uplinks, downlink queue rows and packets a run keeps in the database.
constexpr int32_t PacketRowsKept = 100;
constexpr uint32_t InputsBetweenTrims = 1000;

std::string folder;
std::unique_ptr<LoraDatabase> database;
uint32_t inputsSinceTrim = 0;

void RemoveFolder() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

void MakeFolder() {
    char name[] = "/tmp/nimbra-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    folder = name;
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
    Lora::InstallChannelPlan(Lora::BuildChannelPlan(configuration));
}

void AddGateway() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    Gateways().AddOrReplace(std::make_shared<Gateway>(GatewayEui, 2, &address), true);
}

void AddDevices() {
    DateTime joined;
    joined.Now();
    for (const TestDevice& device : devices) {
        auto added = std::make_shared<::Device>(device.devAddr, Lora::EUI(std::string(device.devEui)),
                                                Lora::EUI(std::string(AppEui)), Lora::EUI(std::string(AppEui)), 0x13,
                                                device.nwkSKey, device.appSKey, 0, 0, 600000, true, joined,
                                                std::string(), std::string());
        Devices().Add(added, true);
    }
}

}  // namespace

void Initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        VDR::Logger::setPrintLevel(VDR::Logger::OFF_LEVEL, false);
        MakeFolder();
        // A configuration can only name a log file when none is set yet.
        LogFilePath() = "/dev/null";
        Configure();
        database = std::make_unique<LoraDatabase>(folder + "/disk.db", folder);
        database->Initialize();
        SetProcessDatabase(database.get());
        // The runtime's own wiring of the gateway side to the device side.
        InstallSubsystems();
        AddGateway();
        AddDevices();

    });
}

const TestDevice& Device(size_t index) { return devices[index % DeviceCount]; }

void Settle() {
    while (ApplicationEventQueue().PopFront()) {
    }
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
    RecentPackets().TrimTo(0);
    for (const TestDevice& entry : devices) {
        std::shared_ptr<::Device> device = Devices().Find(entry.devAddr);
        if (!device) continue;
        std::lock_guard<::Device> guard(*device);
        device->session.up_counter = 0;
        device->ClearQueue();
    }
    if (++inputsSinceTrim >= InputsBetweenTrims) {
        inputsSinceTrim = 0;
        database->TrimPackets(PacketRowsKept);
        for (const TestDevice& entry : devices)
            database->DeleteQueuedDownlink(-1, Lora::EUI(std::string(entry.devEui)));
    }
}

const std::string& Folder() { return folder; }

}  // namespace Fuzz
