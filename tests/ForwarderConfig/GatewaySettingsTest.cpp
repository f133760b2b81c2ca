/*
 * Tests the settings helpers that fill gateway_conf and the neighbouring sections. It covers the
 * gateway EUI text, the core keys every card shares, and the duty-cycle, beacon, GPS, sync-word
 * and power keys, whose handling differs between the array-card and V1-card layouts. Configure
 * merges JSON sections into configuration_ and builds the plan. ArrayCard and V1Card then run the
 * matching setter over a parsed template and normalise the result for comparison. The core keys
 * run as a parameter table. The other tests often change configuration_ between calls to show how
 * one setting changes the document.
 */
#include <gtest/gtest.h>

#include "ForwarderConfig/ForwarderDocument.h"
#include "ForwarderConfig/GatewaySettings.h"
#include "ForwarderFixture.h"

namespace {

class GatewaySettingsTest : public ForwarderFixture {
protected:
    // Sets the configuration sections of `sections` (a JSON object text) and
    // builds the plan of `region`.
    void Configure(const std::string& region, const std::string& sections) {
        const Json::Value keys = ParseJson(sections);
        // Members are merged into existing sections rather than replacing them, so keys set
        // earlier, such as network.public, survive.
        for (const std::string& section : keys.getMemberNames())
            for (const std::string& name : keys[section].getMemberNames())
                configuration_[section][name] = keys[section][name];
        BuildPlan(region);
    }
    Json::Value ArrayCard(const std::string& templateText = "{}") {
        Json::Value document = ParseJson(templateText);
        // The setter changes the document in place, so the template text decides which keys exist
        // before it runs.
        SetGatewayConf(document, "01-23-45-67-89-AB-CD-EF", Sources());
        return Normalised(document);
    }
    Json::Value V1Card(const std::string& templateText = "{}") {
        Json::Value document = ParseJson(templateText);
        SetV1GatewayConf(document, "01-23-45-67-89-AB-CD-EF", Sources());
        return Normalised(document);
    }
};

// Separators are dropped, letters are lower-cased and short input is left-padded with zeros. "1"
// gives fifteen zeros followed by 1, and an empty EUI gives sixteen zeros.
TEST(GatewayIdText, IsTheEuiAsSixteenLowerCaseDigits) {
    const std::pair<const char*, const char*> cases[] = {
        {"01-23-45-67-89-AB-CD-EF", "0123456789abcdef"},
        {"0123456789ABCDEF", "0123456789abcdef"},
        {"01:23:45:67:89:ab:cd:ef", "0123456789abcdef"},
        {"1", "0000000000000001"},
        {"", "0000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(GatewayIdText(c.first), c.second) << c.first;
}

struct CoreCase {
    const char* name;
    const char* sections;
    const char* expected;
};

// Parameters print as their case name.
void PrintTo(const CoreCase& c, std::ostream* out) { *out << c.name; }

// Each case lists only the keys it checks. The zero-port case shows that lora ports of 0 fall back
// to the udp section. The wrong-kinds case shows that a 0 boolean, string numbers, a negative
// value, a fraction and a numeric address each yield the default. A udp port of 0 there also gives
// the default 1782.
const CoreCase CoreCases[] = {
    {"Defaults", "{}", R"({
        "gateway_ID": "0123456789abcdef", "forward_crc_disabled": false, "forward_crc_error": true,
        "forward_crc_valid": true, "autoquit_threshold": 60, "keepalive_interval": 10, "push_timeout_ms": 120,
        "stat_interval": 20, "server_address": "127.0.0.1", "serv_port_down": 1782, "serv_port_up": 1780})"},
    {"Configured", R"({"lora": {"fwdCrcDisabled": true, "fwdCrcError": false, "fwdCrcValid": false,
        "autoquitThreshold": 5, "keepAliveInterval": 30, "pushTimeout": 250, "statInterval": 60,
        "serverAddress": "10.0.0.2", "downstreamPort": 1700, "upstreamPort": 1701}})",
     R"({"forward_crc_disabled": true, "forward_crc_error": false, "forward_crc_valid": false,
        "autoquit_threshold": 5, "keepalive_interval": 30, "push_timeout_ms": 250, "stat_interval": 60,
        "server_address": "10.0.0.2", "serv_port_down": 1700, "serv_port_up": 1701})"},
    {"ZeroPortsFallToTheUdpSection", R"({"lora": {"downstreamPort": 0, "upstreamPort": 0},
        "udp": {"downstreamPort": 1700, "upstreamPort": 1701}})",
     R"({"serv_port_down": 1700, "serv_port_up": 1701})"},
    {"WrongKindsFallToDefaults", R"({"lora": {"fwdCrcError": 0, "autoquitThreshold": "5",
        "keepAliveInterval": -1, "statInterval": 1.5, "serverAddress": 7, "downstreamPort": "1700"},
        "udp": {"downstreamPort": 0}})",
     R"({"forward_crc_error": true, "autoquit_threshold": 60, "keepalive_interval": 10, "stat_interval": 20,
        "server_address": "127.0.0.1", "serv_port_down": 1782})"},
};

class CoreKeysTest : public GatewaySettingsTest, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(CoreKeysTest, ComeFromTheConfigurationOrTheirDefaults) {
    Configure("EU868", GetParam().sections);
    Json::Value gatewayConf(Json::objectValue);
    // 60 is passed in as the autoquit default, and the Defaults case expects it back.
    SetCoreGatewayKeys(gatewayConf, configuration_, "01-23-45-67-89-AB-CD-EF", 60);
    ExpectSubset(Normalised(gatewayConf), ParseJson(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreKeysTest, ::testing::ValuesIn(CoreCases),
                         [](const ::testing::TestParamInfo<CoreCase>& info) { return info.param.name; });

TEST_F(GatewaySettingsTest, ArrayCardEnablesTheDutyCycleWheneverItIsConfigured) {
    // dutyCycleEnabled is false, yet the array card is expected to write true, together with the
    // configured period and ratio.
    Configure("EU868", R"({"lora": {"dutyCycleEnabled": false, "dutyCyclePeriod": 60, "dutyCycleRatio": 0.25}})");
    ExpectSubset(ArrayCard()["gateway_conf"],
                 ParseJson(R"({"duty_cycle_enabled": true, "duty_cycle_period": 60, "duty_cycle_ratio": 0.25})"));

    // With the key removed, duty_cycle_enabled is false and the template's period 5 stays in place
    // of the configured 60.
    configuration_["lora"].removeMember("dutyCycleEnabled");
    ExpectSubset(ArrayCard(R"({"gateway_conf": {"duty_cycle_period": 5}})")["gateway_conf"],
                 ParseJson(R"({"duty_cycle_enabled": false, "duty_cycle_period": 5})"));
}

TEST_F(GatewaySettingsTest, V1CardFollowsTheDutyCycleSettingInMinutesExceptWhenItServesToo) {
    Configure("EU868", R"({"lora": {"dutyCycleEnabled": true, "dutyCyclePeriod": 60, "dutyCycleRatio": 0.25}})");
    // The period of 60 minutes is written as 3600.
    ExpectSubset(V1Card()["gateway_conf"],
                 ParseJson(R"({"duty_cycle_enabled": true, "duty_cycle_period": 3600, "duty_cycle_ratio": 0.25})"));

    // With packetForwarderMode false, the duty cycle is off and duty_cycle_period is left out
    // entirely.
    configuration_["lora"]["packetForwarderMode"] = false;
    ExpectSubset(V1Card()["gateway_conf"], ParseJson(R"({"duty_cycle_enabled": false, "duty_cycle_period": null})"));

    configuration_["lora"]["packetForwarderMode"] = true;
    configuration_["lora"]["dutyCycleEnabled"] = false;
    // With the mode back on, the document follows dutyCycleEnabled false.
    EXPECT_EQ(V1Card()["gateway_conf"]["duty_cycle_enabled"], false);
}

TEST_F(GatewaySettingsTest, BeaconKeysFromTheSettingsAndThePlansBeaconDatarate) {
    Configure("EU868", R"({"lora": {"beaconInterval": 128, "beaconFrequency": 869525000, "beaconPower": 27,
        "antennaGain": 3, "beaconInfoDesc": 0}})");
    // beaconPower 27 less antennaGain 3 gives power 24. The datarate and bandwidth come from the
    // EU868 plan, not from the settings.
    const char* const expected = R"({"period": 128, "freq_hz": 869525000, "freq_nb": 1, "freq_step": 600000,
        "power": 24, "infodesc": 0, "datarate": 9, "bw_hz": 125000})";
    // This is a whole comparison, so the array card's beacon_conf holds exactly these members.
    EXPECT_EQ(ArrayCard()["gateway_conf"]["beacon_conf"], ParseJson(expected));
    // The V1 card carries the same values flat in gateway_conf, each name prefixed with beacon_.
    ExpectSubset(V1Card()["gateway_conf"],
                 ParseJson(R"({"beacon_period": 128, "beacon_freq_hz": 869525000, "beacon_freq_nb": 1,
        "beacon_freq_step": 600000, "beacon_power": 24, "beacon_infodesc": 0, "beacon_datarate": 9,
        "beacon_bw_hz": 125000})"));
}

TEST_F(GatewaySettingsTest, HoppingBeaconUsesThePlansBeaconChannels) {
    Configure("US915", R"({"lora": {"beaconInterval": 128, "beaconFreqHop": true}})");
    // With hopping on, the US915 plan supplies 8 beacon frequencies at datarate 12 and 500 kHz
    // bandwidth.
    ExpectSubset(ArrayCard()["gateway_conf"]["beacon_conf"],
                 ParseJson(R"({"freq_nb": 8, "datarate": 12, "bw_hz": 500000})"));
}

TEST_F(GatewaySettingsTest, WithoutBeaconTheArrayCardDropsItsBeaconAndTheV1CardKeepsTheTemplates) {
    Configure("EU868", R"({"lora": {"beaconInterval": 0}})");
    // With beaconInterval 0, the array card removes the template's beacon_conf, while the V1 card
    // leaves the template's beacon_period of 64 untouched.
    EXPECT_FALSE(
        ArrayCard(R"({"gateway_conf": {"beacon_conf": {"period": 64}}})")["gateway_conf"].isMember("beacon_conf"));
    EXPECT_EQ(V1Card(R"({"gateway_conf": {"beacon_period": 64}})")["gateway_conf"]["beacon_period"], 64);
}

TEST_F(GatewaySettingsTest, V1GpsNeedsTheGatewaysGpsAndNoTestSwitch) {
    Configure("EU868", R"({"lora": {"beaconLatitude": 45.5, "beaconLongitude": -73.25}})");
    // The device's gps capability must be the boolean true for gps to be enabled.
    deviceInformation_ = ParseJson(R"({"capabilities": {"gps": true}})");
    ExpectSubset(V1Card()["gateway_conf"],
                 ParseJson(R"({"gps": true, "ref_latitude": 45.5, "ref_longitude": -73.25, "ref_altitude": 0})"));

    // disableGPS clears gps and also zeroes the reference position, even though a beacon position
    // is configured.
    configuration_["test"]["disableGPS"] = true;
    ExpectSubset(V1Card()["gateway_conf"],
                 ParseJson(R"({"gps": false, "ref_latitude": 0, "ref_longitude": 0, "ref_altitude": 0})"));

    configuration_["test"]["disableGPS"] = false;
    // The string "yes" is not accepted as the capability, so gps is false.
    deviceInformation_ = ParseJson(R"({"capabilities": {"gps": "yes"}})");
    EXPECT_EQ(V1Card()["gateway_conf"]["gps"], false);
}

TEST_F(GatewaySettingsTest, ArrayCardGpsIsTheBeaconPosition) {
    // The non-number longitude becomes 0.0. Altitude is 0 and fixed_altitude is false.
    Configure("EU868", R"({"lora": {"beaconLatitude": 45.5, "beaconLongitude": "west"}})");
    EXPECT_EQ(ArrayCard()["gps_conf"],
              ParseJson(R"({"gw_latitude": 45.5, "gw_longitude": 0.0, "gw_altitude": 0, "fixed_altitude": false})"));
}

TEST_F(GatewaySettingsTest, SyncWordFollowsThePublicFlagUnlessConfigured) {
    struct Case {
        const char* publicFlag;
        const char* syncWord;
        bool lorawanPublic;
        int32_t synchWord;
    } const cases[] = {
        {"true", "null", true, 52}, {"1", "null", true, 52},    {"2", "null", false, 18},
        {"0", "null", false, 18},   {"false", "52", false, 52}, {"1", "18", true, 18},
    };
    // Public flags true and 1 count as public; 2 and 0 do not. Public gives synch_word 52 and
    // non-public gives 18. A configured syncWord sets synch_word on its own, while lorawan_public
    // still follows the flag, as in the cases "false"/52 and "1"/18.
    Configure("EU868", "{}");
    for (const Case& c : cases) {
        configuration_["network"]["public"] = ParseJson(c.publicFlag);
        configuration_["lora"]["syncWord"] = ParseJson(c.syncWord);
        const Json::Value document = V1Card();
        EXPECT_EQ(document["SX1301_conf"]["lorawan_public"], c.lorawanPublic) << c.publicFlag << " " << c.syncWord;
        EXPECT_EQ(document["gateway_conf"]["synch_word"], c.synchWord) << c.publicFlag << " " << c.syncWord;
    }
    // The public sync word makes the network public for whoever reads the
    // configuration next; this card's flag is already written.
    configuration_["network"]["public"] = false;
    configuration_["lora"]["syncWord"] = 52;
    EXPECT_EQ(V1Card()["SX1301_conf"]["lorawan_public"], false);
    // Normalised, because the stored 1 may differ in signedness from a parsed 1.
    EXPECT_EQ(Normalised(configuration_["network"]["public"]), 1);
}

TEST_F(GatewaySettingsTest, V1MaxTxPowerOnlyFromAnInteger) {
    Configure("EU868", R"({"lora": {"maxTxPower": 20}})");
    EXPECT_EQ(V1Card()["gateway_conf"]["max_tx_power"], 20);
    configuration_["lora"]["maxTxPower"] = "27";
    // The string "27" is not taken, so the template's 26 stays.
    EXPECT_EQ(V1Card(R"({"gateway_conf": {"max_tx_power": 26}})")["gateway_conf"]["max_tx_power"], 26);
}

}  // namespace
