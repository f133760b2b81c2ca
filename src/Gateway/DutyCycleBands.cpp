/*
 * Keeps four air-time budgets for one transmitter. The constructor works out each band's divisor
 * and capacity from the `lora` configuration section. Refresh adds the time earned since the
 * previous call, capped at the band's capacity, and Charge subtracts a sent frame's air time.
 * Budgets can only grow from the second Refresh on, because the first call only records the clock.
 */
#include "Gateway/DutyCycleBands.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Vdr/Logger.h"

namespace {

// One entry per band 0..3. Band 0 is always replaced by FirstBandDivisor, and RU864 sets bands 1
// to 3 to 0.
constexpr uint32_t DefaultDivisors[DutyCycleBands::BandCount] = {1000, 100, 10, 100};

// 1 / dutyCycleRatio as a divisor. A ratio that is not above 0 would divide
// by zero or give a negative divisor: it counts as absent (1 %).
uint32_t DivisorOfRatio(const Json::Value& ratio) {
    constexpr uint32_t absent = 100;
    if (!ratio.isNumeric()) return absent;
    const double value = ratio.asDouble();
    if (!(value > 0.0) || !std::isfinite(value)) {
        LOG_WARNING("Invalid dutyCycleRatio %f, using 1%%", value);
        return absent;
    }
    const double inverse = 1.0 / value;
    // The divisor is truncated: a ratio of 0.01 gives 100 and 0.003 gives 333. Very small ratios
    // saturate at the uint32 maximum.
    if (inverse >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(inverse);
}

uint32_t FirstBandDivisor(const Json::Value& lora) {
    const std::string region = lora["frequencyBand"].isString() ? lora["frequencyBand"].asString() : "";
    if (region == "RU864") return 1000;
    if (region == "EU868") {
        const Json::Value& frequency = lora["frequencyEU"];
        if (frequency.isUInt()) {
            const uint32_t hz = frequency.asUInt();
            // EU868 gets 1 % when frequencyEU lies within 865.5–867.5 MHz inclusive, and 0.1 %
            // otherwise.
            if (hz >= 865500000u && hz <= 867500000u) return 100;
        }
        return 1000;
    }
    const Json::Value& enabled = lora["dutyCycleEnabled"];
    if (enabled.isBool() && enabled.asBool()) return DivisorOfRatio(lora["dutyCycleRatio"]);
    return 1000;
}

uint64_t PeriodMinutes(const Json::Value& lora) {
    const Json::Value& period = lora["dutyCyclePeriod"];
    return period.isUInt64() ? period.asUInt64() : DutyCycleBands::DefaultPeriodMinutes;
}

}  // namespace

DutyCycleBands::DutyCycleBands(const Json::Value& lora) {
    const Json::Value section = lora.isObject() ? lora : Json::Value(Json::objectValue);
    for (uint32_t band = 0; band < BandCount; ++band) divisors_[band] = DefaultDivisors[band];
    divisors_[0] = FirstBandDivisor(section);
    const bool noUpperBands = section["frequencyBand"].isString() && section["frequencyBand"].asString() == "RU864";
    if (noUpperBands) divisors_[1] = divisors_[2] = divisors_[3] = 0;

    // The default 60 minutes is 3600000 ms, so band 0 at divisor 1000 caps at 3600 ms.
    const uint64_t periodMs = PeriodMinutes(section) * 60000u;
    for (uint32_t band = 0; band < BandCount; ++band)
        capacities_[band] = divisors_[band] != 0 ? periodMs / divisors_[band] : UnlimitedBudgetMs;
}

void DutyCycleBands::Refresh(uint64_t nowMs) {
    if (lastRefreshMs_ != 0 && nowMs > lastRefreshMs_) {
        const uint64_t elapsed = nowMs - lastRefreshMs_;
        for (uint32_t band = 0; band < BandCount; ++band) {
            if (divisors_[band] == 0) {
                budgets_[band] = UnlimitedBudgetMs;
                continue;
            }
            // Integer division drops the remainder: with divisor 1000, a 999 ms step earns 0 and a
            // 1500 ms step earns 1.
            const uint64_t earned = elapsed / divisors_[band];
            budgets_[band] = std::min(budgets_[band] + earned, capacities_[band]);
        }
    }
    lastRefreshMs_ = nowMs;
}

uint64_t DutyCycleBands::Charge(uint32_t band, uint64_t timeOnAirMs) {
    uint64_t& budget = budgets_[Index(band)];
    budget = budget > timeOnAirMs ? budget - timeOnAirMs : 0;
    return budget;
}
