#include "Device/DevAddrAllocator.h"

#include <json/json.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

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

// 25 random low bits, as many as a NwkAddr has.
uint32_t RandomNwkAddr() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<uint32_t>(generator()) & NwkAddrMask;
}

// The NwkAddrs [base, limit] that new addresses are drawn from.
struct DrawRange {
    uint32_t base;
    uint32_t limit;

    uint32_t Size() const { return limit - base + 1; }
    // base + the random bits, folded back into the range when past its end
    // (cut to the limit instead, most draws of a small range would be the
    // limit itself).
    uint32_t Draw() const { return base + RandomNwkAddr() % Size(); }
};

// The NwkAddrs new addresses may take: [start (1 when 0), end (at most
// 0x1FFFFFE)]; without an `end` the whole NwkAddr space from the base, not the
// single NwkAddr 0. False when the range is empty.
bool NewAddressRange(DrawRange& range) {
    const ConfiguredRange configured = ReadRange();
    range.base = configured.start == 0 ? 1 : configured.start;
    range.limit = configured.hasEnd && configured.end < HighestNwkAddr ? configured.end : HighestNwkAddr;
    return range.base <= range.limit;
}

// The address stored for the device, unless a listed device of another
// DevEUI holds it (left from before stored addresses were kept free).
bool StoredAddressOf(ILoraDatabase& database, const Lora::EUI& devEui, uint32_t& devAddr) {
    uint32_t stored = 0;
    if (!database.GetDeviceAddress(devEui, stored)) return false;
    if (Devices().IsHeldByAnother(stored, devEui)) {
        LOG_WARNING("ED:%s|DEV-ADDR|Stored DevAddr %08X is held by another device, assigning a new one",
                    devEui.text.c_str(), stored);
        return false;
    }
    devAddr = stored;
    return true;
}

// Whether a listed device or a stored session (also one the list could not
// load) holds the address; false when the stored addresses cannot be read.
bool ReadTaken(ILoraDatabase* database, uint32_t devAddr, bool& taken) {
    taken = Devices().Contains(devAddr);
    if (taken || database == nullptr) return true;
    std::vector<uint32_t> stored;
    if (!database->GetStoredDevAddrs(devAddr, devAddr, stored)) return false;
    taken = !stored.empty();
    return true;
}

// After the draws: the first free NwkAddr from `from` on, round the range, so
// that a range of N addresses serves N devices however few are left free.
bool SweepRange(ILoraDatabase* database, const DrawRange& range, uint32_t nwkId, uint32_t from,
                uint32_t& devAddr) {
    std::vector<uint32_t> stored;
    if (database != nullptr && !database->GetStoredDevAddrs(range.base | nwkId, range.limit | nwkId, stored))
        return false;
    uint32_t nwkAddr = from;
    for (uint32_t step = 0; step < range.Size(); ++step) {
        const uint32_t candidate = nwkAddr | nwkId;
        if (!std::binary_search(stored.begin(), stored.end(), candidate) && !Devices().Contains(candidate)) {
            devAddr = candidate;
            return true;
        }
        nwkAddr = nwkAddr == range.limit ? range.base : nwkAddr + 1;
    }
    return false;
}

bool NoAddress() {
    LOG_ERROR("No address available for new device.");
    return false;
}

}  // namespace

bool AllocateDevAddr(const Lora::EUI& devEui, uint32_t& devAddr) {
    ILoraDatabase* database = ProcessDatabase();
    if (database != nullptr && StoredAddressOf(*database, devEui, devAddr)) return true;

    DrawRange range{};
    if (!NewAddressRange(range)) return NoAddress();
    const uint32_t nwkId = static_cast<uint32_t>(NetId[2]) << 25;
    uint32_t nwkAddr = range.base;
    for (uint32_t draw = 0; draw < MaxDraws; ++draw) {
        nwkAddr = range.Draw();
        bool taken = true;
        // Without the stored addresses no address is known to be free.
        if (!ReadTaken(database, nwkAddr | nwkId, taken)) return NoAddress();
        if (!taken) {
            devAddr = nwkAddr | nwkId;
            return true;
        }
    }
    return SweepRange(database, range, nwkId, nwkAddr, devAddr) || NoAddress();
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
