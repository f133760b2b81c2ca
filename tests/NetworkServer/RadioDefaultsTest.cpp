/*
 * Tests ApplyRadioDefaults on channel plans built for several bands. Each Completed puts a band
 * and optional lora keys into a document, builds the plan from it and, when that succeeds, fills
 * in the radio keys. The tests check four things: absent keys get plan defaults; invalid values
 * are replaced while valid ones stay; minimum and maximum datarates are put in order; and a plan
 * built from the completed document matches one built from the original. Some tests also read or
 * set global startup values: BeaconFrequencyHz and the DR6 and DR7 frequency offsets.
 */
#include <gtest/gtest.h>

#include "Lora/ChannelPlanFactory.h"
#include "NetworkServer/RadioDefaults.h"
#include "Support/LogCapture.h"
#include "Utilities/StartupValues.h"

namespace {

// Builds the plan of `band` on a document and completes its radio keys.
struct Completed {
    Json::Value document{Json::objectValue};
    std::unique_ptr<Lora::ChannelPlan> plan;

    // The lora object is copied first and frequencyBand is written over it afterwards, so the band
    // argument always wins over any band key in lora.
    explicit Completed(const std::string& band, const Json::Value& lora = Json::Value(Json::objectValue)) {
        document["lora"] = lora;
        document["lora"]["frequencyBand"] = band;
        plan = Lora::BuildChannelPlan(document);
        // When BuildChannelPlan gives no plan, no defaults are applied and plan stays null; every
        // test asserts it is non-null before reading keys.
        if (plan) ApplyRadioDefaults(document, *plan);
    }
    // Goes through the const overload of jsoncpp's operator[], so a missing key reads as a null
    // value instead of being added to the document.
    const Json::Value& operator[](const char* key) const { return document["lora"][key]; }
};

TEST(RadioDefaultsTest, AbsentKeysGetThePlanDefaults) {
    // Startup values are reset first because completing a plan sets the global BeaconFrequencyHz,
    // which is checked below.
    ResetStartupValues();
    LogCapture log;
    Completed eu("EU868");
    ASSERT_NE(eu.plan, nullptr);
    EXPECT_EQ(eu["joinByteOrder"], "LSB");
    EXPECT_EQ(eu["rx1DatarateOffset"], 0);
    EXPECT_EQ(eu["rx2Datarate"], 0);
    EXPECT_EQ(eu["beaconDatarate"].asUInt(), eu.plan->BeaconDatarate());
    // The completed beacon datarate is expected to be mirrored into the packetForwarder section as
    // well.
    EXPECT_EQ(eu.document["packetForwarder"]["beaconDatarate"], eu["beaconDatarate"]);
    EXPECT_EQ(eu["beaconFrequency"].asUInt(), eu.plan->BeaconFrequency());
    EXPECT_EQ(BeaconFrequencyHz, eu.plan->BeaconFrequency());
    EXPECT_EQ(eu["beaconInterval"], 0);
    EXPECT_TRUE(log.Contains("Setting for beacon interval not found. Beacon is disabled."));
    EXPECT_EQ(eu["beaconPower"], 27);
    EXPECT_EQ(eu["pingSlotDatarate"].asUInt(), eu.plan->BeaconDatarate());
    EXPECT_EQ(eu["pingSlotFrequency"].asUInt(), eu.plan->PingSlotFrequency());
    EXPECT_EQ(eu["ADRStep"], 30);
    EXPECT_EQ(eu["minDatarate"], 0);
    EXPECT_EQ(eu["maxDatarate"], 5);
    EXPECT_EQ(eu["dutyCyclePeriod"], 60);
    EXPECT_EQ(eu["minDatarateUS"], 0);
    EXPECT_EQ(eu["maxDatarateEU"], 5);

    Completed kr("KR920");
    // KR920 is expected to get no minDatarate or maxDatarate keys at all.
    EXPECT_FALSE(kr.document["lora"].isMember("minDatarate"));
    EXPECT_FALSE(kr.document["lora"].isMember("maxDatarate"));
}

TEST(RadioDefaultsTest, InvalidValuesAreReplacedAndValidOnesKept) {
    struct Case {
        const char* band;
        const char* key;
        Json::Value configured;
        Json::Value expected;
    };
    // A null configured value leaves the key absent, so that row checks the default rather than a
    // replacement.
    const Case cases[] = {
        {"EU868", "rx1DatarateOffset", 7, 5},
        {"EU868", "rx2Datarate", 20, 7},
        {"EU868", "beaconInterval", 128, 128},
        {"EU868", "beaconInterval", 7, 0},  // 86400 is no multiple of 7
        {"EU868", "beaconPower", 30, 27},
        {"EU868", "beaconPower", 14, 14},
        {"EU868", "ADRStep", 0, 30},
        {"EU868", "ADRStep", 1000, 30},
        {"EU868", "ADRStep", 999, 999},
        {"EU868", "minDatarateUS", 6.5, 0},
        {"EU868", "minDatarateUS", 6, 6},
        // A fraction counts by its integer part.
        {"EU868", "minDatarateUS", 2.5, 2},
        {"EU868", "maxDatarateUS", 13.9, 13},
        {"EU868", "maxDatarateEU", 7.5, 7},
        {"EU868", "minDatarateEU", -0.5, 0},
        {"EU868", "maxDatarateUS", "3", 4},
        {"EU868", "joinByteOrder", "msb", "msb"},
        {"EU868", "joinByteOrder", "big", "LSB"},
        {"US915", "minDatarate", Json::Value(), 0},
        // Numbers far outside any integer type are out of range, not converted.
        {"US915", "maxDatarate", 4e51, 3},
        {"EU868", "minDatarateUS", -4e51, 0},
        {"EU868", "maxDatarateEU", 1e300, 5},
    };
    // Each case builds a fresh document, so the replacements made by one row cannot affect
    // another.
    for (const Case& c : cases) {
        Json::Value lora(Json::objectValue);
        if (!c.configured.isNull()) lora[c.key] = c.configured;
        Completed completed(c.band, lora);
        ASSERT_NE(completed.plan, nullptr);
        Json::Value expected = c.expected;
        // For these two keys the table's expected value is ignored and the plan's own maximum is
        // expected instead; for example, EU868 with rx1DatarateOffset 7 must come out as
        // MaxRx1DatarateOffset(), not 5.
        if (std::string(c.key) == "rx1DatarateOffset")
            expected = static_cast<uint32_t>(completed.plan->MaxRx1DatarateOffset());
        if (std::string(c.key) == "rx2Datarate")
            expected = static_cast<uint32_t>(completed.plan->MaxDownlinkDatarate());
        // Comparing as text makes an int and a uint of the same value equal, because the defaults
        // may store either type.
        EXPECT_EQ(completed[c.key].asString(), expected.asString()) << c.band << " " << c.key << " " << c.configured;
    }
    Completed us("US915");
    // US915 with no keys configured is expected to get maxDatarate 3.
    EXPECT_EQ(us["maxDatarate"], 3);
}

TEST(RadioDefaultsTest, MinimumAboveMaximumIsSwapped) {
    Json::Value lora(Json::objectValue);
    lora["minDatarate"] = 5;
    lora["maxDatarate"] = 2;
    Completed completed("EU868", lora);
    // The configured values 5 and 2 are exchanged, so the minimum becomes 2 and the maximum 5.
    EXPECT_EQ(completed["minDatarate"].asInt(), 2);
    EXPECT_EQ(completed["maxDatarate"].asInt(), 5);
}

// An absent RX2 datarate is the plan's own RX2 default, which join accepts
// and RX2 answers then use: the 72-channel plans have no downlink datarate 0,
// and under the AS923 dwell time DR0 carries no frame at all.
TEST(RadioDefaultsTest, AbsentRx2DatarateIsADownlinkDatarateOfThePlan) {
    struct Case {
        const char* band;
        uint32_t rx2Datarate;
    };
    // The expected default RX2 datarate for each band; these are the values join accepts and RX2
    // answers then use.
    const Case cases[] = {{"EU868", 0}, {"US915", 8}, {"AU915", 8}, {"AS923", 2}, {"KR920", 0}, {"IN865", 2}};
    for (const Case& c : cases) {
        Completed completed(c.band);
        ASSERT_NE(completed.plan, nullptr) << c.band;
        EXPECT_EQ(completed["rx2Datarate"].asUInt(), c.rx2Datarate) << c.band;
        EXPECT_GE(completed["rx2Datarate"].asInt(), completed.plan->MinDownlinkDatarate()) << c.band;
        // The plan must have a nonzero channel table byte for that datarate.
        EXPECT_GT(completed.plan->ChannelTableByte(c.rx2Datarate), 0) << c.band;
    }
}

// The plan takes the ADR limits that the defaults complete: a configuration
// without them gives the plan of the same configuration with every completed
// key written out.
TEST(RadioDefaultsTest, PlanOfADefaultConfigurationEqualsThatOfItsWrittenOutForm) {
    struct Case {
        const char* band;
        const char* key;  // null: nothing configured
        Json::Value value;
        // The datarate limits that both plans are expected to report.
        int8_t minDatarate;
        int8_t maxDatarate;
    };
    const Case cases[] = {
        {"EU868", nullptr, Json::Value(), 0, 5},
        {"EU868", "maxDatarate", 7, 0, 7},
        {"EU868", "maxDatarate", 9.5, 0, 5},  // not an integer: replaced
        {"US915", nullptr, Json::Value(), 0, 4},
        {"AU915", nullptr, Json::Value(), 0, 6},
        {"AS923", "dwelltimeUp", 1, 2, 2},
        {"IN865", "maxDatarate", 6, 0, 5},
        // No limits are written here: the plan's own highest ADR datarate.
        {"KR920", nullptr, Json::Value(), 0, 5},
        {"AS923", nullptr, Json::Value(), 0, 5},
        {"RU864", nullptr, Json::Value(), 0, 5},
        {"ISM2400", nullptr, Json::Value(), 0, 5},
    };
    for (const Case& c : cases) {
        // Labels any failure with band, key and value, because one loop runs every case.
        SCOPED_TRACE(std::string(c.band) + " " + (c.key != nullptr ? c.key : "") + " " + c.value.toStyledString());
        Json::Value lora(Json::objectValue);
        if (c.key != nullptr) lora[c.key] = c.value;
        // The offsets are set to the same values before each build, so the two plans start from
        // identical globals.
        Dr6FrequencyOffset = -200000;
        Dr7FrequencyOffset = 300000;
        Completed defaulted(c.band, lora);
        Dr6FrequencyOffset = -200000;
        Dr7FrequencyOffset = 300000;
        // The second plan is built from the completed lora section, so every key the defaults
        // filled in is now configured explicitly.
        Completed written(c.band, defaulted.document["lora"]);
        ASSERT_NE(defaulted.plan, nullptr);
        ASSERT_NE(written.plan, nullptr);

        EXPECT_EQ(defaulted.plan->MinDatarate(), c.minDatarate);
        EXPECT_EQ(defaulted.plan->MaxDatarate(), c.maxDatarate);
        EXPECT_EQ(written.plan->MinDatarate(), c.minDatarate);
        EXPECT_EQ(written.plan->MaxDatarate(), c.maxDatarate);
        // Apart from the limits, the channel list, the channel mask and the CFList must match
        // between the two plans.
        EXPECT_EQ(defaulted.plan->LoadChannelList(), written.plan->LoadChannelList());
        EXPECT_EQ(defaulted.plan->ChannelMask(), written.plan->ChannelMask());
        EXPECT_EQ(defaulted.plan->FrequencyCfListHex(), written.plan->FrequencyCfListHex());
        // The SNR is swept from -250 to 150 in steps of 25, which makes 17 values; both plans must
        // pick the same datarate for each.
        for (int32_t snr = -250; snr <= 150; snr += 25) {
            EXPECT_EQ(defaulted.plan->DatarateFromSnr(snr), written.plan->DatarateFromSnr(snr)) << snr;
        }
    }
    // The offsets are set again after the loop, so later tests find the same global values.
    Dr6FrequencyOffset = -200000;
    Dr7FrequencyOffset = 300000;
}

}  // namespace
