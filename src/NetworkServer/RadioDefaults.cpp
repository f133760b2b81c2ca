/*
 * Checks and completes the "lora" section of the configuration document against a channel plan,
 * and writes each replacement back so that later readers see the final values. ApplyRadioDefaults
 * runs the helpers in a fixed order: join settings, receive windows, beacon, ping slots and ADR
 * limits. It then gives the plan its data-rate limits and channel mask. Beacon also copies the
 * beacon data rate into the "packetForwarder" section. ClassCAckTimeoutMs and BeaconFrequencyHz
 * are set as side effects.
 */
#include "NetworkServer/RadioDefaults.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Lora/ChannelPlan.h"
#include "NetworkServer/ConfigurationValues.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"
#include "Vdr/Text.h"

namespace {

constexpr uint32_t SecondsPerDay = 86400;
constexpr uint32_t MaximumBeaconPower = 27;

bool Present(const Json::Value& lora, const char* key) { return lora.isMember(key); }

// A datarate's lowest byte within the plan's downlink range, or `fallback`
// when it lies outside.
uint8_t DownlinkDatarateOr(uint8_t value, const Lora::ChannelPlan& plan, uint8_t fallback) {
    // Both bounds are inclusive. If the plan's range were 0 to 5, a value of 6 would return the
    // fallback.
    if (value > static_cast<uint8_t>(plan.MaxDownlinkDatarate()) ||
        value < static_cast<uint8_t>(plan.MinDownlinkDatarate()))
        return fallback;
    return value;
}

uint8_t LowestByte(const Json::Value& value) {
    // Keeps only the low 8 bits, so 260 becomes 4 and -1 becomes 255; a value that is not an
    // integer gives 0.
    if (value.isUInt()) return static_cast<uint8_t>(value.asUInt() & 0xFF);
    if (value.isInt()) return static_cast<uint8_t>(static_cast<uint32_t>(value.asInt()) & 0xFF);
    return 0;
}

void JoinByteOrderAndClassC(Json::Value& lora) {
    if (Present(lora, "joinByteOrder")) {
        std::string order = VDR::Text::toUpperCase(ConfigText(lora, "joinByteOrder"));
        // The comparison is made on the upper-cased text, but a valid lower-case value such as
        // "msb" is kept as written.
        if (order != "LSB" && order != "MSB") lora["joinByteOrder"] = "LSB";
    } else {
        lora["joinByteOrder"] = "LSB";
    }
    // The global is updated only for a 32-bit integer; otherwise it keeps its earlier value.
    if (IsInteger32(JsonMember(lora, "classCAckTimeout"))) ClassCAckTimeoutMs = lora["classCAckTimeout"].asInt();
}

void ReceiveWindows(Json::Value& lora, const Lora::ChannelPlan& plan) {
    // A present offset is cut to its low byte and then capped at the plan's maximum, so 258
    // becomes 2. A value that is not an integer becomes 0.
    if (Present(lora, "rx1DatarateOffset"))
        lora["rx1DatarateOffset"] = std::min<uint32_t>(LowestByte(lora["rx1DatarateOffset"]),
                                                       static_cast<uint8_t>(plan.MaxRx1DatarateOffset()));
    else
        lora["rx1DatarateOffset"] = 0;

    if (Present(lora, "rx2Datarate")) {
        // A value that is not unsigned starts at 0 and is then raised to the plan's minimum
        // downlink rate.
        uint8_t value = IsUnsigned32(lora["rx2Datarate"]) ? LowestByte(lora["rx2Datarate"]) : 0;
        value = std::min(value, static_cast<uint8_t>(plan.MaxDownlinkDatarate()));
        value = std::max(value, static_cast<uint8_t>(plan.MinDownlinkDatarate()));
        lora["rx2Datarate"] = value;
    } else {
        // The plan's own: DR0 is an uplink-only rate on the 72-channel plans
        // and carries nothing under the AS923 downlink dwell time.
        lora["rx2Datarate"] = plan.DefaultRx2Datarate();
    }
}

void Beacon(Json::Value& document, Json::Value& lora, const Lora::ChannelPlan& plan) {
    uint8_t beaconDatarate = plan.BeaconDatarate();
    if (IsUnsigned32(JsonMember(lora, "beaconDatarate")))
        beaconDatarate = DownlinkDatarateOr(LowestByte(lora["beaconDatarate"]), plan, plan.BeaconDatarate());
    lora["beaconDatarate"] = beaconDatarate;
    WritableSection(document, "packetForwarder")["beaconDatarate"] = beaconDatarate;

    const Json::Value& frequency = JsonMember(lora, "beaconFrequency");
    // A zero frequency counts as missing and takes the plan's beacon frequency.
    if (!IsUnsigned32(frequency) || frequency.asUInt() == 0) lora["beaconFrequency"] = plan.BeaconFrequency();
    BeaconFrequencyHz = lora["beaconFrequency"].asUInt();

    const Json::Value& interval = JsonMember(lora, "beaconInterval");
    if (IsUnsigned32(interval)) {
        // An interval of 0 is kept and disables the beacon. A nonzero interval must divide 86400:
        // 128 passes (675 beacons a day), while 7 disables the beacon.
        if (interval.asUInt() != 0 && SecondsPerDay % interval.asUInt() != 0) {
            LOG_ERROR("Invalid beacon interval, must be a factor of the number of seconds in a day. Beacon is disabled.");
            lora["beaconInterval"] = 0;
        }
    } else {
        LOG_WARNING("Setting for beacon interval not found. Beacon is disabled.");
        lora["beaconInterval"] = 0;
    }

    const Json::Value& power = JsonMember(lora, "beaconPower");
    if (IsUnsigned32(power)) {
        if (power.asUInt() > MaximumBeaconPower) {
            LOG_WARNING("Invalid beacon power, cannot be greater than 27. Changing to 27.");
            lora["beaconPower"] = static_cast<int32_t>(MaximumBeaconPower);
        }
    } else {
        lora["beaconPower"] = static_cast<int32_t>(MaximumBeaconPower);
    }

    if (!JsonMember(lora, "beaconFreqHop").isBool()) lora["beaconFreqHop"] = true;
    // While hopping, on a plan that hops, the plan's frequency replaces any configured one, even a
    // valid one.
    if (lora["beaconFreqHop"].asBool() && plan.HopsBeaconFrequency()) {
        lora["beaconFrequency"] = plan.BeaconFrequency();
        BeaconFrequencyHz = plan.BeaconFrequency();
    }
    if (!IsUnsigned32(JsonMember(lora, "beaconInfoDesc"))) lora["beaconInfoDesc"] = 0;
    // Booleans are rejected along with non-numbers; any other number is kept, without a range
    // check.
    if (!JsonMember(lora, "beaconLatitude").isNumeric() || lora["beaconLatitude"].isBool()) lora["beaconLatitude"] = 0.0;
    if (!JsonMember(lora, "beaconLongitude").isNumeric() || lora["beaconLongitude"].isBool())
        lora["beaconLongitude"] = 0.0;
}

void PingSlots(Json::Value& lora, const Lora::ChannelPlan& plan) {
    const Json::Value& datarate = JsonMember(lora, "pingSlotDatarate");
    // DownlinkDatarateOr serves as a range test here: a result that differs from the input means
    // the rate lies outside the downlink range.
    if (!IsUnsigned32(datarate) ||
        DownlinkDatarateOr(LowestByte(datarate), plan, plan.BeaconDatarate()) != LowestByte(datarate))
        lora["pingSlotDatarate"] = plan.BeaconDatarate();

    const Json::Value& frequency = JsonMember(lora, "pingSlotFrequency");
    if (!IsUnsigned32(frequency) || frequency.asUInt() == 0) lora["pingSlotFrequency"] = plan.PingSlotFrequency();
    if (!JsonMember(lora, "pingSlotFreqHop").isBool()) lora["pingSlotFreqHop"] = true;
}

// A JSON number truncated toward zero and held to the 64-bit range (a double
// beyond it has no integer conversion); `fallback` for anything else.
int64_t TruncatedInteger(const Json::Value& value, int64_t fallback) {
    if (value.isNull() || !value.isNumeric() || value.isBool()) return fallback;
    // The order matters. Values that fit int64 return first, so a uint64 reaching the next line is
    // above INT64_MAX. Doubles are clamped at ±2^63 before the cast.
    if (value.isInt64()) return value.asInt64();
    if (value.isUInt64()) return INT64_MAX;
    const double number = value.asDouble();
    if (std::isnan(number)) return fallback;
    if (number >= 9223372036854775808.0) return INT64_MAX;
    if (number <= -9223372036854775808.0) return INT64_MIN;
    // Truncates toward zero: 7.9 gives 7 and -0.5 gives 0.
    return static_cast<int64_t>(number);
}

bool InRanges(int64_t value, std::initializer_list<std::pair<int64_t, int64_t>> ranges) {
    for (const auto& [low, high] : ranges)
        if (value >= low && value <= high) return true;
    return false;
}

void RegionalLimit(Json::Value& lora, const char* key, std::initializer_list<std::pair<int64_t, int64_t>> ranges,
                   int32_t fallback) {
    const Json::Value& value = JsonMember(lora, key);
    // A 32-bit integer is kept as it is, without the range check.
    if (IsInteger32(value)) return;
    // A number with a fraction counts by its integer part, which is kept.
    const int64_t whole = TruncatedInteger(value, -1);
    // Example for minDatarateUS: 12.7 truncates to 12, which lies in 8..13, so 12 is stored. The
    // value 5.2 gives 5, which lies outside both ranges, so the fallback 0 is stored. A string
    // also takes the fallback.
    if (value.isNumeric() && !value.isBool() && InRanges(whole, ranges))
        lora[key] = static_cast<Json::Int64>(whole);
    else
        lora[key] = fallback;
}

void AdrLimits(Json::Value& lora) {
    const Json::Value& step = JsonMember(lora, "ADRStep");
    // The step must lie in 1..999; anything else, including a missing key, becomes 30.
    if (!IsInteger32(step) || step.asInt() <= 0 || step.asInt() >= 1000) lora["ADRStep"] = 30;

    RegionalLimit(lora, "minDatarateUS", {{0, 4}, {8, 13}}, 0);
    RegionalLimit(lora, "maxDatarateUS", {{0, 4}, {8, 13}}, 4);
    RegionalLimit(lora, "minDatarateEU", {{0, 7}}, 0);
    RegionalLimit(lora, "maxDatarateEU", {{0, 7}}, 5);

    std::string band = ConfigText(lora, "frequencyBand");
    const std::pair<const char*, int32_t> keys[] = {{"minDatarate", 0}, {"maxDatarate", 1}};
    for (const auto& [key, isMax] : keys) {
        const Json::Value& value = JsonMember(lora, key);
        if (IsInteger32(value)) continue;
        int64_t v = TruncatedInteger(value, -1);
        // A missing or non-numeric value comes back as -1, so it counts as outside; 6 is outside
        // as well.
        bool outside72 = v < 0 || (v >= 5 && v <= 7) || v > 13;
        // For bands other than these three, an out-of-range value is left unchanged.
        if (band == "US915" && outside72)
            lora[key] = isMax ? 3 : 0;
        else if (band == "AU915" && outside72)
            lora[key] = isMax ? 5 : 0;
        else if (band == "EU868" && (v < 0 || v > 7))
            lora[key] = isMax ? 5 : 0;
    }
    auto integerOf = [&](const char* key) {
        const Json::Value& value = JsonMember(lora, key);
        return TruncatedInteger(value, 0);
    };
    // Swaps the two when max < min, with non-numbers counted as 0: min 5 and max 3 become min 3
    // and max 5.
    if (integerOf("maxDatarate") < integerOf("minDatarate")) {
        int64_t oldMax = integerOf("maxDatarate");
        // The old minimum is copied as it stands; the old maximum is stored as its truncated
        // integer.
        lora["maxDatarate"] = lora["minDatarate"];
        lora["minDatarate"] = static_cast<Json::Int64>(oldMax);
    }
}

}  // namespace

void ApplyRadioDefaults(Json::Value& document, Lora::ChannelPlan& plan) {
    Json::Value& lora = WritableSection(document, "lora");
    JoinByteOrderAndClassC(lora);
    ReceiveWindows(lora, plan);
    Beacon(document, lora, plan);
    PingSlots(lora, plan);
    AdrLimits(lora);
    // Runs after AdrLimits, so the plan reads the completed limits.
    plan.ReadDatarateLimits();
    std::string mask = ConfigText(lora, "channelMask");
    plan.SetChannelMask(mask);
    // A duty-cycle period that is not a 32-bit integer defaults to 60.
    if (!IsInteger32(JsonMember(lora, "dutyCyclePeriod"))) lora["dutyCyclePeriod"] = 60;
}
