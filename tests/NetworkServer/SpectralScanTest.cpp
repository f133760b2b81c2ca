/*
 * Exercises SpectralScan: the checks on its settings, its request-and-result cycle over the
 * configured ranges, the RunSpectralScan loop driven by an injected sleep function, and a whole
 * server sending scan requests to a fake gateway. Configure takes full or partial JSON settings,
 * and a later partial call leaves the earlier keys in place. Trigger sends a request for the
 * current range through a Sender and refuses another until TakeResult accepts an answer for that
 * range. InstantGateway closes that loop in memory by answering inside the Sender, so the run loop
 * can be tested without sockets or real waiting.
 */
#include "NetworkServer/SpectralScan.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "Gateway/GatewayLinks.h"
#include "Support/FakeForwarder.h"
#include "Support/FreePort.h"
#include "Support/LogCapture.h"
#include "Support/NimbraProcess.h"
#include "Support/TempDir.h"
#include "Utilities/UdpSocket.h"

namespace {

Json::Value Parse(const std::string& text) {
    Json::Value value;
    // A parse failure fails the calling test and shows the offending text.
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// Valid settings over the given ranges, starting at once.
Json::Value ValidSettings(const std::string& ranges) {
    // The interval of 1 reads back as 60000 ms in a snapshot, so it counts minutes.
    return Parse(R"({"enabled": true, "bandwidth": 125, "floor": -110, "offset": -4, "samples": 100,
                     "step": 100000, "interval": 1, "ranges": )" +
                 ranges + "}");
}

// Every request is answered at once, as a gateway that scans instantly.
struct InstantGateway {
    // The scan under test, so the sender can hand each answer straight back to it.
    SpectralScan& scan;
    // Every request body the sender saw, parsed, in the order sent.
    std::vector<Json::Value> requests;

    SpectralScan::GatewayAddresses Addresses() {
        // A fixed loopback address; nothing is ever sent to it, because Sender below does not use
        // a socket.
        return [] { return std::vector<sockaddr_in>{FakeForwarder::Loopback(9)}; };
    }
    SpectralScan::Sender Sender() {
        return [this](const sockaddr_in&, const std::string& datagram) {
            // The first four bytes are the packet header, so the JSON body starts at offset 4.
            Json::Value object = Parse(datagram.substr(4));
            requests.push_back(object);
            // The answer is given before Trigger returns, so the range is already done when the
            // loop looks again. Returning true reports the send as successful.
            scan.TakeResult(object["scan"]["start"].asUInt(), object["scan"]["stop"].asUInt());
            return true;
        };
    }
};

TEST(SpectralScanTest, RangesAreCheckedAsTheyAreConfigured) {
    LogCapture log;
    SpectralScan scan;
    // The first range has start equal to stop and is refused with a warning. The third has no stop
    // and is dropped. {0, 1} and the last range are kept, in their listed order.
    scan.Configure(ValidSettings(R"([{"start": 868100000, "stop": 868100000}, {"start": 0, "stop": 1},
                                     {"start": 863000000}, {"start": 867000000, "stop": 869000000}])"));
    EXPECT_TRUE(log.Contains("Spectral Scan Range Invalid - start: 868100000 stop: 868100000"));
    SpectralScan::Settings settings = scan.Snapshot();
    ASSERT_EQ(settings.ranges.size(), 2u);
    EXPECT_EQ(settings.ranges[0].stop, 1u);
    EXPECT_EQ(settings.ranges[1].start, 867000000u);
    EXPECT_EQ(settings.intervalMs, 60000u);

    // {0, 1} is listed but not scanned.
    EXPECT_TRUE(scan.BuildScanObject().isNull());
    // Building the request for {0, 1} yields null and puts currentRange back to 0.
    EXPECT_TRUE(log.Contains("Scan config out of range, resetting range."));
    EXPECT_EQ(scan.Snapshot().currentRange, 0);
}

TEST(SpectralScanTest, InvalidSettingsSendNothing) {
    struct Case {
        const char* change;
        const char* warning;
    };
    // Each case changes one key of settings that were valid. Both the case's own warning and the
    // general one must appear in the log. Bandwidth 24 and 501 and step 9999 and 1000001 fall
    // outside the accepted bounds, while the 125 and 100000 of ValidSettings fall inside.
    const Case cases[] = {
        {R"({"ranges": []})", "Scan config range is not valid."},
        {R"({"bandwidth": 24})", "Scan config bandwidth is invalid."},
        {R"({"bandwidth": 501})", "Scan config bandwidth is invalid."},
        {R"({"floor": 1})", "Scan config floor is invalid."},
        {R"({"step": 9999})", "Scan config step is invalid."},
        {R"({"step": 1000001})", "Scan config step is invalid."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SpectralScan scan;
        scan.Configure(ValidSettings(R"([{"start": 867000000, "stop": 869000000}])"));
        scan.Configure(Parse(c.change));
        InstantGateway gateway{scan, {}};
        // Trigger reports false, and the sender is never called.
        EXPECT_FALSE(scan.Trigger(gateway.Addresses(), gateway.Sender())) << c.change;
        EXPECT_TRUE(gateway.requests.empty()) << c.change;
        EXPECT_TRUE(log.Contains(c.warning)) << c.change;
        EXPECT_TRUE(log.Contains("Spectral scan config invalid, ignoring.")) << c.change;
    }
}

TEST(SpectralScanTest, RequestGoesToTheGatewayAsVersion2Identifier6) {
    UdpSocket downstream;
    ASSERT_TRUE(downstream.Open(FreeUdpPort(), 0, "127.0.0.1"));
    // The real sender writes through the downstream socket registered here. It is cleared again
    // below, before the socket is destroyed at the end of the test.
    GatewayLinks::SetForwarderSockets(nullptr, &downstream);
    FakeForwarder gateway(0x0016C001FF10A235ULL);
    SpectralScan scan;
    scan.Configure(ValidSettings(R"([{"start": 867000000, "stop": 869000000}])"));
    auto addresses = [&] { return std::vector<sockaddr_in>{FakeForwarder::Loopback(gateway.Port())}; };
    // SendSpectralScanRequest is the real sender, so the datagram goes out over UDP to the fake
    // gateway's port.
    EXPECT_TRUE(scan.Trigger(addresses, &SendSpectralScanRequest));
    // Requested already: not sent again until answered.
    EXPECT_FALSE(scan.Trigger(addresses, &SendSpectralScanRequest));
    GatewayLinks::SetForwarderSockets(nullptr, nullptr);

    std::optional<FakeForwarder::Bytes> datagram = gateway.Receive(10000);
    ASSERT_TRUE(datagram.has_value());
    ASSERT_GT(datagram->size(), 4u);
    // Header: version 2, two zero bytes, then identifier 6.
    EXPECT_EQ(FakeForwarder::Bytes(datagram->begin(), datagram->begin() + 4), (FakeForwarder::Bytes{2, 0, 0, 6}));
    // Only the request fields and the current range's start and stop are sent, with sorted keys
    // and compact form, followed by a newline. Enabled, interval and the range list stay behind.
    EXPECT_EQ(std::string(datagram->begin() + 4, datagram->end()),
              R"({"scan":{"bandwidth":125,"floor":-110,"offset":-4,"samples":100,"start":867000000,"step":100000,)"
              R"("stop":869000000}})"
              "\n");
    // Confirms that the refused second Trigger really sent nothing.
    EXPECT_TRUE(gateway.ReceivesNothing(200));
}

TEST(SpectralScanTest, ResultsAdvanceThroughTheRangesAndOnlyTheCurrentOneCounts) {
    SpectralScan scan;
    scan.Configure(ValidSettings(R"([{"start": 863000000, "stop": 865000000}, {"start": 867000000, "stop": 869000000}])"));
    // A result for a range that is not current is refused and does not advance the scan.
    EXPECT_FALSE(scan.TakeResult(867000000, 869000000));
    EXPECT_TRUE(scan.TakeResult(863000000, 865000000));
    EXPECT_EQ(scan.Snapshot().currentRange, 1);
    EXPECT_TRUE(scan.TakeResult(867000000, 869000000));
    // The last range stays current once done.
    EXPECT_EQ(scan.Snapshot().currentRange, 1);
    EXPECT_TRUE(scan.Snapshot().ranges[1].done);
}

// The thread's passes with a sleep that only counts: with duration 10 and
// stop criterion 1, the scan ends at the first sweep completed once 600
// one-second passes have gone by; the interval sleeps are not counted.
TEST(SpectralScanTest, DurationCountsOnlyOneSecondPasses) {
    SpectralScan scan;
    scan.Configure(ValidSettings(R"([{"start": 863000000, "stop": 865000000}, {"start": 867000000, "stop": 869000000}])"));
    scan.Configure(Parse(R"({"duration": 10, "stopCriteria": 1})"));
    InstantGateway gateway{scan, {}};
    uint32_t passes = 0;
    uint32_t intervals = 0;
    // The sleep function gets a count of milliseconds and returns whether to go on. 1000 ms marks
    // a pass and 60000 ms an interval wait. The cap of 100000 passes only guards against a run
    // that never ends.
    RunSpectralScan(scan, gateway.Addresses(), gateway.Sender(), [&](uint32_t ms) {
        passes += ms == 1000 ? 1 : 0;
        intervals += ms == 60000 ? 1 : 0;
        return passes < 100000;
    });
    // Each sweep: one pass per range and one that completes it.
    EXPECT_EQ(passes, 600u);
    // 600 passes at three per sweep (two ranges plus the completing pass) give 200 sweeps. That
    // means 199 interval waits between them and two requests per sweep, 400 in all.
    EXPECT_EQ(scan.Snapshot().sweepsCompleted, 200u);
    EXPECT_EQ(intervals, 199u);
    EXPECT_EQ(gateway.requests.size(), 400u);
}

TEST(SpectralScanTest, StopCriterionTwoEndsAtTheLimitAndNeverWithLimitZero) {
    struct Case {
        uint32_t limit;
        uint32_t sweeps;
    };
    // A limit of 3 ends after three sweeps. A limit of 0 never ends on its own. With one range
    // each sweep takes two passes, so the cap of 100 passes allows exactly 50 sweeps.
    for (const Case c : {Case{3, 3}, Case{0, 50}}) {
        SpectralScan scan;
        scan.Configure(ValidSettings(R"([{"start": 867000000, "stop": 869000000}])"));
        Json::Value stop = Parse(R"({"stopCriteria": 2})");
        stop["limit"] = c.limit;
        scan.Configure(stop);
        InstantGateway gateway{scan, {}};
        uint32_t passes = 0;
        // Bounded: a scan that never stops is stopped after 100 passes.
        RunSpectralScan(scan, gateway.Addresses(), gateway.Sender(), [&](uint32_t ms) {
            passes += ms == 1000 ? 1 : 0;
            return passes <= 100;
        });
        EXPECT_EQ(scan.Snapshot().sweepsCompleted, c.sweeps) << c.limit;
    }
}

TEST(SpectralScanTest, DisabledScanEndsAtOnce) {
    SpectralScan scan;
    scan.Configure(ValidSettings(R"([{"start": 867000000, "stop": 869000000}])"));
    scan.Configure(Parse(R"({"enabled": false})"));
    InstantGateway gateway{scan, {}};
    uint32_t sleeps = 0;
    RunSpectralScan(scan, gateway.Addresses(), gateway.Sender(), [&](uint32_t) { return ++sleeps < 10; });
    // The loop returns before asking for any sleep at all.
    EXPECT_EQ(sleeps, 0u);
    EXPECT_TRUE(gateway.requests.empty());
}

// Formats a time as UTC "YYYY-MM-DD HH:MM:SS", the form used for the startAt setting.
std::string UtcText(time_t at) {
    tm broken{};
    gmtime_r(&at, &broken);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken);
    return text;
}

// The real server with a schedule in its configuration (read when it writes
// the forwarder configuration and then serves): a gateway that pulled gets the
// first range about a second after the start time, and the next range once it
// has answered the first.
TEST(BlackBoxSpectralScanTest, GatewayIsAskedForEachRangeFromTheStartTime) {
    TempDir root;
    // Writing a placeholder creates the var folder passed as --var-run.
    root.Write("var/.keep", "");
    const uint16_t upstream = FreeUdpPort();
    const uint16_t downstream = FreeUdpPort();
    Json::Value config(Json::objectValue);
    config["db"] = root.File("data/nimbra.db");
    config["log"]["console"] = true;
    config["log"]["level"] = 60;
    config["network"]["eui"] = "0011223344556677";
    config["network"]["key"] = "000102030405060708090a0b0c0d0e0f";
    config["lora"]["frequencyBand"] = "EU868";
    config["udp"]["upstreamPort"] = upstream;
    config["udp"]["downstreamPort"] = downstream;
    config["udp"]["appPortUp"] = FreeUdpPort();
    config["udp"]["appPortDown"] = FreeUdpPort();
    config["mqtt"]["enabled"] = false;
    // Starting six seconds ahead leaves time for the server to come up and for the gateway to pull
    // before the scan begins.
    const time_t startAt = time(nullptr) + 6;
    config["spectralScan"] =
        ValidSettings(R"([{"start": 863000000, "stop": 865000000}, {"start": 867000000, "stop": 869000000}])");
    config["spectralScan"]["startAt"] = UtcText(startAt);
    std::string path = root.Write("nimbra.conf", config.toStyledString());
    // The --lora-eui value is the same EUI the fake gateway below identifies itself with.
    NimbraProcess server({"-c", path, "--var-run", root.Path() + "/var", "--lora-path", root.Path() + "/lora",
                          "--lora-eui", "0016c001ff10a235"},
                         root.Path());
    // The server's output is shown if it never starts serving on the upstream port.
    ASSERT_TRUE(server.WaitUntilServing(upstream)) << server.Output();

    FakeForwarder gateway(0x0016C001FF10A235ULL);
    FakeForwarder::Bytes request;
    // PULL_DATA until acknowledged: the gateway is then listed with its address.
    for (int attempt = 0; attempt < 20; ++attempt) {
        gateway.Send(downstream, gateway.PullData());
        std::optional<FakeForwarder::Bytes> answer = gateway.Receive(500);
        // Byte 3 equal to 4 is the acknowledgement. At most 20 tries are made, and the test goes
        // on either way.
        if (answer && answer->size() >= 4 && (*answer)[3] == 4) break;
    }
    // Returns the next scan request (version 2, identifier 6) before the deadline, skipping any
    // other datagram. It returns null if none arrives in time.
    auto nextRequest = [&](uint32_t timeoutMs) -> Json::Value {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<FakeForwarder::Bytes> datagram = gateway.Receive(200);
            if (datagram && datagram->size() > 4 && (*datagram)[0] == 2 && (*datagram)[3] == 6)
                return Parse(std::string(datagram->begin() + 4, datagram->end()));
        }
        return Json::Value();
    };
    Json::Value first = nextRequest(15000);
    const time_t firstAt = time(nullptr);
    ASSERT_FALSE(first.isNull()) << server.Output();
    EXPECT_GE(firstAt, startAt);
    // Four seconds of slack cover the roughly one-second delay and the 200 ms polling.
    EXPECT_LE(firstAt, startAt + 4);
    EXPECT_EQ(first["scan"]["start"].asUInt(), 863000000u);
    EXPECT_EQ(first["scan"]["stop"].asUInt(), 865000000u);
    EXPECT_EQ(first["scan"]["bandwidth"].asUInt(), 125u);

    // Answering the first range in PUSH_DATA moves the server on to the second range.
    gateway.Send(upstream, gateway.PushData(R"({"spectral_scan":{"start":863000000,"stop":865000000,"data":[]}})"));
    Json::Value second = nextRequest(5000);
    ASSERT_FALSE(second.isNull()) << server.Output();
    EXPECT_EQ(second["scan"]["start"].asUInt(), 867000000u);
    EXPECT_EQ(second["scan"]["stop"].asUInt(), 869000000u);

    // SIGTERM takes the server's shutdown path. Only the exit within the time limit is checked,
    // not the status.
    server.Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(server.WaitForExit(15000, status));
}

}  // namespace
