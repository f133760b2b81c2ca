/*
 * Tests the array-card writer (WriteForwarderConfigV2) by filling in lora settings and a channel
 * plan, writing, and reading back card 1's document. Configure merges the given JSON keys into
 * Lora() and builds the plan. Write runs the writer and returns how many files it wrote. Board and
 * Chip then read the first entry of SX1301_array_conf and its chips. Tests call Configure before
 * Write; later edits to Lora() are picked up by the next Write without configuring again, which is
 * how the sub-band, FSK and key tests vary one setting between writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ForwarderConfig/ArrayCardWriter.h"
#include "ForwarderFixture.h"
#include "Support/LogCapture.h"

namespace {

// The exact aes_key the writer is expected to fall back to when the key tool fails and no aesKey
// is configured.
const char* const BuiltInKey = "7E3A9C51D0B84F26A1C5E7093B6D8F42";

class ArrayCardWriterTest : public ForwarderFixture {
protected:
    // Every test starts from the v2 template with the network marked public.
    ArrayCardWriterTest() {
        InstallTemplate("v2");
        configuration_["network"]["public"] = 1;
    }
    // Copies each member of `loraKeys` into Lora(), overwriting equal names and keeping all
    // others, then builds the plan. A second call therefore keeps keys from the first, such as
    // frequencyEU after switching to IN865 with "{}".
    void Configure(const std::string& region, const std::string& loraKeys) {
        const Json::Value keys = ParseJson(loraKeys);
        for (const std::string& name : keys.getMemberNames()) Lora()[name] = keys[name];
        BuildPlan(region);
    }
    // The first identifier is expected back as gateway_ID. `.written` counts the files written: 1
    // for a known plan, 0 for the empty plan name.
    uint32_t Write(const std::string& plan) {
        return WriteForwarderConfigV2(outputDirectory_, "0123456789abcdef", "fedcba9876543210", plan, Sources())
            .written;
    }
    // Output(1) is card 1's document; these helpers read its first board and chip `index` (0 or 1)
    // fresh after every Write.
    const Json::Value Board() { return Output(1)["SX1301_array_conf"][0]; }
    const Json::Value Chip(uint32_t index) { return Board()["SX1301_conf"][index]; }
    // A stand-in for one of the card's tools: a shell script at `absolute`.
    void InstallTool(const std::string& absolute, const std::string& script) {
        WritePlatformFile(absolute, "#!/bin/sh\n" + script);
        // The script must be executable for the writer to run it. A failed ASSERT here leaves only
        // this helper, not the calling test.
        ASSERT_EQ(chmod((root_.Path() + absolute).c_str(), 0755), 0);
    }
    // The chip-identity tool prints both chips; the key tool answers only to
    // their identifiers, in order, without the 0x prefix.
    void InstallKeyTools() {
        // The chip-identity script prints hex identifiers after "0x"; the key script exits 3
        // unless it gets exactly 1a2b3c then 4d5e6f. It prints the key split by spaces and a
        // newline, so the writer has to join the pieces into one 32-character string.
        InstallTool("/opt/lora/yarnel/chip_id", "echo 'chip 0: 0x1a2b3c'\necho 'chip 1: 0x4d5e6f'\n");
        InstallTool("/opt/lora/vorlak",
                    "[ \"$1\" = 1a2b3c ] && [ \"$2\" = 4d5e6f ] && [ $# -eq 2 ] || exit 3\n"
                    "printf ' 00112233 44556677\\n8899aabbccddeeff \\n'\n");
    }
};

// `region` is both the plan built and the plan written, `loraKeys` is merged into Lora(),
// `expectedBoard` is compared as a subset of the board, and a null `logLine` skips the log check.
struct RegionCase {
    const char* name;
    const char* region;
    const char* loraKeys;
    const char* expectedBoard;
    const char* logLine;
};

// Parameters print as their case name.
void PrintTo(const RegionCase& c, std::ostream* out) { *out << c.name; }

// Only keys listed in `expectedBoard` are compared. With a configured frequency F, these cases put
// chip_center_freq at F + 300 kHz, chan_multiSF_0 at F - 400 kHz and chan_multiSF_7 at F + 1 MHz.
// For example frequencyRU 868500000 gives 868800000, 868100000 and 869500000. US915 sub-band 1
// spaces multi-SF channels 200 kHz apart from 902300000, so multiSF_3 is 902900000.
const RegionCase RegionCases[] = {
    {"EU868", "EU868", "{}", R"({
        "board_type": "MASTER", "board_rx_bw": 7000000, "board_rx_freq": 867800000, "full_duplex": false,
        "loramac_public": true, "FSK_sync": "C194C1", "nb_dsp": 1, "calibration_temperature_celsius_room": 22,
        "calibration_temperature_code_ad9361": 77, "fts_version": 1, "fts_match_crc_error": false,
        "dsp_stat_interval": 10,
        "rf_chain_conf": [{"rx_enable": true, "tx_enable": true, "tx_freq_min": 863000000, "tx_freq_max": 870000000}],
        "lbt_conf": null,
        "SX1301_conf": [
            {"chip_center_freq": 867800000, "chip_enable": true, "chip_rf_chain": 0,
             "chan_multiSF_0": {"chan_rx_freq": 867100000, "spread_factor": "7-12"},
             "chan_multiSF_5": {"chan_rx_freq": 868100000, "spread_factor": "7-12"},
             "chan_multiSF_7": {"chan_rx_freq": 868500000, "spread_factor": "7-12"},
             "chan_LoRa_std": {"chan_rx_freq": 868300000, "bandwidth": 250000, "spread_factor": 7},
             "chan_FSK": {"chan_rx_freq": 868800000, "bandwidth": 125000, "bit_rate": 50000}},
            {"chip_center_freq": 867800000, "chan_multiSF_0": {"chan_rx_freq": 867100000},
             "chan_LoRa_std": null, "chan_FSK": null}]})",
     "Invalid center frequency, using default frequency 867500000"},
    {"RU864WithoutSettings", "RU864", "{}", R"({
        "board_rx_bw": 13000000, "board_rx_freq": 866600000,
        "rf_chain_conf": [{"tx_freq_min": 864000000, "tx_freq_max": 870000000}],
        "SX1301_conf": [
            {"chip_center_freq": 869000000, "chan_multiSF_0": {"chan_rx_freq": 868900000},
             "chan_multiSF_1": {"chan_rx_freq": 869100000}, "chan_multiSF_2": null, "chan_multiSF_7": null,
             "chan_LoRa_std": {"chan_rx_freq": 868900000, "bandwidth": 250000, "spread_factor": 7},
             "chan_FSK": {"chan_rx_freq": 869100000, "bandwidth": 125000, "bit_rate": 50000}},
            {"chip_center_freq": 864500000, "chan_multiSF_0": {"chan_rx_freq": 864100000},
             "chan_multiSF_4": {"chan_rx_freq": 864900000}, "chan_multiSF_5": null,
             "chan_LoRa_std": null, "chan_FSK": null}]})",
     "Invalid center frequency 2, using default channels"},
    {"RU864WithSettings", "RU864", R"({"frequencyRU": 868500000, "frequencyRU2": 866000000})", R"({
        "SX1301_conf": [
            {"chip_center_freq": 868800000, "chan_multiSF_0": {"chan_rx_freq": 868100000},
             "chan_multiSF_7": {"chan_rx_freq": 869500000}},
            {"chip_center_freq": 866300000, "chan_multiSF_0": {"chan_rx_freq": 865600000},
             "chan_multiSF_7": {"chan_rx_freq": 867000000}}]})",
     nullptr},
    {"IN865", "IN865", "{}", R"({
        "SX1301_conf": [
            {"chip_center_freq": 865823750, "chan_multiSF_0": {"chan_rx_freq": 865062500},
             "chan_multiSF_1": {"chan_rx_freq": 865402500}, "chan_multiSF_2": {"chan_rx_freq": 865232500},
             "chan_multiSF_3": {"chan_rx_freq": 865985000}, "chan_multiSF_6": {"chan_rx_freq": 866585000},
             "chan_multiSF_7": null, "chan_LoRa_std": null,
             "chan_FSK": {"chan_rx_freq": 865500000, "bandwidth": 125000, "bit_rate": 50000}},
            {"chan_multiSF_7": null, "chan_LoRa_std": null}]})",
     "Invalid frequency for radio 1, using default frequency 866385000"},
    {"KR920", "KR920", R"({"frequencyKR": 922100000, "frequencyKR2": 921300000})", R"({
        "rf_chain_conf": [{"tx_freq_min": 920900000, "tx_freq_max": 923300000}],
        "SX1301_conf": [
            {"chip_center_freq": 922400000, "chan_multiSF_0": {"chan_rx_freq": 921700000},
             "chan_LoRa_std": null, "chan_FSK": null},
            {"chip_center_freq": 921600000, "chan_multiSF_0": {"chan_rx_freq": 920900000}}]})",
     nullptr},
    {"US915SubBand1", "US915", R"({"frequencySubBand": 1, "frequencySubBand2": 1})", R"({
        "board_rx_bw": 13000000, "board_rx_freq": 903000000,
        "rf_chain_conf": [{"tx_freq_min": 902000000, "tx_freq_max": 928000000}],
        "SX1301_conf": [
            {"chip_center_freq": 903000000, "chan_multiSF_0": {"chan_rx_freq": 902300000, "spread_factor": "7-10"},
             "chan_multiSF_3": {"chan_rx_freq": 902900000}, "chan_multiSF_4": {"chan_rx_freq": 903100000},
             "chan_multiSF_7": {"chan_rx_freq": 903700000},
             "chan_LoRa_std": {"chan_rx_freq": 903000000, "bandwidth": 500000, "spread_factor": 8},
             "chan_FSK": null},
            {"chip_center_freq": 903000000, "chan_multiSF_0": {"spread_factor": "7-10"}, "chan_FSK": null}]})",
     nullptr},
};

// Joins the fixture with the RegionCase parameter, so each case runs with its own fresh fixture.
class ArrayCardRegionTest : public ArrayCardWriterTest, public ::testing::WithParamInterface<RegionCase> {};

// One file for the card, one board holding two chips. The region's expected layout and any
// expected log line are checked, and no card 2 document appears.
TEST_P(ArrayCardRegionTest, LaysOutBothChipsAndTheBoard) {
    const RegionCase& c = GetParam();
    Configure(c.region, c.loraKeys);
    LogCapture log;
    EXPECT_EQ(Write(c.region), 1u);
    EXPECT_EQ(Output(1)["SX1301_array_conf"].size(), 1u);
    EXPECT_EQ(Board()["SX1301_conf"].size(), 2u);
    ExpectSubset(Board(), ParseJson(c.expectedBoard));
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Contains(c.logLine)) << c.logLine;
    }
    EXPECT_TRUE(Output(2).isNull());
}

// gtest test names may hold only letters, digits and underscores, so the case names are kept in
// that form.
INSTANTIATE_TEST_SUITE_P(Regions, ArrayCardRegionTest, ::testing::ValuesIn(RegionCases),
                         [](const ::testing::TestParamInfo<RegionCase>& info) { return info.param.name; });

// Sub-band 2 sits 8 channels of 200 kHz above sub-band 1, so every frequency moves by 1600000. For
// example chan_multiSF_0 goes from 902300000 to 903900000. Only chip 0 is compared, because
// frequencySubBand2 stays 1.
TEST_F(ArrayCardWriterTest, SubBandTwoMovesEveryFrequencyUpBy1600kHz) {
    Configure("US915", R"({"frequencySubBand": 1, "frequencySubBand2": 1})");
    Write("US915");
    const Json::Value subBand1 = Chip(0);
    Lora()["frequencySubBand"] = 2;
    Write("US915");
    const Json::Value subBand2 = Chip(0);
    for (const char* key : {"chan_multiSF_0", "chan_multiSF_3", "chan_multiSF_4", "chan_multiSF_7", "chan_LoRa_std"})
        EXPECT_EQ(subBand2[key]["chan_rx_freq"].asInt64() - subBand1[key]["chan_rx_freq"].asInt64(), 1600000) << key;
    EXPECT_EQ(subBand2["chip_center_freq"].asInt64() - subBand1["chip_center_freq"].asInt64(), 1600000);
}

// With frequencySubBand2 absent, chip 1 is laid out on sub-band 1 (902300000) and the lora
// settings are left as they were. A missing frequencySubBand, by contrast, is both logged and
// written back into Lora() as 1.
TEST_F(ArrayCardWriterTest, BadSubBandOfChip1LeavesTheServersSubBandAlone) {
    Configure("US915", R"({"frequencySubBand": 2})");
    LogCapture log;
    Write("US915");
    EXPECT_TRUE(log.Contains("Invalid ['lora']['frequencySubBand2'] setting 0, using sub-band 1"));
    EXPECT_EQ(Lora()["frequencySubBand"], 2);
    EXPECT_FALSE(Lora().isMember("frequencySubBand2"));
    EXPECT_EQ(Chip(1)["chan_multiSF_0"]["chan_rx_freq"], 902300000);

    // The capture still holds the first write's lines, so the next check looks for a different
    // message.
    Lora().removeMember("frequencySubBand");
    Write("US915");
    EXPECT_TRUE(log.Contains("Invalid ['lora']['frequencySubBand'] setting 0, using sub-band 1"));
    EXPECT_EQ(Lora()["frequencySubBand"], 1);
}

// Each chip contributes 10 channels: 8 multi-SF, then the LoRa standard channel at 8 and FSK at 9,
// with chip 2 starting at 10. frequencyEU2 864000000 puts chip 2's first channel at 863600000, and
// chip 2's absent LoRa standard and FSK channels are recorded disabled with zeros.
TEST_F(ArrayCardWriterTest, RecordsBothChipsChannels) {
    Configure("EU868", R"({"frequencyEU": 867500000, "frequencyEU2": 864000000})");
    Write("EU868");
    const Json::Value channels = Record()[0]["channels"];
    ASSERT_EQ(channels.size(), 20u);
    EXPECT_EQ(channels[0], ParseJson(R"({"frequency": 867100000, "enabled": true, "bandwidth": 125000})"));
    EXPECT_EQ(channels[8],
              ParseJson(R"({"frequency": 868300000, "enabled": true, "spread_factor": 7, "bandwidth": 250000})"));
    EXPECT_EQ(channels[9],
              ParseJson(R"({"frequency": 868800000, "enabled": true, "spread_factor": "FSK", "bandwidth": 125000})"));
    EXPECT_EQ(channels[10], ParseJson(R"({"frequency": 863600000, "enabled": true, "bandwidth": 125000})"));
    EXPECT_EQ(channels[18], ParseJson(R"({"frequency": 0, "enabled": false, "spread_factor": 0, "bandwidth": 0})"));
    EXPECT_EQ(channels[19], ParseJson(R"({"frequency": 0, "enabled": false, "spread_factor": "FSK", "bandwidth": 0})"));

    // IN865 has no chan_multiSF_7, so record entry 7 is disabled and carries no spread_factor key.
    Configure("IN865", "{}");
    Write("IN865");
    EXPECT_EQ(Record()[0]["channels"][7], ParseJson(R"({"frequency": 0, "enabled": false, "bandwidth": 0})"));
}

// The test expects chip 1 to be laid out from frequencyEU (864000000 - 400 kHz = 863600000)
// without a LoRa standard channel, while chip 0 keeps 867100000 with one. The record's second ten
// channels repeat the first ten.
TEST_F(ArrayCardWriterTest, DiversityLaysBothChipsOutFromTheFirstSettings) {
    Configure("EU868", R"({"diversity": true, "frequencyEU": 864000000, "frequencyEU2": 867000000})");
    Write("EU868");
    EXPECT_EQ(Chip(0)["chan_multiSF_0"]["chan_rx_freq"], 867100000);
    EXPECT_TRUE(Chip(0).isMember("chan_LoRa_std"));
    EXPECT_EQ(Chip(1)["chan_multiSF_0"]["chan_rx_freq"], 863600000);
    EXPECT_FALSE(Chip(1).isMember("chan_LoRa_std"));
    const Json::Value channels = Record()[0]["channels"];
    for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(channels[n], channels[n + 10]) << n;
    EXPECT_EQ(channels[0]["frequency"], 863600000);
}

// One lbt_conf entry lists 8 multi-SF frequencies per chip, 16 in all. The absent chan_multiSF_7
// of each chip (entries 7 and 15) has a null freq_hz, and entry 14 repeats chip 0's multiSF_6 at
// 866585000.
TEST_F(ArrayCardWriterTest, ListenBeforeTalkCoversBothChipsChannels) {
    Configure("IN865", R"({"lbtEnabled": true, "lbtRssiTarget": -80})");
    Write("IN865");
    const Json::Value lbt = Board()["lbt_conf"];
    ASSERT_EQ(lbt.size(), 1u);
    ExpectSubset(lbt[0], ParseJson(R"({"enable": true, "rssi_target": -80, "rssi_shift": -4})"));
    const Json::Value entries = lbt[0]["chan_cfg"];
    ASSERT_EQ(entries.size(), 16u);
    EXPECT_EQ(entries[0], ParseJson(R"({"freq_hz": 865062500, "scan_time_us": 5000, "transmit_time_ms": 4000})"));
    EXPECT_TRUE(entries[7]["freq_hz"].isNull());
    EXPECT_TRUE(entries[15]["freq_hz"].isNull());
    EXPECT_EQ(entries[14]["freq_hz"], 866585000);
}

TEST_F(ArrayCardWriterTest, BoardIsRebuiltFromTheTemplatesFirstChipAndChain) {
    // A template placed under /var/config/lora is the one the writer reads, as the assertions
    // below show.
    WritePlatformFile("/var/config/lora/global_conf.json", R"({"SX1301_array_conf": [
        {"board_extra": 1, "SX1301_conf": [{"chip_extra": 2}, {"chip_extra": 3}],
         "rf_chain_conf": [{"chain_extra": 4}, {"chain_extra": 5}]},
        {"board_type": "SLAVE"}], "top_extra": 6})");
    // Top-level extras survive, and only one board is written, without its extra keys. Both chips
    // are rebuilt from the template's first chip, and only its first rf chain is kept.
    Configure("EU868", "{}");
    Write("EU868");
    const Json::Value document = Output(1);
    EXPECT_EQ(document["top_extra"], 6);
    EXPECT_EQ(document["SX1301_array_conf"].size(), 1u);
    EXPECT_FALSE(Board().isMember("board_extra"));
    EXPECT_EQ(Chip(0)["chip_extra"], 2);
    EXPECT_EQ(Chip(1)["chip_extra"], 2);
    EXPECT_EQ(Board()["rf_chain_conf"].size(), 1u);
    EXPECT_EQ(Board()["rf_chain_conf"][0]["chain_extra"], 4);
}

// Each setting is cut to its field width: nbDSP 257 keeps the low 8 bits (257 - 256 = 1),
// calTempRoom 70000 keeps 16 bits (70000 - 65536 = 4464), and ftsVersion 255 read as signed 8-bit
// becomes -1.
TEST_F(ArrayCardWriterTest, BoardSettingsAreCutToTheirWidths) {
    Configure("EU868", R"({"nbDSP": 257, "calTempRoom": 70000, "calAD9361": -2, "ftsVersion": 255,
        "ftsMatchCRCError": true, "dspStatInterval": 30})");
    Write("EU868");
    ExpectSubset(Board(), ParseJson(R"({"nb_dsp": 1, "calibration_temperature_celsius_room": 4464,
        "calibration_temperature_code_ad9361": -2, "fts_version": -1, "fts_match_crc_error": true,
        "dsp_stat_interval": 30})"));
}

// Two or sixteen characters, and a number instead of a string, all fall back to C194C1. Three and
// six characters are kept as given.
TEST_F(ArrayCardWriterTest, FskSyncWordNeedsThreeToFifteenCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"C1\"", "C194C1"}, {"\"0123456789ABCDEF\"", "C194C1"}, {"7", "C194C1"}, {"\"AABBCC\"", "AABBCC"},
        {"\"ABC\"", "ABC"},
    };
    Configure("EU868", "{}");
    for (const auto& c : cases) {
        Lora()["fskSYNC"] = ParseJson(c.first);
        // A fresh capture per case, so each log check sees only that write.
        LogCapture log;
        Write("EU868");
        EXPECT_EQ(Board()["FSK_sync"], c.second) << c.first;
        EXPECT_EQ(log.Contains("FSK SYNC invalid. Using the Default value"), std::string(c.second) == "C194C1")
            << c.first;
    }
}

// The key is asked of the card's tools. Neither a piece of it nor a failure message may reach the
// log.
TEST_F(ArrayCardWriterTest, AesKeyComesFromTheCardsKeyTool) {
    InstallKeyTools();
    Configure("EU868", "{}");
    LogCapture log;
    Write("EU868");
    EXPECT_EQ(Board()["aes_key"], "00112233445566778899aabbccddeeff");
    EXPECT_FALSE(log.Contains("00112233"));
    EXPECT_FALSE(log.Contains("key tool failed"));
}

// With no tools installed, the writer falls back to BuiltInKey and says so in the log.
TEST_F(ArrayCardWriterTest, FailedKeyToolIsLoggedAndTheConfiguredDefaultKeyWritten) {
    Configure("EU868", "{}");
    LogCapture log;
    Write("EU868");
    EXPECT_EQ(Board()["aes_key"], BuiltInKey);
    EXPECT_TRUE(log.Contains("Array card key tool failed: aes_key is the configured default key, not the card's own"));

    // Identifiers now cannot be read ("no chips"), so the configured aesKey is written and must
    // not appear in the log.
    InstallKeyTools();
    InstallTool("/opt/lora/yarnel/chip_id", "echo 'no chips'\n");
    Lora()["aesKey"] = "0fcbe43a4a730a4ac6326f793beae681";
    Write("EU868");
    EXPECT_EQ(Board()["aes_key"], "0fcbe43a4a730a4ac6326f793beae681");
    EXPECT_FALSE(log.Contains("0f0e0d0c"));
}

// The empty plan name is unknown: Write reports 0 and card 1's document is never created.
TEST_F(ArrayCardWriterTest, UnknownPlanWritesNothing) {
    Configure("EU868", "{}");
    EXPECT_EQ(Write(""), 0u);
    EXPECT_TRUE(Output(1).isNull());
}

// gateway_ID comes from Write's first identifier; duty cycle, beacon and GPS keys are written as
// fixed defaults.
TEST_F(ArrayCardWriterTest, DutyCycleAndGatewayKeysAreWritten) {
    Configure("EU868", "{}");
    Write("EU868");
    ExpectSubset(Output(1), ParseJson(R"({"gateway_conf": {"gateway_ID": "0123456789abcdef",
        "duty_cycle_enabled": false, "beacon_conf": null},
        "gps_conf": {"gw_latitude": 0.0, "gw_longitude": 0.0, "gw_altitude": 0, "fixed_altitude": false}})"));
}

}  // namespace
