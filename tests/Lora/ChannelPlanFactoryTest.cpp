/*
 * Checks how Lora::BuildChannelPlan turns the "lora" section of a JSON configuration into a
 * region's channel plan, and which keys it writes back. Each test fills `configuration` through
 * the PlanTest helpers, builds a plan, then inspects both the returned plan and the document,
 * since the factory fills in defaults in place: RX2 frequency, sub-band, datarate limits,
 * listen-before-talk keys and frequency offsets. Some checks read process-wide offset variables
 * that a build updates, so their values carry from one build to the next within a test. One test
 * drives the process plan through CreateChannelPlan, which reads the shared configuration document
 * instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "Lora/ChannelPlanFactory.h"
#include "Lora/ChannelPlan_AS923.h"
#include "Lora/ChannelPlan_AU915.h"
#include "Lora/ChannelPlan_EU868.h"
#include "Lora/ChannelPlan_IN865.h"
#include "Lora/ChannelPlan_ISM2400.h"
#include "Lora/ChannelPlan_KR920.h"
#include "Lora/ChannelPlan_RU864.h"
#include "Lora/ChannelPlan_US915.h"
#include "Lora/PlanTestSupport.h"
#include "Support/LogCapture.h"
#include "Utilities/Configuration.h"
#include "Vdr/Logger.h"

namespace {

// Fixture that adds building from optional region keys to the PlanTest helpers.
class ChannelPlanFactoryTest : public PlanTest {
protected:
    // A null Json::Value leaves its key unset, so a test can supply either key, both or neither.
    // The plan is built from the whole `configuration`, including whatever earlier steps wrote
    // there.
    std::unique_ptr<Lora::ChannelPlan> BuildWith(const Json::Value& band, const Json::Value& channelPlan) {
        if (!band.isNull()) Lora()["frequencyBand"] = band;
        if (!channelPlan.isNull()) Lora()["channelPlan"] = channelPlan;
        return Lora::BuildChannelPlan(configuration);
    }
};

// One naming case: the two configured keys, the band name the factory must write back, and the
// plan class it must choose.
struct RegionNameCase {
    const char* band;         // null: absent
    const char* channelPlan;  // null: absent
    const char* writtenBand;
    const std::type_info* planType;
};

// Names each parameterised run by its two inputs, with "-" for an absent key, so a failure shows
// which combination broke.
void PrintTo(const RegionNameCase& c, std::ostream* out) {
    *out << (c.band ? c.band : "-") << " / " << (c.channelPlan ? c.channelPlan : "-");
}

class RegionNameTest : public ChannelPlanFactoryTest, public ::testing::WithParamInterface<RegionNameCase> {};

// Compares the dynamic type, so the chosen subclass matters, and checks the normalised band name
// left in the document.
TEST_P(RegionNameTest, ChoosesThePlanAndWritesTheBand) {
    const RegionNameCase& c = GetParam();
    auto plan = BuildWith(c.band ? Json::Value(c.band) : Json::Value(),
                          c.channelPlan ? Json::Value(c.channelPlan) : Json::Value());
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(typeid(*plan), *c.planType);
    EXPECT_EQ(Lora()["frequencyBand"].asString(), c.writtenBand);
}

// The cases show the rules. A bare number such as "868" or "915" is widened to the full name. A
// known channelPlan wins over frequencyBand ("AS923-2" over "EU868"), while an unknown one
// ("unknown") falls back to the band. Either key alone is enough.
INSTANTIATE_TEST_SUITE_P(
    Names, RegionNameTest,
    ::testing::Values(RegionNameCase{"EU868", nullptr, "EU868", &typeid(Lora::ChannelPlan_EU868)},
                      RegionNameCase{"868", nullptr, "EU868", &typeid(Lora::ChannelPlan_EU868)},
                      RegionNameCase{"915", nullptr, "US915", &typeid(Lora::ChannelPlan_US915)},
                      RegionNameCase{nullptr, "AU915", "AU915", &typeid(Lora::ChannelPlan_AU915)},
                      RegionNameCase{"EU868", "AS923-2", "AS923-2", &typeid(Lora::ChannelPlan_AS923)},
                      RegionNameCase{"US915", "KR920", "KR920", &typeid(Lora::ChannelPlan_KR920)},
                      RegionNameCase{"IN865", "unknown", "IN865", &typeid(Lora::ChannelPlan_IN865)},
                      RegionNameCase{"RU864", nullptr, "RU864", &typeid(Lora::ChannelPlan_RU864)},
                      RegionNameCase{"AS923", nullptr, "AS923", &typeid(Lora::ChannelPlan_AS923)},
                      RegionNameCase{"AS923-3", nullptr, "AS923-3", &typeid(Lora::ChannelPlan_AS923)},
                      RegionNameCase{nullptr, "ISM2400", "ISM2400", &typeid(Lora::ChannelPlan_ISM2400)}));

// With neither key set, the factory returns null and logs exactly one error.
TEST_F(ChannelPlanFactoryTest, MissingRegionKeysFail) {
    LogCapture log;
    EXPECT_EQ(Lora::BuildChannelPlan(configuration), nullptr);
    EXPECT_EQ(log.LinesAt(VDR::Logger::ERROR_LEVEL),
              std::vector<std::string>{"Must supply region frequency band and channel plan."});
}

// A region with no plan fails before any default is written, so no rx2Frequency appears.
TEST_F(ChannelPlanFactoryTest, UnknownRegionFails) {
    LogCapture log;
    EXPECT_EQ(BuildWith("CN470", Json::Value()), nullptr);
    EXPECT_EQ(log.LinesAt(VDR::Logger::ERROR_LEVEL), std::vector<std::string>{"Unsupported channel plan CN470."});
    EXPECT_FALSE(Lora().isMember("rx2Frequency"));
}

TEST_F(ChannelPlanFactoryTest, ProcessPlanIsReplacedOnlyBySuccess) {
    // The recursive configuration mutex is held for the whole test, so the shared document stays
    // as set between calls; being recursive, it can be locked again by the same thread. The saved
    // copy is put back at the end.
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    Json::Value& document = ConfigurationDocument();
    const Json::Value saved = document;
    document = Json::Value(Json::objectValue);

    document["lora"]["frequencyBand"] = "EU868";
    ASSERT_TRUE(CreateChannelPlan());
    // Keeps the raw pointer to the installed plan for comparison after later builds.
    Lora::ChannelPlan* first = Lora::CurrentChannelPlan();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->BeaconFrequency(), 869525000u);

    // A failed build returns false and leaves the previous process plan installed.
    document["lora"]["frequencyBand"] = "CN470";
    EXPECT_FALSE(CreateChannelPlan());
    EXPECT_EQ(Lora::CurrentChannelPlan(), first);

    // A successful build installs a new plan object; US915 is recognised by its eight beacon
    // channels.
    document["lora"]["frequencyBand"] = "US915";
    ASSERT_TRUE(CreateChannelPlan());
    EXPECT_NE(Lora::CurrentChannelPlan(), first);
    EXPECT_EQ(Lora::CurrentChannelPlan()->BeaconChannelCount(), 8);
    EXPECT_EQ(first->BeaconFrequency(), 869525000u);  // a replaced plan stays usable

    document = saved;
}

TEST_F(ChannelPlanFactoryTest, Rx2FrequencyDefaultOfEveryRegion) {
    struct Case {
        const char* region;
        uint32_t frequency;
    };
    const Case cases[] = {{"ISM2400", 2423000000u}, {"EU868", 869525000}, {"AS923", 923200000},
                          {"AS923-2", 921400000},   {"AS923-3", 916600000}, {"KR920", 921900000},
                          {"IN865", 866550000},     {"RU864", 869100000}};
    for (const Case& c : cases) {
        // Each region starts from an empty document, so the RX2 value read is the region's default
        // and not one left by the previous build.
        configuration = Json::Value(Json::objectValue);
        ASSERT_NE(Build(c.region), nullptr);
        EXPECT_EQ(Lora()["rx2Frequency"].asUInt(), c.frequency) << c.region;
    }
}

TEST_F(ChannelPlanFactoryTest, Rx2FrequencyOfTheFixedChannelRegions) {
    struct Case {
        const char* region;
        Json::Value isPublic;
        uint32_t subBand;
        uint32_t frequency;
    };
    // A public network (1 or true) keeps RX2 at 923300000 whatever the sub-band. A private one (0)
    // follows 922700000 + 600000 × sub-band, so sub-band 2 gives 923900000 and AU915 sub-band 8
    // gives 927500000.
    const Case cases[] = {{"US915", 1, 2, 923300000}, {"US915", true, 2, 923300000}, {"US915", 0, 2, 923900000},
                          {"AU915", 0, 8, 927500000}, {"AU915", Json::Value(), 1, 923300000}};
    for (const Case& c : cases) {
        configuration = Json::Value(Json::objectValue);
        if (!c.isPublic.isNull()) configuration["network"]["public"] = c.isPublic;
        Lora()["frequencySubBand"] = c.subBand;
        auto plan = Build(c.region);
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(plan->FrequencySubBand(), c.subBand);
        EXPECT_EQ(Lora()["rx2Frequency"].asUInt(), c.frequency) << c.region << " " << c.subBand;
    }
}

// Without a usable `frequencySubBand` the 72-channel plans take the sub-band
// the forwarder writer tunes the radios to, and say so: sub-band 0 enabled no
// channel at all and put RX2 of a private network between two channels.
TEST_F(ChannelPlanFactoryTest, FixedChannelRegionsWithoutAUsableSubBandTakeTheForwardersDefault) {
    struct Case {
        const char* region;
        Json::Value configured;  // null: absent
        const char* warning;     // null: none
        uint8_t subBand;
        uint32_t low, high, wide;
    };
    // The string "2" is reported as 0 in the warning, and 257 yields sub-band 1 with no warning.
    // Sub-band 1 enables the low mask word 0xFF and wide-channel bit 0x01; sub-band 8 enables the
    // top byte of the second word and bit 0x80.
    const Case cases[] = {
        {"US915", Json::Value(), "Setting ['lora']['frequencySubBand'] not found in config, using sub-band 1", 1,
         0xFF, 0, 0x01},
        {"AU915", Json::Value(), "Setting ['lora']['frequencySubBand'] not found in config, using sub-band 1", 1,
         0xFF, 0, 0x01},
        {"US915", 0, "Invalid ['lora']['frequencySubBand'] setting 0, using sub-band 1", 1, 0xFF, 0, 0x01},
        {"AU915", 9, "Invalid ['lora']['frequencySubBand'] setting 9, using sub-band 1", 1, 0xFF, 0, 0x01},
        {"US915", "2", "Invalid ['lora']['frequencySubBand'] setting 0, using sub-band 1", 1, 0xFF, 0, 0x01},
        {"US915", 257, nullptr, 1, 0xFF, 0, 0x01},
        {"AU915", 8, nullptr, 8, 0, 0xFF000000, 0x80},
    };
    for (const Case& c : cases) {
        configuration = Json::Value(Json::objectValue);
        if (!c.configured.isNull()) Lora()["frequencySubBand"] = c.configured;
        const std::string name = std::string(c.region) + " " + c.configured.toStyledString();
        LogCapture log;
        auto plan = Build(c.region);
        ASSERT_NE(plan, nullptr) << name;
        EXPECT_EQ(plan->FrequencySubBand(), c.subBand) << name;
        // Valid values log nothing about the key, so any log mention of frequencySubBand must
        // belong to a warning case.
        EXPECT_EQ(log.Contains("frequencySubBand"), c.warning != nullptr) << name;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.Contains(c.warning)) << name;
            // On a warning the factory writes sub-band 1 back into the document, not only into the
            // plan.
            EXPECT_EQ(Lora()["frequencySubBand"], 1) << name;
        }
        // No network.public key is set here, so RX2 follows the private formula: sub-band 1 gives
        // 923300000 and sub-band 8 gives 927500000.
        EXPECT_EQ(Lora()["rx2Frequency"].asUInt(), 922700000u + 600000u * c.subBand) << name;
        // The empty mask string applies the plan's default mask for its sub-band before the three
        // mask words are read.
        plan->SetChannelMask("");
        EXPECT_EQ(plan->GetChannelMask(0), c.low) << name;
        EXPECT_EQ(plan->GetChannelMask(1), c.high) << name;
        EXPECT_EQ(plan->GetChannelMask(2), c.wide) << name;
    }
}

TEST_F(ChannelPlanFactoryTest, ConfiguredRx2FrequencyStaysUnlessZeroOrInvalid) {
    Lora()["rx2Frequency"] = 869100000;
    Build("EU868");
    EXPECT_EQ(Lora()["rx2Frequency"].asUInt(), 869100000u);
    // Zero counts as unset and a string such as "869.1" as invalid; both are replaced by the EU868
    // default.
    Lora()["rx2Frequency"] = 0;
    Build("EU868");
    EXPECT_EQ(Lora()["rx2Frequency"].asUInt(), 869525000u);
    Lora()["rx2Frequency"] = "869.1";
    Build("EU868");
    EXPECT_EQ(Lora()["rx2Frequency"].asUInt(), 869525000u);
}

TEST_F(ChannelPlanFactoryTest, ChannelOffsetsWithinHalfAMegahertz) {
    LogCapture log;
    Lora()["frequencyOffsetDR6"] = 600000;
    Lora()["frequencyOffsetDR7"] = -500000;
    Lora()["maxDatarate"] = 7;
    auto first = Build("EU868");
    // 600000 lies outside ±500000, so DR6 falls back to -200000 with one warning. -500000 sits on
    // the limit and is kept.
    EXPECT_EQ(Dr6FrequencyOffset, -200000);
    EXPECT_EQ(Dr7FrequencyOffset, -500000);
    EXPECT_EQ(log.LinesAt(VDR::Logger::WARNING_LEVEL),
              std::vector<std::string>{"Invalid DR6 offset, using default -200000"});
    // The channel list was built before this run's offsets took effect.
    std::vector<ChannelRecord> records = ParseChannelText(first->LoadChannelList());
    EXPECT_EQ(records.back(), (ChannelRecord{4, 8688000, 0x77}));

    Lora()["frequencyOffsetDR6"] = 500000;
    // The second list uses the offsets stored by the first build. Its DR6 and DR7 entries differ
    // by 3000, matching the 300000 Hz between -200000 and -500000. The newly configured 500000 is
    // on the limit and is accepted.
    auto second = Build("EU868");
    EXPECT_EQ(Dr6FrequencyOffset, 500000);
    records = ParseChannelText(second->LoadChannelList());
    EXPECT_EQ(records[3], (ChannelRecord{3, 8683000, 0x66}));
    EXPECT_EQ(records[4], (ChannelRecord{4, 8680000, 0x77}));
}

TEST_F(ChannelPlanFactoryTest, In865DatarateLimitsWithoutDatarate6) {
    struct Case {
        Json::Value given;
        Json::Value written;
    };
    // IN865 has no DR6, so a 6 in either limit becomes 5. A 7 stays, and a string or a negative
    // value also becomes 5. An absent key is not added.
    const Case cases[] = {{6, 5}, {7, 7}, {"7", 5}, {-1, 5}, {Json::Value(), Json::Value()}};
    for (const Case& c : cases) {
        configuration = Json::Value(Json::objectValue);
        if (!c.given.isNull()) {
            Lora()["maxDatarate"] = c.given;
            Lora()["minDatarate"] = c.given;
        }
        ASSERT_NE(Build("IN865"), nullptr);
        EXPECT_EQ(Lora().get("maxDatarate", Json::Value()), c.written) << c.given;
        EXPECT_EQ(Lora().get("minDatarate", Json::Value()), c.written) << c.given;
    }
}

TEST_F(ChannelPlanFactoryTest, As923UplinkDwellTimeCompletesItsKeys) {
    // With uplink dwell time on, minDatarate 0 is raised to 2 while maxDatarate 5 stays. The
    // invalid DR6 offset "x" becomes -200000, and DR7 is written as 0.
    Lora()["dwelltimeUp"] = 1;
    Lora()["minDatarate"] = 0;
    Lora()["maxDatarate"] = 5;
    Lora()["frequencyOffsetDR6"] = "x";
    Lora()["frequencyAS_Offset"] = -1000000;
    auto plan = Build("AS923");
    EXPECT_EQ(As923FrequencyOffset, -1000000);
    // The configured AS offset moves the beacon down by 1 MHz: the 923400000 that AS923 reports in
    // RegionalConstants becomes 922400000.
    EXPECT_EQ(plan->BeaconFrequency(), 922400000u);
    EXPECT_EQ(Lora()["rx2Frequency"].asUInt(), 922200000u);  // the configured offset moves RX2 too
    EXPECT_EQ(plan->MinDatarate(), 2);
    EXPECT_EQ(Lora()["minDatarate"].asInt(), 2);
    EXPECT_EQ(Lora()["maxDatarate"].asInt(), 5);
    EXPECT_EQ(Lora()["frequencyOffsetDR6"].asInt(), -200000);
    EXPECT_EQ(Lora()["frequencyOffsetDR7"].asInt(), 0);
    EXPECT_EQ(Dr7FrequencyOffset, 0);

    // Without dwell time, AS923-3 sets its own offset of -6600000 and adds neither maxDatarate nor
    // the DR6 offset key.
    configuration = Json::Value(Json::objectValue);
    Lora()["dwelltimeUp"] = 0;
    Lora()["minDatarate"] = 0;
    Build("AS923-3");
    EXPECT_EQ(As923FrequencyOffset, -6600000);
    EXPECT_EQ(Lora()["minDatarate"].asInt(), 0);
    EXPECT_FALSE(Lora().isMember("maxDatarate"));
    EXPECT_FALSE(Lora().isMember("frequencyOffsetDR6"));
}

TEST_F(ChannelPlanFactoryTest, ListenBeforeTalkDefaults) {
    struct Case {
        const char* region;
        Json::Value country;
        Json::Value lbtRssiTarget;
        Json::Value lbtScanTime;
        Json::Value expectRssiTarget;
        int expectScanTime;
    };
    // The RSSI target defaults to -65 on KR920 and -80 on AS923. EU868 and AS923-2 get none unless
    // the country is JAPAN1 or JAPAN2, which also gives -80, and JAPAN2 cuts the scan time to 128.
    // Configured values stay, while the non-numeric target "x" is replaced by the region default.
    const Case cases[] = {
        {"EU868", Json::Value(), Json::Value(), Json::Value(), Json::Value(), 5000},
        {"KR920", Json::Value(), Json::Value(), Json::Value(), -65, 5000},
        {"AS923", Json::Value(), Json::Value(), Json::Value(), -80, 5000},
        {"AS923-2", Json::Value(), Json::Value(), Json::Value(), Json::Value(), 5000},
        {"AS923-2", "JAPAN1", Json::Value(), Json::Value(), -80, 5000},
        {"AS923", "JAPAN2", Json::Value(), Json::Value(), -80, 128},
        {"KR920", "JAPAN2", -70, 300, -70, 300},
        {"KR920", "KOREA", "x", Json::Value(), -65, 5000},
    };
    for (const Case& c : cases) {
        configuration = Json::Value(Json::objectValue);
        if (!c.country.isNull()) Lora()["country"] = c.country;
        if (!c.lbtRssiTarget.isNull()) Lora()["lbtRssiTarget"] = c.lbtRssiTarget;
        if (!c.lbtScanTime.isNull()) Lora()["lbtScanTime"] = c.lbtScanTime;
        ASSERT_NE(Build(c.region), nullptr);
        const std::string label = std::string(c.region) + " " + c.country.toStyledString();
        EXPECT_EQ(Lora().get("lbtRssiTarget", Json::Value()), c.expectRssiTarget) << label;
        EXPECT_EQ(Lora()["lbtScanTime"].asInt(), c.expectScanTime) << label;
        // Every case also gets the same fixed listen-before-talk defaults, written into both the
        // "lora" and "packetForwarder" sections.
        EXPECT_EQ(Lora()["lbtEnabled"], Json::Value(false)) << label;
        EXPECT_EQ(Lora()["lbtRssiOffset"].asInt(), -4) << label;
        EXPECT_EQ(Lora()["sxOffset"].asInt(), -162) << label;
        EXPECT_EQ(configuration["packetForwarder"]["sxOffset"].asInt(), -162) << label;
    }
}

// A packetForwarder value that is not an object is neither replaced nor written into, and the
// build still succeeds.
TEST_F(ChannelPlanFactoryTest, ASectionThatIsNotAnObjectIsLeftAlone) {
    configuration["packetForwarder"] = "none";
    ASSERT_NE(Build("EU868"), nullptr);
    EXPECT_EQ(configuration["packetForwarder"], Json::Value("none"));
}

// Keys already present keep their values instead of taking the defaults checked above.
TEST_F(ChannelPlanFactoryTest, ConfiguredListenBeforeTalkValuesStay) {
    Lora()["lbtEnabled"] = true;
    Lora()["lbtRssiOffset"] = -2;
    Lora()["sxOffset"] = -150;
    configuration["packetForwarder"]["sxOffset"] = -140;
    Build("AS923");
    EXPECT_EQ(Lora()["lbtEnabled"], Json::Value(true));
    EXPECT_EQ(Lora()["lbtRssiOffset"].asInt(), -2);
    EXPECT_EQ(Lora()["sxOffset"].asInt(), -150);
    EXPECT_EQ(configuration["packetForwarder"]["sxOffset"].asInt(), -140);
}

TEST_F(ChannelPlanFactoryTest, RegionalConstants) {
    struct Case {
        const char* region;
        int8_t minTxPower, maxTxPower, minDownlinkDatarate, maxDownlinkDatarate, maxRx1DatarateOffset;
        uint8_t beaconDatarate;
        uint32_t beaconFrequency;
        uint8_t beaconLength, beaconChannelCount;
        bool hops, frequencyCfList;
        uint32_t joinAcceptSize;
        // Entries past a region's listed sizes are zero-initialised, so those datarates are
        // expected to read 0.
        uint8_t frameSizes[16];
    };
    const Case cases[] = {
        {"EU868", 2, 20, 0, 7, 5, 3, 869525000, 17, 1, false, true, 32, {64, 64, 64, 128, 255, 255, 255, 255}},
        {"IN865", 2, 30, 0, 7, 7, 4, 866550000, 19, 1, false, true, 32, {64, 64, 64, 128, 255, 255, 255, 255}},
        {"KR920", 8, 20, 0, 5, 5, 3, 923100000, 17, 1, false, true, 32, {64, 64, 64, 128, 255, 255}},
        {"RU864", 2, 16, 0, 7, 5, 3, 869100000, 17, 1, false, true, 32, {64, 64, 64, 128, 255, 255, 255, 255}},
        {"AS923", 2, 20, 0, 7, 7, 3, 923400000, 17, 1, false, true, 32, {0, 0, 24, 66, 138, 255, 255, 255}},
        {"AS923-2", 2, 20, 0, 7, 7, 3, 921600000, 17, 1, false, true, 32, {0, 0, 24, 66, 138, 255, 255, 255}},
        {"ISM2400", 2, 10, 0, 7, 5, 0, 2424000000u, 23, 1, false, true, 32, {64, 128, 255, 255, 255, 255, 255, 255}},
        {"US915", 10, 30, 8, 13, 3, 8, 923300000, 23, 8, true, false, 16,
         {24, 66, 138, 255, 255, 0, 0, 0, 66, 142, 255, 255, 255, 255}},
        {"AU915", 2, 30, 8, 13, 5, 8, 923300000, 19, 8, true, false, 16,
         {64, 64, 64, 128, 255, 255, 255, 0, 66, 142, 255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        auto plan = Build(c.region);
        ASSERT_NE(plan, nullptr);
        SCOPED_TRACE(c.region);
        EXPECT_EQ(plan->MinTxPower(), c.minTxPower);
        EXPECT_EQ(plan->MaxTxPower(), c.maxTxPower);
        EXPECT_EQ(plan->MinDownlinkDatarate(), c.minDownlinkDatarate);
        EXPECT_EQ(plan->MaxDownlinkDatarate(), c.maxDownlinkDatarate);
        EXPECT_EQ(plan->MaxRx1DatarateOffset(), c.maxRx1DatarateOffset);
        EXPECT_EQ(plan->BeaconDatarate(), c.beaconDatarate);
        EXPECT_EQ(plan->BeaconFrequency(), c.beaconFrequency);
        EXPECT_EQ(plan->BeaconLength(), c.beaconLength);
        EXPECT_EQ(plan->BeaconChannelCount(), c.beaconChannelCount);
        EXPECT_EQ(plan->HopsBeaconFrequency(), c.hops);
        EXPECT_EQ(plan->UsesFrequencyCfList(), c.frequencyCfList);
        EXPECT_EQ(plan->JoinAcceptSize(), c.joinAcceptSize);
        // All 16 datarates are checked, zero entries included, and datarate 16, one past the
        // table, must also read 0.
        for (uint32_t datarate = 0; datarate < 16; ++datarate) {
            EXPECT_EQ(plan->ChannelTableByte(datarate), c.frameSizes[datarate]) << "DR" << datarate;
        }
        EXPECT_EQ(plan->ChannelTableByte(16), 0);
    }
}

// US915 and AU915 keep their own datarate ranges whatever minDatarate and maxDatarate say, while
// EU868 takes the configured 2 and 12 unchanged.
TEST_F(ChannelPlanFactoryTest, FixedChannelRegionsIgnoreTheConfiguredDatarateLimits) {
    Lora()["minDatarate"] = 2;
    Lora()["maxDatarate"] = 12;
    auto us = Build("US915");
    EXPECT_EQ(us->MinDatarate(), 0);
    EXPECT_EQ(us->MaxDatarate(), 4);
    EXPECT_EQ(us->SnrOffset(), 150);
    EXPECT_EQ(Build("AU915")->MaxDatarate(), 6);
    auto eu = Build("EU868");
    EXPECT_EQ(eu->MinDatarate(), 2);
    EXPECT_EQ(eu->MaxDatarate(), 12);
}

}  // namespace
