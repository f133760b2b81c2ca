/*
 * Tests the regional LoRaWAN channel plans built through the PlanTest fixture: the channel lists
 * and masks they derive from configured centre frequencies, their CFList and channel text,
 * transmit power steps and limits, duty-cycle bands, datarate and modulation tables, and the
 * parameters of downlink windows. Each test writes configuration keys through Lora() and platform
 * flags first and only then calls Build, because the plan reads those values when it is built.
 * Most checks are table-driven parameterised suites whose PrintTo overloads name the failing case.
 * The rest are single scenarios that trace one plan method against fixed expected bytes or values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Lora/ChannelPlan_AS923.h"
#include "Lora/ChannelPlan_ISM2400.h"
#include "Lora/PlanTestSupport.h"
#include "Support/LogCapture.h"
#include "Vdr/Logger.h"

namespace {

using Frequencies = std::vector<uint32_t>;

// Fixture for the single-scenario tests; it adds nothing to PlanTest.
class DynamicChannelsTest : public PlanTest {};

// With the centre at 867.5 MHz and DR7 allowed, the plan holds ten channels: the three defaults,
// five around the centre and two single-datarate channels.
TEST_F(DynamicChannelsTest, Eu868RadioChannelsWithSingleDatarateChannels) {
    Lora()["frequencyEU"] = 867500000;
    Lora()["maxDatarate"] = 7;
    auto plan = Build("EU868");

    // Ten records of ten hex characters each; the first two characters count up from 00 to 09,
    // which the parameterised suite also checks through the record index.
    EXPECT_EQ(plan->LoadChannelList(),
              "0028768450"
              "01f87d8450"
              "02c8858450"
              "03184f8450"
              "04e8568450"
              "05b85e8450"
              "0688668450"
              "07586e8450"
              "08f87d8466"
              "0980918477");
    // 0x3FF sets ten bits, one for each record above.
    EXPECT_EQ(plan->ChannelMask(), 0x3FFu);
    EXPECT_EQ(plan->ExtraChannelCount(), 5);
    // The 32 hex characters are the 16-byte CFList. They repeat the middle six characters of
    // records 03 to 07, then end in a zero byte.
    EXPECT_EQ(plan->FrequencyCfListHex(), "184f84e85684b85e84886684586e8400");
    // Equals the last two records of the list, 08 and 09.
    EXPECT_EQ(plan->ExtraChannelText(), "08f87d84660980918477");
    // Equals the first three records, the default channels.
    EXPECT_EQ(plan->DefaultChannelText(false), "002876845001f87d845002c8858450");
    EXPECT_EQ(plan->DefaultChannelText(true).size(), 80u);
}

// One row of the channel-list suite. A null key leaves that configuration key unset. The mask and
// extraChannels values must match the expected list.
struct ChannelListCase {
    const char* name;
    const char* region;
    bool arrayCard;
    bool secondRadio;
    const char* keyA;
    uint32_t centreA;
    const char* keyB;
    uint32_t centreB;
    int maxDatarate;
    Frequencies expected;  // in the plan's frequency unit
    uint32_t mask;
    uint8_t extraChannels;
};

// Googletest calls this overload to print a parameter, so a failure shows the case name instead of
// raw bytes.
void PrintTo(const ChannelListCase& c, std::ostream* out) { *out << c.name; }

// Parameterised fixture for the channel-list rows.
class ChannelListTest : public PlanTest, public ::testing::WithParamInterface<ChannelListCase> {};

TEST_P(ChannelListTest, BuildsTheRegionsChannels) {
    const ChannelListCase& c = GetParam();
    // Both platform flags are written on every row, so one row's values never decide the next
    // row's outcome.
    PlatformFlags::ArrayCard = c.arrayCard;
    PlatformFlags::SecondCardChannels = c.secondRadio;
    if (c.keyA != nullptr) Lora()[c.keyA] = c.centreA;
    if (c.keyB != nullptr) Lora()[c.keyB] = c.centreB;
    Lora()["maxDatarate"] = c.maxDatarate;
    auto plan = Build(c.region);

    // ChannelFrequencies turns the record text into frequencies in the plan's unit. For EU868 that
    // unit is 100 Hz: 8681000 stands for 868.1 MHz.
    EXPECT_EQ(ChannelFrequencies(plan->LoadChannelList()), c.expected);
    EXPECT_EQ(plan->ChannelMask(), c.mask);
    EXPECT_EQ(plan->ExtraChannelCount(), c.extraChannels);
    const std::vector<ChannelRecord> records = ParseChannelText(plan->LoadChannelList());
    // Requires records numbered 0, 1, 2 … in list order, with no gaps even where a frequency
    // repeats.
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].index, i);
}

// The lambda takes each test name from the row's name field. Googletest requires those names to be
// unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Regions, ChannelListTest,
    ::testing::Values(
        // 869.3 MHz is taken as 868.9 MHz; its channels snap to the grid.
        ChannelListCase{"Eu868HighCentreSnapsToGrid", "EU868", false, false, "frequencyEU", 869300000, nullptr, 0, 5,
                        {8681000, 8683000, 8685000, 8688000, 8690000, 8695250, 8698000}, 0x7F, 4},
        ChannelListCase{"Eu868SecondRadio", "EU868", false, true, "frequencyEU", 867500000, "frequencyEU2", 864500000,
                        5,
                        {8681000, 8683000, 8685000, 8671000, 8673000, 8675000, 8677000, 8679000, 8641000, 8643000,
                         8645000, 8647000, 8649000},
                        0x1FFF, 5},
        ChannelListCase{"Eu868SecondCentreIgnoredWithoutSecondRadio", "EU868", false, false, "frequencyEU", 867500000,
                        "frequencyEU2", 864500000, 5,
                        {8681000, 8683000, 8685000, 8671000, 8673000, 8675000, 8677000, 8679000}, 0xFF, 5},
        ChannelListCase{"Eu868ArrayCardEightChannelRadio", "EU868", true, true, "frequencyEU", 868000000, nullptr, 0,
                        5,
                        {8681000, 8683000, 8685000, 8676000, 8678000, 8682000, 8684000, 8686000, 8690000, 8695250},
                        0x3FF, 5},
        ChannelListCase{"Eu868CentreOutOfRangeGivesDefaultsOnly", "EU868", false, false, "frequencyEU", 868000000,
                        nullptr, 0, 5, {8681000, 8683000, 8685000}, 0x7, 0},
        // Rounded down to 921.3 MHz, which limits radio A to 7 channels.
        ChannelListCase{"Kr920CentreRoundedAndLimited", "KR920", false, false, "frequencyKR", 921350000, nullptr, 0, 5,
                        {9221000, 9223000, 9225000, 9209000, 9211000, 9213000, 9215000, 9217000}, 0xFF, 5},
        ChannelListCase{"Kr920ArrayCard", "KR920", true, true, "frequencyKR", 922000000, "frequencyKR2", 922300000, 5,
                        {9221000, 9223000, 9225000, 9216000, 9218000, 9220000, 9222000, 9224000, 9226000, 9228000,
                         9230000, 9219000, 9227000, 9229000, 9231000, 9233000},
                        0xFFFF, 5},
        ChannelListCase{"Ru864WithSingleDatarateChannels", "RU864", false, false, "frequencyRU", 868900000, nullptr, 0,
                        7, {8689000, 8691000, 8685000, 8687000, 8693000, 8689000, 8691000}, 0x7F, 3},
        ChannelListCase{"Ru864ArrayCardShortSecondRadio", "RU864", true, true, "frequencyRU", 868500000,
                        "frequencyRU2", 864500000, 5,
                        {8689000, 8691000, 8681000, 8683000, 8685000, 8687000, 8693000, 8695000, 8641000, 8643000,
                         8645000, 8647000, 8649000},
                        0x1FFF, 5},
        // Without listen-before-talk and dwell time 923.6 MHz joins the list.
        ChannelListCase{"As923LeadingChannel", "AS923", false, false, "frequencyAS", 922000000, nullptr, 0, 5,
                        {9232000, 9234000, 9236000, 9216000, 9218000, 9220000, 9222000, 9224000}, 0xFF, 5},
        ChannelListCase{"As923ShiftedGrid", "AS923-2", false, false, "frequencyAS", 920800000, nullptr, 0, 7,
                        {9214000, 9216000, 9218000, 9204000, 9206000, 9208000, 9210000, 9212000, 9216000, 9221000},
                        0x3FF, 5},
        ChannelListCase{"In865RadioCentre", "IN865", false, false, "frequencyIN", 866500000, nullptr, 0, 7,
                        {8650625, 8654025, 8659850, 8652325, 8663000, 8665000, 8667000, 8669000, 8655000}, 0x1FF, 5},
        ChannelListCase{"In865CentreOutOfRange", "IN865", false, false, "frequencyIN", 865500000, nullptr, 0, 5,
                        {8650625, 8654025, 8659850}, 0x7, 0},
        ChannelListCase{"Ism2400ConfiguredChannels", "ISM2400", false, false, nullptr, 0, nullptr, 0, 5,
                        {12015000, 12125000, 12395000}, 0x7, 0},
        ChannelListCase{"Ism2400SecondCard", "ISM2400", false, true, "frequencyISM2400_2_1", 2410000000u,
                        "frequencyISM2400_2_3", 0, 5, {12015000, 12125000, 12395000, 12050000}, 0xF, 1}),
    [](const ::testing::TestParamInfo<ChannelListCase>& info) { return std::string(info.param.name); });

// Only the second ISM2400 key is configured. Build fills each absent key with its default and
// leaves the configured one alone.
TEST_F(DynamicChannelsTest, Ism2400WritesItsAbsentChannelKeys) {
    Lora()["frequencyISM2400_2"] = 2450000000u;
    auto plan = Build("ISM2400");
    EXPECT_EQ(Lora()["frequencyISM2400"].asUInt(), 2403000000u);
    EXPECT_EQ(Lora()["frequencyISM2400_2"].asUInt(), 2450000000u);
    EXPECT_EQ(Lora()["frequencyISM2400_3"].asUInt(), 2479000000u);
    EXPECT_EQ(Lora()["frequencyISM2400_2_1"].asUInt(), 2403000000u);
    EXPECT_EQ(Lora()["frequencyISM2400_2_2"].asUInt(), 2425000000u);
    EXPECT_EQ(Lora()["frequencyISM2400_2_3"].asUInt(), 2479000000u);
    // The ISM2400 unit is 200 Hz, so 12015000 in the channel-list suite stands for 12015000 × 200
    // = 2403000000 Hz.
    EXPECT_EQ(plan->FrequencyUnit(), 200u);
    // Channel 1 follows the configured key: 2450000000 / 200 = 12250000.
    EXPECT_EQ(ChannelFrequencies(plan->LoadChannelList())[1], 12250000u);
}

// A centre of 865.5 MHz leaves IN865 with only its defaults, yet the join accept still carries a
// CFList, filled with zeros.
TEST_F(DynamicChannelsTest, In865WithDefaultsOnlyAnnouncesAZeroCfList) {
    Lora()["frequencyIN"] = 865500000;
    auto plan = Build("IN865");
    uint8_t joinAccept[Lora::JoinAcceptBufferSize];
    // 0xAA marks the bytes the call must not touch.
    memset(joinAccept, 0xAA, sizeof joinAccept);
    ASSERT_TRUE(plan->BuildFrequencyCfList(joinAccept));
    // Bytes 0 to 12 and byte 32 keep the marker, so the write covers exactly bytes 13 to 31.
    for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(joinAccept[i], 0xAA) << i;
    for (uint32_t i = 13; i < 32; ++i) EXPECT_EQ(joinAccept[i], 0) << i;
    EXPECT_EQ(joinAccept[32], 0xAA);
}

// With a 869.3 MHz centre, the single extra channel and the DR6 and DR7 channels still take their
// positions in the CFList.
TEST_F(DynamicChannelsTest, CfListKeepsThePlaceOfChannelsThatAreNotAnnounced) {
    // Default channels and one extra channel, then the DR6 and DR7 channels.
    Lora()["frequencyEU"] = 869300000;
    Lora()["maxDatarate"] = 7;
    PlatformFlags::ArrayCard = false;
    auto plan = Build("EU868");
    // Channels 3..7 are 868.8, 869.0, 869.525, 869.8 MHz and the DR6 record.
    EXPECT_EQ(plan->FrequencyCfListHex(), "809184509984d2ad8490b88400000000");
}

// Extra channel text lists only the records from index 8 on. With maxDatarate 5 the list stops at
// eight channels, so the text is empty.
TEST_F(DynamicChannelsTest, ExtraChannelTextStartsAtTheNinthChannel) {
    Lora()["frequencyEU"] = 867500000;
    Lora()["maxDatarate"] = 5;
    EXPECT_EQ(Build("EU868")->ExtraChannelText(), "");
    Lora()["maxDatarate"] = 6;
    // DR6 adds a ninth record, the same record 08 seen in the first test.
    EXPECT_EQ(Build("EU868")->ExtraChannelText(), "08f87d8466");
}

// Mask text is colon-separated hex bytes with the most significant byte first.
TEST_F(DynamicChannelsTest, ChannelMaskTextSetsTheLowSixteenBits) {
    Lora()["frequencyEU"] = 867500000;
    auto plan = Build("EU868");
    // Empty text falls back to one bit per built channel: eight channels here, hence 0xFF.
    plan->SetChannelMask("");
    EXPECT_EQ(plan->ChannelMask(), 0xFFu);
    // "01:07" gives 0x01 in the high byte and 0x07 in the low byte: 0x107.
    plan->SetChannelMask("01:07");
    EXPECT_EQ(plan->ChannelMask(), 0x107u);
    uint8_t ladr[3];
    // The LinkADR mask comes out low byte first: 0x07, then 0x01.
    plan->GetLinkAdrChannelMask(ladr);
    EXPECT_EQ(ladr[0], 0x07);
    EXPECT_EQ(ladr[1], 0x01);
    EXPECT_EQ(ladr[2], 0x01);
}

// One transmit-power row: the requested dBm, its expected power index, and the dBm expected from
// one step down.
struct PowerCase {
    const char* region;
    int32_t power;
    uint8_t index;
    int8_t lower;
};

void PrintTo(const PowerCase& c, std::ostream* out) { *out << c.region << " " << c.power << " dBm"; }

class TransmitPowerTest : public PlanTest, public ::testing::WithParamInterface<PowerCase> {};

// TxPowerIndex and LowerTxPower are checked with the same requested power on a plan built with
// default configuration.
TEST_P(TransmitPowerTest, IndexAndStepDown) {
    const PowerCase& c = GetParam();
    auto plan = Build(c.region);
    EXPECT_EQ(plan->TxPowerIndex(c.power), c.index) << c.region << " " << c.power;
    EXPECT_EQ(plan->LowerTxPower(c.power), c.lower) << c.region << " " << c.power;
}

// EU868 steps down 20 → 14 → 11 → 8 and never goes below 2. A request of 0 dBm gets index 5, the
// same as 2 dBm, so requests under the lowest level take the lowest index.
INSTANTIATE_TEST_SUITE_P(Regions, TransmitPowerTest,
                         ::testing::Values(PowerCase{"EU868", 20, 0, 14}, PowerCase{"EU868", 14, 1, 11},
                                           PowerCase{"EU868", 11, 2, 8}, PowerCase{"EU868", 3, 4, 2},
                                           PowerCase{"EU868", 2, 5, 2}, PowerCase{"EU868", 0, 5, 2},
                                           PowerCase{"IN865", 31, 0, 29}, PowerCase{"IN865", 30, 0, 28},
                                           PowerCase{"IN865", 2, 14, 2}, PowerCase{"KR920", 21, 0, 19},
                                           PowerCase{"KR920", 10, 5, 8}, PowerCase{"KR920", 0, 6, 8},
                                           PowerCase{"RU864", 16, 0, 14}, PowerCase{"RU864", 0, 7, 2},
                                           PowerCase{"AS923", 20, 0, 18}, PowerCase{"AS923", 4, 7, 2},
                                           PowerCase{"ISM2400", 11, 0, 8}, PowerCase{"ISM2400", 2, 4, 2}));

// One downlink-power row: global cap, card hardware version, downlink frequency and expected
// power.
struct DownlinkPowerCase {
    const char* region;
    int32_t cap;
    const char* cardVersion;
    uint32_t frequency;
    uint8_t power;
};

void PrintTo(const DownlinkPowerCase& c, std::ostream* out) {
    *out << c.region << " cap " << c.cap << " " << c.cardVersion << " " << c.frequency;
}

class DownlinkPowerTest : public PlanTest, public ::testing::WithParamInterface<DownlinkPowerCase> {};

TEST_P(DownlinkPowerTest, RegionalLimitUnderTheCap) {
    const DownlinkPowerCase& c = GetParam();
    // TxPowerLimit is the global cap. The result is the lower of the cap and the regional,
    // card-dependent limit: a cap of 14 gives 14, and a cap of −3 gives 0.
    TxPowerLimit = c.cap;
    LoraCardIdentity(1)["hwVersion"] = c.cardVersion;
    EXPECT_EQ(Build(c.region)->TxPowerForFrequency(c.frequency), c.power);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, DownlinkPowerTest,
    ::testing::Values(DownlinkPowerCase{"EU868", 30, "ZEMB-LORA-1.5", 869525000, 29},
                      DownlinkPowerCase{"EU868", 30, "ZEMB-LORA-1.5", 869400000, 29},
                      DownlinkPowerCase{"EU868", 30, "ZEMB-LORA-1.5", 869650001, 16},
                      DownlinkPowerCase{"EU868", 30, "ZEMB-LORA-1.5", 868100000, 16},
                      DownlinkPowerCase{"EU868", 30, "ZEMB-LORA-1.0", 869525000, 20},
                      DownlinkPowerCase{"EU868", 14, "ZEMB-LORA-1.5", 869525000, 14},
                      DownlinkPowerCase{"EU868", -3, "ZEMB-LORA-1.5", 869525000, 0},
                      DownlinkPowerCase{"IN865", 40, "", 866550000, 30}, DownlinkPowerCase{"KR920", 30, "", 922100000, 23},
                      DownlinkPowerCase{"RU864", 30, "", 869100000, 16}, DownlinkPowerCase{"AS923", 40, "", 923200000, 30},
                      DownlinkPowerCase{"ISM2400", 30, "", 2423000000u, 10}));

// Both ends of each EU868 band are inclusive. Every frequency outside the three bands maps to band
// 0.
TEST_F(DynamicChannelsTest, DutyCycleBands) {
    auto eu = Build("EU868");
    const std::vector<std::pair<uint32_t, uint32_t>> europe = {
        {867999999, 0}, {868000000, 1}, {868600000, 1}, {868600001, 0}, {869400000, 2},
        {869650000, 2}, {869650001, 0}, {869700000, 3}, {870000000, 3}, {870000001, 0}};
    for (const auto& [frequency, band] : europe) EXPECT_EQ(eu->DutyCycleBand(frequency), band) << frequency;
    EXPECT_TRUE(eu->DutyCycleEnabled());

    // RU864 has its own band split: 864.5 and 865.0 MHz are band 0, while 863.999999 and 869.1 MHz
    // are band 1. Duty cycle is off unless configured.
    auto ru = Build("RU864");
    EXPECT_EQ(ru->DutyCycleBand(864500000), 0u);
    EXPECT_EQ(ru->DutyCycleBand(865000000), 0u);
    EXPECT_EQ(ru->DutyCycleBand(863999999), 1u);
    EXPECT_EQ(ru->DutyCycleBand(869100000), 1u);
    EXPECT_FALSE(ru->DutyCycleEnabled());
    // Set after the RU864 plan is built, so only the KR920 plans see this key.
    Lora()["dutyCycleEnabled"] = true;
    EXPECT_TRUE(Build("KR920")->DutyCycleEnabled());
    EXPECT_EQ(Build("KR920")->DutyCycleBand(868100000), 0u);
}

// One datarate row: region, datarate and the expected bandwidth in kHz with spreading factor.
struct DatarateCase {
    const char* region;
    uint8_t datarate;
    Lora::Modulation modulation;
};

void PrintTo(const DatarateCase& c, std::ostream* out) { *out << c.region << " DR" << int(c.datarate); }

class DatarateTableTest : public PlanTest, public ::testing::WithParamInterface<DatarateCase> {};

// Only bandwidth and spreading factor are compared.
TEST_P(DatarateTableTest, DatarateToModulation) {
    const DatarateCase& c = GetParam();
    const Lora::Modulation modulation = Build(c.region)->DatarateToModulation(c.datarate);
    EXPECT_EQ(modulation.bandwidth, c.modulation.bandwidth) << c.region << " DR" << int(c.datarate);
    EXPECT_EQ(modulation.spreadingFactor, c.modulation.spreadingFactor) << c.region << " DR" << int(c.datarate);
}

// FSK is encoded as bandwidth 0 with spreading factor 13. Datarates a region does not define
// (EU868 9 and 200, IN865 6, KR920 7, ISM2400 9) give the DR0 modulation.
INSTANTIATE_TEST_SUITE_P(
    Regions, DatarateTableTest,
    ::testing::Values(DatarateCase{"EU868", 0, {125, 12}}, DatarateCase{"EU868", 5, {125, 7}},
                      DatarateCase{"EU868", 6, {250, 7}}, DatarateCase{"EU868", 7, {0, 13}},
                      DatarateCase{"EU868", 9, {125, 12}}, DatarateCase{"EU868", 200, {125, 12}},
                      DatarateCase{"RU864", 6, {250, 7}}, DatarateCase{"AS923", 6, {250, 7}},
                      DatarateCase{"AS923", 9, {125, 10}}, DatarateCase{"IN865", 6, {125, 12}},
                      DatarateCase{"IN865", 7, {0, 13}}, DatarateCase{"KR920", 5, {125, 7}},
                      DatarateCase{"KR920", 7, {125, 12}}, DatarateCase{"ISM2400", 0, {812, 12}},
                      DatarateCase{"ISM2400", 7, {812, 5}}, DatarateCase{"ISM2400", 9, {812, 12}}));

// Reverse lookup row: modulation in, datarate expected.
struct ReverseCase {
    const char* region;
    Lora::Modulation modulation;
    uint8_t datarate;
};

void PrintTo(const ReverseCase& c, std::ostream* out) {
    *out << c.region << " " << c.modulation.bandwidth << " kHz SF" << c.modulation.spreadingFactor;
}

class ModulationTableTest : public PlanTest, public ::testing::WithParamInterface<ReverseCase> {};

// The second argument is passed as true in every row.
TEST_P(ModulationTableTest, ModulationToDatarate) {
    const ReverseCase& c = GetParam();
    EXPECT_EQ(Build(c.region)->ModulationToDatarate(c.modulation, true), c.datarate)
        << c.region << " " << c.modulation.bandwidth << "/" << c.modulation.spreadingFactor;
}

// A pair that matches no entry gives 0, as with 500/7 and 250/8 in EU868, 250/7 in IN865, or FSK
// in KR920.
INSTANTIATE_TEST_SUITE_P(
    Regions, ModulationTableTest,
    ::testing::Values(ReverseCase{"EU868", {125, 9}, 3}, ReverseCase{"EU868", {250, 7}, 6},
                      ReverseCase{"EU868", {125, 13}, 7},  // FSK as reported with the default bandwidth
                      ReverseCase{"EU868", {0, 13}, 7}, ReverseCase{"EU868", {500, 7}, 0},
                      ReverseCase{"EU868", {250, 8}, 0}, ReverseCase{"AS923", {125, 10}, 2},
                      ReverseCase{"IN865", {250, 7}, 0}, ReverseCase{"IN865", {0, 13}, 7},
                      ReverseCase{"KR920", {0, 13}, 0}, ReverseCase{"KR920", {125, 7}, 5},
                      ReverseCase{"ISM2400", {812, 10}, 2}, ReverseCase{"ISM2400", {125, 5}, 7}));

// Inputs and outputs use the plan's frequency unit, 100 Hz for these regions.
TEST_F(DynamicChannelsTest, NearestChannelFrequencySnapsToTheRegionsGrid) {
    struct Snap {
        const char* region;
        uint32_t in;
        uint32_t out;
    };
    // Some EU868 inputs move to the next listed channel and some pass through unchanged; 893.0 MHz
    // is the highest accepted input, and anything above it gives 0. KR920 returns its input
    // untouched. Each case is pinned here, so a change to a region's grid must update this table.
    const Snap cases[] = {
        {"EU868", 8679001, 8681000}, {"EU868", 8681999, 8681000}, {"EU868", 8682000, 8682000},
        {"EU868", 8684000, 8684000}, {"EU868", 8686000, 8686000}, {"EU868", 8687000, 8688000},
        {"EU868", 8688000, 8690000}, {"EU868", 8690000, 8695250}, {"EU868", 8930000, 8698000},
        {"EU868", 8930001, 0},       {"EU868", 8670000, 8670000}, {"RU864", 8690000, 8689000},
        {"RU864", 8689000, 8689000}, {"RU864", 8692000, 8691000}, {"AS923", 9232500, 9232000},
        {"AS923", 9233001, 9234000}, {"AS923", 9236000, 9236000}, {"AS923-2", 9214500, 9214000},
        {"AS923-2", 9232500, 9232500}, {"KR920", 9221234, 9221234},
    };
    for (const Snap& snap : cases) {
        EXPECT_EQ(Build(snap.region)->NearestChannelFrequency(snap.in), snap.out) << snap.region << " " << snap.in;
    }
}

// One RX1 row. offset −1 means no device is passed. dwelltimeDown −1 leaves that key unset, and
// for AS923 an unset key means dwell time applies.
struct Rx1Case {
    const char* name;
    const char* region;
    bool join;
    int offset;  // -1: no device, configured offset 0
    uint8_t uplinkDatarate;
    uint8_t datarate;
    bool deviceDwellTime = false;
    int dwelltimeDown = -1;  // -1: no key
};

void PrintTo(const Rx1Case& c, std::ostream* out) { *out << c.name; }

class Rx1DatarateTest : public PlanTest, public ::testing::WithParamInterface<Rx1Case> {};

// The configured offset is reset to 0 each time, so rows without a device answer at the uplink
// datarate unless a regional rule changes it.
TEST_P(Rx1DatarateTest, DownlinkDatarate) {
    const Rx1Case& c = GetParam();
    Lora()["rx1DatarateOffset"] = 0;
    if (c.dwelltimeDown >= 0) Lora()["dwelltimeDown"] = c.dwelltimeDown;
    auto plan = Build(c.region);
    FakeDevice device;
    // A negative offset still gives the device a defined value, even though that device is not
    // passed.
    device.rx1DatarateOffset = static_cast<uint8_t>(c.offset < 0 ? 0 : c.offset);
    device.downlinkDwellTime = c.deviceDwellTime;
    // The last argument selects window 1, RX1. The expected values come from DatarateToModulation,
    // so only the datarate choice is under test.
    const Lora::DownlinkWindowParameters window =
        plan->DownlinkWindow(c.offset < 0 ? nullptr : &device, c.join, 868100000, c.uplinkDatarate, 1);
    const Lora::Modulation expected = plan->DatarateToModulation(c.datarate);
    EXPECT_EQ(window.window, 1);
    EXPECT_EQ(window.bandwidth, expected.bandwidth);
    EXPECT_EQ(window.spreadingFactor, expected.spreadingFactor);
}

// EU868 subtracts the offset and stops at 0: uplink 5 with offset 3 gives 2. For IN865, offsets 6
// and 7 add 1 and 2 and skip the reserved DR6: uplink 5 with offset 6 gives 5.
INSTANTIATE_TEST_SUITE_P(
    Regions, Rx1DatarateTest,
    ::testing::Values(Rx1Case{"Eu868JoinKeepsUplinkDatarate", "EU868", true, 3, 5, 5},
                      Rx1Case{"Eu868Offset3", "EU868", false, 3, 5, 2},
                      Rx1Case{"Eu868OffsetAboveUplinkGivesLowest", "EU868", false, 5, 3, 0},
                      Rx1Case{"Eu868ConfiguredOffsetWithoutDevice", "EU868", false, -1, 4, 4},
                      Rx1Case{"Kr920CappedAtFive", "KR920", false, 0, 5, 5},
                      Rx1Case{"In865Offset6StepsUp", "IN865", false, 6, 3, 4},
                      Rx1Case{"In865Offset7StepsUpTwice", "IN865", false, 7, 3, 5},
                      Rx1Case{"In865ReservedDatarate6BecomesFive", "IN865", false, 6, 5, 5},
                      Rx1Case{"In865Offset7ReachesSeven", "IN865", false, 7, 5, 7},
                      Rx1Case{"As923Offset2", "AS923", false, 2, 3, 1},
                      Rx1Case{"As923AboveFourBecomesFive", "AS923", false, 7, 4, 5},
                      Rx1Case{"As923FskUplinkAnsweredAtFive", "AS923", false, 0, 7, 5},
                      // Under downlink dwell time an answer lasts 400 ms at most:
                      // DR2 at least, except for a join accept.
                      Rx1Case{"As923DwellTimeSf12AnsweredAtDr2", "AS923", false, 0, 0, 2, true},
                      Rx1Case{"As923DwellTimeOffsetStopsAtDr2", "AS923", false, 2, 3, 2, true},
                      Rx1Case{"As923DwellTimeKeepsFasterDatarates", "AS923", false, 0, 4, 4, true},
                      Rx1Case{"As923DwellTimeJoinKeepsUplinkDatarate", "AS923", true, 0, 0, 0, true},
                      Rx1Case{"As923DefaultDwellTimeWithoutDevice", "AS923", false, -1, 1, 2},
                      Rx1Case{"As923NoDwellTimeWithoutDevice", "AS923", false, -1, 1, 1, false, 0}),
    [](const ::testing::TestParamInfo<Rx1Case>& info) { return std::string(info.param.name); });

// A nonzero session downlink frequency wins. Zero, or no device at all, answers on the uplink
// frequency.
TEST_F(DynamicChannelsTest, Rx1FrequencyComesFromTheSessionChannelsFirst) {
    auto plan = Build("EU868");
    FakeDevice device;
    device.downlinkFrequency = 869525000;
    EXPECT_EQ(plan->DownlinkWindow(&device, false, 868100000, 5, 1).frequency, 869525000u);
    device.downlinkFrequency = 0;
    EXPECT_EQ(plan->DownlinkWindow(&device, false, 868100000, 5, 1).frequency, 868100000u);
    EXPECT_EQ(plan->DownlinkWindow(nullptr, false, 867300000, 5, 1).frequency, 867300000u);
}

// With uplink dwell time configured, a DR1 uplink raises a TxParamSetup request on the device,
// while DR2 does not.
TEST_F(DynamicChannelsTest, As923UplinkUnderDwellTimeAsksForTxParamSetup) {
    Lora()["dwelltimeUp"] = 1;
    auto plan = Build("AS923");
    FakeDevice device;
    plan->DownlinkWindow(&device, false, 923200000, 2, 1);
    EXPECT_EQ(device.txParamSetupRequests, 0);
    plan->DownlinkWindow(&device, false, 923200000, 1, 1);
    EXPECT_EQ(device.txParamSetupRequests, 1);
    // With no device there is nothing to flag, and the call must still succeed.
    plan->DownlinkWindow(nullptr, false, 923200000, 1, 1);
    EXPECT_EQ(device.txParamSetupRequests, 1);
}

// Each region's join RX2 frequency and datarate. DefaultRx2Datarate must agree with the window.
TEST_F(DynamicChannelsTest, JoinRx2WindowOfEveryRegion) {
    struct Rx2 {
        const char* region;
        uint8_t datarate;
        uint32_t frequency;
    };
    const Rx2 cases[] = {{"EU868", 0, 869525000}, {"KR920", 0, 921900000},   {"RU864", 0, 869100000},
                         {"IN865", 2, 866550000}, {"AS923", 2, 923200000},   {"AS923-2", 2, 921400000},
                         {"AS923-3", 2, 916600000}, {"ISM2400", 0, 2423000000u}};
    for (const Rx2& c : cases) {
        auto plan = Build(c.region);
        // Windows 2 and 4 both resolve to RX2, and the returned window keeps the number asked for.
        for (uint8_t window : {uint8_t(2), uint8_t(4)}) {
            const Lora::DownlinkWindowParameters rx2 = plan->DownlinkWindow(nullptr, true, 868100000, 5, window);
            const Lora::Modulation modulation = plan->DatarateToModulation(c.datarate);
            EXPECT_EQ(rx2.window, window) << c.region;
            EXPECT_EQ(rx2.frequency, c.frequency) << c.region;
            EXPECT_EQ(rx2.bandwidth, modulation.bandwidth) << c.region;
            EXPECT_EQ(rx2.spreadingFactor, modulation.spreadingFactor) << c.region;
        }
        EXPECT_EQ(plan->DefaultRx2Datarate(), c.datarate) << c.region;
    }
}

// Session values take precedence over configured ones for RX2 (window 2) and the ping slot (window
// 3). In EU868, DRn maps to SF 12 − n, so DR5 gives SF7 and DR3 gives SF9.
TEST_F(DynamicChannelsTest, Rx2AndPingSlotFromTheSessionOrTheConfiguration) {
    Lora()["rx2Datarate"] = 3;
    Lora()["rx2Frequency"] = 869100000;
    Lora()["pingSlotDatarate"] = 4;
    Lora()["pingSlotFrequency"] = 869525000;
    auto plan = Build("EU868");
    FakeDevice device;
    device.rx2Datarate = 5;
    device.rx2Frequency = 869300000;
    device.pingSlotDatarate = 1;
    device.pingSlotFrequency = 868300000;

    Lora::DownlinkWindowParameters window = plan->DownlinkWindow(&device, false, 868100000, 5, 2);
    EXPECT_EQ(window.frequency, 869300000u);
    EXPECT_EQ(window.spreadingFactor, 7u);
    window = plan->DownlinkWindow(nullptr, false, 868100000, 5, 2);
    EXPECT_EQ(window.frequency, 869100000u);
    EXPECT_EQ(window.spreadingFactor, 9u);
    // Device ping-slot DR1 gives SF11. The configured DR4 below gives SF8.
    window = plan->DownlinkWindow(&device, true, 868100000, 5, 3);  // the join flag does not matter
    EXPECT_EQ(window.window, 3);
    EXPECT_EQ(window.frequency, 868300000u);
    EXPECT_EQ(window.spreadingFactor, 11u);
    window = plan->DownlinkWindow(nullptr, false, 868100000, 5, 3);
    EXPECT_EQ(window.frequency, 869525000u);
    EXPECT_EQ(window.spreadingFactor, 8u);
}

// Window 5 is not a known window. The result keeps the number, has frequency 0, and logs exactly
// one error line.
TEST_F(DynamicChannelsTest, UnknownWindowIsLoggedAndHasNoFrequency) {
    auto plan = Build("EU868");
    LogCapture log;
    const Lora::DownlinkWindowParameters window = plan->DownlinkWindow(nullptr, false, 868100000, 5, 5);
    EXPECT_EQ(window.frequency, 0u);
    EXPECT_EQ(window.window, 5);
    EXPECT_EQ(log.LinesAt(VDR::Logger::ERROR_LEVEL), std::vector<std::string>{"invalid window 5"});
}

// AS923 derives its channel table, downlink datarate cap and power limits from dwell time,
// listen-before-talk and maxEIRP.
TEST_F(DynamicChannelsTest, As923DwellTimeAndListenBeforeTalk) {
    auto plain = Build("AS923");
    EXPECT_EQ(plain->ChannelTableByte(2), 24);  // dwell time assumed when the key is absent
    EXPECT_EQ(plain->MinDatarate(), 0);
    EXPECT_EQ(plain->MaxDownlinkDatarate(), 7);

    // Turning off downlink dwell time and turning on listen-before-talk lowers the maximum
    // downlink datarate from 7 to 5. maxEIRP 16 becomes the maximum transmit power.
    Lora()["dwelltimeDown"] = 0;
    Lora()["lbtEnabled"] = true;
    Lora()["maxEIRP"] = 16;
    Lora()["frequencyAS"] = 922000000;
    auto plan = Build("AS923");
    EXPECT_EQ(plan->ChannelTableByte(2), 64);
    EXPECT_EQ(plan->ChannelTableByte(16), 0);
    EXPECT_EQ(plan->MaxDownlinkDatarate(), 5);
    EXPECT_EQ(plan->MaxTxPower(), 16);
    EXPECT_EQ(plan->MinTxPower(), 2);
    EXPECT_EQ(ChannelFrequencies(plan->LoadChannelList())[2], 9216000u);  // no 923.6 MHz channel
    EXPECT_FALSE(plan->FrequencyCfListHex().empty());

    // Set after Build, yet it changes both CFList results, so the plan reads this key at call
    // time.
    Lora()["dwelltimeDown"] = 1;
    uint8_t joinAccept[Lora::JoinAcceptBufferSize] = {};
    EXPECT_FALSE(plan->BuildFrequencyCfList(joinAccept));
    EXPECT_EQ(plan->FrequencyCfListHex(), "");
}

// RU864 ping slot and beacon use separate frequencies, while EU868 pings on its RX2 frequency.
TEST_F(DynamicChannelsTest, Ru864HasItsOwnPingSlotFrequency) {
    auto plan = Build("RU864");
    EXPECT_EQ(plan->PingSlotFrequency(), 868900000u);
    EXPECT_EQ(plan->BeaconFrequency(), 869100000u);
    EXPECT_EQ(Build("EU868")->PingSlotFrequency(), 869525000u);
}

// The SNR is in tenths of a dB, and the result is clamped into the configured minimum and maximum
// datarate.
TEST_F(DynamicChannelsTest, DatarateFromSnrStaysWithinTheConfiguredLimits) {
    Lora()["minDatarate"] = 2;
    Lora()["maxDatarate"] = 5;
    auto plan = Build("EU868");
    EXPECT_EQ(plan->DatarateFromSnr(-300), 2);  // -100 / 30 = -3 counts as 0, then the minimum
    // −80 gives DR4 and 0 reaches the configured maximum of 5.
    EXPECT_EQ(plan->DatarateFromSnr(-80), 4);
    EXPECT_EQ(plan->DatarateFromSnr(0), 5);

    // Both limits are reopened so that only the region's own table shapes the IN865 result.
    Lora()["minDatarate"] = 0;
    Lora()["maxDatarate"] = 7;
    auto india = Build("IN865");
    EXPECT_EQ(india->DatarateFromSnr(0), 5);  // 6 is not an IN865 datarate
    EXPECT_EQ(india->DatarateFromSnr(100), 7);
}

}  // namespace
