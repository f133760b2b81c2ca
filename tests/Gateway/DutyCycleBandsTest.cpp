/*
 * Checks how DutyCycleBands turns a lora settings object into four per-band divisors and
 * millisecond capacities, and how its budgets then change. Each test builds the bands from parsed
 * text and drives them only through Refresh, with a millisecond clock value, and Charge, with a
 * band and a duration. The numbers show the model: capacity is the period divided by the divisor,
 * a band earns elapsed time divided by its divisor up to that capacity, and a charge never takes
 * the budget below zero.
 */
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "Gateway/DutyCycleBands.h"
#include "Support/LogCapture.h"

namespace {

// Parses settings text into a Json::Value; a parse failure is only a non-fatal expectation, so the
// test goes on with whatever value was read.
Json::Value Lora(const char* text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors;
    return value;
}

// Gathers the divisors of bands 0 to 3 into one array, so a whole region is compared in a single
// expectation.
std::array<uint32_t, 4> Divisors(const DutyCycleBands& bands) {
    return {bands.Divisor(0), bands.Divisor(1), bands.Divisor(2), bands.Divisor(3)};
}

TEST(DutyCycleBandsTest, DivisorsAndCapacitiesPerRegion) {
    struct Case {
        const char* lora;
        std::array<uint32_t, 4> divisors;
        std::array<uint64_t, 4> capacities;
    };
    // With the default one-hour period, a divisor of 1000 gives 3600000 / 1000 = 3600 ms, while a
    // dutyCyclePeriod of 1 gives 60 ms, so the period is counted in minutes. Values written as
    // strings are ignored. An EU868 frequency from 865500000 to 867500000 inclusive lowers band 0
    // to 100. A divisor of 0 shows a capacity of 65535.
    const Case cases[] = {
        {R"({"frequencyBand":"EU868"})", {1000, 100, 10, 100}, {3600, 36000, 360000, 36000}},
        {R"({"frequencyBand":"EU868","frequencyEU":865500000})", {100, 100, 10, 100}, {36000, 36000, 360000, 36000}},
        {R"({"frequencyBand":"EU868","frequencyEU":867500000})", {100, 100, 10, 100}, {36000, 36000, 360000, 36000}},
        {R"({"frequencyBand":"EU868","frequencyEU":867500001})", {1000, 100, 10, 100}, {3600, 36000, 360000, 36000}},
        {R"({"frequencyBand":"EU868","frequencyEU":"866000000"})", {1000, 100, 10, 100}, {3600, 36000, 360000, 36000}},
        {R"({"frequencyBand":"RU864"})", {1000, 0, 0, 0}, {3600, 65535, 65535, 65535}},
        {R"({"frequencyBand":"AS923"})", {1000, 100, 10, 100}, {3600, 36000, 360000, 36000}},
        {R"({"frequencyBand":"AS923","dutyCycleEnabled":true})", {100, 100, 10, 100}, {36000, 36000, 360000, 36000}},
        {R"({"frequencyBand":"KR920","dutyCycleEnabled":true,"dutyCycleRatio":0.1})",
         {10, 100, 10, 100},
         {360000, 36000, 360000, 36000}},
        {R"({"frequencyBand":"KR920","dutyCycleEnabled":"true","dutyCycleRatio":0.1})",
         {1000, 100, 10, 100},
         {3600, 36000, 360000, 36000}},
        {R"({"frequencyBand":"EU868","dutyCyclePeriod":1})", {1000, 100, 10, 100}, {60, 600, 6000, 600}},
        {R"({"frequencyBand":"EU868","dutyCyclePeriod":"1"})", {1000, 100, 10, 100}, {3600, 36000, 360000, 36000}},
        {R"({})", {1000, 100, 10, 100}, {3600, 36000, 360000, 36000}},
    };
    for (const Case& c : cases) {
        DutyCycleBands bands(Lora(c.lora));
        EXPECT_EQ(Divisors(bands), c.divisors) << c.lora;
        for (uint32_t band = 0; band < 4; ++band) {
            EXPECT_EQ(bands.CapacityMs(band), c.capacities[band]) << c.lora << " band " << band;
            // A new set of bands starts with an empty budget on every band.
            EXPECT_EQ(bands.BudgetMs(band), 0u) << c.lora;
        }
    }
}

TEST(DutyCycleBandsTest, RatioOfZeroOrBelowFallsBackToOnePercentInsteadOfDividingByZero) {
    for (const char* ratio : {"0", "0.0", "-0.5"}) {
        LogCapture log;
        const std::string text =
            std::string(R"({"frequencyBand":"AS923","dutyCycleEnabled":true,"dutyCycleRatio":)") + ratio + "}";
        DutyCycleBands bands(Lora(text.c_str()));
        EXPECT_EQ(bands.Divisor(0), 100u) << ratio;
        EXPECT_EQ(bands.CapacityMs(0), 36000u) << ratio;
        EXPECT_TRUE(log.Contains("Invalid dutyCycleRatio")) << ratio;
    }
    DutyCycleBands tiny(Lora(R"({"frequencyBand":"AS923","dutyCycleEnabled":true,"dutyCycleRatio":1e-30})"));
    // A ratio so small that its divisor would not fit is held at the largest uint32_t value.
    EXPECT_EQ(tiny.Divisor(0), 4294967295u);
}

TEST(DutyCycleBandsTest, FirstRefreshOnlyStartsTheClockThenBandsEarnTheirShareUpToCapacity) {
    DutyCycleBands bands(Lora(R"({"frequencyBand":"EU868"})"));
    // The first Refresh only records the clock; no time has passed yet, so nothing is earned.
    bands.Refresh(1000000);
    EXPECT_EQ(bands.BudgetMs(0), 0u);
    EXPECT_EQ(bands.LastRefreshMs(), 1000000u);

    bands.Refresh(1001000);  // one second: 0.1 %, 1 %, 10 %, 1 %
    EXPECT_EQ(bands.BudgetMs(0), 1u);
    EXPECT_EQ(bands.BudgetMs(1), 10u);
    EXPECT_EQ(bands.BudgetMs(2), 100u);
    EXPECT_EQ(bands.BudgetMs(3), 10u);

    bands.Refresh(1001000);  // clock has not moved
    EXPECT_EQ(bands.BudgetMs(2), 100u);

    // Ten hours would earn 36000000 / 1000 = 36000 ms on band 0, but the budget stops at its
    // capacity of 3600.
    bands.Refresh(1001000 + 10 * 3600000ULL);  // ten hours: every band full
    EXPECT_EQ(bands.BudgetMs(0), 3600u);
    EXPECT_EQ(bands.BudgetMs(2), 360000u);
}

TEST(DutyCycleBandsTest, BandsWithoutBudgetAreRefilledOnEveryRefresh) {
    DutyCycleBands bands(Lora(R"({"frequencyBand":"RU864"})"));
    bands.Refresh(5000);
    bands.Refresh(6000);
    EXPECT_EQ(bands.BudgetMs(1), 65535u);
    bands.Charge(1, 60000);
    EXPECT_EQ(bands.BudgetMs(1), 5535u);
    // Bands with divisor 0 go back to 65535 on any refresh, while band 0 keeps its 1 ms because 1
    // ms elapsed / 1000 adds nothing.
    bands.Refresh(6001);
    EXPECT_EQ(bands.BudgetMs(1), 65535u);
    EXPECT_EQ(bands.BudgetMs(0), 1u);
}

TEST(DutyCycleBandsTest, ChargeNeverTakesTheBudgetBelowZero) {
    DutyCycleBands bands(Lora(R"({"frequencyBand":"EU868"})"));
    bands.Refresh(1000);
    // Ten seconds at divisor 10 is 10000 / 10 = 1000 ms for band 2; Charge returns what is left.
    bands.Refresh(11000);  // band 2 earns 1000 ms
    EXPECT_EQ(bands.Charge(2, 400), 600u);
    EXPECT_EQ(bands.Charge(2, 600), 0u);
    EXPECT_EQ(bands.Charge(2, 5), 0u);
    EXPECT_EQ(bands.BudgetMs(1), 100u) << "other bands untouched";
    // Band 0 earned 10000 / 1000 = 10 ms, so charging 1 ms to band 9 leaves 9.
    EXPECT_EQ(bands.Charge(9, 1), 9u) << "an unknown band is band 0";
}

}  // namespace
