/*
 * Tests the document layer that the forwarder writers share: the exact text layout of a written
 * file, where the template is looked for and how it merges with the writer's keys, how failed
 * writes are reported, and that keys or settings of the wrong kind are still replaced. Each test
 * runs in a fresh ForwarderFixture root. A template is placed first, with InstallTemplate or
 * WritePlatformFile. BuildPlan then builds the channel plan, a writer runs, and each card's file
 * is read back with Output or OutputText. A LogCapture is created before the writer call so that
 * it records the writer's messages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ForwarderConfig/ArrayCardWriter.h"
#include "ForwarderConfig/ForwarderDocument.h"
#include "ForwarderConfig/ForwarderTemplate.h"
#include "ForwarderConfig/Ism2400CardWriter.h"
#include "ForwarderConfig/V1CardWriter.h"
#include "ForwarderFixture.h"
#include "Support/LogCapture.h"

namespace {

// Reads an expected-output file from the source tree named by NIMBRA_SOURCE_DIR. It reads in
// binary so that line ends and trailing blanks compare byte for byte. When the variable is
// missing, the failure is recorded but a path is still built instead of dereferencing null, so the
// test goes on to fail on its comparison.
std::string Fixture(const std::string& name) {
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "NIMBRA_SOURCE_DIR is not set (run the tests through ctest)";
    std::ifstream in(std::string(source ? source : "") + "/tests/ForwarderConfig/fixtures/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ForwarderDocumentTest : public ForwarderFixture {
protected:
    // Every test in this suite starts with network.public set to 1, which the writers read as the
    // public flag.
    ForwarderDocumentTest() { configuration_["network"]["public"] = 1; }
    // Writes with the 2.4 GHz writer under a fixed card 1 EUI. An empty card2Eui asks for card 1
    // only. Only the count of files written is returned; failures are dropped.
    uint32_t Write2G4(const std::string& card2Eui = "") {
        return WriteForwarderConfig2G4(outputDirectory_, "01-23-45-67-89-AB-CD-EF", card2Eui, Sources())
            .written;
    }
};

// The forwarder reads the file as the writer lays it out: one member per
// line, no indentation, members sorted, one line end at the end. A member
// whose value opens on the next line keeps the blank after its colon, so the
// fixture has trailing blanks.
TEST_F(ForwarderDocumentTest, FileIsByteForByteTheForwardersFormat) {
    // The project's real 2g4 template is used, so the fixture covers every key the template
    // carries and not just the writer's own keys.
    InstallTemplate("2g4");
    Lora()["frequencyISM2400"] = 2410000000u;
    Lora()["serverAddress"] = "10.0.0.2";
    BuildPlan("EU868");
    // Exactly one file is written because no card 2 EUI was given.
    ASSERT_EQ(Write2G4(), 1u);
    // The comparison is on raw text, not parsed JSON, so member order, spacing and the final line
    // end all count.
    EXPECT_EQ(OutputText(1), Fixture("global_conf.2g4.card1.json"));
}

TEST_F(ForwarderDocumentTest, ShortScalarArraysStayOnOneLine) {
    Json::Value document = ParseJson(R"({"b": [1, 2, 3], "a": {"z": true, "y": [{"k": 1}]}})");
    // The expected text shows both rules. The array of scalars under b stays inline as "[ 1, 2, 3
    // ]", while the array of objects under y opens on its own line. Members also come out sorted,
    // a before b and y before z.
    EXPECT_EQ(ForwarderDocumentText(document),
              "{\n\"a\" : \n{\n\"y\" : \n[\n{\n\"k\" : 1\n}\n],\n\"z\" : true\n},\n\"b\" : [ 1, 2, 3 ]\n}\n");
}

TEST_F(ForwarderDocumentTest, TemplateKeysTheWriterDoesNotOwnPassThrough) {
    // Only the /opt/lora copy exists, so the /var/config/lora location is logged as a failed load
    // before the /opt/lora copy is used.
    WritePlatformFile("/opt/lora/global_conf.json",
                      R"({"gateway_conf": {"own_key": "kept", "autoquit_threshold": 99},
                          "radio_conf": {"chan_0": {"freq": 2403000000, "rssi_offset": -3}}, "extra": [1, 2]})");
    BuildPlan("EU868");
    LogCapture log;
    Write2G4();
    // own_key, chan_0.rssi_offset and extra come straight from the template. autoquit_threshold is
    // one of the writer's keys, so the template's 99 is replaced by the writer's 10.
    ExpectSubset(Output(1), ParseJson(R"({"gateway_conf": {"own_key": "kept", "autoquit_threshold": 10},
        "radio_conf": {"chan_0": {"freq": 2403000000, "rssi_offset": -3}}, "extra": [1, 2]})"));
    EXPECT_TRUE(log.Contains("Failed to load default global_conf.json from /var/config/lora/"));
    EXPECT_TRUE(log.Contains("Loaded default global_conf.json from /opt/lora/"));
}

TEST_F(ForwarderDocumentTest, GatewaysOwnTemplateComesFirst) {
    WritePlatformFile("/var/config/lora/global_conf.json", R"({"source": "var"})");
    WritePlatformFile("/opt/lora/global_conf.json", R"({"source": "opt"})");
    LogCapture log;
    // When both copies exist, the one in /var/config/lora is the one returned.
    EXPECT_EQ(LoadForwarderTemplate(TemplateMissLevel::Warning)["source"], "var");
    EXPECT_TRUE(log.Contains("Loaded default global_conf.json from /var/config/lora/"));

    // A JSON array is not an object, so this copy is passed over and the /opt/lora one is
    // returned.
    WritePlatformFile("/var/config/lora/global_conf.json", "[1, 2]");
    EXPECT_EQ(LoadForwarderTemplate(TemplateMissLevel::Warning)["source"], "opt");
    // Text that does not parse is passed over in the same way.
    WritePlatformFile("/var/config/lora/global_conf.json", "{ not json");
    // At the Info level the skipped location is logged as "Did not find" rather than "Failed to
    // load".
    EXPECT_EQ(LoadForwarderTemplate(TemplateMissLevel::Info)["source"], "opt");
    EXPECT_TRUE(log.Contains("Did not find default global_conf.json in /var/config/lora/"));
}

TEST_F(ForwarderDocumentTest, WithoutTemplateOnlyTheWritersKeysAreWritten) {
    BuildPlan("EU868");
    LogCapture log;
    Write2G4();
    const Json::Value document = Output(1);
    // With no template anywhere, only the writer's two sections exist, and radio_conf holds
    // nothing but lorawan_public.
    EXPECT_EQ(document.getMemberNames(), (std::vector<std::string>{"gateway_conf", "radio_conf"}));
    EXPECT_EQ(document["radio_conf"].getMemberNames(), std::vector<std::string>{"lorawan_public"});
    EXPECT_TRUE(log.Contains("Failed to load default global_conf.json from /var/config/lora/"));
    EXPECT_TRUE(log.Contains("Failed to load default global_conf.json from /opt/lora/"));
}

TEST_F(ForwarderDocumentTest, UnwritableCardFolderIsLoggedAndNotCounted) {
    InstallTemplate("v1");
    BuildPlan("EU868");
    // The folder does not exist, so neither card's file can be opened.
    outputDirectory_ = root_.Path() + "/missing";
    LogCapture log;
    const ForwarderWriteResult result =
        WriteForwarderConfigV1(outputDirectory_, "0102030405060708", "1112131415161718", "EU868", Sources());
    EXPECT_EQ(result.written, 0u);
    EXPECT_EQ(result.failures.size(), 2u);
    EXPECT_TRUE(log.Contains("Cannot write packet forwarder configuration [" + outputDirectory_ +
                             "/1/global_conf.json]: No such file or directory"));
    EXPECT_TRUE(log.Contains("/2/global_conf.json]"));
    // The record is kept for the running server all the same.
    EXPECT_EQ(Record().size(), 2u);
}

TEST_F(ForwarderDocumentTest, RunningAWriterAgainReplacesItsFiles) {
    InstallTemplate("2g4");
    BuildPlan("EU868");
    Write2G4("1122334455667788");
    Lora()["frequencyISM2400"] = 2420000000u;
    // The second run writes card 1 only. Card 2's file from the first run stays on disk, which is
    // why it still shows the first run's EUI while card 1 shows the new frequency.
    Write2G4("");
    EXPECT_EQ(Output(1)["radio_conf"]["chan_0"]["freq"].asUInt(), 2420000000u);
    EXPECT_EQ(Output(2)["gateway_conf"]["gateway_ID"], "1122334455667788");
}

// A template whose sections are of the wrong kinds, with settings of the wrong
// kinds: every writer still writes its own keys.
TEST_F(ForwarderDocumentTest, TemplateAndSettingsOfTheWrongKindsAreOverwritten) {
    // Each section the writers touch has the wrong kind here: a number, an array, a string, null,
    // and an array-conf section that is an object instead of an array.
    WritePlatformFile("/opt/lora/global_conf.json", R"({"SX1301_conf": 5, "gateway_conf": [1],
        "SX1301_array_conf": {"SX1301_conf": 2}, "radio_conf": "serial", "gps_conf": null})");
    Lora()["lbtEnabled"] = true;
    BuildPlan("EU868");
    // Each setting has a type the writers do not take, such as a string frequency, an array
    // offset, a negative unsigned frequency, or text where a number or boolean is expected.
    const char* const settings = R"({"frequencyEU": "869.5", "lbtScanTime": "long", "sxOffset": [1],
        "frequencyISM2400": -1, "nbDSP": {}, "fskSYNC": 7, "beaconInterval": "often", "diversity": "yes",
        "dutyCycleEnabled": 1, "syncWord": -52})";
    const Json::Value keys = ParseJson(settings);
    for (const std::string& name : keys.getMemberNames()) Lora()[name] = keys[name];
    // A string public flag does not count as public, so lorawan_public is expected to be false.
    configuration_["network"]["public"] = "yes";

    EXPECT_EQ(WriteForwarderConfigV1(outputDirectory_, "0102030405060708", "", "EU868", Sources()).written, 1u);
    // The string frequencyEU is not used, so the radio centres are 868500000 and 869400000.
    // syncWord -52 is not used either, so synch_word is 18, the value the writer uses for a
    // network that is not public.
    ExpectSubset(Output(1), ParseJson(R"({"SX1301_conf": {"radio_0": {"freq": 868500000, "rssi_offset": 0},
        "radio_1": {"freq": 869400000}, "lorawan_public": false}, "gateway_conf": {"synch_word": 18}})"));
    EXPECT_EQ(WriteForwarderConfigV2(outputDirectory_, "0102030405060708", "", "EU868", Sources()).written, 1u);
    // The V2 writer replaces the object with an array holding one card entry. The object nbDSP
    // gives nb_dsp 1, and the number fskSYNC gives FSK_sync "C194C1".
    ExpectSubset(Output(1), ParseJson(R"({"SX1301_array_conf": [{"nb_dsp": 1, "FSK_sync": "C194C1"}]})"));
    // size() of an object counts its members, so the card entry's SX1301_conf is expected to hold
    // exactly two, whatever the template's value 2 was.
    EXPECT_EQ(Output(1)["SX1301_array_conf"][0]["SX1301_conf"].size(), 2u);
    EXPECT_EQ(Write2G4(), 1u);
    ExpectSubset(Output(1), ParseJson(R"({"radio_conf": {"lorawan_public": false}})"));
}

}  // namespace
