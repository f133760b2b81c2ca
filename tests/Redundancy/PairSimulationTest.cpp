// The pair's two state machines over a simulated link: thousands of seeded
// event sequences, and fixed cases (the faults the pair had, and seeds that
// once failed), each checked after every step (PairSimulation.h).

#include <gtest/gtest.h>

#include <string>

#include "Redundancy/PairSimulation.h"

namespace {

using PairSimulation::Case;
using PairSimulation::Result;

// Sequences of each run in CI; bench/pair_simulation runs many more.
constexpr uint64_t Sequences = 8000;

std::string Report(const Case& simulationCase, const Result& result) {
    return result.failure + "\n--- case (a fixed case of PairSimulationTest) ---\n" + simulationCase.Text() +
           "--- last steps ---\n" + result.trace;
}

struct FixedCase {
    const char* what;
    const char* script;
};

// Times in ms; the node answering a join when both serve, link delays, copy
// and install times come from the seed.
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

TEST(PairSimulationTest, SeededSequencesKeepThePairsPromises) {
    for (uint64_t seed = 1; seed <= Sequences; ++seed) {
        const Case simulationCase = PairSimulation::RandomCase(seed);
        const Result result = PairSimulation::Run(simulationCase);
        ASSERT_TRUE(result.passed) << "seed " << seed << ": " << Report(simulationCase, result);
    }
}

// A failing seed's printed case runs again as written.
TEST(PairSimulationTest, PrintedCaseReadsBackAsTheSameCase) {
    const Case drawn = PairSimulation::RandomCase(2024);
    Case read;
    std::string error;
    ASSERT_TRUE(Case::Parse(drawn.Text(), read, error)) << error;
    EXPECT_EQ(read.Text(), drawn.Text());
    EXPECT_EQ(PairSimulation::Run(read).simulatedMs, PairSimulation::Run(drawn).simulatedMs);
    EXPECT_FALSE(Case::Parse("heartbeat 1000 failover 500 seed 1\n10 wander primary\n", read, error));
    EXPECT_FALSE(Case::Parse("", read, error));
}

}  // namespace
