// Two nodes of the pair on the server's own shell, transfer, merge, join and
// uplink roads, time thread and relay, over a simulated link: seeded event
// sequences in parts that ctest runs side by side, and fixed cases (the
// faults the pair had, and seeds that once failed), each checked after every
// step (PairSimulation.h).

#include <gtest/gtest.h>

#include <string>

#include "Redundancy/PairSimulation.h"

namespace {

using PairSimulation::Case;
using PairSimulation::Result;

// Seeds 1 to Parts * SequencesPerPart run in CI; bench/pair_simulation runs
// many more. Parts small enough to stay well inside ctest's time-out under
// emulation on a loaded machine.
constexpr uint64_t Parts = 16;
constexpr uint64_t SequencesPerPart = 50;

std::string Report(const Case& simulationCase, const Result& result) {
    return result.failure + "\n--- case (a fixed case of PairSimulationTest) ---\n" + simulationCase.Text() +
           "--- last steps ---\n" + result.trace;
}

struct FixedCase {
    const char* what;
    const char* script;
};

// Times in ms; link delays, copy and install times, the page size and
// which gateways hear a device come from the seed.
const FixedCase FixedCases[] = {
    {"a hand-back answered after the request's answer time is taken and kept",
     "heartbeat 20000 failover 5000 seed 2\n"
     "0 start primary\n1000 start secondary\n20000 join 1\n40000 kill primary\n"
     "70000 join 2\n75000 uplink 2\n80000 start primary\n"},
    {"a device joined at the primary while the serving secondary was paused is kept",
     "heartbeat 20000 failover 5000 seed 12\n"
     "0 start primary\n1000 start secondary\n20000 join 1\n30000 link-down\n60000 pause secondary\n"
     "61000 link-whole\n70000 join 2\n75000 uplink 1\n90000 resume secondary\n"},
    {"a device joined at the secondary during a link outage is kept",
     "heartbeat 20000 failover 5000 seed 13\n"
     "0 start primary\n1000 start secondary\n20000 join 1\n30000 link-down\n60000 join 2\n61000 join 3\n"
     "62000 uplink 1\n63000 uplink 2\n90000 link-whole\n"},
    {"a forced failover holds through half of the messages lost, until failover stop",
     "heartbeat 20000 failover 5000 seed 14\n"
     "0 start primary\n1000 start secondary\n20000 failover-start primary\n60000 join 1\n70000 half-loss\n"
     "300000 link-whole\n"},
    {"a forced failover ends at failover stop and the secondary's joins are handed back",
     "heartbeat 20000 failover 5000 seed 15\n"
     "0 start primary\n1000 start secondary\n20000 failover-start primary\n60000 join 1\n65000 uplink 1\n"
     "70000 failover-stop primary\n"},
    {"a forced failover outlasts a restart of the secondary and a silence of it",
     "heartbeat 20000 failover 5000 seed 16\n"
     "0 start primary\n1000 start secondary\n20000 failover-start primary\n60000 kill secondary\n"
     "70000 join 1\n120000 join 2\n130000 start secondary\n140000 uplink 1\n"},
    // Device 2's request, heard by both gateways, waits in the paused
    // secondary's socket past the device's windows while the primary answers.
    {"a join request read late by the paused serving secondary of a forced failover changes nothing",
     "heartbeat 20000 failover 5000 seed 1\n"
     "0 start primary\n1000 start secondary\n20000 failover-start primary\n60000 join 1\n70000 pause secondary\n"
     "110000 join 2\n125000 resume secondary\n"},
    {"a join request read late by the paused serving secondary after a crash of the primary changes nothing",
     "heartbeat 20000 failover 5000 seed 1\n"
     "0 start primary\n1000 start secondary\n20000 join 1\n30000 kill primary\n60000 pause secondary\n"
     "61000 start primary\n70000 join 2\n85000 resume secondary\n"},
    // Device 1's uplink waits 4 s in the socket of the paused standby
    // secondary, whose gateway alone hears it (seed), and is relayed late.
    {"an uplink the stalled standby reads late reaches the application",
     "heartbeat 20000 failover 5000 seed 14\n"
     "0 start primary\n1000 start secondary\n20000 join 1\n40000 pause secondary\n40100 uplink 1\n"
     "44100 resume secondary\n"},
    // The primary answers device 2's second request in RX1 (its first one
    // left the two nodes with other join nonces for it, so the two accepts
    // give other sessions); the paused secondary reads its copy 5 s late and
    // answers in RX2, which the device no longer hears.
    {"a request answered in RX1 by the primary and in RX2 by the resumed secondary of a forced failover",
     "heartbeat 20000 failover 5000 seed 1\n"
     "0 start primary\n1000 start secondary\n20000 failover-start primary\n60000 join 1\n70000 pause secondary\n"
     "100000 join 2\n110000 join 2\n115000 resume secondary\n"},
    // Likewise with the primary back from a crash; the link is down for the
    // secondary's first seconds, so that it serves on past its RX2 hand-over.
    {"a request answered in RX1 by the primary back from a crash and in RX2 by the resumed secondary",
     "heartbeat 20000 failover 5000 seed 1\n"
     "0 start primary\n1000 start secondary\n20000 join 1\n30000 kill primary\n60000 pause secondary\n"
     "61000 start primary\n62000 join 2\n70000 join 2\n74000 link-down\n75000 resume secondary\n"
     "78000 link-whole\n"},
    // The primary plans device 1's accept and stalls past its windows.
    {"a join accept held up past its windows counts as not sent",
     "heartbeat 20000 failover 5000 seed 1\n"
     "0 start primary\n1000 start secondary\n20000 join 1\n22000 pause primary\n35000 resume primary\n"
     "40000 join 1\n"},
    // The secondary, its heartbeat's answer lost, serves in failover when the
    // link is whole again: the primary hands it the forced failover and stays
    // out of service.
    {"a primary that hands a forced failover over on a failover notice stays out of service",
     "heartbeat 16000 failover 2000 seed 1\n"
     "0 start primary\n5000 start secondary\n13000 failover-start primary\n17000 loss-to-secondary\n"
     "58000 link-whole\n"},
};

TEST(PairSimulationTest, FixedCasesKeepThePairsPromises) {
    for (const FixedCase& fixed : FixedCases) {
        SCOPED_TRACE(fixed.what);
        Case simulationCase;
        std::string error;
        ASSERT_TRUE(Case::Parse(fixed.script, simulationCase, error)) << error;
        const Result result = PairSimulation::Run(simulationCase);
        EXPECT_TRUE(result.passed) << Report(simulationCase, result);
    }
}

class PairSimulationSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PairSimulationSeeds, SeededSequencesKeepThePairsPromises) {
    const uint64_t first = GetParam() * SequencesPerPart + 1;
    for (uint64_t seed = first; seed < first + SequencesPerPart; ++seed) {
        const Case simulationCase = PairSimulation::RandomCase(seed);
        const Result result = PairSimulation::Run(simulationCase);
        ASSERT_TRUE(result.passed) << "seed " << seed << ": " << Report(simulationCase, result);
    }
}

INSTANTIATE_TEST_SUITE_P(PairSimulationTest, PairSimulationSeeds, ::testing::Range<uint64_t>(0, Parts));

// A failing seed's printed case runs again as written, to the same end.
TEST(PairSimulationTest, PrintedCaseReadsBackAsTheSameCase) {
    const Case drawn = PairSimulation::RandomCase(2024);
    Case read;
    std::string error;
    ASSERT_TRUE(Case::Parse(drawn.Text(), read, error)) << error;
    EXPECT_EQ(read.Text(), drawn.Text());
    const Result first = PairSimulation::Run(read);
    const Result again = PairSimulation::Run(drawn);
    EXPECT_EQ(first.simulatedMs, again.simulatedMs);
    EXPECT_EQ(first.statistics.events, again.statistics.events);
    EXPECT_EQ(first.statistics.settledChecks, again.statistics.settledChecks);
    EXPECT_EQ(first.statistics.devices.Text(), again.statistics.devices.Text());
    EXPECT_FALSE(Case::Parse("heartbeat 1000 failover 500 seed 1\n10 wander primary\n", read, error));
    EXPECT_FALSE(Case::Parse("heartbeat 1000 failover 500 seed 1\n10 join 9\n", read, error));
    EXPECT_FALSE(Case::Parse("", read, error));
}

}  // namespace
