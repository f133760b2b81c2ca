// Configuration files with wrong types, run through the real nimbra binary:
// each either ends start-up with exit status 1 and its reason, or is mended
// to the defaults and served; never a crash, and the stored devices, sessions,
// gateways and queued downlinks stay as they were.

#include <gtest/gtest.h>

#include <signal.h>

#include <json/json.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "StoredServer.h"
#include "Support/FakeForwarder.h"
#include "Support/NimbraProcess.h"

namespace {

// Builds {"x": then depth '[' and depth ']' then }. For example, Nested(2) gives {"x":[[]]}; at
// 5000 the case expects a parse failure.
std::string Nested(size_t depth) { return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

// One configuration to try: the good file changed by `change` or replaced by `text`, whether the
// server should come up, and a piece of text its output must contain.
struct ConfigurationCase {
    const char* name;
    // Changes the good configuration; or, when `text` is set, the file holds that text.
    std::function<void(Json::Value&)> change;
    std::string text;
    // True means the server must serve the stored device and exit 0 on SIGTERM. False means
    // start-up must end with status 1 and leave the stored content exactly as it was.
    bool serves;
    const char* logged;
    // Command-line options after the configuration file's.
    std::vector<std::string> options = {};
};

// Lets gtest print a failing parameter by its name rather than by its bytes.
void PrintTo(const ConfigurationCase& c, std::ostream* out) { *out << c.name; }

class BlackBoxBadConfigurationTest : public ::testing::TestWithParam<ConfigurationCase> {
protected:
    // gtest builds a new fixture for each case, so each case starts from its own stored server and
    // configuration.
    StoredServer server_;
};

// The uplink with FCnt 2 of the stored device as its gateway reports it.
std::string FirstUplinkBody() {
    // The serving path waits for the MIC check of this frame to pass, so its data must stay
    // consistent with the stored device's session.
    return R"({"rxpk":[{"tmst":5000000,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125",)"
           R"("codr":"4/5","lsnr":9.5,"rssi":-50,"size":14,"data":"QPF9vkkAAgAB4N8C5/Q="}]})";
}

// The rows of `table` in stored content.
std::string TableOf(const std::string& content, const std::string& table) {
    // Finds the table's heading, then the next heading after it, and cuts at the last newline
    // before that heading so the next table's name is left out. For example, in "a:\nx\nb:\ny\n"
    // table a gives "a:\nx". A missing table gives an empty string, and the last table runs to the
    // end.
    const size_t start = content.find(table + ":\n");
    if (start == std::string::npos) return std::string();
    const size_t end = content.find(":\n", start + table.size() + 2);
    return content.substr(start, end == std::string::npos ? std::string::npos : content.rfind('\n', end) - start);
}

TEST_P(BlackBoxBadConfigurationTest, RefusedOrMendedNeverACrashAndStoredDataKept) {
    const ConfigurationCase& c = GetParam();
    const std::string before = server_.Stored();
    // These are preconditions: the stored content must hold the device and its queued downlink, so
    // the comparisons after the run have something that could be lost.
    ASSERT_NE(TableOf(before, "end_devices").find("008000000000aa01"), std::string::npos) << before;
    ASSERT_NE(TableOf(before, "downlink_queue").find("AQID"), std::string::npos) << before;
    // The change is applied first, so the arguments are built from the changed configuration.
    if (c.change) c.change(server_.config);
    std::vector<std::string> arguments = server_.Arguments(c.text);
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const std::string& root = server_.root.Path();

    // The value -1 stays if neither path sets a status, and it fails both expected values.
    int status = -1;
    std::string output;
    if (c.serves) {
        // The mended configuration serves the stored device: its gateway
        // announces itself and the device's next uplink is authenticated.
        NimbraProcess server(arguments, root);
        ASSERT_TRUE(server.WaitUntilServing(server_.UpstreamPort())) << server.Output() << server.Errors();
        FakeForwarder forwarder(StoredServer::GatewayEui);
        forwarder.Send(server_.DownstreamPort(), forwarder.PullData());
        // A device loaded at start-up counts as heard then: an uplink within
        // the following second would not be answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // The uplink goes to the upstream port after the announcement. The awaited line shows the
        // server authenticated it with the stored session.
        forwarder.Send(server_.UpstreamPort(), forwarder.PushData(FirstUplinkBody()));
        EXPECT_TRUE(server.WaitForOutput("CHECK-MIC|ADDR: 49-be-7d-f1 passed", 10000)) << server.Output();
        // SIGTERM should end serving with status 0. Waiting at most 15 seconds keeps a hung
        // shutdown from stalling the suite.
        server.Signal(SIGTERM);
        ASSERT_TRUE(server.WaitForExit(15000, status));
        output = server.Output();
    } else {
        std::string errors;
        // Runs the binary to its end. Standard error is appended because the refusal reason may be
        // written there.
        status = NimbraProcess::Run(arguments, root, output, errors);
        output += errors;
    }
    EXPECT_EQ(status, c.serves ? 0 : 1) << output;
    EXPECT_NE(output.find(c.logged), std::string::npos) << output;
    const std::string after = server_.Stored();
    // A served case compares only the tables that serving leaves alone. A refused case must leave
    // the stored content unchanged byte for byte.
    if (c.serves) {
        // Serving moves the session's counters and may send the queued
        // downlink; the device itself and the profiles stay.
        for (const char* table : {"end_devices", "device_profiles", "network_profiles"})
            EXPECT_EQ(TableOf(after, table), TableOf(before, table)) << table;
    } else {
        EXPECT_EQ(after, before);
    }
}

// jsoncpp's operator[] turns a null value into an object, so a section missing from the good
// configuration is created.
void Set(Json::Value& config, const char* section, const char* key, const Json::Value& value) {
    config[section][key] = value;
}

// Each entry gives name, change, text, serves, logged and options in that order; options default
// to none.
const ConfigurationCase Cases[] = {
    {"NestedTooDeep", nullptr, Nested(5000), false, "Failed to parse config file"},
    {"NotJson", nullptr, "{\"lora\": {", false, "invalid JSON"},
    {"NotAnObject", nullptr, "[1, 2, 3]", false, "invalid JSON"},
    {"LoraSectionIsText", [](Json::Value& c) { c["lora"] = "EU868"; }, "", false,
     "Must supply region frequency band and channel plan."},
    {"FrequencyBandIsBoolean", [](Json::Value& c) { Set(c, "lora", "frequencyBand", true); }, "", false,
     "Unsupported channel plan ."},
    {"NetworkEuiIsNumber", [](Json::Value& c) { Set(c, "network", "eui", 12345); }, "", false,
     "Must supply network eui or name"},
    {"NetworkKeyIsArray", [](Json::Value& c) { Set(c, "network", "key", Json::Value(Json::arrayValue)); }, "", false,
     "Must supply network key or passphrase"},
    {"NetworkModeBeyondTheSignedRange",
     [](Json::Value& c) { Set(c, "network", "public", Json::Value(Json::UInt64(18446744073709551615ULL))); }, "", true,
     "Network Mode Public LoRaWAN, Join Delay is not configured"},
    {"FlagBeyondTheSignedRange",
     [](Json::Value& c) {
         // Both values lie above the largest signed 64-bit number: 18446744073709551615 is the
         // unsigned maximum and 9223372036854775808 is one past the signed maximum. The server
         // must still come up.
         Set(c, "log", "console", Json::Value(Json::UInt64(18446744073709551615ULL)));
         Set(c, "lora", "reducedPacketUpdates", Json::Value(Json::UInt64(9223372036854775808ULL)));
     },
     "", true, "Network Server Config"},
    {"TimingAndDeviceKeysOfOtherTypes",
     [](Json::Value& c) {
         // These put text, objects, arrays and negative numbers where numbers or flags belong. The
         // case expects the server to mend them and serve, logging its configuration.
         Set(c, "lora", "rx1Delay", "1");
         Set(c, "lora", "joinDelay", Json::Value(Json::objectValue));
         Set(c, "lora", "netID", 19);
         Set(c, "lora", "networkLeadTime", "800");
         Set(c, "lora", "deviceQueueSize", -3);
         Set(c, "lora", "antennaGain", "3");
         Set(c, "lora", "maxTxPower", Json::Value(Json::arrayValue));
         Set(c, "lora", "reducedPacketUpdates", "yes");
         Set(c, "lora", "deviceResetTime", -10);
         Set(c, "network", "leasetime", "forever");
         Set(c, "network", "public", "yes");
         Set(c, "network", "orrinCheckinInterval", "often");
         Set(c, "network", "baseKey", 12);
     },
     "", true, "Network Server Config"},
    {"RadioKeysOfOtherTypes",
     [](Json::Value& c) {
         // The same holds for the radio settings: each wrong type must be mended rather than end
         // start-up.
         Set(c, "lora", "rx2Datarate", "DR0");
         Set(c, "lora", "maxDatarate", Json::Value(Json::arrayValue));
         Set(c, "lora", "minDatarate", 2.5);
         Set(c, "lora", "beaconInterval", "128");
         Set(c, "lora", "pingSlotDatarate", Json::Value(Json::objectValue));
         Set(c, "lora", "channelMask", 5);
         Set(c, "lora", "dutyCyclePeriod", "60");
         Set(c, "lora", "classCAckTimeout", "x");
         Set(c, "lora", "joinByteOrder", 1);
         Set(c, "lora", "rx1DatarateOffset", -4);
         Set(c, "lora", "maxEIRP", "16");
     },
     "", true, "Network Server Config"},
    // The command line's numbers go through the readers of the file's values.
    {"NumbersOnTheCommandLine", nullptr, "", true,
     "Backup interval 18446744073709552 is above the maximum of 4294967295, setting to default 1 hour",
     {"--leasetime", "abc", "--backup-interval", "18446744073709552"}},
    // A port beyond 65535 would be bound or sent to wrapped around (90117 as 24581).
    {"UpstreamPortAboveTheRange", [](Json::Value& c) { Set(c, "udp", "upstreamPort", 65536); }, "", false,
     "Invalid udp upstreamPort 65536, a port is a whole number from 1 to 65535"},
    {"DownstreamPortAboveTheRange", [](Json::Value& c) { Set(c, "udp", "downstreamPort", 90117); }, "", false,
     "Invalid udp downstreamPort 90117, a port is a whole number from 1 to 65535"},
    {"ApplicationPortsAboveTheRange",
     [](Json::Value& c) {
         // Both ports are out of range, but the expected message names appPortUp, so its value is
         // the one that must be reported.
         Set(c, "udp", "appPortUp", 90117);
         Set(c, "udp", "appPortDown", 65536);
     },
     "", false, "Invalid udp appPortUp 90117, a port is a whole number from 1 to 65535"},
    {"ApplicationDownlinkPortAboveTheRange", [](Json::Value& c) { Set(c, "udp", "appPortDown", 65536); }, "", false,
     "Invalid udp appPortDown 65536, a port is a whole number from 1 to 65535"},
    {"ConnectorPortAboveTheRange", [](Json::Value& c) { Set(c, "udp", "orrinPort", 90117); }, "", false,
     "Invalid udp orrinPort 90117, a port is a whole number from 1 to 65535"},
    {"BrokerPortAboveTheRange", [](Json::Value& c) { Set(c, "mqtt", "port", 65536); }, "", false,
     "Invalid mqtt port 65536, a port is a whole number from 1 to 65535"},
    {"RedundancyPortAboveTheRange", [](Json::Value& c) { Set(c, "redundancy", "port", 90117); }, "", false,
     "Invalid redundancy port 90117, a port is a whole number from 1 to 65535"},
    {"PortsOfOtherKinds",
     [](Json::Value& c) {
         // appPortUp 0 is also outside 1 to 65535, yet the expected message names the negative
         // upstreamPort.
         Set(c, "udp", "appPortUp", 0);
         Set(c, "udp", "upstreamPort", -1780);
     },
     "", false, "Invalid udp upstreamPort -1780, a port is a whole number from 1 to 65535"},
    {"UpstreamPortOnTheCommandLine", nullptr, "", false,
     "Invalid udp upstreamPort 90117, a port is a whole number from 1 to 65535", {"--up-port", "90117"}},
    {"DownstreamPortOnTheCommandLine", nullptr, "", false,
     "Invalid udp downstreamPort 65536, a port is a whole number from 1 to 65535", {"--down-port", "65536"}},
    {"ApplicationPortsOnTheCommandLine", nullptr, "", false,
     "Invalid udp appPortUp 65536, a port is a whole number from 1 to 65535",
     {"--app-port-up", "65536", "--app-port-down", "90117"}},
    {"ApplicationDownlinkPortOnTheCommandLine", nullptr, "", false,
     "Invalid udp appPortDown 90117, a port is a whole number from 1 to 65535", {"--app-port-down", "90117"}},
    {"SectionsOfOtherTypes",
     [](Json::Value& c) {
         // These replace whole sections with text, numbers, an array or false. The case expects
         // them to be mended and the server to serve.
         c["mqtt"] = "off";
         c["whitelist"] = 7;
         c["trafficManager"] = "on";
         c["redundancy"] = Json::Value(Json::arrayValue);
         c["packetForwarder"] = false;
         c["spectralScan"] = 3;
     },
     "", true, "Network Server Config"},
};

// The instance name keeps the "BlackBox" prefix that labels binary tests.
INSTANTIATE_TEST_SUITE_P(BlackBoxCases, BlackBoxBadConfigurationTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<ConfigurationCase>& info) { return info.param.name; });

}  // namespace
