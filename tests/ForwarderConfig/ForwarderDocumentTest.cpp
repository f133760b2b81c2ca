#include <gtest/gtest.h>

#include "ForwarderConfig/ForwarderDocument.h"
#include "ForwarderConfig/ForwarderTemplate.h"
#include "ForwarderConfig/V1CardWriter.h"
#include "ForwarderFixture.h"
#include "Support/LogCapture.h"

namespace {

class ForwarderDocumentTest : public ForwarderFixture {
protected:
    ForwarderDocumentTest() { configuration_["network"]["public"] = 1; }
};

TEST_F(ForwarderDocumentTest, ShortScalarArraysStayOnOneLine) {
    Json::Value document = ParseJson(R"({"b": [1, 2, 3], "a": {"z": true, "y": [{"k": 1}]}})");
    EXPECT_EQ(ForwarderDocumentText(document),
              "{\n\"a\" : \n{\n\"y\" : \n[\n{\n\"k\" : 1\n}\n],\n\"z\" : true\n},\n\"b\" : [ 1, 2, 3 ]\n}\n");
}

TEST_F(ForwarderDocumentTest, GatewaysOwnTemplateComesFirst) {
    WritePlatformFile("/var/config/lora/global_conf.json", R"({"source": "var"})");
    WritePlatformFile("/opt/lora/global_conf.json", R"({"source": "opt"})");
    LogCapture log;
    EXPECT_EQ(LoadForwarderTemplate(TemplateMissLevel::Warning)["source"], "var");
    EXPECT_TRUE(log.Contains("Loaded default global_conf.json from /var/config/lora/"));

    WritePlatformFile("/var/config/lora/global_conf.json", "[1, 2]");
    EXPECT_EQ(LoadForwarderTemplate(TemplateMissLevel::Warning)["source"], "opt");
    WritePlatformFile("/var/config/lora/global_conf.json", "{ not json");
    EXPECT_EQ(LoadForwarderTemplate(TemplateMissLevel::Info)["source"], "opt");
    EXPECT_TRUE(log.Contains("Did not find default global_conf.json in /var/config/lora/"));
}

TEST_F(ForwarderDocumentTest, UnwritableCardFolderIsLoggedAndNotCounted) {
    InstallTemplate("v1");
    BuildPlan("EU868");
    outputDirectory_ = root_.Path() + "/missing";
    LogCapture log;
    EXPECT_EQ(WriteForwarderConfigV1(outputDirectory_, "0102030405060708", "1112131415161718", "EU868", Sources()), 0u);
    EXPECT_TRUE(log.Contains("Cannot write packet forwarder configuration [" + outputDirectory_ +
                             "/1/global_conf.json]: No such file or directory"));
    EXPECT_TRUE(log.Contains("/2/global_conf.json]"));
    // The record is kept for the running server all the same.
    EXPECT_EQ(Record().size(), 2u);
}

}  // namespace
