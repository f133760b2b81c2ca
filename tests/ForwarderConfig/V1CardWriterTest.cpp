/*
 * Tests the V1 card writer. It covers each region's radio centres, channel layout and
 * listen-before-talk list, the defaults the writer stores back into configuration_, the channel
 * record, plans with no V1 layout and unknown plan names, the choice of SPI device for each card,
 * and a second card's own settings. Configure merges lora keys and builds the plan. Write then
 * gets a plan name, which need not match the built plan, and an optional card 2 EUI. Region and
 * SPI scenarios run as parameter tables, checked by subset and by log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ForwarderConfig/V1CardWriter.h"
#include "ForwarderFixture.h"
#include "Support/LogCapture.h"
#include "Utilities/PlatformFlags.h"

namespace {

class V1CardWriterTest : public ForwarderFixture {
protected:
    // Every test uses the project's v1 template and a public network, which is why lorawan_public
    // is true in the region cases.
    V1CardWriterTest() {
        InstallTemplate("v1");
        configuration_["network"]["public"] = 1;
    }
    // Sets the `lora` keys of `loraKeys` (a JSON object text) and builds the plan.
    void Configure(const std::string& region, const std::string& loraKeys) {
        const Json::Value keys = ParseJson(loraKeys);
        for (const std::string& name : keys.getMemberNames()) Lora()[name] = keys[name];
        BuildPlan(region);
    }
    uint32_t Write(const std::string& plan, const std::string& card2Eui = "") {
        // Card 1's EUI is fixed and appears in the documents as 00800000a0000f4d. The plan name is
        // passed separately from the plan that was built.
        return WriteForwarderConfigV1(outputDirectory_, "00-80-00-00-a0-00-0f-4d", card2Eui, plan, Sources()).written;
    }
};

// One region scenario. The same region names both the plan that is built and the plan handed to
// the writer.
struct RegionCase {
    const char* name;
    const char* region;
    const char* loraKeys;
    // What the written document holds (a subset; null: absent).
    const char* expected;
    // A log line the layout must print, or null.
    const char* logLine;
};

// Parameters print as their case name.
void PrintTo(const RegionCase& c, std::ostream* out) { *out << c.name; }

// Subset expectations per region. A null tx_notch_freq means the key must be absent (US915,
// KR920), while EU868, IN865 and RU864 set 129000. Sub-band 2 raises both US915 radios by 1600000
// Hz: 902700000 becomes 904300000, and 903500000 becomes 905100000. An invalid sub-band 9 falls
// back to 1. An unusable radio 1 disables radio 1's channels while its frequencies stay in the
// listen list. A low KR920 radio 1 moves the list's last five entries down.
const RegionCase RegionCases[] = {
    {"US915WithoutSubBand", "US915", "{}", R"({
        "SX1301_conf": {
            "radio_0": {"enable": true, "freq": 902700000, "tx_enable": true, "tx_freq_min": 902000000,
                        "tx_freq_max": 928000000, "rssi_offset": -162, "tx_notch_freq": null},
            "radio_1": {"enable": true, "freq": 903500000, "tx_enable": false, "rssi_offset": -162},
            "chan_multiSF_0": {"enable": true, "radio": 0, "if": -400000},
            "chan_multiSF_3": {"enable": true, "radio": 0, "if": 200000},
            "chan_multiSF_4": {"enable": true, "radio": 1, "if": -400000},
            "chan_multiSF_7": {"enable": true, "radio": 1, "if": 200000},
            "chan_Lora_std": {"enable": true, "radio": 0, "spread_factor": 8, "if": 300000, "bandwidth": 500000},
            "chan_FSK": {"enable": false, "radio": 0, "if": 300000, "bandwidth": 125000},
            "lbt_cfg": {"enable": false, "chan_cfg": [], "sx127x_rssi_offset": -4},
            "lorawan_public": true, "clksrc": 0
        }})",
     "Setting ['lora']['frequencySubBand'] not found in config, using sub-band 1"},
    {"US915SubBand2", "US915", R"({"frequencySubBand": 2})", R"({
        "SX1301_conf": {"radio_0": {"freq": 904300000}, "radio_1": {"freq": 905100000}}})",
     nullptr},
    {"US915SubBand9FallsBackToOne", "US915", R"({"frequencySubBand": 9})", R"({
        "SX1301_conf": {"radio_0": {"freq": 902700000}}})",
     "Invalid ['lora']['frequencySubBand'] setting 9, using sub-band 1"},
    {"EU868HighRadio1", "EU868", "{}", R"({
        "SX1301_conf": {
            "radio_0": {"freq": 868500000, "tx_freq_min": 863000000, "tx_freq_max": 870000000,
                        "rssi_offset": -162, "tx_notch_freq": 129000},
            "radio_1": {"freq": 869400000},
            "chan_multiSF_2": {"enable": true, "radio": 0, "if": 0},
            "chan_multiSF_3": {"enable": true, "radio": 0, "if": 300000},
            "chan_multiSF_4": {"enable": true, "radio": 1, "if": -400000},
            "chan_multiSF_5": {"enable": true, "radio": 1, "if": 125000},
            "chan_multiSF_6": {"enable": true, "radio": 1, "if": 400000},
            "chan_multiSF_7": {"enable": false, "radio": 1, "if": 400000},
            "chan_Lora_std": {"enable": true, "spread_factor": 7, "if": -200000, "bandwidth": 250000},
            "chan_FSK": {"enable": true, "if": 300000, "datarate": 50000, "freq_deviation": 25000}
        }})",
     nullptr},
    {"EU868Radio1InvalidWithLbt", "EU868", R"({"frequencyEU": 868000000, "lbtEnabled": true})", R"({
        "SX1301_conf": {
            "radio_1": {"freq": 868000000},
            "chan_multiSF_3": {"enable": false, "radio": 1, "if": -400000},
            "chan_multiSF_7": {"enable": false, "radio": 1, "if": 400000},
            "lbt_cfg": {"enable": true, "chan_cfg": [
                {"freq_hz": 868100000, "scan_time_us": 5000}, {"freq_hz": 868300000, "scan_time_us": 5000},
                {"freq_hz": 868500000, "scan_time_us": 5000}, {"freq_hz": 869525000, "scan_time_us": 5000},
                {"freq_hz": 867800000, "scan_time_us": 5000}, {"freq_hz": 868000000, "scan_time_us": 5000},
                {"freq_hz": 868200000, "scan_time_us": 5000}, {"freq_hz": 868400000, "scan_time_us": 5000}]}
        }})",
     "Invalid frequency for radio 1, only radio 0 will be enabled"},
    {"IN865WithLbt", "IN865", R"({"lbtEnabled": true})", R"({
        "SX1301_conf": {
            "radio_0": {"freq": 865200000, "tx_freq_min": 865000000, "tx_freq_max": 867000000,
                        "tx_notch_freq": 129000},
            "radio_1": {"freq": 866385000},
            "chan_multiSF_0": {"enable": true, "radio": 0, "if": -137500},
            "chan_multiSF_1": {"enable": true, "radio": 0, "if": 202500},
            "chan_multiSF_2": {"enable": true, "radio": 0, "if": 32500},
            "chan_multiSF_3": {"enable": true, "radio": 1, "if": -400000},
            "chan_Lora_std": {"enable": false, "spread_factor": 7, "if": 300000, "bandwidth": 250000},
            "chan_FSK": {"enable": true, "if": 300000, "datarate": 50000, "freq_deviation": 25000},
            "lbt_cfg": {"enable": true, "chan_cfg": []}
        }})",
     nullptr},
    {"KR920WithLbtAtDefaultRadio1", "KR920", R"({"lbtEnabled": true})", R"({
        "SX1301_conf": {
            "radio_0": {"freq": 922500000, "tx_freq_min": 920900000, "tx_freq_max": 923300000,
                        "tx_notch_freq": null},
            "radio_1": {"freq": 922900000},
            "chan_multiSF_7": {"enable": true, "radio": 1, "if": 400000},
            "chan_Lora_std": {"enable": false, "radio": 0},
            "chan_FSK": {"enable": false, "if": 300000},
            "lbt_cfg": {"enable": true, "rssi_target": -65, "sx127x_rssi_offset": -4, "chan_cfg": [
                {"freq_hz": 922100000, "scan_time_us": 5000}, {"freq_hz": 922300000, "scan_time_us": 5000},
                {"freq_hz": 922500000, "scan_time_us": 5000}, {"freq_hz": 922700000, "scan_time_us": 5000},
                {"freq_hz": 922900000, "scan_time_us": 5000}, {"freq_hz": 923100000, "scan_time_us": 5000},
                {"freq_hz": 923300000, "scan_time_us": 5000}, {"freq_hz": 921900000, "scan_time_us": 5000}]}
        }})",
     nullptr},
    {"KR920WithLbtAtLowRadio1", "KR920", R"({"lbtEnabled": true, "frequencyKR": 921400000})", R"({
        "SX1301_conf": {
            "radio_1": {"freq": 921400000},
            "lbt_cfg": {"chan_cfg": [
                {"freq_hz": 922100000, "scan_time_us": 5000}, {"freq_hz": 922300000, "scan_time_us": 5000},
                {"freq_hz": 922500000, "scan_time_us": 5000}, {"freq_hz": 921000000, "scan_time_us": 5000},
                {"freq_hz": 921200000, "scan_time_us": 5000}, {"freq_hz": 921400000, "scan_time_us": 5000},
                {"freq_hz": 921600000, "scan_time_us": 5000}, {"freq_hz": 921900000, "scan_time_us": 5000}]}
        }})",
     nullptr},
    {"AS923_2ShiftedWithoutRx2Entry", "AS923-2", R"({"lbtEnabled": true})", R"({
        "SX1301_conf": {
            "radio_0": {"freq": 921800000, "tx_freq_min": 915000000, "tx_freq_max": 928000000},
            "radio_1": {"freq": 922600000},
            "chan_multiSF_3": {"enable": true, "radio": 1, "if": -400000},
            "lbt_cfg": {"chan_cfg": [
                {"freq_hz": 921400000, "scan_time_us": 5000}, {"freq_hz": 921600000, "scan_time_us": 5000},
                {"freq_hz": 921800000, "scan_time_us": 5000}, {"freq_hz": 922200000, "scan_time_us": 5000},
                {"freq_hz": 922400000, "scan_time_us": 5000}, {"freq_hz": 922600000, "scan_time_us": 5000},
                {"freq_hz": 922800000, "scan_time_us": 5000}, {"freq_hz": 923000000, "scan_time_us": 5000}]}
        }})",
     nullptr},
    {"RU864WithLbt", "RU864", R"({"frequencyRU": 866000000, "lbtEnabled": true})", R"({
        "SX1301_conf": {
            "radio_0": {"freq": 869100000, "tx_freq_min": 864000000, "tx_freq_max": 870000000,
                        "tx_notch_freq": 129000},
            "radio_1": {"freq": 866000000},
            "chan_multiSF_0": {"enable": true, "radio": 0, "if": -200000},
            "chan_multiSF_1": {"enable": true, "radio": 0, "if": 0},
            "chan_multiSF_2": {"enable": true, "radio": 1, "if": -400000},
            "chan_multiSF_6": {"enable": true, "radio": 1, "if": 400000},
            "chan_multiSF_7": {"enable": false, "radio": 0, "if": 0},
            "chan_Lora_std": {"enable": true, "spread_factor": 7, "if": -200000, "bandwidth": 250000},
            "chan_FSK": {"enable": true, "if": 0},
            "lbt_cfg": {"chan_cfg": [
                {"freq_hz": 868900000, "scan_time_us": 5000}, {"freq_hz": 869100000, "scan_time_us": 5000},
                {"freq_hz": 865600000, "scan_time_us": 5000}, {"freq_hz": 865800000, "scan_time_us": 5000},
                {"freq_hz": 866000000, "scan_time_us": 5000}, {"freq_hz": 866200000, "scan_time_us": 5000},
                {"freq_hz": 866400000, "scan_time_us": 5000}]}
        }})",
     nullptr},
    {"RU864WithoutRadio1", "RU864", "{}", R"({
        "SX1301_conf": {
            "radio_1": {"freq": 0},
            "chan_multiSF_1": {"enable": true, "radio": 0, "if": 0},
            "chan_multiSF_2": {"enable": false, "radio": 1, "if": -400000},
            "chan_multiSF_6": {"enable": false, "radio": 1, "if": 400000},
            "lbt_cfg": {"enable": false, "chan_cfg": []}
        }})",
     "Invalid frequency for radio 1, only radio 0 will be enabled"},
};

class V1RegionTest : public V1CardWriterTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(V1RegionTest, WritesTheRegionsRadiosChannelsAndListenList) {
    const RegionCase& c = GetParam();
    // Building the plan logs what the configuration lacks; the writer takes
    // what the plan completed.
    LogCapture log;
    Configure(c.region, c.loraKeys);
    // The region string is also the plan name given to the writer.
    EXPECT_EQ(Write(c.region), 1u);
    ExpectSubset(Output(1), ParseJson(c.expected));
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Contains(c.logLine)) << c.logLine;
    }
    // No card 2 EUI was given, so no card 2 file exists.
    EXPECT_TRUE(Output(2).isNull());
}

INSTANTIATE_TEST_SUITE_P(Regions, V1RegionTest, ::testing::ValuesIn(RegionCases),
                         [](const ::testing::TestParamInfo<RegionCase>& info) { return info.param.name; });

TEST_F(V1CardWriterTest, StoresTheDefaultsItFellBackTo) {
    Configure("IN865", "{}");
    Write("IN865");
    // The writer stores the IN865 radio 1 default of 866385000 into frequencyIN.
    EXPECT_EQ(Normalised(Lora()["frequencyIN"]), 866385000);

    Configure("US915", "{}");
    Write("US915");
    // The US915 sub-band default of 1 is stored back.
    EXPECT_EQ(Lora()["frequencySubBand"], 1);

    Configure("RU864", "{}");
    Write("RU864");
    // RU864 has no default radio 1, so nothing is stored; this matches radio_1 freq 0 in the
    // region table.
    EXPECT_FALSE(Lora().isMember("frequencyRU"));
}

TEST_F(V1CardWriterTest, RecordsTheConfiguredChannels) {
    Configure("US915", R"({"frequencySubBand": 1})");
    Write("US915");
    // Eight 125 kHz channels of sub-band 1, starting at 902300000 in 200000 Hz steps, followed by
    // the 500 kHz LoRa channel and the disabled FSK channel, both at 903000000. The FSK entry
    // carries the text "FSK" as its spreading factor.
    const Json::Value expected = ParseJson(R"([{"channels": [
        {"frequency": 902300000, "enabled": true, "bandwidth": 125000},
        {"frequency": 902500000, "enabled": true, "bandwidth": 125000},
        {"frequency": 902700000, "enabled": true, "bandwidth": 125000},
        {"frequency": 902900000, "enabled": true, "bandwidth": 125000},
        {"frequency": 903100000, "enabled": true, "bandwidth": 125000},
        {"frequency": 903300000, "enabled": true, "bandwidth": 125000},
        {"frequency": 903500000, "enabled": true, "bandwidth": 125000},
        {"frequency": 903700000, "enabled": true, "bandwidth": 125000},
        {"frequency": 903000000, "enabled": true, "spread_factor": 8, "bandwidth": 500000},
        {"frequency": 903000000, "enabled": false, "spread_factor": "FSK", "bandwidth": 125000}]}])");
    EXPECT_EQ(Record(), expected);
}

TEST_F(V1CardWriterTest, PlanWithoutV1LayoutLeavesTheChannelsAndZeroesTheRadios) {
    Configure("ISM2400", "{}");
    LogCapture log;
    EXPECT_EQ(Write("ISM2400"), 1u);
    // The radio centres and transmit limits are zeroed, while chan_multiSF_3 keeps the template's
    // values.
    ExpectSubset(Output(1), ParseJson(R"({"SX1301_conf": {
        "radio_0": {"freq": 0, "tx_freq_min": 0, "tx_freq_max": 0}, "radio_1": {"freq": 0},
        "chan_multiSF_3": {"enable": true, "radio": 1, "if": -400000}}})"));
    EXPECT_TRUE(log.Contains("No V1 channel layout for channel plan [ISM2400]"));
}

TEST_F(V1CardWriterTest, UnknownPlanWritesNothing) {
    Configure("EU868", "{}");
    LogCapture log;
    // EU433 names no region, so nothing is written even though a card 2 EUI is given.
    EXPECT_EQ(Write("EU433", "1122334455667788"), 0u);
    EXPECT_TRUE(Output(1).isNull());
    EXPECT_TRUE(log.Contains("Channel plan [EU433] names no region, no packet forwarder configuration written"));
}

// Gateway variant, identity files of the card slots and the card 2 EUI decide
// which SPI device each card's forwarder opens.
struct SpiCase {
    const char* name;
    bool baseBoard;
    bool lora16;
    // Hardware version and product id of slot 1 and slot 2; null: no file.
    const char* hardware1;
    const char* product1;
    const char* hardware2;
    const char* product2;
    const char* plan;
    bool card2Eui;
    const char* card1Spi;  // null: the template's stays
    const char* card1Gateway;
    const char* card2Spi;  // null: no card 2 file
};

// Parameters print as their case name.
void PrintTo(const SpiCase& c, std::ostream* out) { *out << c.name; }

// No case chooses this device, so seeing it in a card file means the template's value was kept.
const char* const TemplateSpi = "/dev/spidev-of-the-template";

// A null card2Spi means a single file, even where a card 2 EUI is given. Each dual-band pair
// writes one card. With the 915 plan, that card is written under the card 2 EUI; with the 868
// plan, it is written under card 1's. Off the base board, a readable slot 1 alone leaves the
// template's device in place.
const SpiCase SpiCases[] = {
    {"Lora16TwoCards", false, true, nullptr, nullptr, nullptr, nullptr, "EU868", true, "/dev/spidev0.0",
     "00800000a0000f4d", "/dev/spidev1.0"},
    {"BaseBoardNoIdentityFiles", true, false, nullptr, nullptr, nullptr, nullptr, "EU868", true, "/dev/spidev1.2",
     "00800000a0000f4d", "/dev/spidev1.2"},
    {"NoFlagNoFilesOneCard", false, false, nullptr, nullptr, nullptr, nullptr, "EU868", false, nullptr,
     "00800000a0000f4d", nullptr},
    {"NoFlagNoFilesTwoCards", false, false, nullptr, nullptr, nullptr, nullptr, "EU868", true, "/dev/spidev32766.2",
     "00800000a0000f4d", "/dev/spidev32765.2"},
    {"DualBandPairServesThe915CardAlone", false, false, "ZEMB-LORA-1.5", "ZEMB-LORA-H-868", "ZEMB-LORA-1.5",
     "ZEMB-LORA-H-915", "US915", true, "/dev/spidev32765.2", "1122334455667788", nullptr},
    {"DualBandPairServesThe868CardAlone", true, false, "ZEMB-LORA-1.5", "ZEMB-LORA-H-868", "ZEMB-LORA-1.5",
     "ZEMB-LORA-H-915", "EU868", true, "/dev/spidev0.2", "00800000a0000f4d", nullptr},
    {"DualBandInSlot1OnBaseBoard", true, false, "ZEMB-LORA-1.5", "ZEMB-LORA-H-868", "ZEMB-LORA-1.0", "ZEMB-LORA-868",
     "EU868", true, "/dev/spidev0.2", "00800000a0000f4d", "/dev/spidev1.2"},
    {"OnlySlot1ReadableOffBaseBoard", false, false, "ZEMB-LORA-1.0", "ZEMB-LORA-868", nullptr, nullptr, "EU868", false,
     nullptr, "00800000a0000f4d", nullptr},
};

class V1SpiTest : public V1CardWriterTest, public ::testing::WithParamInterface<SpiCase> {};

TEST_P(V1SpiTest, ChoosesEachCardsSpiDevice) {
    const SpiCase& c = GetParam();
    PlatformFlags::GatewayVariantBaseBoard = c.baseBoard;
    // Both variant flags are set before the writer runs. The fixture destructor resets them.
    PlatformFlags::GatewayVariantLora16 = c.lora16;
    const char* const files[][2] = {{"/sys/devices/platform/vdr-io/ap1/hw-version", c.hardware1},
                                    {"/sys/devices/platform/vdr-io/ap1/product-id", c.product1},
                                    {"/sys/devices/platform/vdr-io/ap2/hw-version", c.hardware2},
                                    {"/sys/devices/platform/vdr-io/ap2/product-id", c.product2}};
    for (const auto& file : files)
        if (file[1] != nullptr) WritePlatformFile(file[0], std::string(file[1]) + "\n");
    // The spi_device comes from the /var/config/lora template, which is chosen ahead of the
    // installed /opt/lora one.
    WritePlatformFile("/var/config/lora/global_conf.json",
                      std::string(R"({"gateway_conf": {"spi_device": ")") + TemplateSpi + "\"}}");
    Configure(c.plan, "{}");

    // The card 2 EUI uses colons, yet it is expected as compact lower-case digits in gateway_ID.
    EXPECT_EQ(Write(c.plan, c.card2Eui ? "11:22:33:44:55:66:77:88" : ""), c.card2Spi != nullptr ? 2u : 1u);
    const Json::Value card1 = Output(1);
    EXPECT_EQ(card1["gateway_conf"]["spi_device"], c.card1Spi != nullptr ? c.card1Spi : TemplateSpi);
    EXPECT_EQ(card1["gateway_conf"]["gateway_ID"], c.card1Gateway);
    const Json::Value card2 = Output(2);
    if (c.card2Spi == nullptr) {
        EXPECT_TRUE(card2.isNull());
        return;
    }
    EXPECT_EQ(card2["gateway_conf"]["spi_device"], c.card2Spi);
    EXPECT_EQ(card2["gateway_conf"]["gateway_ID"], "1122334455667788");
}

INSTANTIATE_TEST_SUITE_P(Slots, V1SpiTest, ::testing::ValuesIn(SpiCases),
                         [](const ::testing::TestParamInfo<SpiCase>& info) { return info.param.name; });

TEST_F(V1CardWriterTest, SecondCardGetsItsOwnRadioCentresOverCardOnesDocument) {
    // frequencyEU2 sets card 2's radio 1 centre, while card 1 keeps the EU868 default of
    // 869400000.
    Configure("EU868", R"({"frequencyEU2": 867500000, "lbtEnabled": true})");
    EXPECT_EQ(Write("EU868", "11-22-33-44-55-66-77-88"), 2u);
    const Json::Value card1 = Output(1);
    const Json::Value card2 = Output(2);
    EXPECT_EQ(card1["SX1301_conf"]["radio_1"]["freq"], 869400000);
    EXPECT_EQ(card2["SX1301_conf"]["radio_1"]["freq"], 867500000);
    EXPECT_EQ(card2["SX1301_conf"]["chan_multiSF_3"], ParseJson(R"({"enable": true, "radio": 1, "if": -400000})"));
    EXPECT_EQ(card2["SX1301_conf"]["lbt_cfg"]["chan_cfg"].size(), 8u);
    // Card 2's listen list follows its own radio 1: entry 3 is expected at 867100000 and entry 7
    // at 869525000.
    EXPECT_EQ(card2["SX1301_conf"]["lbt_cfg"]["chan_cfg"][3]["freq_hz"], 867100000);
    EXPECT_EQ(card2["SX1301_conf"]["lbt_cfg"]["chan_cfg"][7]["freq_hz"], 869525000);
    // Core keys such as the server address are shared by both cards.
    EXPECT_EQ(card1["gateway_conf"]["server_address"], card2["gateway_conf"]["server_address"]);
    EXPECT_EQ(Record()[1]["channels"][3]["frequency"], 867100000);
}

TEST_F(V1CardWriterTest, SecondUs915CardMovesToItsSubBandAndIsRecordedWithoutRadio1) {
    // frequencySubBand2 puts card 2 on sub-band 2 while card 1 stays on sub-band 1.
    Configure("US915", R"({"frequencySubBand": 1, "frequencySubBand2": 2})");
    EXPECT_EQ(Write("US915", "1122334455667788"), 2u);
    EXPECT_EQ(Output(2)["SX1301_conf"]["radio_0"]["freq"], 904300000);
    EXPECT_EQ(Output(2)["SX1301_conf"]["radio_1"]["freq"], 905100000);
    const Json::Value channels = Record()[1]["channels"];
    // Card 2's record starts at 903900000, which is 902300000 plus 8 steps of 200000 Hz, the first
    // channel of sub-band 2.
    EXPECT_EQ(channels[0]["frequency"], 903900000);
    // Entry 4, the first channel on radio 1, is recorded without a frequency.
    EXPECT_FALSE(channels[4].isMember("frequency"));
}

TEST_F(V1CardWriterTest, SecondAs923CardListensOnItsRadio1ChannelsEvenWhenInvalid) {
    Configure("AS923", R"({"frequencyAS2": 924000000, "lbtEnabled": true})");
    LogCapture log;
    EXPECT_EQ(Write("AS923", "1122334455667788"), 2u);
    // The warning is expected for card 2's radio 1 at 924000000.
    EXPECT_TRUE(log.Contains("Invalid frequency for radio 1, only radio 0 will be enabled"));
    const Json::Value card2 = Output(2)["SX1301_conf"];
    EXPECT_EQ(card2["radio_1"]["freq"], 924000000);
    // Radio 1's channel is disabled, yet the listen list below is still built around 924000000.
    EXPECT_EQ(card2["chan_multiSF_3"]["enable"], false);
    const Json::Value entries = card2["lbt_cfg"]["chan_cfg"];
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0]["freq_hz"], 923200000);
    EXPECT_EQ(entries[3]["freq_hz"], 923600000);
    EXPECT_EQ(entries[7]["freq_hz"], 924400000);
    // Card 1's AS923 default radio 1 of 922600000 is stored into frequencyAS.
    EXPECT_EQ(Normalised(Lora()["frequencyAS"]), 922600000);
}

TEST_F(V1CardWriterTest, SecondRu864CardKeepsCardOnesListenList) {
    Configure("RU864", R"({"frequencyRU": 866000000, "frequencyRU2": 864800000, "lbtEnabled": true})");
    LogCapture log;
    EXPECT_EQ(Write("RU864", "1122334455667788"), 2u);
    // Card 2 copies card 1's listen list instead of building its own from 864800000.
    EXPECT_EQ(Output(2)["SX1301_conf"]["lbt_cfg"], Output(1)["SX1301_conf"]["lbt_cfg"]);
    EXPECT_EQ(Output(2)["SX1301_conf"]["radio_1"]["freq"], 864800000);
    EXPECT_EQ(Output(2)["SX1301_conf"]["chan_multiSF_2"], ParseJson(R"({"enable": true, "radio": 1, "if": -400000})"));

    // 870000000 is not usable for radio 1, so card 2's radio 1 channel is disabled.
    Lora()["frequencyRU2"] = 870000000;
    // The log is cleared so that the order check below sees only the second write.
    log.Clear();
    Write("RU864", "1122334455667788");
    EXPECT_EQ(Output(2)["SX1301_conf"]["chan_multiSF_2"]["enable"], false);
    // Card 2's file is announced before its layout speaks of card 2.
    const std::vector<std::string> lines = log.Lines();
    const auto lineOf = [&lines](const std::string& fragment) {
        return std::find_if(lines.begin(), lines.end(),
                            [&fragment](const std::string& line) { return line.find(fragment) != std::string::npos; });
    };
    const auto announced = lineOf("Write global_conf.json card 2");
    const auto warned = lineOf("Card 2 : Invalid frequency for radio 1, only radio 0 will be enabled");
    ASSERT_NE(warned, lines.end());
    // If the announcement is missing, announced equals lines.end(), which is not before warned, so
    // this check fails too.
    EXPECT_LT(announced, warned);
}

}  // namespace
