#pragma once
// The region a forwarder writer lays its channels out for, chosen by the exact,
// case-sensitive channel-plan name. The three AS923 plans share one layout,
// shifted by the AS923 frequency offset.

#include <cstdint>
#include <string>

enum class ForwarderRegion { US915, AU915, EU868, AS923, KR920, IN865, RU864, ISM2400, None };

ForwarderRegion ForwarderRegionOf(const std::string& planName);

// The ERROR of a writer that refuses a plan name naming no region: a document
// without radio frequencies would be worse than none.
void LogUnknownPlan(const std::string& planName);

// An inclusive frequency bound in Hz; a `shifted` bound moves with the AS923
// frequency offset.
struct ShiftedFrequency {
    uint32_t hz;
    bool shifted;

    int64_t Value() const;
};

// The inclusive range [low, high].
struct FrequencyRange {
    ShiftedFrequency low;
    ShiftedFrequency high;

    bool Contains(uint32_t hz) const;
};

// A range that contains nothing.
constexpr FrequencyRange NoFrequencyRange = {{UINT32_MAX, false}, {0, false}};
