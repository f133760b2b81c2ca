#include "Device/DevAddrAllocator.h"

#include <json/json.h>

#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Database/StoredDevAddrs.h"
#include "Device/DeviceMemoryList.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint32_t NwkAddrMask = 0x1FFFFFF;
// One below the largest NwkAddr.
constexpr uint32_t HighestNwkAddr = 0x1FFFFFE;
constexpr uint32_t MaxDraws = 1000;

// One bound of the `addressRange` section as configured.
struct Bound {
    // Given as a text; a value of another kind is ignored (`ignored`).
    bool configured = false;
    bool ignored = false;
    // The text is a hex number of at most 4 bytes (separators allowed).
    bool hex = false;
    // As read: of a text that is no hex number, the digits after its last
    // other character.
    uint32_t value = 0;
    std::string text;
};

struct ConfiguredRange {
    // The section is there but no object, and ignored.
    bool ignored = false;
    Bound start;
    Bound end;

    // Whether stored devices outside the range are deleted at start-up: only
    // for two hex bounds, `end` not below `start`. A missing or mistyped
    // setting must not cost the stored devices.
    bool ChecksStoredDevices() const {
        return start.configured && end.configured && start.hex && end.hex && start.value <= end.value;
    }
};

Bound ReadBound(const Json::Value& section, const char* key) {
    Bound bound;
    if (!section.isMember(key)) return bound;
    if (!section[key].isString()) {
        bound.ignored = true;
        return bound;
    }
    bound.configured = true;
    bound.text = section[key].asString();
    uint8_t bytes[8];
    const bool digits = HexToBytes(bound.text, bytes, sizeof bytes, true);
    const uint64_t value = BytesToU64BigEndian(bytes, sizeof bytes);
    bound.hex = digits && value <= UINT32_MAX;
    bound.value = static_cast<uint32_t>(value);
    return bound;
}

ConfiguredRange ReadRange() {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& document = ConfigurationDocument();
    ConfiguredRange range;
    if (!document.isObject() || !document.isMember("addressRange")) return range;
    const Json::Value& section = document["addressRange"];
    if (!section.isObject()) {
        range.ignored = true;
        return range;
    }
    range.start = ReadBound(section, "start");
    range.end = ReadBound(section, "end");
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
bool NewAddressRange(const ConfiguredRange& configured, DrawRange& range) {
    range.base = configured.start.value == 0 ? 1 : configured.start.value;
    range.limit =
        configured.end.configured && configured.end.value < HighestNwkAddr ? configured.end.value : HighestNwkAddr;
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

// The addresses taken: those stored sessions hold (in memory, see
// StoredDevAddrs) and those of listed devices. A listed device nearly always
// has its session stored, so the stored addresses lead the search and the
// device list is asked only about the addresses they leave free.
class TakenAddresses {
public:
    explicit TakenAddresses(const StoredDevAddrs& stored) : stored_(stored) {}

    bool Holds(uint32_t devAddr) const { return stored_.Holds(devAddr) || Devices().Contains(devAddr); }

    // Whether stored sessions alone hold all `size` addresses of [first, last].
    bool StoredFill(uint32_t first, uint32_t last, uint32_t size) const {
        return stored_.CountHeld(first, last) == size;
    }

    // The lowest free address of [first, last]; false when there is none.
    bool FirstFree(uint32_t first, uint32_t last, uint32_t& devAddr) const {
        uint32_t from = first;
        while (stored_.FirstFree(from, last, devAddr)) {
            if (!Devices().Contains(devAddr)) return true;
            if (devAddr == last) return false;
            from = devAddr + 1;
        }
        return false;
    }

private:
    const StoredDevAddrs& stored_;
};

// Stands for the stored addresses without a database: none.
const StoredDevAddrs& NothingStored() {
    static const StoredDevAddrs none;
    return none;
}

// After the draws: the first free address from `from` on, round the range
// [first, last], so that a range of N addresses serves N devices however few
// are left free.
bool SweepRange(const TakenAddresses& taken, uint32_t first, uint32_t last, uint32_t from, uint32_t& devAddr) {
    return taken.FirstFree(from, last, devAddr) || (from > first && taken.FirstFree(first, from - 1, devAddr));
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
    if (!NewAddressRange(ReadRange(), range)) return NoAddress();
    const StoredDevAddrs* stored = database != nullptr ? database->GetStoredDevAddrs() : &NothingStored();
    // Without the stored addresses no address is known to be free.
    if (stored == nullptr) return NoAddress();
    const TakenAddresses taken(*stored);
    const uint32_t nwkId = static_cast<uint32_t>(NetId[2]) << 25;
    const uint32_t first = range.base | nwkId;
    const uint32_t last = range.limit | nwkId;
    // A full range is refused at once, without draws or a sweep.
    if (taken.StoredFill(first, last, range.Size())) return NoAddress();
    uint32_t nwkAddr = range.base;
    for (uint32_t draw = 0; draw < MaxDraws; ++draw) {
        nwkAddr = range.Draw();
        if (!taken.Holds(nwkAddr | nwkId)) {
            devAddr = nwkAddr | nwkId;
            return true;
        }
    }
    return SweepRange(taken, first, last, nwkAddr | nwkId, devAddr) || NoAddress();
}

bool IsInAddressRange(uint32_t devAddr) {
    const ConfiguredRange range = ReadRange();
    if (!range.ChecksStoredDevices()) return true;
    const uint32_t start = range.start.value;
    const uint32_t end = range.end.value;
    const uint32_t nwkAddr = devAddr & NwkAddrMask;
    // Addresses written whole (NwkID included) and NwkAddrs both count.
    return (start <= devAddr && devAddr <= end) || (start <= nwkAddr && nwkAddr <= end);
}

void ReportAddressRange() {
    const ConfiguredRange range = ReadRange();
    if (range.ignored) {
        LOG_WARNING("Invalid addressRange, must be an object. Ignored");
        return;
    }
    for (const auto& [name, bound] : {std::make_pair("start", &range.start), std::make_pair("end", &range.end)}) {
        if (bound->ignored)
            LOG_WARNING("Invalid addressRange %s, must be a hex string. Ignored", name);
        else if (bound->configured && !bound->hex)
            LOG_WARNING("Invalid addressRange %s [%s], must be a hex string of 4 bytes. Read as %08X", name,
                        bound->text.c_str(), bound->value);
    }
    DrawRange draw{};
    if (!NewAddressRange(range, draw)) {
        if (draw.base > HighestNwkAddr)
            LOG_ERROR("Invalid addressRange: start %08X is above the highest NwkAddr given, %08X. No new device gets "
                      "an address",
                      draw.base, HighestNwkAddr);
        else
            LOG_ERROR("Invalid addressRange: end %08X is below start %08X. No new device gets an address",
                      draw.limit, draw.base);
    } else if (range.end.configured && range.end.value > NwkAddrMask) {
        LOG_WARNING("Invalid addressRange: end %08X is beyond the 25-bit NwkAddr. New addresses end at %08X",
                    range.end.value, HighestNwkAddr);
    }
    if (range.start.configured && range.end.configured && !range.ChecksStoredDevices())
        LOG_WARNING("Invalid addressRange: stored devices outside it are kept");
}
