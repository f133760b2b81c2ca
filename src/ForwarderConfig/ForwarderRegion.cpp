/*
 * Maps a channel-plan name to its forwarder region by a linear search of a fixed table. Also
 * evaluates inclusive frequency ranges whose bounds may move with the AS923 offset.
 */
#include "ForwarderConfig/ForwarderRegion.h"

#include "Lora/ChannelPlanFactory.h"
#include "Vdr/Logger.h"

namespace {

struct RegionName {
    const char* name;
    ForwarderRegion region;
};

// Three names map to AS923. Matching is exact, so "as923" or "EU868 " with a trailing space give
// None.
const RegionName RegionNames[] = {
    {"US915", ForwarderRegion::US915},     {"AU915", ForwarderRegion::AU915},   {"EU868", ForwarderRegion::EU868},
    {"AS923", ForwarderRegion::AS923},     {"AS923-2", ForwarderRegion::AS923}, {"AS923-3", ForwarderRegion::AS923},
    {"KR920", ForwarderRegion::KR920},     {"IN865", ForwarderRegion::IN865},   {"RU864", ForwarderRegion::RU864},
    {"ISM2400", ForwarderRegion::ISM2400},
};

}  // namespace

ForwarderRegion ForwarderRegionOf(const std::string& planName) {
    for (const RegionName& entry : RegionNames)
        if (planName == entry.name) return entry.region;
    return ForwarderRegion::None;
}

void LogUnknownPlan(const std::string& planName) {
    LOG_ERROR("Channel plan [%s] names no region, no packet forwarder configuration written", planName.c_str());
}

// Computed in 64 bits, so adding the offset to a bound near either end of the 32-bit range does
// not wrap.
int64_t ShiftedFrequency::Value() const { return static_cast<int64_t>(hz) + (shifted ? As923FrequencyOffset : 0); }

// For NoFrequencyRange, low is UINT32_MAX and high is 0, so no `hz` passes both comparisons.
bool FrequencyRange::Contains(uint32_t hz) const {
    return static_cast<int64_t>(hz) >= low.Value() && static_cast<int64_t>(hz) <= high.Value();
}
