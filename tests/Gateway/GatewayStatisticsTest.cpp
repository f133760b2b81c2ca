/*
 * Drives the server's handling of forwarder `stat` reports end to end: a FakeForwarder sends
 * PUSH_DATA datagrams to a ProtocolServer, and the tests then read the gateway's summed counters,
 * status count and averaged position from the global gateway list. Cloud requests are caught by a
 * sender installed through GatewayLinks, and gateway events are read from the application event
 * queue. Every test must call Announce before Push, since the PULL_DATA is what makes the gateway
 * findable. The last test calls Gateway::ReportStatistics directly to reach the periodic reset
 * without going through the network.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Device/MqttMessageQueue.h"
#include "Gateway/Gateway.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "ProtocolServer.h"
#include "Support/FakeForwarder.h"
#include "Support/LogCapture.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"

namespace {

// Each call yields a new EUI, so gateways registered in the process-wide list by earlier tests are
// never found again by a later one.
uint64_t NextEui() {
    static uint64_t next = 0x00800000c0000100ULL;
    return next++;
}

// On a parse error the test is marked failed, but the value is still returned, so callers go on
// with whatever was read.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors << text;
    return value;
}

// A plain `stat` object of second `second` with the forwarder's counters.
std::string Stat(uint32_t second, uint32_t rxnb, double ackr = 100.0, const std::string& more = "") {
    // Builds e.g. Stat(5, 3) as time "…10:00:05 GMT" with rxnb, rxok and rxfw all 3, ackr 100,
    // dwnb 2 and txnb 1; `more` must start with a comma, because it is spliced in before the
    // closing braces of `stat`.
    std::ostringstream stat;
    stat << R"({"stat":{"time":"2024-01-01 10:00:)" << (second < 10 ? "0" : "") << second << R"( GMT","rxnb":)"
         << rxnb << R"(,"rxok":)" << rxnb << R"(,"rxfw":)" << rxnb << R"(,"ackr":)" << ackr
         << R"(,"dwnb":2,"txnb":1)" << more << "}}";
    return stat.str();
}

class GatewayStatisticsTest : public ::testing::Test {
protected:
    GatewayStatisticsTest() : forwarder(NextEui()) {
        // The sender may run on a server worker thread while the test thread reads the requests,
        // so both sides take `mutex`.
        GatewayLinks::SetCloudSender([this](const std::string& request) {
            std::lock_guard<std::mutex> guard(mutex);
            requests.push_back(ParseJson(request));
            return true;
        });
        // Drains events left by earlier tests, so that the queue only holds what this test causes.
        while (ApplicationEventQueue().PopFront()) {
        }
    }
    // Configuration, serial and sender are process-wide, so each test restores them for the next
    // one.
    ~GatewayStatisticsTest() override {
        GatewayLinks::SetCloudSender(nullptr);
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument() = Json::Value(Json::objectValue);
        GatewaySerial.clear();
    }

    void Push(const std::string& body) {
        forwarder.Send(server.UpstreamPort(), forwarder.PushData(body));
        // `sent` counts every datagram of this fixture; waiting for that total makes the server's
        // processing finish before the test reads any state. The ASSERTs only leave this helper,
        // so a caller's next steps still run after a failure.
        ASSERT_TRUE(server.WaitProcessed(++sent));
        ASSERT_TRUE(forwarder.Receive());
    }
    void Announce() {
        forwarder.Send(server.DownstreamPort(), forwarder.PullData());
        ASSERT_TRUE(server.WaitProcessed(++sent));
        ASSERT_TRUE(forwarder.Receive());
        // Registration happens on the pull, so `gateway` stays null until Announce succeeds.
        gateway = Gateways().Find(forwarder.Eui());
        ASSERT_TRUE(gateway);
    }
    void EnableReports() {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument()["network"]["orrinEnabled"] = true;
        ConfigurationDocument()["network"]["orrinGatewayStats"] = true;
    }
    std::vector<Json::Value> Requests() {
        std::lock_guard<std::mutex> guard(mutex);
        return requests;
    }
    // The sums, count and position are read under the list lock, as the
    // receive workers write them under it.
    GatewayStatus Sums() {
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        return gateway->GetStatistics();
    }
    uint32_t StatCounter() {
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        return gateway->StatCounter();
    }
    uint16_t PositionSamples() {
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        return gateway->PositionSamples();
    }
    GatewayPosition Position() {
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        return gateway->Position();
    }
    std::string Eui() const { return U64ToHex(forwarder.Eui(), 16, '-'); }

    // Constructed before `server` and destroyed after it, so it captures everything the server
    // logs.
    LogCapture log;
    ProtocolServer server;
    FakeForwarder forwarder;
    GatewayMemoryList::Pointer gateway;
    size_t sent = 0;
    std::mutex mutex;
    std::vector<Json::Value> requests;
};

TEST_F(GatewayStatisticsTest, StatusesAreSummedAndARepeatIsIgnored) {
    Announce();
    // The second identical status repeats the first exactly and is dropped, leaving one status
    // with rxnb 10.
    Push(Stat(1, 10));
    Push(Stat(1, 10));
    EXPECT_EQ(StatCounter(), 1u);
    EXPECT_EQ(Sums().rxCount, 10u);
    Push(Stat(2, 10));
    Push(Stat(2, 10));  // a repeat once the sums differ from it: still not counted twice
    EXPECT_EQ(StatCounter(), 2u);
    // Totals: rx 10+10+7 = 27, dwnb 3×2 = 6, txnb 3×1 = 3, and the kept time is second 2.
    Push(Stat(2, 7));  // same time, other counters: taken in
    const GatewayStatus sums = Sums();
    EXPECT_EQ(StatCounter(), 3u);
    EXPECT_EQ(sums.rxCount, 27u);
    EXPECT_EQ(sums.rxOk, 27u);
    EXPECT_EQ(sums.rxForwarded, 27u);
    EXPECT_EQ(sums.downlinkCount, 6u);
    EXPECT_EQ(sums.txCount, 3u);
    EXPECT_EQ(sums.time.second, 2u);
    // No extended keys were sent, so the gateway is taken as the plain card.
    EXPECT_EQ(gateway->TotalChannels(), Gateway::PlainCardChannels);
}

TEST_F(GatewayStatisticsTest, AckRateIsARunningAverage) {
    Announce();
    // Each new ackr (percent) is averaged with the previous rate: 100 gives 1.0, then (1.0+0)/2 =
    // 0.5, then (0.5+0)/2 = 0.25.
    const float expected[] = {1.0f, 0.5f, 0.25f};
    const double ackr[] = {100.0, 0.0, 0.0};
    for (uint32_t i = 0; i < 3; ++i) {
        Push(Stat(i + 1, 1, ackr[i]));
        EXPECT_FLOAT_EQ(Sums().ackRate, expected[i]) << i;
    }
}

TEST_F(GatewayStatisticsTest, ExtendedLayoutNeedsAllFifteenKeys) {
    Announce();
    const std::string extended =
        R"(,"hal":"5.1.0","boot":"2024-01-01 09:00:00 GMT","lmok":1,"lmst":2,"temp":-5,"fpga":33,"dsp":31)";
    Push(Stat(1, 5, 100.0, extended));
    // Extended keys without lmnw make the whole status rejected: it is not counted and it sets no
    // channel count.
    EXPECT_TRUE(log.Contains("Message rejected - Missing 'lmnw' data member"));
    EXPECT_EQ(StatCounter(), 0u);
    EXPECT_EQ(gateway->TotalChannels(), 0);

    // With lmnw and lpps added the layout is complete, and the gateway is taken as the geolocation
    // card.
    Push(Stat(1, 5, 100.0, extended + R"(,"lmnw":0,"lpps":4)"));
    EXPECT_EQ(StatCounter(), 1u);
    EXPECT_EQ(gateway->TotalChannels(), Gateway::GeolocationCardChannels);

    log.Clear();
    // A lone "hal" key is accepted as the plain layout.
    Push(Stat(2, 5, 100.0, R"(,"hal":"5.0.9")"));
    EXPECT_FALSE(log.Contains("Message rejected"));
    EXPECT_EQ(StatCounter(), 2u);

    // Without txnb even the plain layout is rejected.
    Push(R"({"stat":{"time":"2024-01-01 10:00:09 GMT","rxnb":1,"rxok":1,"rxfw":1,"ackr":100,"dwnb":0}})");
    EXPECT_TRUE(log.Contains("Message rejected - Missing 'txnb' data member"));
}

TEST_F(GatewayStatisticsTest, EveryFifteenthStatusIsReportedAsDeltasToTheCloudAndAsAnEvent) {
    GatewaySerial = "SER-4711";
    EnableReports();
    Announce();
    // Raised before any report, so it must appear in the first report.
    gateway->counters.uplinks += 4;
    uint32_t rxSum = 0;
    for (uint32_t i = 1; i <= 14; ++i) {
        Push(Stat(i, i));
        rxSum += i;
    }
    EXPECT_TRUE(Requests().empty());
    Push(Stat(15, 15));
    rxSum += 15;

    const std::vector<Json::Value> sent = Requests();
    ASSERT_EQ(sent.size(), 1u) << "no position yet, so only the statistics request";
    EXPECT_EQ(sent[0]["path"].asString(), "m1/gateways/" + Eui() + "/gateway_statistics");
    EXPECT_FALSE(sent[0].isMember("method"));
    EXPECT_EQ(sent[0]["request"]["id"].asString(), Eui());
    EXPECT_EQ(sent[0]["request"]["data"]["type"].asString(), "gateway_statistics");
    const Json::Value& attributes = sent[0]["request"]["data"]["attributes"];
    EXPECT_EQ(attributes["stelvar_serial"].asString(), "SER-4711");
    // rxSum is 1+2+…+15 = 120, and tx_count is 15 statuses × 1.
    EXPECT_EQ(attributes["rx_count"].asUInt(), rxSum);
    EXPECT_EQ(attributes["tx_count"].asUInt(), 15u);
    EXPECT_EQ(attributes["uplinks"].asUInt(), 4u);
    EXPECT_EQ(attributes["rx_ch_fsk_2"].asUInt(), 0u);
    EXPECT_DOUBLE_EQ(attributes["ack_rate"].asDouble(), 1.0);
    // One attribute per gateway counter plus seven statistics fields, serial included.
    EXPECT_EQ(attributes.size(), GatewayCounters::Count + 7);

    std::unique_ptr<MqttMessage> event = ApplicationEventQueue().PopFront();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->eui, Eui());
    EXPECT_EQ(event->event, "gateway_stats");
    const std::string payload(event->payload.begin(), event->payload.begin() + event->length);
    EXPECT_NE(payload.back(), '\n');
    EXPECT_EQ(ParseJson(payload), attributes);

    // The next report carries what happened since this one.
    gateway->counters.uplinks += 1;
    // Fifteen more statuses of rxnb 2 each: the second report holds 30, not 150, and only the one
    // uplink added since the first report.
    for (uint32_t i = 16; i <= 30; ++i) Push(Stat(i, 2));
    ASSERT_EQ(Requests().size(), 2u);
    const Json::Value next = Requests()[1]["request"]["data"]["attributes"];
    EXPECT_EQ(next["rx_count"].asUInt(), 30u);
    EXPECT_EQ(next["uplinks"].asUInt(), 1u);
}

TEST_F(GatewayStatisticsTest, NoReportWithoutBothCloudSwitches) {
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument()["network"]["orrinEnabled"] = true;
        // The string "true" is not a boolean, and the test shows it does not count as enabled, so
        // no report is sent even at the fifteenth status.
        ConfigurationDocument()["network"]["orrinGatewayStats"] = "true";
    }
    Announce();
    for (uint32_t i = 1; i <= 15; ++i) Push(Stat(i, 1));
    EXPECT_EQ(StatCounter(), 15u);
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(ApplicationEventQueue().Empty());
}

TEST_F(GatewayStatisticsTest, PositionNeedsFiveAgreeingStatusesAndAJumpStartsAgain) {
    EnableReports();
    Announce();
    // Builds the `more` suffix with ten significant digits, so that small latitude steps survive
    // formatting.
    auto position = [](double latitude, double longitude, int altitude) {
        std::ostringstream more;
        more.precision(10);
        more << R"(,"lati":)" << latitude << R"(,"long":)" << longitude << R"(,"alti":)" << altitude;
        return more.str();
    };
    Push(Stat(1, 1, 100.0, position(46.5, 6.6, 400)));
    EXPECT_EQ(PositionSamples(), 1u);
    for (uint32_t i = 2; i <= 4; ++i) Push(Stat(i, 1, 100.0, position(46.5005, 6.6, 410)));
    EXPECT_EQ(PositionSamples(), 4u);
    // The new latitude is far enough from the average of the first four to count as a jump: the
    // sample count restarts at 1 and the position is taken as sent.
    Push(Stat(5, 1, 100.0, position(46.502, 6.6, 400)));  // 0.0015 from the average: a jump
    EXPECT_EQ(PositionSamples(), 1u);
    EXPECT_DOUBLE_EQ(Position().latitude, 46.502);

    for (uint32_t i = 6; i <= 9; ++i) Push(Stat(i, 1, 100.0, position(46.502, 6.6, 400)));
    EXPECT_EQ(PositionSamples(), 5u);
    // Once five samples are held, each new one moves the average by a fifth of the difference:
    // 46.502 − 46.502/5 + 46.5025/5 = 46.5021.
    Push(Stat(10, 1, 100.0, position(46.5025, 6.6, 405)));
    EXPECT_EQ(PositionSamples(), 6u);
    EXPECT_DOUBLE_EQ(Position().latitude, 46.502 - 46.502 / 5 + 46.5025 / 5);
    EXPECT_DOUBLE_EQ(Position().altitude, 400.0 - 400.0 / 5 + 405.0 / 5);

    // A status without all three coordinates leaves the position alone.
    Push(Stat(11, 1, 100.0, R"(,"lati":1.0,"long":2.0)"));
    EXPECT_EQ(PositionSamples(), 6u);

    // The fifteenth status triggers the reports; a position now exists, so a gateway PUT follows
    // the statistics request.
    for (uint32_t i = 12; i <= 15; ++i) Push(Stat(i, 1));
    const std::vector<Json::Value> sent = Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["path"].asString(), "m1/gateways/" + Eui());
    EXPECT_EQ(sent[1]["method"].asString(), "PUT");
    EXPECT_EQ(sent[1]["request"]["data"]["type"].asString(), "gateways");
    EXPECT_DOUBLE_EQ(sent[1]["request"]["data"]["attributes"]["latitude"].asDouble(), Position().latitude);
    EXPECT_TRUE(sent[1]["request"]["data"]["attributes"].isMember("stelvar_serial"));
}

TEST(GatewayStatisticsResetTest, SumsStartAfreshAfterTheReportOfThe4320thStatus) {
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument()["network"]["orrinEnabled"] = true;
        ConfigurationDocument()["network"]["orrinGatewayStats"] = true;
    }
    std::vector<Json::Value> requests;
    GatewayLinks::SetCloudSender([&](const std::string& request) {
        requests.push_back(ParseJson(request));
        return true;
    });
    // Built directly and not registered with the server, so ReportStatistics is the only path
    // exercised.
    Gateway gateway(NextEui(), 2, nullptr);
    GatewayStatus status;
    status.time.Parse("2024-01-01T00:00:00Z");
    status.rxCount = status.rxOk = status.rxForwarded = status.downlinkCount = status.txCount = 1;
    status.rxCountSet = status.rxOkSet = status.rxForwardedSet = status.downlinkCountSet = status.txCountSet = true;
    status.ackRate = 0.5f;
    status.ackRateSet = true;
    // Changing the microseconds keeps each status from equalling the one before it, so none is
    // dropped as a repeat.
    for (uint32_t i = 1; i < Gateway::StatResetInterval; ++i) {
        status.time.microseconds = i;
        ASSERT_TRUE(gateway.ReportStatistics(status));
    }
    gateway.counters.micFails = 9;
    const size_t reportsBefore = requests.size();
    // The last status still differs from the one before it: second 1 instead of 0.
    status.time.microseconds = 0;
    status.time.second = 1;
    ASSERT_TRUE(gateway.ReportStatistics(status));

    ASSERT_EQ(requests.size(), reportsBefore + 1);
    const Json::Value& last = requests.back()["request"]["data"]["attributes"];
    // The report of the final status carries only the fifteen statuses since the previous report,
    // and the MIC failures set just before it.
    EXPECT_EQ(last["rx_count"].asUInt(), 15u);
    EXPECT_EQ(last["mic_fails"].asUInt(), 9u);

    // After that report the sums restart: counts go to zero but keep their set flags, the ack rate
    // goes back to 1.0, the time stays valid, and the counters are cleared.
    const GatewayStatus sums = gateway.GetStatistics();
    EXPECT_EQ(gateway.StatCounter(), 0u);
    EXPECT_EQ(sums.rxCount, 0u);
    EXPECT_TRUE(sums.rxCountSet);
    EXPECT_EQ(sums.txCount, 0u);
    EXPECT_FLOAT_EQ(sums.ackRate, 1.0f);
    EXPECT_TRUE(sums.time.valid);
    EXPECT_EQ(gateway.counters.micFails.load(), 0u);

    // There is no fixture here, so the global sender, configuration and event queue are restored
    // by hand.
    GatewayLinks::SetCloudSender(nullptr);
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    ConfigurationDocument() = Json::Value(Json::objectValue);
    while (ApplicationEventQueue().PopFront()) {
    }
}

}  // namespace
