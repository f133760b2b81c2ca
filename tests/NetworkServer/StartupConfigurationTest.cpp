/*
 * Drives CompleteConfiguration over a JSON document. It checks the defaults written back into the
 * document, the global start-up values it publishes, how it mends or refuses bad values, how it
 * derives the network identity, and that the configuration it logs hides secrets. The fixture
 * resets those globals and the log settings around each test. It also replaces the channel-plan
 * step with a stub that counts its calls and returns a result the test chooses. Several tests call
 * Complete more than once on one document, so later runs see what earlier runs wrote back.
 */
#include <gtest/gtest.h>

#include <string>

#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/StartupConfiguration.h"
#include "Support/LogCapture.h"
#include "Support/TempDir.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

namespace {

// Runs the start-up sequence on a document with a run directory of its own
// (device information) and a channel-plan step that always succeeds.
class StartupConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears globals left behind by an earlier test, since each run publishes its results
        // there.
        ResetStartupValues();
        // File logging is sent to /dev/null, where its output is discarded.
        LogFilePath() = "/dev/null";
        // Restored in TearDown so that a level set during a run does not carry into later tests.
        savedLevel_ = VDR::Logger::printLevel();
        // Device information is read from the run directory, so every test gets its own empty
        // folder.
        RunDirectory = run_.Path();
        // The dashed form is accepted and written back without dashes, as the defaults test shows.
        document_["network"]["eui"] = "00-80-00-00-00-00-00-01";
        document_["network"]["key"] = "000102030405060708090a0b0c0d0e0f";
        // The stub counts its calls and returns planResult_, so a test can make this step fail.
        steps_.createChannelPlan = [this] { ++plans_; return planResult_; };
    }
    void TearDown() override {
        ResetStartupValues();
        LogFilePath().clear();
        VDR::Logger::setup(VDR::Logger::PRINT_STDOUT);
        VDR::Logger::setPrintLevel(savedLevel_);
    }
    ConfigurationOutcome Complete() { return CompleteConfiguration(document_, startup_, steps_); }

    TempDir run_;
    Json::Value document_{Json::objectValue};
    StartupArguments startup_;
    ConfigurationSteps steps_;
    int plans_ = 0;
    bool planResult_ = true;
    int32_t savedLevel_ = 0;
};

TEST_F(StartupConfigurationTest, WritesBackTheDefaults) {
    ASSERT_EQ(Complete(), ConfigurationOutcome::Ready);
    struct Expected {
        const char* section;
        const char* key;
        Json::Value value;
    };
    // public defaults to 1, which gives a join delay of 5. The dashed EUI comes back as 16 plain
    // hex digits.
    const Expected expected[] = {
        {"udp", "upstreamPort", 1780},     {"udp", "downstreamPort", 1782},    {"udp", "appPortUp", 1784},
        {"udp", "appPortDown", 1786},      {"udp", "orrinPort", 1790},         {"lora", "networkLeadTime", 500},
        {"lora", "joinDelay", 5},          {"lora", "rx1Delay", 1},            {"lora", "netID", "000000"},
        {"lora", "deviceQueueSize", 16},   {"network", "public", 1},           {"network", "vendorId", "0E5A3C"},
        {"network", "orrinCheckinInterval", 3600}, {"network", "orrinKivrel", false},
        {"network", "eui", "0080000000000001"},
        {"trafficManager", "enabled", false}, {"whitelist", "enabled", true},
    };
    for (const Expected& e : expected) EXPECT_EQ(document_[e.section][e.key], e.value) << e.section << "/" << e.key;
    EXPECT_TRUE(document_["whitelist"]["devices"].isArray());
    EXPECT_EQ(plans_, 1);
    // The published values are the document's units converted: a join delay of 5 s is 5000 ms, and
    // an rx1Delay of 1 s is 1000000 µs. With no leasetime key, the lease is 86400000 ms, which is
    // 1440 minutes at 60000 ms each.
    EXPECT_EQ(JoinAcceptDelayMs, 5000u);
    EXPECT_EQ(Rx1DelayUs, 1000000u);
    EXPECT_EQ(LeaseTimeMs, 86400000u);
    EXPECT_EQ(DatabasePath, "/var/config/lora/nimbra.db");
}

TEST_F(StartupConfigurationTest, NetworkModeOfAnyNumberGivesAJoinDelay) {
    struct Case {
        Json::Value mode;
        int expectedJoinDelay;
    };
    // Only a mode of 0 counts as private and gives a join delay of 1. Any other value, including a
    // negative, a value beyond the signed range or a fraction, gives 5.
    const Case cases[] = {
        {0, 1},
        {2, 5},
        {-7, 5},
        {Json::Value(Json::UInt64(18446744073709551615ULL)), 5},  // beyond the signed range
        {3.5, 5},
    };
    for (const Case& c : cases) {
        document_["network"]["public"] = c.mode;
        // Setting 16 before every run shows that the delay is recomputed from the mode each time
        // rather than kept.
        document_["lora"]["joinDelay"] = 16;
        ASSERT_EQ(Complete(), ConfigurationOutcome::Ready) << c.mode;
        EXPECT_EQ(document_["lora"]["joinDelay"], c.expectedJoinDelay) << c.mode;
    }
}

TEST_F(StartupConfigurationTest, MendsOrKeepsEachValueAsItsRuleSays) {
    // Each assignment exercises one rule: a lead time below 500 is raised, public false gives 0,
    // and rx1Delay 15 is kept. A five-digit netID is replaced, a leasetime of 0 means leases never
    // expire, and a check-in interval of 30 is raised to 60.
    document_["lora"]["networkLeadTime"] = 200;
    document_["lora"]["joinDelay"] = 16;
    document_["lora"]["rx1Delay"] = 15;
    document_["lora"]["netID"] = "00001";
    document_["network"]["public"] = false;
    document_["network"]["leasetime"] = 0;
    document_["network"]["orrinCheckinInterval"] = 30;
    document_["lora"]["maxTxPower"] = 20;
    document_["lora"]["antennaGain"] = 2;
    document_["whitelist"]["devices"] = Json::Value(Json::objectValue);
    document_["whitelist"]["enabled"] = false;
    document_["db"] = "/tmp/x.db";
    LogCapture log;
    ASSERT_EQ(Complete(), ConfigurationOutcome::Ready);
    EXPECT_EQ(document_["lora"]["networkLeadTime"], 500);
    EXPECT_TRUE(log.Contains("Configured network-lead-time is below the minimum, setting to 500 ms."));
    EXPECT_EQ(document_["network"]["public"], 0);
    EXPECT_EQ(document_["lora"]["joinDelay"], 1);  // private VDR network
    EXPECT_EQ(document_["lora"]["rx1Delay"], 15);
    EXPECT_EQ(document_["lora"]["netID"], "000000");
    EXPECT_TRUE(log.Contains("Invalid NetID, must be valid hex string. Changing to '000000'"));
    EXPECT_EQ(document_["network"]["orrinCheckinInterval"], 60);
    EXPECT_EQ(LeaseTimeMs, 0u);
    EXPECT_TRUE(log.Contains("Devices leases will not expire."));
    EXPECT_FALSE(log.Contains("Devices leases expire"));
    // 22 is maxTxPower 20 plus antennaGain 2.
    EXPECT_EQ(TxPowerLimit, 22);
    EXPECT_EQ(document_["whitelist"]["enabled"], true);
    EXPECT_EQ(DatabasePath, "/tmp/x.db");

    // On a second run over the mended document, a lead time above the minimum is kept and
    // published as NetworkLeadTimeMs.
    document_["lora"]["networkLeadTime"] = 800;
    ASSERT_EQ(Complete(), ConfigurationOutcome::Ready);
    EXPECT_EQ(NetworkLeadTimeMs, 800u);
}

// Intervals and counts in text and in number form: the text is read as the
// decimal number it shows; negative, not a number and too large for the
// millisecond count keep the default instead of wrapping around.
TEST_F(StartupConfigurationTest, IntervalsAndCountsGivenAsTextOrNumber) {
    struct Case {
        const char* text;
        Json::Value number;
        // null: the default
        Json::Value value;
    };
    // Each case runs once as text and once as a number, skipping a null number. 18446744073709552
    // times 1000 is 18446744073709552000, beyond 2^64 - 1, so that case keeps the defaults.
    const Case cases[] = {
        {"-1", -1, Json::Value()},
        {"abc", Json::Value(), Json::Value()},
        {"18446744073709552", Json::Value(Json::UInt64(18446744073709552ULL)), Json::Value()},
        {"599", 599, 599},
        {"600", 600, 600},
        {"3600", 3600, 3600},
    };
    for (const Case& c : cases) {
        for (const Json::Value& configured : {Json::Value(c.text), c.number}) {
            if (configured.isNull()) continue;
            // The globals and the run directory are set afresh for each value, because every run
            // publishes its results.
            ResetStartupValues();
            RunDirectory = run_.Path();
            document_["network"]["orrinCheckinInterval"] = configured;
            document_["network"]["leasetime"] = configured;
            document_["lora"]["deviceResetTime"] = configured;
            document_["lora"]["deviceLostTime"] = configured;
            document_["lora"]["deviceQueueSize"] = configured;
            ASSERT_EQ(Complete(), ConfigurationOutcome::Ready) << configured;
            const bool read = !c.value.isNull();
            const uint64_t v = read ? c.value.asUInt64() : 0;
            // Read values scale by 60000 for the lease (minutes) and by 1000 for the reset and
            // lost times (seconds). The defaults are 3600, 86400000, 10000, 600000 and 16.
            EXPECT_EQ(document_["network"]["orrinCheckinInterval"].asUInt64(), read ? v : 3600u) << configured;
            EXPECT_EQ(LeaseTimeMs, read ? v * 60000 : 86400000u) << configured;
            EXPECT_EQ(DeviceResetTimeMs, read ? v * 1000 : 10000u) << configured;
            EXPECT_EQ(DeviceLostTimeMs, read ? v * 1000 : 600000u) << configured;
            EXPECT_EQ(DeviceQueueSize, read ? v : 16u) << configured;
        }
    }
    // A queue size of 65536 falls back to 16, and text that is not a number logs the lost time
    // that is kept.
    document_["lora"]["deviceQueueSize"] = 65536;
    document_["lora"]["deviceLostTime"] = "abc";
    ResetStartupValues();
    RunDirectory = run_.Path();
    LogCapture log;
    ASSERT_EQ(Complete(), ConfigurationOutcome::Ready);
    EXPECT_EQ(DeviceQueueSize, 16u);
    EXPECT_TRUE(log.Contains("Device lost time \"abc\" is not a whole number, keeping 600 seconds"));
}

// A port is a whole number from 1 to 65535, in number or text form; it is
// written back as the number its readers take. Anything else ends start-up.
TEST_F(StartupConfigurationTest, PortSettingsAreWholeNumbersFrom1To65535) {
    struct Case {
        Json::Value value;
        int32_t port;  // 0: refused
    };
    // Accepted: 1, 65535, digits as text (with surrounding spaces allowed) and a whole float.
    // Refused: 0, values above 65535, negatives, fractions, text with non-digits, a boolean and an
    // object.
    const Case cases[] = {
        {1, 1},       {65535, 65535}, {"1790", 1790}, {" 1790 ", 1790},         {1790.0, 1790},
        {0, 0},       {65536, 0},     {90117, 0},     {"90117", 0},             {-1, 0},
        {1790.5, 0},  {"17x", 0},     {true, 0},      {Json::Value(Json::objectValue), 0},
    };
    // The same rule is checked for three sections. Each run uses a new document holding only the
    // identity and the one port.
    for (const char* section : {"udp", "mqtt", "redundancy"}) {
        const char* key = std::string(section) == "udp" ? "orrinPort" : "port";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(section) + " " + key + " " + c.value.toStyledString());
            ResetStartupValues();
            RunDirectory = run_.Path();
            document_ = Json::Value(Json::objectValue);
            document_["network"]["eui"] = "00-80-00-00-00-00-00-01";
            document_["network"]["key"] = "000102030405060708090a0b0c0d0e0f";
            document_[section][key] = c.value;
            LogCapture log;
            if (c.port == 0) {
                EXPECT_EQ(Complete(), ConfigurationOutcome::ExitFailure);
                EXPECT_TRUE(log.Contains(std::string("Invalid ") + section + " " + key + " "));
                EXPECT_TRUE(log.Contains(", a port is a whole number from 1 to 65535"));
            } else {
                EXPECT_EQ(Complete(), ConfigurationOutcome::Ready);
                // Written back as an integer, so text and float forms turn into numbers.
                EXPECT_TRUE(document_[section][key].isIntegral());
                EXPECT_EQ(document_[section][key].asInt(), c.port);
            }
        }
    }
}

TEST_F(StartupConfigurationTest, NetworkIdentityFromNameAndPassphraseOrItsErrors) {
    // The run directory's device information supplies the gateway serial and the uuid.
    run_.Write("config/device_info.json", "{\"deviceId\":\"SN123456\",\"uuid\":\"0123456789ABCDEF0123456789abcdef\"}");
    document_["network"] = Json::Value(Json::objectValue);
    // An empty name with a passphrase still derives an EUI of 16 hex characters and a key of 32.
    document_["network"]["name"] = "";
    document_["network"]["passphrase"] = "correct horse";
    ASSERT_EQ(Complete(), ConfigurationOutcome::Ready);
    EXPECT_EQ(GatewaySerial, "SN123456");
    EXPECT_EQ(document_["network"]["eui"].asString().size(), 16u);
    EXPECT_EQ(document_["network"]["key"].asString().size(), 32u);
    // The uuid is lowercased, split by dashes into groups of 8-4-4-4-12, and followed by the
    // serial.
    EXPECT_EQ(MachineInfo, "01234567-89ab-cdef-0123-456789abcdefSN123456");

    struct Case {
        Json::Value network;
        const char* error;
    };
    Json::Value shortPhrase;
    shortPhrase["eui"] = "0011223344556677";
    shortPhrase["passphrase"] = "1234567";
    Json::Value shortName;
    shortName["name"] = "network";
    shortName["key"] = "000102030405060708090a0b0c0d0e0f";
    Json::Value badKey;
    badKey["eui"] = "0011223344556677";
    badKey["key"] = "0001020304";
    Json::Value nothing(Json::objectValue);
    // Each network section alone ends start-up with its own log message, and the key error hides
    // the key it refuses.
    const Case cases[] = {
        {shortPhrase, "Network passphrase must be at least 8 characters in length"},
        {shortName, "Network name must be at least 8 characters in length"},
        {badKey, "Invalid network key, must be 32 hex chars [********]"},
        {nothing, "Must supply network eui or name"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        document_ = Json::Value(Json::objectValue);
        document_["network"] = c.network;
        EXPECT_EQ(Complete(), ConfigurationOutcome::ExitFailure) << c.error;
        EXPECT_TRUE(log.Contains(c.error)) << c.error;
    }
}

TEST_F(StartupConfigurationTest, FailedChannelPlanOrRedundancySettingEndsStartUp) {
    planResult_ = false;
    // A failing channel-plan step ends start-up.
    EXPECT_EQ(Complete(), ConfigurationOutcome::ExitFailure);
    planResult_ = true;
    document_["redundancy"]["enabled"] = true;
    document_["redundancy"]["primaryAddress"] = "10.0.0.1";
    document_["redundancy"]["secondaryAddress"] = "10.0.0.2";
    document_["redundancy"]["role"] = "Secondary";
    // Redundancy with both addresses and a known role passes, while an unknown role ends start-up.
    EXPECT_EQ(Complete(), ConfigurationOutcome::Ready);
    document_["redundancy"]["role"] = "tertiary";
    LogCapture log;
    EXPECT_EQ(Complete(), ConfigurationOutcome::ExitFailure);
    EXPECT_TRUE(log.Contains("Invalid redundancy role"));
}

TEST_F(StartupConfigurationTest, LoggedConfigurationShowsNoSecret) {
    document_["network"]["passphrase"] = "my secret phrase";
    document_["network"]["baseKey"] = "00112233445566778899aabbccddeeff";
    document_["network"]["gatewayKey"] = "gk-secret-value";
    document_["network"]["zeroTouchKey"] = "2b3f4c92420bce57e3989dce43c2c7c5";
    document_["mqtt"]["password"] = "broker-secret";
    document_["whitelist"]["devices"][0]["appkey"] = "ffeeddccbbaa99887766554433221100";
    document_["whitelist"]["devices"][0]["deveui"] = "0011223344556677";
    LogCapture log;
    ASSERT_EQ(Complete(), ConfigurationOutcome::Ready);
    std::string all;
    for (const std::string& line : log.Lines()) all += line + "\n";
    // The fixture's own network key is also in the list and must be hidden as well.
    for (const char* secret : {"my secret phrase", "00112233445566778899aabbccddeeff", "gk-secret-value",
                               "2b3f4c92420bce57e3989dce43c2c7c5", "broker-secret", "ffeeddccbbaa99887766554433221100",
                               "000102030405060708090a0b0c0d0e0f"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    // A device EUI is not secret and stays visible, which together with the heading proves that
    // the configuration was logged at all.
    EXPECT_NE(all.find("0011223344556677"), std::string::npos);
    EXPECT_NE(all.find("Network Server Config"), std::string::npos);
}

}  // namespace
