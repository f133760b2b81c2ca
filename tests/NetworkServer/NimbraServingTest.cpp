#include <gtest/gtest.h>

#include <signal.h>

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "Support/FakeForwarder.h"
#include "Support/FreePort.h"
#include "Support/MosquittoBroker.h"
#include "Support/NimbraProcess.h"
#include "Support/ServingConfiguration.h"
#include "Support/SilentTcpPort.h"
#include "Support/SqliteTool.h"
#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/UdpSocket.h"

namespace {

// A configuration that serves on free loopback ports with the database in
// the test's folder and the log (DEBUG) on standard output.
class BlackBoxServingTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = ServingConfiguration(root_);
    }
    std::string WriteConfig() { return root_.Write("nimbra.conf", config_.toStyledString()); }
    std::vector<std::string> Arguments(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"-c", WriteConfig(), "--var-run", root_.Path() + "/var"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    // The configuration document as the server logged it at start-up.
    static Json::Value LoggedConfiguration(const std::string& output) {
        const std::string marker = "Network Server Config --------------------- \r\n";
        std::string::size_type start = output.find(marker);
        if (start == std::string::npos) return Json::Value();
        start += marker.size();
        std::string::size_type end = output.find("-------------------------------------------", start);
        std::string text = output.substr(start, end - start);
        text = text.substr(0, text.rfind('}') + 1);
        Json::Value document;
        Json::Reader().parse(text, document);
        return document;
    }
    // Starts the server and stops it with SIGTERM once it serves.
    void ServeAndStop(const std::vector<std::string>& arguments, int& status, std::string& output) {
        NimbraProcess server(arguments, root_.Path());
        ASSERT_TRUE(server.WaitForOutput("Start GatewayReceive thread", 15000)) << server.Output();
        server.Signal(SIGTERM);
        ASSERT_TRUE(server.WaitForExit(15000, status));
        output = server.Output();
    }

    TempDir root_;
    Json::Value config_{Json::objectValue};
};

TEST_F(BlackBoxServingTest, FailedChannelPlanExitsOne) {
    config_["lora"] = Json::Value(Json::objectValue);
    std::string output;
    std::string errors;
    EXPECT_EQ(NimbraProcess::Run(Arguments(), root_.Path(), output, errors), 1);
    EXPECT_NE(output.find("Must supply region frequency band and channel plan."), std::string::npos) << output;

    config_["lora"]["frequencyBand"] = "CN470";
    EXPECT_EQ(NimbraProcess::Run(Arguments(), root_.Path(), output, errors), 1);
    EXPECT_NE(output.find("Unsupported channel plan CN470."), std::string::npos) << output;
}

TEST_F(BlackBoxServingTest, SigtermClosesInOrderAndExitsZero) {
    int status = -1;
    std::string output;
    ServeAndStop(Arguments(), status, output);
    EXPECT_EQ(status, 0);
    const char* const lines[] = {"Shutdown signal received 15", "Program closing", "Start DB Backup",
                                 "DB Backup complete", "Program closed"};
    std::string::size_type at = 0;
    for (const char* line : lines) {
        std::string::size_type found = output.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << output;
        at = found;
    }
    // The disk file holds the database written at start-up (schema and the statistics row).
    EXPECT_EQ(SqliteOutput(config_["db"].asString(), "SELECT count(*) FROM network_statistics;"), "1\n");
    EXPECT_EQ(SqliteOutput(config_["db"].asString(), "PRAGMA user_version;").empty(), false);
}

TEST_F(BlackBoxServingTest, UpstreamPortInUseEndsStartUpAfterTenSecondsWithStatusOne) {
    const uint16_t port = static_cast<uint16_t>(config_["udp"]["upstreamPort"].asUInt());
    UdpSocket holder;
    ASSERT_TRUE(holder.Open(port, 0, "127.0.0.1"));
    std::string output;
    std::string errors;
    EXPECT_EQ(NimbraProcess::Run(Arguments(), root_.Path(), output, errors, 30000), 1);
    const std::string expected = "Cannot open Upstream UDP socket on port " + std::to_string(port) +
                                 ".  Unable to bind socket: Address already in use   Error #" +
                                 std::to_string(EADDRINUSE);
    EXPECT_NE(errors.find(expected), std::string::npos) << errors;
    EXPECT_EQ(errors.rfind("File src/NetworkServer Line ", 0), 0u) << errors;
    EXPECT_NE(output.find("Program closed"), std::string::npos);
    // Found before the database was opened.
    EXPECT_EQ(output.find("Connect to db"), std::string::npos) << output;
}

// The receive loop says why it cannot bind and tries again; its text names
// the program's own source folder, not the machine it was built on.
TEST_F(BlackBoxServingTest, DownstreamPortInUseIsSaidWithoutBuildPaths) {
    const uint16_t port = static_cast<uint16_t>(config_["udp"]["downstreamPort"].asUInt());
    UdpSocket holder;
    ASSERT_TRUE(holder.Open(port, 1, nullptr));
    NimbraProcess server(Arguments(), root_.Path());
    const std::string expected = "GatewayDownstreamReceive Msg exception : src/NetworkServer:";
    ASSERT_TRUE(server.WaitForOutput(expected, 30000)) << server.Output();
    const std::string output = server.Output();
    const std::string line = output.substr(output.find(expected), output.find('\n', output.find(expected)) -
                                                                       output.find(expected));
    EXPECT_NE(line.find(": Unable to bind socket: Address already in use " + std::to_string(EADDRINUSE)),
              std::string::npos)
        << line;
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(output.find(source), std::string::npos) << output;
    EXPECT_EQ(output.find(".cpp"), std::string::npos) << output;
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitForExit(15000, status));
    EXPECT_EQ(status, 0);
}

TEST_F(BlackBoxServingTest, DefaultsAndOptionOverridesLandInTheConfiguration) {
    int status = -1;
    std::string output;
    ServeAndStop(Arguments({"--network-lead-time", "800", "--net-id", "000013", "--max-dr", "4"}), status, output);
    Json::Value logged = LoggedConfiguration(output);
    ASSERT_TRUE(logged.isObject()) << output;
    struct Expected {
        const char* section;
        const char* key;
        Json::Value value;
    };
    const Expected expected[] = {
        {"udp", "upstreamPort", config_["udp"]["upstreamPort"]},
        {"udp", "orrinPort", 1790},
        {"lora", "networkLeadTime", 800},
        {"lora", "netID", "000013"},
        {"lora", "maxDatarate", 4},
        {"lora", "joinDelay", 5},
        {"lora", "rx1Delay", 1},
        {"lora", "rx2Datarate", 0},
        {"lora", "joinByteOrder", "LSB"},
        {"lora", "beaconInterval", 0},
        {"lora", "dutyCyclePeriod", 60},
        {"network", "public", 1},
        {"network", "vendorId", "0E5A3C"},
        {"network", "key", "********"},
    };
    for (const Expected& e : expected)
        EXPECT_EQ(logged[e.section][e.key], e.value) << e.section << "/" << e.key;
    EXPECT_EQ(status, 0);
}

TEST_F(BlackBoxServingTest, ForwarderIsAcknowledgedOnBothPortsAndItsGatewayIsSaved) {
    NimbraProcess server(Arguments(), root_.Path());
    const uint16_t up = static_cast<uint16_t>(config_["udp"]["upstreamPort"].asUInt());
    ASSERT_TRUE(server.WaitUntilServing(up)) << server.Output();
    const uint16_t down = static_cast<uint16_t>(config_["udp"]["downstreamPort"].asUInt());
    FakeForwarder forwarder(0x0016C001FF10A235ULL);

    std::optional<FakeForwarder::Bytes> answer = forwarder.PullUntilAnswered(down);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (FakeForwarder::Bytes{2, 0x56, 0x78, 4}));

    uint16_t from = 0;
    forwarder.Send(up, forwarder.PushData("{\"stat\":{\"rxnb\":0}}", 0x1234));
    answer = forwarder.Receive(10000, &from);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (FakeForwarder::Bytes{2, 0x12, 0x34, 1}));
    EXPECT_EQ(from, up);

    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitForExit(15000, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(SqliteOutput(config_["db"].asString(), "SELECT gateway_eui FROM gateways;"), "0016c001ff10a235\n");
}

// Every thread blocks until its work or the stop signal: none may hold the
// exit up, whether MQTT is off or connected, and after forwarder traffic.
// The event thread alone pauses 1 s before it ends, so that the client can
// still send the last events.
TEST_F(BlackBoxServingTest, ExitsWithinASecondOfSigtermAfterTheEventThreadsPause) {
    constexpr uint32_t EventThreadPauseMs = 1000;
    MosquittoBroker broker;
    for (bool mqtt : {false, true}) {
        SCOPED_TRACE(mqtt ? "MQTT on" : "MQTT off");
        config_["mqtt"]["enabled"] = mqtt;
        config_["mqtt"]["host"] = "127.0.0.1";
        config_["mqtt"]["port"] = broker.Port();
        NimbraProcess server(Arguments(), root_.Path());
        const uint16_t up = static_cast<uint16_t>(config_["udp"]["upstreamPort"].asUInt());
        ASSERT_TRUE(server.WaitUntilServing(up)) << server.Output();
        FakeForwarder forwarder(0x0016C001FF10A235ULL);
        forwarder.Send(up, forwarder.PushData("{\"stat\":{\"rxnb\":0}}", 0x1234));
        ASSERT_TRUE(forwarder.Receive(10000).has_value());

        server.Signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(server.WaitForExit(EventThreadPauseMs + 1000, status)) << server.Output();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(server.Output().find("Worker threads still running"), std::string::npos);
    }
}

TEST_F(BlackBoxServingTest, UnsetPortsGetTheirDefaults) {
    config_["udp"] = Json::Value(Json::objectValue);
    config_["udp"]["upstreamPort"] = FreeUdpPort();
    config_["udp"]["downstreamPort"] = FreeUdpPort();
    int status = -1;
    std::string output;
    ServeAndStop(Arguments(), status, output);
    Json::Value logged = LoggedConfiguration(output);
    EXPECT_EQ(logged["udp"]["appPortUp"], 1784);
    EXPECT_EQ(logged["udp"]["appPortDown"], 1786);
    EXPECT_EQ(status, 0);
}

// Reload signals from the first moment on: each is served once the
// configuration is complete, so the log goes on to the configured file and
// start-up and shutdown are unharmed. (Built with ThreadSanitizer, a race of
// a reload with the start-up fails the run through the exit status.)
TEST_F(BlackBoxServingTest, ReloadSignalsThroughStartUpKeepTheConfiguredLogFile) {
    const std::string logFile = root_.File("nimbra.log");
    config_["log"]["path"] = logFile;
    // Ignored until the server handles it: the disposition is inherited.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &previous);
    NimbraProcess server(Arguments(), root_.Path());
    sigaction(SIGHUP, &previous, nullptr);
    for (int sent = 0; sent < 10000 && server.Output().find("Start GatewayReceive thread") == std::string::npos;
         ++sent) {
        server.Signal(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(server.WaitUntilServing(static_cast<uint16_t>(config_["udp"]["upstreamPort"].asUInt())))
        << server.Output();
    server.Signal(SIGHUP);
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitForExit(15000, status)) << server.Output();
    EXPECT_EQ(status, 0) << server.Errors();
    std::ifstream in(logFile);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("Nimbra started"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Program closed"), std::string::npos) << logged;
}

// A stop while start-up's warm-up request waits for a join server that never
// answers (up to 20 s) ends that wait: the server closes within the stop's
// bound, its join server silent throughout. Each shutdown signal is logged
// when it comes, the second as well.
TEST_F(BlackBoxServingTest, StopDuringTheWarmUpEndsItsWaitAndEverySignalIsLogged) {
    SilentTcpPort joinServer;
    ASSERT_NE(joinServer.Port(), 0);
    config_["whitelist"]["enabled"] = false;
    config_["whitelist"]["devices"] = Json::Value(Json::arrayValue);
    config_["network"]["joinServer"] = "http://127.0.0.1:" + std::to_string(joinServer.Port()) + "/";
    NimbraProcess server(Arguments(), root_.Path());
    ASSERT_TRUE(server.WaitForOutput("Connect to db", 15000)) << server.Output();
    // The warm-up request has reached the join server; start-up waits for it.
    ASSERT_TRUE(WaitUntil([&] { return joinServer.ConnectionsWaiting() > 0; }, std::chrono::seconds(15)))
        << server.Output();
    // Measures an absence: a start-up that went on meanwhile would log its
    // next step within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(server.Output().find("Connect to MQTT"), std::string::npos) << server.Output();

    server.Signal(SIGINT);
    EXPECT_TRUE(server.WaitForOutput("Shutdown signal received 2", 6000)) << server.Output();
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.WaitForOutput("Shutdown signal received 15", 6000)) << server.Output();

    int status = -1;
    ASSERT_TRUE(server.WaitForExit(15000, status)) << server.Output();
    EXPECT_EQ(status, 0);
    EXPECT_NE(server.Output().find("Program closed"), std::string::npos);
}

}  // namespace
