/*
 * Implements the shared fixture and the free JSON helpers for the forwarder-writer tests. The
 * constructor resets process-wide platform flags, start-up values and channel frequency offsets.
 * It then points PlatformPaths at a fresh temporary root and creates the out/1 and out/2 card
 * folders. The destructor clears the root and resets the same state again, so no test sees another
 * test's changes. Tests place platform files under the root, set lora keys, build the plan from
 * configuration_, pass Sources() to a writer, and read each card's file back with Output.
 */
#include "ForwarderFixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Lora/ChannelPlanFactory.h"
#include "Utilities/PlatformFlags.h"
#include "Utilities/StartupValues.h"
#include "Vdr/PlatformPaths.h"

namespace {

// Restores everything a test may change: platform flags, start-up values and the three frequency
// offsets. The offsets are set to fixed values, so a plan built in any test starts from the same
// offsets.
void ResetProcessState() {
    PlatformFlags::Reset();
    ResetStartupValues();
    As923FrequencyOffset = 0;
    Dr6FrequencyOffset = -200000;
    Dr7FrequencyOffset = 300000;
}

// A missing or unreadable file gives empty text, which Output turns into a null value meaning "no
// document".
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    // Comments are allowed so that template and expectation text may carry them.
    builder["allowComments"] = true;
    Json::Value value;
    std::string errors;
    std::istringstream stream(text);
    // On a parse error, the error text and the input are added to the failure, and the value is
    // returned as the parser left it.
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors << "\n" << text;
    return value;
}

Json::Value Normalised(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // For example, 2410000000 stored as unsigned by a writer and the same number parsed from
    // expected text compare equal after this round trip.
    return ParseJson(Json::writeString(builder, value));
}

void ExpectSubset(const Json::Value& actual, const Json::Value& expected, const std::string& path) {
    // Arrays are compared element by element only when their lengths match. Arrays of different
    // lengths fall through to the whole-value comparison below, so the failure message shows both
    // arrays.
    if (expected.isArray() && actual.isArray() && expected.size() == actual.size()) {
        for (Json::ArrayIndex i = 0; i < expected.size(); ++i)
            ExpectSubset(actual[i], expected[i], path + "/" + std::to_string(i));
        return;
    }
    // Scalars, and an object paired with a non-object, are compared whole.
    if (!expected.isObject() || !actual.isObject()) {
        EXPECT_EQ(actual, expected) << "at " << path;
        return;
    }
    for (const std::string& name : expected.getMemberNames()) {
        const std::string at = path + "/" + name;
        // A null expected value asserts that the key is absent. For example, {"tx_notch_freq":
        // null} requires that the key be missing, not that it be null.
        if (expected[name].isNull())
            EXPECT_FALSE(actual.isMember(name)) << at << " should be absent";
        else if (!actual.isMember(name))
            ADD_FAILURE() << at << " is missing";
        else
            ExpectSubset(actual[name], expected[name], at);
    }
}

ForwarderFixture::ForwarderFixture() {
    ResetProcessState();
    PlatformPaths::SetRoot(root_.Path());
    outputDirectory_ = root_.Path() + "/out";
    // The empty .keep files create out/1 and out/2, so both card folders exist before any writer
    // runs.
    root_.Write("out/1/.keep", "");
    root_.Write("out/2/.keep", "");
}

ForwarderFixture::~ForwarderFixture() {
    // The root is cleared in the destructor body, before the temporary directory member is
    // destroyed.
    PlatformPaths::SetRoot("");
    ResetProcessState();
}

void ForwarderFixture::InstallTemplate(const std::string& name) {
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    // An ASSERT inside a void helper returns only from the helper, so the calling test carries on
    // without a template.
    ASSERT_NE(source, nullptr) << "NIMBRA_SOURCE_DIR is not set (run the tests through ctest)";
    const std::string text =
        ReadFile(std::string(source) + "/src/ForwarderConfig/templates/global_conf." + name + ".json");
    ASSERT_FALSE(text.empty()) << name;
    WritePlatformFile("/opt/lora/global_conf.json", text);
}

void ForwarderFixture::WritePlatformFile(const std::string& absolute, const std::string& text) {
    // Drops the leading slash so that the absolute path lands under the root:
    // /opt/lora/global_conf.json becomes <root>/opt/lora/global_conf.json. The argument must
    // therefore start with '/'.
    root_.Write(absolute.substr(1), text);
}

void ForwarderFixture::BuildPlan(const std::string& region) {
    Lora()["frequencyBand"] = region;
    // The plan is built from configuration_ as it stands, so lora keys must be set before this
    // call.
    plan_ = Lora::BuildChannelPlan(configuration_);
    ASSERT_NE(plan_, nullptr) << region;
}

// Dereferences plan_, so BuildPlan must have succeeded before this is called.
ForwarderSources ForwarderFixture::Sources() { return ForwarderSources{configuration_, *plan_, deviceInformation_}; }

std::string ForwarderFixture::OutputText(uint32_t card) const {
    return ReadFile(outputDirectory_ + "/" + std::to_string(card) + "/global_conf.json");
}

Json::Value ForwarderFixture::Output(uint32_t card) const {
    const std::string text = OutputText(card);
    return text.empty() ? Json::Value() : ParseJson(text);
}
