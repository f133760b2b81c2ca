#pragma once
// Two nodes of a redundant pair (their real state machines) over a simulated
// link, in simulated time: the link may go down, lose one way, lose half of
// everything or delay beyond a heartbeat; either node may be killed,
// restarted, paused and resumed; the console may ask "failover start" and
// "failover stop"; devices join and send uplinks at whichever node serves.
// The database hand-over is simulated as the shell does it (header and
// frames with echoes, resends, time-outs, the snapshot and the install), and
// each node's database is a map of devices to sessions that outlives a
// kill; a merge keeps per device the later session and the higher counter.
//
// After every step the run checks what the pair promises:
// - while the link is whole, both nodes serve at most one heartbeat interval
//   plus 2 s from the moment the link and the nodes last changed;
// - some node serves within two heartbeat intervals plus 2 s whenever a node
//   runs (is neither dead nor paused);
// - the console's replies: "failover stop" answers OK only when the primary
//   serves, ERROR only when it does not; "failover start" answers OK on the
//   primary and ERROR on the secondary;
// - once both nodes have run on a whole link for the settling time, the node
//   that serves is the primary (or the secondary during a forced failover)
//   and knows every device either node answered a join, with its latest
//   session and counter.
//
// A case is a script of timed events (SimulationCase::Text prints one, Parse
// reads it back), so that a seed that fails becomes a fixed case.

#include <cstdint>
#include <string>
#include <vector>

namespace PairSimulation {

enum class EventKind : uint8_t {
    Kill,
    Start,
    Pause,
    Resume,
    LinkDown,
    LinkWhole,
    LossToPrimary,
    LossToSecondary,
    HalfLoss,
    SlowLink,
    FailoverStart,
    FailoverStop,
    Join,
    Uplink,
};

struct Event {
    uint64_t atMs = 0;
    EventKind kind = EventKind::Join;
    // 0: the primary, 1: the secondary (node events and the console).
    uint32_t node = 0;
    // Join and Uplink.
    uint32_t device = 0;
};

struct Case {
    uint32_t heartbeatMs = 20000;
    uint32_t failoverMs = 5000;
    // Link delays and losses, snapshot and install times, frame counts and
    // which node a device is heard by when both serve.
    uint64_t seed = 1;
    std::vector<Event> events;

    // The script: a first line "heartbeat <ms> failover <ms> seed <n>", then
    // one event a line: "<ms> <event> [primary|secondary] [<device>]".
    std::string Text() const;
    // False (with `error`) for a script that does not parse.
    static bool Parse(const std::string& text, Case& out, std::string& error);
};

// A case drawn from `seed`: intervals, a few dozen events and their times.
Case RandomCase(uint64_t seed);

// What a run went through.
struct Statistics {
    uint64_t events = 0;
    uint64_t joinsAnswered = 0;
    uint64_t uplinksAnswered = 0;
    uint64_t handOversStored = 0;
    uint64_t pullsStored = 0;
    uint64_t transfersNotStored = 0;
    uint64_t forcedTakeOvers = 0;
    uint64_t settledChecks = 0;
    // Both nodes serving on a whole link (from the moment it was calm), and
    // no node serving while one ran: the longest of each, as a share of its
    // limit (a heartbeat interval and 2 s, two and 2 s).
    double largestOverlapShare = 0.0;
    double largestGapShare = 0.0;
    // Stretches of both nodes serving that began while half of the
    // datagrams were lost each way, and those of them longer than a
    // heartbeat interval and 2 s (measured, not a failure: the first
    // exchange that gets through ends one); [1] those that began during a
    // forced failover, [0] the others.
    uint64_t lossyOverlaps[2] = {0, 0};
    uint64_t lossyOverlapsOverLimit[2] = {0, 0};
};

struct Result {
    bool passed = true;
    // What was broken, at what time.
    std::string failure;
    // The last steps of both nodes before the failure.
    std::string trace;
    uint64_t simulatedMs = 0;
    Statistics statistics;
};

Result Run(const Case& simulationCase);

// The sums and longest times of many runs.
class Totals {
public:
    void Add(const Result& result);
    std::string Text() const;

private:
    uint64_t runs_ = 0;
    uint64_t simulatedMs_ = 0;
    Statistics sum_;
};

}  // namespace PairSimulation
