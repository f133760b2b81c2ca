#pragma once
// Two nodes of a redundant pair running the server's own code for the pair,
// in simulated time: each node's process runs the real shell of its role
// (Redundancy: its loop, the state machine, the database transfer) on a
// thread of its own, taking turns with the simulation (PairSimulationTurns.h)
// on a link in memory (PairSimulationProcess.h); its database is a real one
// on small SQLite files of its own (LoraDatabase), copied, installed and
// merged (LoraDatabase::InstallReceived, DatabaseMerge) by the server's code;
// the marker of owed rows is the shell's own file. The serving side is the
// server's own too (PairSimulationNodeContext.h): a node reads its
// forwarders' datagrams with the server's datagram reading, join road
// (too-late rule, window choice, unsent marks) and uplink road, its time
// thread hands its downlinks over (or drops a join accept past its window),
// a node that stops serving drops the accepts it planned, and a node that
// does not serve relays with the server's relay rule (RelayedDatagram).
// Time is the clock seam's (a ManualClock that only the simulation moves),
// so a seed replays exactly.
//
// Modelled: the link (down, one way lost, half lost, held back one to two
// heartbeat intervals, or congested: three in ten datagrams held back up to
// 5 s and one in ten lost), the socket buffers (a paused node reads what
// waited in them when it resumes: the peer's messages, the forwarders'
// datagrams and the peer's downlinks), the relay's sending and the return of
// the peer's downlinks to the forwarder, the time a copy or an install
// takes, and the devices, gateways and forwarders (PairSimulationJoins.h:
// real LoRaWAN frames; a forwarder puts a downlink on the air when it comes
// before its air time; a device takes the accept of the first window that
// carried one).
// Events: kill, restart, pause and resume of either node, the link's
// changes, "failover start" and "failover stop" on either node, joins and
// uplinks.
//
// After every step the run checks what the pair promises:
// - serving, while the link is whole (it and the nodes left alone since a
//   moment called calm, and nothing sent while it was not whole still on its
//   way): both nodes serve at most until an exchange started while both
//   served and calm has gone through (the primary took a request of the
//   secondary and the secondary took its answer within the answer time),
//   and never longer than one heartbeat interval and 2 s from the calm. So a
//   node that starts or resumes may serve beside the other until the first
//   poll and answer that get through; on a link that is not whole both may
//   serve without a bound (stretches under half loss are measured);
// - some node serves within two heartbeat intervals plus 2 s whenever a node
//   runs (is neither dead nor paused), from the last datagram held back by a
//   slow link;
// - the console's replies: "failover stop" answers OK only when the primary
//   serves, ERROR only when it does not; "failover start" answers OK on the
//   primary and ERROR on the secondary;
// - a hand-over is done only once stored: the secondary stops owing its rows
//   (its marker is gone) only once the primary installed the very database
//   it copied for the hand-over;
// - every uplink that a gateway of a running node heard reaches the
//   application (some node publishes it), unless each of its copies was lost
//   to what the pair cannot help: the link lost it, its node was down or
//   killed, it reached a node that did not serve from a peer that relayed
//   it, or the node that read it did not know the device's session or the
//   gateway yet, or had a later uplink of it (Simulation::WhyUnserved);
// - a node that reads a join request past the device's windows (from when
//   it reached the node, or the peer for one relayed late) changes nothing
//   it stored for the device;
// - once both nodes have run on a whole link for the settling time (and at
//   the end), the node that serves is the primary (or the secondary during
//   a forced failover), it serves alone, and its database holds every device
//   with the session it took (also of a request both nodes answered in
//   time, one in each window) and, within it, at least the highest uplink
//   counter a node published. A device whose session a node may have
//   replaced beyond what the pair can know is not checked until its next
//   join: a copy of its request that a slow link held back past its windows,
//   or a node killed between planning its accept and handing it over (the
//   server loses what it stored since its last save, which the simulation's
//   disks keep).
//
// A case is a script of timed events (Case::Text prints one, Parse reads it
// back), so that a seed that fails becomes a fixed case.

#include <cstdint>
#include <string>
#include <vector>

#include "Redundancy/PairSimulationJoins.h"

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
    JitteryLink,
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
    // Link delays and losses, copy and install times, the database's page
    // size (and so a hand-over's frame count), the join road's times and
    // which gateways hear a device.
    uint64_t seed = 1;
    std::vector<Event> events;

    // The script: a first line "heartbeat <ms> failover <ms> seed <n>", then
    // one event a line: "<ms> <event> [primary|secondary] [<device>]".
    std::string Text() const;
    // False (with `error`) for a script that does not parse.
    static bool Parse(const std::string& text, Case& out, std::string& error);
};

// The event as a line of a script, without its time: "<event> [primary|secondary] [<device>]".
std::string Describe(const Event& event);

// A case drawn from `seed`: intervals, a few dozen events and their times.
Case RandomCase(uint64_t seed);

// What a run went through.
struct Statistics {
    uint64_t events = 0;
    // Device frames a node read more than a second after they reached its
    // socket (it was paused).
    uint64_t lateFrames = 0;
    // Uplinks the devices sent, those a node published, and copies lost to
    // what the pair cannot help (the link, a node down or neither serving,
    // a session the reading node did not know).
    uint64_t uplinksSent = 0;
    uint64_t uplinksPublished = 0;
    uint64_t uplinkCopiesExcused = 0;
    DeviceTotals devices;
    // Databases copied for a transfer; installed by the primary (hand-overs)
    // and by the secondary (pulls).
    uint64_t copies = 0;
    uint64_t handOversInstalled = 0;
    uint64_t pullsInstalled = 0;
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
