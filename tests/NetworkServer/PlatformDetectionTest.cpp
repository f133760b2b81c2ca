/*
 * Checks DetectPlatform against fake sysfs trees. Each case writes its files under a temporary
 * folder that SetUp makes the PlatformPaths root, runs DetectPlatform, and compares five
 * PlatformFlags with the expected ones. SetUp and TearDown both reset the flags and restore the
 * saved root, so a flag set by one case cannot leak into the next case or into other suites.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "NetworkServer/PlatformDetection.h"
#include "Support/TempDir.h"
#include "Utilities/PlatformFlags.h"
#include "Vdr/PlatformPaths.h"

namespace {

// The aggregate initializers in the cases list these fields in this order, each matching one
// PlatformFlags value compared in the test: base board, Lora16, Brivane, array card, second card
// channels.
struct Flags {
    bool baseBoard, lora16, brivane, arrayCard, secondCard;
};

// One parameterized case; its name becomes the gtest parameter name, so it has to be unique and
// made of identifier characters only.
struct PlatformCase {
    const char* name;
    // Each key is a path below sys/devices/platform/vdr-io in the temporary tree, and a key such
    // as "lora-2/hw-version" also creates the subfolder.
    std::map<std::string, std::string> files;  // relative to the vdr-io folder
    std::string issue;                         // content of /etc/issue, empty: none
    Flags expected;
};

class PlatformDetectionTest : public ::testing::TestWithParam<PlatformCase> {
protected:
    // The root is saved before it is redirected so that TearDown can put it back; the flags are
    // reset before detection so that each case starts from the same values.
    void SetUp() override {
        savedRoot_ = PlatformPaths::Root();
        PlatformPaths::SetRoot(tree_.Path());
        PlatformFlags::Reset();
    }
    void TearDown() override {
        PlatformPaths::SetRoot(savedRoot_);
        PlatformFlags::Reset();
    }
    TempDir tree_;
    std::string savedRoot_;
};

TEST_P(PlatformDetectionTest, SetsTheFlagsTheSysfsTreeCallsFor) {
    const PlatformCase& c = GetParam();
    // Every value is written with a trailing newline, so "QUVAR2" lands on disk as "QUVAR2\n" and
    // detection has to match it that way.
    for (const auto& [file, content] : c.files)
        tree_.Write("sys/devices/platform/vdr-io/" + file, content + "\n");
    // With an empty issue string no etc/issue is written at all, so those cases run without an
    // issue file.
    if (!c.issue.empty()) tree_.Write("etc/issue", c.issue);

    // The only call under test; it reads the tree that was just written and sets the flags that
    // are checked below.
    DetectPlatform();

    EXPECT_EQ(PlatformFlags::GatewayVariantBaseBoard, c.expected.baseBoard);
    EXPECT_EQ(PlatformFlags::GatewayVariantLora16, c.expected.lora16);
    EXPECT_EQ(PlatformFlags::BrivanePlatform, c.expected.brivane);
    EXPECT_EQ(PlatformFlags::ArrayCard, c.expected.arrayCard);
    EXPECT_EQ(PlatformFlags::SecondCardChannels, c.expected.secondCard);
}

// The last argument names each instance after its case, so a failure reports, for example,
// Trees/PlatformDetectionTest.SetsTheFlagsTheSysfsTreeCallsFor/BaseBoard.
INSTANTIATE_TEST_SUITE_P(
    Trees, PlatformDetectionTest,
    ::testing::Values(
        PlatformCase{"NoSysfsTree", {}, "", {false, false, false, false, false}},
        // The base board wins and the issue file is not asked (it names Brivane).
        PlatformCase{"BaseBoard", {{"hw-version", "QUVAR3-BB-0.1"}}, "Brivane\n", {true, false, false, false, false}},
        PlatformCase{"Lora16GivesSecondChannels",
                     {{"hw-version", "QUVAR3-LORA16-1.0"}},
                     "",
                     {false, true, false, false, true}},
        PlatformCase{"OtherQuvarAsksIssueFile", {{"hw-version", "QUVAR2"}}, "Brivane 4.1\n", {false, false, true, false, false}},
        PlatformCase{"OtherQuvarWithoutBrivane", {{"hw-version", "QUVAR2"}}, "Ostrix 5\n", {false, false, false, false, false}},
        PlatformCase{"PelnoProductEndingA", {{"product-id", "PELNO-4A"}}, "", {false, false, true, false, false}},
        PlatformCase{"PelnoProductEndingB", {{"product-id", "PELNO-4B"}}, "", {false, false, false, false, false}},
        PlatformCase{"TwoV1CardsBoth868",
                     {{"lora/hw-version", "ZEMB-LORA-1.5"},
                      {"lora-2/hw-version", "ZEMB-LORA-1.5"},
                      {"lora/product-id", "LORA-868"},
                      {"lora-2/product-id", "LORA-868-B"}},
                     "",
                     {false, false, false, false, true}},
        PlatformCase{"TwoV1CardsMixedBands",
                     {{"lora/hw-version", "ZEMB-LORA-1.5"},
                      {"lora-2/hw-version", "ZEMB-LORA-1.5"},
                      {"lora/product-id", "LORA-868"},
                      {"lora-2/product-id", "LORA-915"}},
                     "",
                     {false, false, false, false, false}},
        // Two V1 cards end the card step, even on 16-channel hardware.
        PlatformCase{"TwoV1CardsMixedOnLora16",
                     {{"hw-version", "QUVAR3-LORA16"},
                      {"lora/hw-version", "ZEMB-LORA-1.5"},
                      {"lora-2/hw-version", "ZEMB-LORA-1.5"},
                      {"lora/product-id", "LORA-868"},
                      {"lora-2/product-id", "LORA-915"}},
                     "",
                     {false, true, false, false, false}},
        PlatformCase{"Two2G4Cards",
                     {{"lora/hw-version", "ZEMB-LORA-2G4-0.0"}, {"lora-2/hw-version", "ZEMB-LORA-2G4-0.0"}},
                     "",
                     {false, false, false, false, true}},
        PlatformCase{"One2G4Card", {{"lora/hw-version", "ZEMB-LORA-2G4-0.0"}}, "", {false, false, false, false, false}},
        PlatformCase{"ArrayCardWhateverCard2",
                     {{"lora/hw-version", "ZEMB-LORA-2.1"}, {"lora-2/hw-version", "ZEMB-LORA-1.5"}},
                     "",
                     {false, false, false, true, true}},
        // Hardware versions of cards are compared whole.
        PlatformCase{"ArrayCardNameMustMatchExactly",
                     {{"lora/hw-version", "ZEMB-LORA-2.1b"}},
                     "",
                     {false, false, false, false, false}}),
    [](const ::testing::TestParamInfo<PlatformCase>& info) { return std::string(info.param.name); });

}  // namespace
