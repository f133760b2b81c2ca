/*
 * Runs the nimbra binary to completion with given arguments and checks its exit status and its
 * standard output and error text. It covers version and help output, missing or malformed
 * configuration files, and unrecognized options. Each run uses the test's temporary folder as its
 * working folder.
 */
#include <gtest/gtest.h>

#include <string>

#include "Support/NimbraProcess.h"
#include "Support/TempDir.h"

namespace {

// The binary's command line and configuration-file failures.
class BlackBoxStartupTest : public ::testing::Test {
protected:
    // The run's standard output goes to output_ and its standard error to errors_.
    int Run(const std::vector<std::string>& arguments) {
        return NimbraProcess::Run(arguments, root_.Path(), output_, errors_);
    }
    TempDir root_;
    std::string output_;
    std::string errors_;
};

TEST_F(BlackBoxStartupTest, VersionAndHelpPrintAndExitZeroBeforeTheConfigurationIsRead) {
    // --version is handled before --bogus is looked at, so the run still exits 0.
    EXPECT_EQ(Run({"--version", "--bogus"}), 0);
    EXPECT_EQ(output_, "VDR Network Server - Version 2.5.1\r\n");

    // Help is printed even though the named file is missing, because the file is not read first.
    EXPECT_EQ(Run({"-c", root_.File("missing.conf"), "--help"}), 0);
    EXPECT_EQ(output_.rfind("Veldran Nimbra v2.5.1\n\nUsage: nimbra [-l log-file]\n", 0), 0u);
    EXPECT_NE(output_.find("** Options for testing purposes **"), std::string::npos);
}

TEST_F(BlackBoxStartupTest, MissingOrInvalidConfigurationFileExitsOneWithItsText) {
    std::string missing = root_.File("missing.conf");
    EXPECT_EQ(Run({"-c", missing}), 1);
    EXPECT_NE(output_.find("Configuration file not found [" + missing + "]"), std::string::npos) << output_;

    // The trailing comma and missing closing brace make the JSON invalid.
    std::string invalid = root_.Write("invalid.conf", "{ \"lora\": { \"frequencyBand\": \"EU868\", } ");
    EXPECT_EQ(Run({"-c", invalid}), 1);
    EXPECT_NE(output_.find("Failed to parse config file [" + invalid + "], invalid JSON"), std::string::npos)
        << output_;
}

TEST_F(BlackBoxStartupTest, UnrecognisedOptionsAreReportedAfterTheFileWasReadAndExitOne) {
    std::string config = root_.Write("nimbra.conf", "{}");
    EXPECT_EQ(Run({"-c", config, "--bogus", "-x"}), 1);
    // Each unknown option gets its own line on standard error, in the order given.
    EXPECT_EQ(errors_, "Unrecognized parameter --bogus\nUnrecognized parameter -x\n");

    // A missing file ends the run before options are checked, so --bogus is not reported.
    EXPECT_EQ(Run({"-c", root_.File("absent.conf"), "--bogus"}), 1);
    EXPECT_EQ(errors_, "");
    EXPECT_NE(output_.find("Configuration file not found"), std::string::npos);
}

}  // namespace
