#pragma once
// The air-time budgets of one gateway's transmitter in its four duty-cycle
// bands. A band with divisor d may transmit 1/d of the time: it earns
// elapsed/d milliseconds per refresh up to its capacity, and each sent
// downlink's air time is charged to it. A divisor of 0 marks a band without
// budget: it always holds UnlimitedBudgetMs.
//
// A plain value: the owning Gateway guards it with its own lock.

#include <json/json.h>

#include <array>
#include <cstdint>

class DutyCycleBands {
public:
    static constexpr uint32_t BandCount = 4;
    static constexpr uint64_t UnlimitedBudgetMs = 65535;
    static constexpr uint64_t DefaultPeriodMinutes = 60;

    // Divisors and capacities from the configuration's `lora` section
    // (frequencyBand, frequencyEU, dutyCycleEnabled, dutyCycleRatio,
    // dutyCyclePeriod). Every budget starts at 0.
    explicit DutyCycleBands(const Json::Value& lora);

    // A band number outside 0..3 is read as band 0 (no named band).
    uint32_t Divisor(uint32_t band) const { return divisors_[Index(band)]; }
    uint64_t CapacityMs(uint32_t band) const { return capacities_[Index(band)]; }
    uint64_t BudgetMs(uint32_t band) const { return budgets_[Index(band)]; }
    uint64_t LastRefreshMs() const { return lastRefreshMs_; }

    // Gives every band the air time earned since the last refresh. The first
    // refresh only starts the clock; a clock that has not moved earns nothing.
    void Refresh(uint64_t nowMs);

    // Takes the air time from the band's budget, never below 0; returns the
    // new budget.
    uint64_t Charge(uint32_t band, uint64_t timeOnAirMs);

private:
    static uint32_t Index(uint32_t band) { return band < BandCount ? band : 0; }

    std::array<uint32_t, BandCount> divisors_{};
    std::array<uint64_t, BandCount> capacities_{};
    std::array<uint64_t, BandCount> budgets_{};
    uint64_t lastRefreshMs_ = 0;
};
