#include "Device/DevAddrAllocator.h"

#include <json/json.h>

#include <mutex>
#include <random>

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/DeviceMemoryList.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint32_t NwkAddrMask = 0x1FFFFFF;
// One below the largest NwkAddr.
constexpr uint32_t HighestNwkAddr = 0x1FFFFFE;
constexpr uint32_t MaxDraws = 1000;

struct ConfiguredRange {
    uint32_t start = 0;
    uint32_t end = 0;
    bool hasStart = false;
    bool hasEnd = false;
};

ConfiguredRange ReadRange() {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& document = ConfigurationDocument();
    ConfiguredRange range;
    if (!document.isObject() || !document["addressRange"].isObject()) return range;
    const Json::Value& section = document["addressRange"];
    if (section["start"].isString()) {
        range.start = static_cast<uint32_t>(HexToInteger(section["start"].asString(), 4));
        range.hasStart = true;
    }
    if (section["end"].isString()) {
        range.end = static_cast<uint32_t>(HexToInteger(section["end"].asString(), 4));
        range.hasEnd = true;
    }
    return range;
}

// A NwkAddr drawn uniformly from [base, limit].
uint32_t Draw(uint32_t base, uint32_t limit) {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(mutex);
    return std::uniform_int_distribution<uint32_t>(base, limit)(generator);
}

bool NoAddress() {
    LOG_ERROR("No address available for new device.");
    return false;
}

}  // namespace

bool AllocateDevAddr(const Lora::EUI& devEui, uint32_t& devAddr) {
    const ConfiguredRange range = ReadRange();
    const uint32_t base = range.start == 0 ? 1 : range.start;
    const uint32_t limit = range.hasEnd && range.end < HighestNwkAddr ? range.end : HighestNwkAddr;

    if (ILoraDatabase* database = ProcessDatabase()) {
        uint32_t stored = 0;
        if (database->GetDeviceAddress(devEui, stored)) {
            devAddr = stored;
            return true;
        }
    }

    // The listed devices may all lie inside the range: then there is no room left.
    if (limit < base || limit - base < Devices().Count()) return NoAddress();
    const uint32_t nwkId = static_cast<uint32_t>(NetId[2]) << 25;
    for (uint32_t draw = 0; draw < MaxDraws; ++draw) {
        const uint32_t candidate = Draw(base, limit) | nwkId;
        if (!Devices().Contains(candidate)) {
            devAddr = candidate;
            return true;
        }
    }
    return NoAddress();
}

bool IsInAddressRange(uint32_t devAddr) {
    const ConfiguredRange range = ReadRange();
    // Without both bounds nothing counts as outside: a missing setting must
    // not cost the stored devices.
    if (!range.hasStart || !range.hasEnd) return true;
    const uint32_t nwkAddr = devAddr & NwkAddrMask;
    // Addresses written whole (NwkID included) and NwkAddrs both count.
    return (range.start <= devAddr && devAddr <= range.end) || (range.start <= nwkAddr && nwkAddr <= range.end);
}
