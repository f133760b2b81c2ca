/*
 * Exercises the process-wide counters networkStatistics and reportedStatistics: loading and saving
 * them through StatsClient, converting them to JSON with join-response figures, ParseNumberText,
 * and concurrent increments. The fixture resets both globals before and after each test, because
 * they outlive any single database.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Database/NetworkStatistics.h"
#include "DatabaseFixture.h"
#include "Support/LogCapture.h"

namespace {

class NetworkStatisticsTest : public DatabaseFixture {
protected:
    NetworkStatisticsTest() {
        networkStatistics.Reset();
        reportedStatistics.Reset();
    }
    ~NetworkStatisticsTest() override {
        networkStatistics.Reset();
        reportedStatistics.Reset();
    }
};

TEST_F(NetworkStatisticsTest, NewDatabaseLoadsZeroCounters) {
    // This is set before the load to show that constructing StatsClient overwrites the counters
    // from a fresh database.
    networkStatistics.rx_pkts = 5;
    StatsClient stats(db->GetSqlDb());
    Json::Value json;
    StatisticsToJson(json, networkStatistics);
    // StatisticsToJson writes 34 members, all of them zero here.
    EXPECT_EQ(json.size(), 34u);
    for (const std::string& name : json.getMemberNames()) EXPECT_EQ(json[name].asUInt(), 0u) << name;
}

TEST_F(NetworkStatisticsTest, SavedCountersComeBackAndUnstoredOnesRestartFromZero) {
    StatsClient stats(db->GetSqlDb());
    networkStatistics.rx_mic_fails = 1;
    networkStatistics.rx_joins_ok = 2;
    networkStatistics.pkts_ping_slot = 3;
    networkStatistics.tx_ack_dups = 4;
    networkStatistics.pkts_missed = 5;
    networkStatistics.rx_joins_too_late = 6;
    // Save writes the counters into network_statistics, partly under different column names.
    stats.Save();
    EXPECT_EQ(Row("SELECT mic_fails, join_requests_ok, pkt_ping_slot, tx_ack_dups FROM network_statistics;"),
              "1|2|3|4");
    networkStatistics.Reset();
    // Constructing a StatsClient loads the saved values into networkStatistics and also into
    // reportedStatistics.
    StatsClient reloaded(db->GetSqlDb());
    EXPECT_EQ(networkStatistics.rx_mic_fails, 1u);
    EXPECT_EQ(networkStatistics.rx_joins_ok, 2u);
    EXPECT_EQ(networkStatistics.pkts_ping_slot, 3u);
    EXPECT_EQ(networkStatistics.tx_ack_dups, 4u);
    // pkts_missed was set to 5 but comes back 0, so it is not among the saved columns.
    EXPECT_EQ(networkStatistics.pkts_missed, 0u);
    EXPECT_EQ(reportedStatistics.rx_joins_ok, 2u);
    EXPECT_EQ(reportedStatistics.tx_ack_dups, 4u);
}

TEST_F(NetworkStatisticsTest, EmptyColumnsReadAsAllOnesAndAMissingRowKeepsTheCounters) {
    // A NULL column loads as 0xFFFFFFFF rather than 0.
    Exec("UPDATE network_statistics SET crc_errors = NULL;");
    {
        StatsClient stats(db->GetSqlDb());
        EXPECT_EQ(networkStatistics.rx_crc_errors, 0xFFFFFFFFu);
    }
    // Without a row the load fails and logs, and the counters keep their values, so rx_pkts stays
    // 9.
    Exec("DELETE FROM network_statistics;");
    networkStatistics.rx_pkts = 9;
    LogCapture log;
    StatsClient stats(db->GetSqlDb());
    EXPECT_TRUE(log.Contains("Failed to retrieve statistics from DB"));
    EXPECT_EQ(networkStatistics.rx_pkts, 9u);
}

TEST_F(NetworkStatisticsTest, JoinResponseFiguresComeFromTheSortedTimes) {
    // Ten times sort to 10 through 100, which gives an average of 55 and percentiles of 90, 70, 30
    // and 10. An empty list gives all zeros. Two 0xFFFFFFFF times still average to 0xFFFFFFFF, so
    // the sum does not wrap at 32 bits.
    struct Case {
        std::vector<uint32_t> times;
        uint32_t avg, p90, p70, p30, p10;
    } cases[] = {
        {{}, 0, 0, 0, 0, 0},
        {{250}, 250, 250, 250, 250, 250},
        {{100, 90, 80, 70, 60, 50, 40, 30, 20, 10}, 55, 90, 70, 30, 10},
        {{7, 5}, 6, 7, 5, 5, 5},
        {{0xFFFFFFFF, 0xFFFFFFFF}, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        networkStatistics.joinResponseTimes = c.times;
        Json::Value json;
        StatisticsToJson(json, networkStatistics);
        EXPECT_EQ(json["join_response_avg"].asUInt(), c.avg);
        EXPECT_EQ(json["join_response_90"].asUInt(), c.p90);
        EXPECT_EQ(json["join_response_70"].asUInt(), c.p70);
        EXPECT_EQ(json["join_response_30"].asUInt(), c.p30);
        EXPECT_EQ(json["join_response_10"].asUInt(), c.p10);
        // StatisticsToJson leaves joinResponseTimes sorted in place.
        EXPECT_TRUE(std::is_sorted(networkStatistics.joinResponseTimes.begin(),
                                   networkStatistics.joinResponseTimes.end()));
    }
}

TEST(ParseNumberTextTest, ReadsDecimalOrPrefixedHexUpToTheFirstOtherCharacter) {
    // Hex needs the 0x prefix, and digits stop at the first other character. Empty or non-numeric
    // text gives -1, and so does 4294967295, which does not fit int32. With separators on, 1:2
    // skips the colon and reads 12.
    struct Case {
        const char* text;
        bool separators;
        int32_t value;
    } cases[] = {
        {"0x1A", false, 26}, {"12ab", false, 12}, {"", false, -1},  {"1:2", true, 12},
        {"1:2", false, 1},   {"x", false, -1},    {"4294967295", false, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseNumberText(c.text, false, c.separators), c.value) << c.text;
}

TEST_F(NetworkStatisticsTest, CountersRaisedFromManyThreadsLoseNoCount) {
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 8; ++t)
        threads.emplace_back([] {
            // 8 threads times 50000 increments must total 400000, which holds only if ++ on
            // rx_pkts is atomic.
            for (int32_t i = 0; i < 50000; ++i) ++networkStatistics.rx_pkts;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(networkStatistics.rx_pkts, 400000u);
}

}  // namespace
