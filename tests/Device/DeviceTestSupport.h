#pragma once
// The device side on real parts: a database file in a fresh folder (also the
// platform root), the EU868 channel plan of a test configuration, a manual
// clock, one or two gateways in the gateway list and the process-wide lists,
// event queue and schedule emptied before and after each test.
//
// Frames are built as a packet forwarder's receiver builds them and handed
// to ProcessReceivedFrame.

#include <gtest/gtest.h>
#include <json/json.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Device/Device.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ReceivedFrame.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

// Keys and identity of the test device (the published test frame's session).
constexpr uint32_t TestDevAddr = 0x49BE7DF1;
extern const char* const TestNwkSKey;
extern const char* const TestAppSKey;
extern const char* const TestDevEui;
extern const char* const TestAppEui;
constexpr uint64_t GatewayA = 0x0102030405060708ULL;
constexpr uint64_t GatewayB = 0x1112131415161718ULL;

// One received copy of a frame, as the JSON receiver builds it.
struct Reception {
    uint64_t gateway = GatewayA;
    uint64_t tmst = 5000000;
    int16_t rssi = -50;
    int16_t snr = 95;  // tenths of dB
    uint32_t frequencyHz = 868100000;
    int32_t spreadingFactor = 7;
    uint32_t bandwidthKhz = 125;
    // 2: the form of a gateway with several boards, heard on `board`.
    uint8_t jsonVersion = 1;
    uint8_t board = 0;
};

class DeviceRoadTest : public ::testing::Test {
protected:
    DeviceRoadTest();
    ~DeviceRoadTest() override;

    // The `lora` section every test starts from; tests add keys before SetUp
    // builds the plan through ReloadPlan().
    void ReloadPlan();
    void SetLoraKey(const char* key, const Json::Value& value);
    void SetKey(const char* section, const char* key, const Json::Value& value);

    // A device with the test session (AppSKey, NwkSKey, EUIs), its uplink and
    // downlink counters, added to the device list and the database.
    std::shared_ptr<Device> AddDevice(uint32_t upCounter, uint32_t devAddr = TestDevAddr,
                                      const char* devEui = TestDevEui);

    // Stores a profile row from JSON and loads it into its list.
    void AddDeviceProfile(const Json::Value& profile);
    void AddNetworkProfile(const Json::Value& profile);

    // Hands the frame (hex PHYPayload) to ProcessReceivedFrame; the frame as
    // it stands afterwards (decrypted in place).
    Lora::ReceivedFrame Receive(const std::string& hex, const Reception& reception = Reception());
    Lora::ReceivedFrame BuildFrame(const std::string& hex, const Reception& reception) const;

    // Takes every queued event off the queue.
    std::vector<std::unique_ptr<MqttMessage>> TakeEvents();
    // The payloads of the events named `event` (topic key `eui`; any when empty).
    static std::vector<std::string> Payloads(const std::vector<std::unique_ptr<MqttMessage>>& events,
                                             const std::string& event, const std::string& eui = std::string());
    // The planned entries of the test device.
    std::vector<ScheduledTransmission> Planned(uint32_t devAddr = TestDevAddr) const;
    // Rows of `sql` on the work copy, columns joined by '|'.
    std::vector<std::string> Rows(const std::string& sql, const SqlParams& params = SqlParams());

    static rapidjson::Document ParseJson(const std::string& text);

    ManualClock clock;
    TempDir temp;
    std::string savedRoot;
    std::unique_ptr<LoraDatabase> db;
};

// Empties every process-wide list and queue the device side uses.
void ClearDeviceState();
