/*
 * Picks the region from the `lora` section, builds its plan and writes region-dependent defaults
 * back into the same configuration document. BuildChannelPlan runs a fixed sequence: RegionName
 * normalises the region keys, ConstructPlan creates the region subclass and adjusts IN865/AS923
 * keys, then RX2 frequency, DR6/DR7 offset globals and listen-before-talk keys are completed.
 * Every write goes through LoraSection under the configuration mutex. InstallChannelPlan publishes
 * a plan through an atomic pointer and keeps each installed plan in a static vector, so earlier
 * pointers stay valid.
 */
#include "Lora/ChannelPlanFactory.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Lora/ChannelPlan_AS923.h"
#include "Lora/ChannelPlan_AU915.h"
#include "Lora/ChannelPlan_EU868.h"
#include "Lora/ChannelPlan_IN865.h"
#include "Lora/ChannelPlan_ISM2400.h"
#include "Lora/ChannelPlan_KR920.h"
#include "Lora/ChannelPlan_RU864.h"
#include "Lora/ChannelPlan_US915.h"
#include "Lora/ConfigurationValue.h"
#include "Utilities/Configuration.h"
#include "Vdr/Logger.h"

// ConstructPlan assigns this before it creates the AS923 plan; it is also added to the AS923
// default RX2 frequency.
int32_t As923FrequencyOffset = 0;
int32_t Dr6FrequencyOffset = -200000;
int32_t Dr7FrequencyOffset = 300000;

namespace Lora {

namespace {

// Only an exact, case-sensitive `channelPlan` match against these names selects a region.
const char* const RegionNames[] = {"ISM2400", "EU868", "US915", "AU915", "KR920",
                                   "IN865",   "AS923", "AS923-2", "AS923-3", "RU864"};

// Written into the DR6/DR7 keys only for AS923 with uplink dwell time on, and only where those
// keys hold no integer.
constexpr int32_t Dr6OffsetDefaultAs923DwellTime = -200000;
constexpr int32_t Dr7OffsetDefaultAs923DwellTime = 0;
// DR6/DR7 offsets are accepted within ±500 kHz, inclusive.
constexpr int32_t ChannelOffsetLimit = 500000;
// A private US915/AU915 network's RX2 is this base plus 600 kHz per sub-band: sub-band 1 gives
// 923.3 MHz, sub-band 8 gives 926.9 MHz.
constexpr uint32_t Us915PrivateRx2Base = 922700000;
constexpr uint32_t Us915PublicRx2 = 923300000;
constexpr uint32_t SubBandRx2Step = 600000;

struct RegionRx2 {
    const char* region;
    uint32_t frequency;
    bool shiftedByAs923Offset;
};

// Default RX2 frequencies of the regions with a fixed one.
const RegionRx2 Rx2Defaults[] = {
    {"ISM2400", 2423000000u, false}, {"EU868", 869525000, false},  {"AS923", 923200000, true},
    {"AS923-2", 923200000, true},     {"AS923-3", 923200000, true}, {"KR920", 921900000, false},
    {"IN865", 866550000, false},      {"RU864", 869100000, false},
};

// Readers load this pointer without taking a lock.
std::atomic<ChannelPlan*> processPlan{nullptr};

// Every plan ever installed; replaced ones stay alive for pointers handed out.
std::vector<std::unique_ptr<ChannelPlan>>& InstalledPlans() {
    // Only InstallChannelPlan appends to it, under its own mutex.
    static std::vector<std::unique_ptr<ChannelPlan>> plans;
    return plans;
}

// Writer of the `lora` section; every write holds the configuration mutex.
class LoraSection {
public:
    explicit LoraSection(Json::Value& configuration) : configuration_(configuration) {}

    Json::Value Get(const char* key) const { return GetIn("lora", key); }
    Json::Value GetIn(const char* section, const char* key) const {
        return ConfigurationValue(configuration_, section, key);
    }
    bool Has(const char* key) const { return !Get(key).isNull(); }
    void Set(const char* key, const Json::Value& value) { SetIn("lora", key, value); }
    // A section that holds something other than an object is left alone.
    void SetIn(const char* section, const char* key, const Json::Value& value) {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        Json::Value& target = configuration_[section];
        if (target.isNull() || target.isObject()) target[key] = value;
    }

private:
    Json::Value& configuration_;
};

std::string RegionName(LoraSection& lora) {
    // A recognised `channelPlan` wins, and `frequencyBand` is rewritten to the same name. An
    // unrecognised one falls through to `frequencyBand`.
    if (lora.Has("channelPlan")) {
        const std::string channelPlan = TextOf(lora.Get("channelPlan"));
        for (const char* name : RegionNames) {
            if (channelPlan != name) continue;
            lora.Set("frequencyBand", name);
            return name;
        }
    }
    const std::string band = TextOf(lora.Get("frequencyBand"));
    if (band == "915") {
        lora.Set("frequencyBand", "US915");
        return "US915";
    }
    if (band == "868") {
        lora.Set("frequencyBand", "EU868");
        return "EU868";
    }
    // Any other band text is returned unchanged, possibly empty; ConstructPlan then finds no plan.
    return band;
}

std::unique_ptr<ChannelPlan> ConstructPlan(const std::string& region, LoraSection& lora,
                                           Json::Value& configuration) {
    if (region == "ISM2400") return std::make_unique<ChannelPlan_ISM2400>(configuration);
    if (region == "EU868") return std::make_unique<ChannelPlan_EU868>(configuration);
    if (region == "RU864") return std::make_unique<ChannelPlan_RU864>(configuration);
    if (region == "KR920") return std::make_unique<ChannelPlan_KR920>(configuration);
    if (region == "US915" || region == "AU915") {
        std::unique_ptr<ChannelPlan_FixedChannels> plan;
        if (region == "US915") {
            plan = std::make_unique<ChannelPlan_US915>(configuration);
        } else {
            plan = std::make_unique<ChannelPlan_AU915>(configuration);
        }
        // The sub-band is applied after construction. Reading it may write the default sub-band
        // into the section.
        plan->SetFrequencySubBand(ConfiguredFrequencySubBand(configuration));
        return plan;
    }
    if (region == "IN865") {
        auto plan = std::make_unique<ChannelPlan_IN865>(configuration);
        // The plan took its limits from the unchanged keys; later readers see 5.
        for (const char* key : {"maxDatarate", "minDatarate"}) {
            const Json::Value value = lora.Get(key);
            // Keys that are absent stay absent. A non-unsigned value or 6 becomes 5.
            if (!value.isNull() && (!IsUnsigned(value) || value.asUInt() == 6)) lora.Set(key, 5);
        }
        return plan;
    }
    if (region == "AS923" || region == "AS923-2" || region == "AS923-3") {
        // AS923-2 shifts the grid by -1.8 MHz and AS923-3 by -6.6 MHz, unless an integer
        // `frequencyAS_Offset` overrides the shift.
        As923FrequencyOffset = region == "AS923" ? 0 : region == "AS923-2" ? -1800000 : -6600000;
        const Json::Value offset = lora.Get("frequencyAS_Offset");
        if (IsInt(offset)) As923FrequencyOffset = offset.asInt();
        auto plan = std::make_unique<ChannelPlan_AS923>(configuration);
        // Only `dwelltimeUp` equal to 1 counts. Missing datarate keys read as -1 and are therefore
        // raised to 2 as well.
        if (IntegerOr(lora.Get("dwelltimeUp"), -1) == 1) {
            for (const char* key : {"maxDatarate", "minDatarate"}) {
                if (IntegerOr(lora.Get(key), -1) < 2) lora.Set(key, 2);
            }
            if (!IsInt(lora.Get("frequencyOffsetDR6"))) lora.Set("frequencyOffsetDR6", Dr6OffsetDefaultAs923DwellTime);
            if (!IsInt(lora.Get("frequencyOffsetDR7"))) lora.Set("frequencyOffsetDR7", Dr7OffsetDefaultAs923DwellTime);
        }
        return plan;
    }
    return nullptr;
}

void CompleteRx2Frequency(const std::string& region, LoraSection& lora, const ChannelPlan& plan,
                          Json::Value& configuration) {
    const Json::Value current = lora.Get("rx2Frequency");
    // A non-zero unsigned RX2 frequency already configured is kept.
    if (IsUnsigned(current) && current.asUInt() != 0) return;
    if (region == "US915" || region == "AU915") {
        const Json::Value network = ConfigurationValue(configuration, "network", "public");
        // The network counts as public when `network.public` is true or a non-zero integer.
        const bool isPublic = IsTrue(network) || IntegerOr(network, 0) != 0;
        lora.Set("rx2Frequency", isPublic ? Us915PublicRx2 : Us915PrivateRx2Base + SubBandRx2Step * plan.FrequencySubBand());
        return;
    }
    for (const RegionRx2& entry : Rx2Defaults) {
        if (region != entry.region) continue;
        // Summed in 64 bits. For AS923-2, 923200000 - 1800000 gives 921400000 Hz.
        const int64_t hz = static_cast<int64_t>(entry.frequency) + (entry.shiftedByAs923Offset ? As923FrequencyOffset : 0);
        lora.Set("rx2Frequency", static_cast<Json::UInt>(hz));
        return;
    }
}

// False when the key holds an integer outside the accepted range (the offset
// in force stays); true otherwise.
bool ApplyChannelOffset(const LoraSection& lora, const char* key, int32_t& offset) {
    const Json::Value value = lora.Get(key);
    // A missing or non-integer key leaves the offset in force and counts as valid.
    if (!IsInt(value)) return true;
    const int32_t candidate = value.asInt();
    // For example, 600000 is rejected: the global keeps its previous value, which the caller's
    // warning prints.
    if (candidate < -ChannelOffsetLimit || candidate > ChannelOffsetLimit) return false;
    offset = candidate;
    return true;
}

void CompleteListenBeforeTalk(const std::string& region, LoraSection& lora) {
    // Any non-boolean `lbtEnabled`, including a missing one, becomes false.
    if (!lora.Get("lbtEnabled").isBool()) lora.Set("lbtEnabled", false);
    const bool hasCountry = lora.Has("country");
    const std::string country = TextOf(lora.Get("country"));
    // JAPAN2 receives -80 before the regional defaults, so the block below sees an integer and
    // skips.
    if (hasCountry && !lora.Has("lbtRssiTarget") && country == "JAPAN2") lora.Set("lbtRssiTarget", -80);
    if (!IsInt(lora.Get("lbtRssiTarget"))) {
        // Only plain AS923 gets a regional default; AS923-2 and AS923-3 get one only through the
        // JAPAN1/JAPAN2 countries.
        if (region == "KR920") {
            lora.Set("lbtRssiTarget", -65);
        } else if (region == "AS923") {
            lora.Set("lbtRssiTarget", -80);
        }
        if (hasCountry && (country == "JAPAN1" || country == "JAPAN2")) lora.Set("lbtRssiTarget", -80);
    }
    if (!IsInt(lora.Get("lbtScanTime"))) {
        // A missing country reads as empty text, so it gets 5000.
        lora.Set("lbtScanTime", country == "JAPAN2" ? 128 : 5000);
    }
    if (!IsInt(lora.Get("lbtRssiOffset"))) lora.Set("lbtRssiOffset", -4);
    if (!IsInt(lora.Get("sxOffset"))) lora.Set("sxOffset", -162);
    // The same default is also written to the `packetForwarder` section's own key.
    if (!IsInt(lora.GetIn("packetForwarder", "sxOffset"))) lora.SetIn("packetForwarder", "sxOffset", -162);
}

}  // namespace

std::unique_ptr<ChannelPlan> BuildChannelPlan(Json::Value& configuration) {
    LoraSection lora(configuration);
    // Either key is enough; RegionName settles which one applies.
    if (!lora.Has("frequencyBand") && !lora.Has("channelPlan")) {
        LOG_ERROR("Must supply region frequency band and channel plan.");
        return nullptr;
    }
    const std::string region = RegionName(lora);
    std::unique_ptr<ChannelPlan> plan = ConstructPlan(region, lora, configuration);
    if (!plan) {
        LOG_ERROR("Unsupported channel plan %s.", region.c_str());
        return nullptr;
    }
    // Runs after construction because the US915/AU915 RX2 depends on the sub-band the plan has
    // just been given.
    CompleteRx2Frequency(region, lora, *plan, configuration);
    // Runs after ConstructPlan so that the AS923 dwell-time defaults written there are picked up.
    if (!ApplyChannelOffset(lora, "frequencyOffsetDR6", Dr6FrequencyOffset)) {
        LOG_WARNING("Invalid DR6 offset, using default %ld", static_cast<long>(Dr6FrequencyOffset));
    }
    if (!ApplyChannelOffset(lora, "frequencyOffsetDR7", Dr7FrequencyOffset)) {
        LOG_WARNING("Invalid DR7 offset, using default %ld", static_cast<long>(Dr7FrequencyOffset));
    }
    CompleteListenBeforeTalk(region, lora);
    return plan;
}

uint8_t ConfiguredFrequencySubBand(Json::Value& configuration) {
    LoraSection lora(configuration);
    const Json::Value setting = lora.Get("frequencySubBand");
    if (setting.isNull()) {
        LOG_WARNING("Setting ['%s']['%s'] not found in config, using sub-band %d", "lora", "frequencySubBand",
                    DefaultFrequencySubBand);
    } else {
        // Reduced modulo 256, so 257 is accepted as sub-band 1. A non-unsigned value reads as 0
        // and is rejected.
        const uint32_t value = UnsignedOr(setting, 0) % 256;
        if (value >= 1 && value <= 8) return static_cast<uint8_t>(value);
        LOG_WARNING("Invalid ['%s']['%s'] setting %d, using sub-band %d", "lora", "frequencySubBand",
                    static_cast<int>(value), DefaultFrequencySubBand);
    }
    // The default is written back, so later readers of the section see the sub-band in use.
    lora.Set("frequencySubBand", DefaultFrequencySubBand);
    return DefaultFrequencySubBand;
}

ChannelPlan* CurrentChannelPlan() { return processPlan.load(); }

void InstallChannelPlan(std::unique_ptr<ChannelPlan> plan) {
    static std::mutex installMutex;
    std::lock_guard<std::mutex> guard(installMutex);
    ChannelPlan* raw = plan.get();
    // A null plan is not kept but is still stored, so CurrentChannelPlan then returns null.
    if (plan) InstalledPlans().push_back(std::move(plan));
    processPlan.store(raw);
}

}  // namespace Lora

bool CreateChannelPlan() {
    // The plan keeps a reference to this document, so the document must outlive every installed
    // plan.
    std::unique_ptr<Lora::ChannelPlan> plan = Lora::BuildChannelPlan(ConfigurationDocument());
    if (!plan) return false;
    Lora::InstallChannelPlan(std::move(plan));
    return true;
}
