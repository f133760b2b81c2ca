#pragma once
// Shared pieces of the forwarder-writer tests: a platform root holding the
// output folders (and, when the test installs one, a template), the
// process-wide platform facts and channel offsets reset around each test, a
// configuration document with the channel plan built from it, and a check
// that a written document holds what a test expects.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ForwarderConfig/ForwarderSources.h"
#include "Lora/ChannelPlan.h"
#include "Support/TempDir.h"

// JSON text (comments allowed) as a value; fails the test on bad text.
Json::Value ParseJson(const std::string& text);

// `value` written as JSON text and read back: numbers compare by value, not
// by the signedness they were stored with.
Json::Value Normalised(const Json::Value& value);

// Expects every member of `expected` in `actual`: objects are compared member
// by member and arrays of equal length element by element (recursively),
// scalars whole. A null expected member must be absent.
void ExpectSubset(const Json::Value& actual, const Json::Value& expected, const std::string& path = "");

class ForwarderFixture : public ::testing::Test {
protected:
    ForwarderFixture();
    ~ForwarderFixture() override;

    // The project's template `name` ("v1", "v2" or "2g4") as the gateway's
    // "/opt/lora/global_conf.json".
    void InstallTemplate(const std::string& name);
    // `text` as the platform file `absolute` under the root.
    void WritePlatformFile(const std::string& absolute, const std::string& text);

    Json::Value& Lora() { return configuration_["lora"]; }
    // Builds the channel plan of `region` from the `lora` keys set so far (the
    // plan completes the configuration as start-up does).
    void BuildPlan(const std::string& region);
    ForwarderSources Sources();

    // The written document of card 1 or 2, parsed; null when there is none.
    Json::Value Output(uint32_t card) const;
    std::string OutputText(uint32_t card) const;
    // The configuration's `packetForwarders` record, normalised.
    Json::Value Record() { return Normalised(configuration_["packetForwarders"]); }

    TempDir root_;
    std::string outputDirectory_;
    Json::Value configuration_{Json::objectValue};
    Json::Value deviceInformation_;
    std::unique_ptr<Lora::ChannelPlan> plan_;
};
