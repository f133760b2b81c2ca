/*
 * Checks the two-pass command-line reader. The first pass handles only the version and help
 * options, which end the run after writing text to the given stream, plus the configuration and
 * log-file paths. The second pass writes options into the configuration JSON document over what
 * the file set, and sends card identities, output paths and the run directory to startup state.
 * The fixture resets startup values and the log path before and after each test because both are
 * process-wide and would otherwise leak between tests.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "NetworkServer/CommandLineOptions.h"
#include "NetworkServer/LoggingSetup.h"
#include "Utilities/StartupValues.h"

namespace {

class CommandLineOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetStartupValues();
        LogFilePath().clear();
    }
    void TearDown() override {
        ResetStartupValues();
        LogFilePath().clear();
    }
    // Runs the second pass against the fixture's document, startup arguments and error stream. It
    // returns false when any argument was unrecognised, but a warning alone does not make it fail.
    bool Second(const std::vector<std::string>& arguments) {
        return ReadOptionsSecondPass(arguments, document_, startup_, err_);
    }
    Json::Value document_{Json::objectValue};
    StartupArguments startup_;
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(CommandLineOptionsTest, FirstPassStopsAtVersionOrHelpBeforeAnythingElse) {
    // --version ends the pass before --bogus is ever examined or reported.
    EXPECT_EQ(ReadOptionsFirstPass({"--version", "--bogus"}, startup_, out_), FirstPassResult::ExitSuccess);
    EXPECT_EQ(out_.str(), "VDR Network Server - Version 2.5.1\r\n");

    std::ostringstream help;
    EXPECT_EQ(ReadOptionsFirstPass({"-c", "x.conf", "-help"}, startup_, help), FirstPassResult::ExitSuccess);
    // rfind at position 0 only tests that the help text starts with this banner.
    EXPECT_EQ(help.str().rfind("Veldran Nimbra v2.5.1\n\nUsage: nimbra [-l log-file]\n", 0), 0u);
}

TEST_F(CommandLineOptionsTest, FirstPassTakesConfigurationAndLogFileOnly) {
    // --db and its value are skipped here, only -c and -l take effect, and nothing is printed.
    EXPECT_EQ(ReadOptionsFirstPass({"--db", "a.db", "-c", "/tmp/n.conf", "-l", "/tmp/n.log"}, startup_, out_),
              FirstPassResult::Continue);
    EXPECT_EQ(startup_.configurationPath, "/tmp/n.conf");
    EXPECT_EQ(LogFilePath(), "/tmp/n.log");
    EXPECT_EQ(out_.str(), "");
}

// One option and the section and key where its value must land in the document.
struct OverrideCase {
    std::vector<std::string> arguments;
    const char* section;  // "" for the top level
    const char* key;
    Json::Value expected;
};

TEST_F(CommandLineOptionsTest, SecondPassWritesEachOptionIntoItsKey) {
    // Level options map to fixed numbers (--warning 20, --trace 60), --join-byte-order is
    // upper-cased, and the two private options set network.public to 2 and 0. Numeric text becomes
    // an integer or double as a JSON reader would, so 18446744073709552 stays an Int64 and 8.5 a
    // double, while "12ms" or "abc" stays a string.
    const OverrideCase cases[] = {
        {{"--db", "/tmp/x.db"}, "", "db", "/tmp/x.db"},
        {{"--backup-interval", "900"}, "", "backupInterval", 900},
        {{"--console"}, "log", "console", true},
        {{"--noconsole"}, "log", "console", false},
        {{"-p", "30"}, "log", "level", 30},
        {{"--trace"}, "log", "level", 60},
        {{"--warning"}, "log", "level", 20},
        {{"--syslog"}, "log", "syslog", true},
        {{"--freq", "EU868"}, "lora", "frequencyBand", "EU868"},
        {{"--join-byte-order", "msb"}, "lora", "joinByteOrder", "MSB"},
        {{"--subband-2", "3"}, "lora", "frequencySubBand2", 3},
        {{"--mqtt", "broker:1883"}, "mqtt", "host", "broker:1883"},
        {{"--private-lorawan"}, "network", "public", 2},
        {{"--private-vdr"}, "network", "public", 0},
        {{"--passphrase", "secret phrase"}, "network", "passphrase", "secret phrase"},
        {{"--up-port", "1700"}, "udp", "upstreamPort", 1700},
        // Numbers are read as the file reads them; anything else stays text
        // for the key's own reader to refuse.
        {{"--app-port-up", "not-a-number"}, "udp", "appPortUp", "not-a-number"},
        {{"--leasetime", "abc"}, "network", "leasetime", "abc"},
        {{"--backup-interval", "18446744073709552"}, "", "backupInterval", Json::Int64(18446744073709552LL)},
        {{"--max-device-queue-size", "8.5"}, "lora", "deviceQueueSize", 8.5},
        {{"--beacon-delay", "12ms"}, "lora", "beaconDelay", "12ms"},
        {{"--network-lead-time", "800"}, "lora", "networkLeadTime", 800},
        {{"--net-id", "000013"}, "lora", "netID", "000013"},
        {{"--min-dr-eu", "2"}, "lora", "minDatarate", 2},
        {{"--max-dr-us", "7"}, "lora", "maxDatarate", 7},
        {{"--disable-gps"}, "test", "disableGPS", true},
        {{"--lora-eui", "00-80-00-00-00-00-00-01"}, "lora", "eui_1", "00-80-00-00-00-00-00-01"},
    };
    // The document is emptied before each case, so each check sees only the effect of its one
    // option.
    for (const OverrideCase& c : cases) {
        document_ = Json::Value(Json::objectValue);
        ASSERT_TRUE(Second(c.arguments)) << c.arguments[0];
        // An empty section name means a top-level key.
        const Json::Value& parent = *c.section ? document_[c.section] : document_;
        EXPECT_EQ(parent[c.key], c.expected) << c.arguments[0];
    }
    EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandLineOptionsTest, OptionsOverwriteTheFileAndTheLastOneWins) {
    document_["lora"]["frequencyBand"] = "US915";
    document_["lora"]["minDatarate"] = 1;
    // --min-dr writes the same key as the value from the file, and --lora-eui and --lora-eui-1
    // both write eui_1, so the later one wins: minDatarate is 2 and eui_1 is bb. maxDatarate was
    // never given and must stay absent.
    ASSERT_TRUE(Second({"--freq", "EU868", "--min-dr", "2", "--lora-eui", "aa", "--lora-eui-1", "bb"}));
    EXPECT_EQ(document_["lora"]["frequencyBand"], "EU868");
    EXPECT_EQ(document_["lora"]["minDatarate"], 2);
    EXPECT_FALSE(document_["lora"].isMember("maxDatarate"));
    EXPECT_EQ(startup_.card1Eui, "bb");
    EXPECT_EQ(document_["lora"]["eui_1"], "bb");
}

TEST_F(CommandLineOptionsTest, CardsRangePathsAndRunDirectoryLandOutsideTheDocument) {
    // --range consumes two values. -c is accepted in the second pass but has no effect there, so
    // configurationPath keeps its default.
    ASSERT_TRUE(Second({"--lora-hw-1", "ZEMB-LORA-2.1", "--lora-prod-2", "P2", "--lora-path", "/tmp/out",
                        "--range", "01000000", "01ffffff", "--var-run", "/tmp/run", "-c", "ignored.conf"}));
    EXPECT_EQ(startup_.card1HwVersion, "ZEMB-LORA-2.1");
    EXPECT_EQ(LoraCardIdentity(1)["hwVersion"], "ZEMB-LORA-2.1");
    EXPECT_EQ(LoraCardIdentity(2)["productId"], "P2");
    EXPECT_EQ(startup_.forwarderOutputDirectory, "/tmp/out");
    EXPECT_EQ(document_["addressRange"]["start"], "01000000");
    EXPECT_EQ(document_["addressRange"]["end"], "01ffffff");
    EXPECT_EQ(RunDirectory, "/tmp/run");
    EXPECT_EQ(startup_.configurationPath, "./nimbra.conf");
}

TEST_F(CommandLineOptionsTest, UnknownOptionsAreEachReportedAndTheRestStillApplied) {
    // A value starting with "-" is examined as an option in its turn.
    EXPECT_FALSE(Second({"--bogus", "--db", "x.db", "--max-dr", "-3", "--db"}));
    // The trailing --db has no value and is reported. The earlier --db x.db and the -3 stored for
    // --max-dr still apply, so a false result does not undo the valid settings.
    EXPECT_EQ(err_.str(),
              "Unrecognized parameter --bogus\n"
              "Unrecognized parameter -3\n"
              "Unrecognized parameter --db\n");
    EXPECT_EQ(document_["db"], "x.db");
    EXPECT_EQ(document_["lora"]["maxDatarate"], -3);
}

TEST_F(CommandLineOptionsTest, PrintLevelThatIsNoNumberIsReportedButNotAFailure) {
    // A print level that is not a number only warns. The pass still returns true, and no log
    // section is created.
    EXPECT_TRUE(Second({"-p", "high"}));
    EXPECT_EQ(err_.str(), "Invalid setting for print level 'high'\n");
    EXPECT_FALSE(document_.isMember("log"));
}

TEST_F(CommandLineOptionsTest, UsageTextListsSynopsisDescriptionsAndTestOptions) {
    std::ostringstream out;
    PrintBanner(out);
    const std::string text = out.str();
    // Continuation lines of the synopsis are indented 14 spaces so that they line up under the
    // first option.
    const std::string indent(14, ' ');
    EXPECT_NE(text.find("Usage: nimbra [-l log-file]\n" + indent + "[-c config_file]\n" + indent + "[-p level]\n"),
              std::string::npos);
    EXPECT_NE(text.find(indent + "{--error | --warning | --info | --debug | --trace}\n"
                                 "       nimbra --version\n"
                                 "       nimbra --help\n\n"
                                 " -c : provide path to config file to load\n"),
              std::string::npos);
    EXPECT_NE(text.find(" --leasetime : set expiration of mote network addresses in minutes \n"), std::string::npos);
    EXPECT_NE(text.find(" --trace : set log level to 60\n\n** Options for testing purposes **\n"
                        " --disable-join-rx1 : disable transmitting join accept on first window\n"),
              std::string::npos);
    // The last 31 characters pin --disable-gps as the final entry, followed by blank lines.
    // --antenna-gain must not appear anywhere.
    EXPECT_EQ(text.substr(text.size() - 31), " --disable-gps : disable gps\n\n\n");
    EXPECT_EQ(text.find("--antenna-gain"), std::string::npos);
}

}  // namespace
