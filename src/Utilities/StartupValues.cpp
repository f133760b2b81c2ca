/*
 * Defines the process-wide start-up values with their initial values, a mutex-guarded accessor
 * pair for MachineInfo, lazily created JSON documents for the card identities and device
 * information, and ResetStartupValues, which writes the same initial values back. Each initial
 * value appears both at its definition and in ResetStartupValues, so a new value or a changed
 * default must be added in both places.
 */
#include "Utilities/StartupValues.h"

#include <mutex>

std::string GatewaySerial;
std::string GatewayProductId;
std::string GatewayVendorId;
std::string MachineInfo;

namespace {
// A function-local static is constructed on its first call (thread-safely since C++11), so the
// mutex exists whenever either accessor runs.
std::mutex& MachineInfoMutex() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

std::string MachineInfoText() {
    std::lock_guard<std::mutex> guard(MachineInfoMutex());
    return MachineInfo;
}

void ReplaceMachineInfo(const std::string& text) {
    std::lock_guard<std::mutex> guard(MachineInfoMutex());
    MachineInfo = text;
}
std::string FirmwareVersion;

uint8_t NetId[3] = {0, 0, 0};
uint32_t NetIdValue = 0;

uint64_t JoinAcceptDelayMs = 5000;
// The µs values hold the ms values times 1000 (5000 ms, 5000000 µs).
uint64_t JoinAcceptDelayUs = 5000000;
uint64_t Rx1DelayMs = 1000;
uint64_t Rx1DelayUs = 1000000;

uint64_t NetworkLeadTimeMs = 500;
uint64_t SchedulePaddingMs = 50;
bool ReducedPacketUpdates = false;
bool SkipPacketForwarderFieldCheck = false;
uint64_t DeviceResetTimeMs = 10000;
uint64_t DeviceLostTimeMs = 600000;
uint16_t DeviceQueueSize = 16;
uint64_t LeaseTimeMs = 86400000;
int32_t AntennaGain = 3;
int32_t TxPowerLimit = 14;
int64_t ClassCAckTimeoutMs = 5000;
uint32_t BeaconFrequencyHz = 0;
uint64_t CardEuiValue = UINT64_MAX;

std::string DatabasePath = "/var/config/lora/nimbra.db";
std::string RunDirectory = "/var/run";

std::atomic<uint64_t> LastForwarderActivityMs{0};

namespace {

Json::Value& CardDocument(uint32_t index) {
    static Json::Value cards[2] = {Json::Value(Json::objectValue), Json::Value(Json::objectValue)};
    return cards[index];
}

}  // namespace

// Card 2 maps to the second document; any other number, 1 included, maps to the first.
Json::Value& LoraCardIdentity(uint32_t card) { return CardDocument(card == 2 ? 1 : 0); }

Json::Value& DeviceInformation() {
    static Json::Value document;
    return document;
}

void ResetStartupValues() {
    GatewaySerial.clear();
    GatewayProductId.clear();
    GatewayVendorId.clear();
    MachineInfo.clear();
    FirmwareVersion.clear();
    NetId[0] = NetId[1] = NetId[2] = 0;
    NetIdValue = 0;
    JoinAcceptDelayMs = 5000;
    JoinAcceptDelayUs = 5000000;
    Rx1DelayMs = 1000;
    Rx1DelayUs = 1000000;
    NetworkLeadTimeMs = 500;
    SchedulePaddingMs = 50;
    ReducedPacketUpdates = false;
    SkipPacketForwarderFieldCheck = false;
    DeviceResetTimeMs = 10000;
    DeviceLostTimeMs = 600000;
    DeviceQueueSize = 16;
    LeaseTimeMs = 86400000;
    AntennaGain = 3;
    TxPowerLimit = 14;
    ClassCAckTimeoutMs = 5000;
    BeaconFrequencyHz = 0;
    CardEuiValue = UINT64_MAX;
    DatabasePath = "/var/config/lora/nimbra.db";
    RunDirectory = "/var/run";
    // Assigning through the accessors replaces the documents in place, so references that callers
    // hold stay valid.
    LoraCardIdentity(1) = Json::Value(Json::objectValue);
    LoraCardIdentity(2) = Json::Value(Json::objectValue);
    DeviceInformation() = Json::Value();
    LastForwarderActivityMs = 0;
}
