#include <gtest/gtest.h>

#include "ForwarderConfig/ForwarderDocument.h"
#include "ForwarderConfig/ForwarderTemplate.h"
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

}  // namespace
