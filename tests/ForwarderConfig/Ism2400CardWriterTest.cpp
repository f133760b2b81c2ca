/*
 * Tests the 2.4 GHz card writer for one and for two cards. The fixture installs the project's 2g4
 * template and a public network. Configure merges lora keys and builds the plan, and Write passes
 * an optional card 2 EUI. Each test checks the card files, the log, and the packetForwarders
 * record that the writer leaves in configuration_.
 */
#include <gtest/gtest.h>

#include "ForwarderConfig/Ism2400CardWriter.h"
#include "ForwarderFixture.h"
#include "Support/LogCapture.h"

namespace {

class Ism2400CardWriterTest : public ForwarderFixture {
protected:
    Ism2400CardWriterTest() {
        InstallTemplate("2g4");
        configuration_["network"]["public"] = 1;
    }
    void Configure(const std::string& region, const std::string& loraKeys) {
        const Json::Value keys = ParseJson(loraKeys);
        for (const std::string& name : keys.getMemberNames()) Lora()[name] = keys[name];
        BuildPlan(region);
    }
    uint32_t Write(const std::string& card2Eui) {
        return WriteForwarderConfig2G4(outputDirectory_, "01-23-45-67-89-AB-CD-EF", card2Eui, Sources()).written;
    }
};

TEST_F(Ism2400CardWriterTest, OneCardTakesItsConfiguredChannelsAndKeepsTheTemplatesOthers) {
    // Only the first channel is configured, so chan_1 and chan_2 keep the template's frequencies.
    Configure("EU868", R"({"frequencyISM2400": 2410000000})");
    LogCapture log;
    EXPECT_EQ(Write(""), 1u);
    ExpectSubset(Output(1), ParseJson(R"({
        "radio_conf": {"lorawan_public": true, "tty_path": "/dev/ttyACM0", "chan_0": {"freq": 2410000000},
                       "chan_1": {"freq": 2425000000}, "chan_2": {"freq": 2479000000}},
        "gateway_conf": {"gateway_ID": "0123456789abcdef", "autoquit_threshold": 10}})"));
    EXPECT_TRUE(Output(2).isNull());
    EXPECT_TRUE(log.Contains("Write global_conf.json"));
    // With no card 2 EUI, the test expects neither a card 2 file nor any card 2 log line.
    EXPECT_FALSE(log.Contains("card 2"));
    // The record holds one entry per written card, listing that card's three channels with their
    // bandwidth and spreading factor.
    EXPECT_EQ(Record(), ParseJson(R"([{"channels": [
        {"frequency": 2410000000, "enabled": true, "bandwidth": 812000, "spreading_factor": 12},
        {"frequency": 2425000000, "enabled": true, "bandwidth": 812000, "spreading_factor": 12},
        {"frequency": 2479000000, "enabled": true, "bandwidth": 812000, "spreading_factor": 12}]}])"));
}

TEST_F(Ism2400CardWriterTest, SecondCardGetsItsSerialDeviceEuiAndChannels) {
    // Card 2's second channel is configured and its first is removed. Card 2 therefore takes
    // 2450000000 on chan_1 and keeps the template's chan_0 and chan_2.
    Configure("ISM2400", R"({"frequencyISM2400_2_2": 2450000000, "autoquitThreshold": 30})");
    configuration_["network"]["public"] = 0;
    Lora().removeMember("frequencyISM2400_2_1");
    // The dashed EUI appears in card 2's gateway_ID as sixteen lower-case digits.
    EXPECT_EQ(Write("11-22-33-44-55-66-77-88"), 2u);
    const Json::Value card1 = Output(1);
    const Json::Value card2 = Output(2);
    // Card 1 keeps the template's serial device while card 2 gets the next one.
    EXPECT_EQ(card1["radio_conf"]["tty_path"], "/dev/ttyACM0");
    ExpectSubset(card2, ParseJson(R"({
        "radio_conf": {"lorawan_public": false, "tty_path": "/dev/ttyACM1", "chan_0": {"freq": 2403000000},
                       "chan_1": {"freq": 2450000000}, "chan_2": {"freq": 2479000000}},
        "gateway_conf": {"gateway_ID": "1122334455667788", "autoquit_threshold": 30}})"));
    // Record entry 1 is card 2 with its configured channel. Entry 0 is card 1, which keeps
    // 2425000000.
    EXPECT_EQ(Record()[1]["channels"][1]["frequency"].asUInt(), 2450000000u);
    EXPECT_EQ(Record()[0]["channels"][1]["frequency"].asUInt(), 2425000000u);
}

}  // namespace
