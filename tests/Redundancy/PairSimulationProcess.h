#pragma once
// One run of a simulated node's program, from its start to its kill: the
// real shell of its role (Redundancy, with the real state machine and
// transfer) running its real loop on a thread of its own (Turns), on a link
// in memory, in a host that is the node's own database files. Its database
// (a LoraDatabase on small SQLite files in the node's folder) and the marker
// of owed rows beside it outlive the process; what waited in its socket does
// not.
//
// The host copies and installs with the real database code (SqlDb::CopyTo,
// LoraDatabase::InstallReceived with its merge); each takes a drawn stretch
// of simulated time during which the loop reads nothing, as a copy or an
// install on the gateway does.
//
// All calls come from the simulation's thread, except those of the shell's
// own loop (through the link and the host), which run while the process has
// its turn.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Device/JoinAcceptHandOver.h"
#include "Device/JoinUnit.h"
#include "Redundancy/PairSimulationTurns.h"
#include "Redundancy/Redundancy.h"

namespace PairSimulation {

// What the simulation notes of a message on its way: when it was sent and,
// for an answer, when the request it answers was sent (0: none).
struct Stamp {
    uint64_t sentMs = 0;
    uint64_t answersMs = 0;
};

// What a process needs of the simulation around it; called on the process's
// thread while it has its turn.
class World {
public:
    virtual ~World() = default;
    // Puts the datagram on the link towards the other node.
    virtual void Transmit(uint32_t from, std::vector<uint8_t> datagram) = 0;
    // A number from `low` to `high`, drawn from the run's seed.
    virtual uint64_t Draw(uint64_t low, uint64_t high) = 0;
    // The node's loop took a message of the peer.
    virtual void Took(uint32_t node, RedundancyMessageType type, const Stamp& stamp) = 0;
    virtual void Note(uint32_t node, const std::string& line) = 0;
    // The node's host copied its database for a transfer, or installed a
    // received one; `md5` is the file's sum.
    virtual void Copied(uint32_t node, const std::string& md5) = 0;
    virtual void Installed(uint32_t node, const std::string& md5) = 0;
    // The node's loop ran on without waiting: the run fails.
    virtual void Spun(uint32_t node) = 0;
};

// While it lives, the calling thread acts for `node`: the log lines it
// prints are that node's (a process's loop acts for its node throughout).
class ActingNode {
public:
    explicit ActingNode(uint32_t node);
    ~ActingNode();
    ActingNode(const ActingNode&) = delete;
    ActingNode& operator=(const ActingNode&) = delete;
    // The node the calling thread acts for; -1 for none.
    static int32_t Current();

private:
    int32_t saved_;
};

// A node's database, which outlives its processes: a kill loses nothing
// it stored (the disk file's lag behind the work copy is not simulated).
struct NodeDisk {
    // `templateFile`: a database file at the current schema, copied as the
    // node's disk file into `folder`.
    NodeDisk(const std::string& folder, const std::string& templateFile);
    std::string diskPath;
    std::unique_ptr<LoraDatabase> database;
};

class Process : private RedundancyHost {
public:
    // A socket buffer holds about this many whole messages.
    static constexpr size_t InboxLimit = 12;

    Process(uint32_t node, RedundancyRole role, const RedundancyTimings& timings, NodeDisk& disk, Turns& turns,
            World& world);
    // Kills it when it still runs.
    ~Process() override;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The shell's loop runs until it first waits.
    void Start();
    // The loop stops at once (it carries out nothing more) and its thread ends.
    void Kill();

    Redundancy& Shell() { return *shell_; }
    bool Serving() const { return shell_->IsActive(); }
    // Whether the marker of owed rows lies beside its database.
    bool OwesRows() const;

    // Whether its loop goes on now: a datagram came while it waits for its
    // link, its time came, it was woken or told to stop.
    bool Ready(uint64_t nowMs) const;
    // When its wait ends by itself (UINT64_MAX: never).
    uint64_t WaitEndsMs() const;
    // Its turn: the loop runs until it waits again.
    void Resume();
    // A datagram of the peer reaches its socket; dropped when the buffer is full.
    void Deliver(std::vector<uint8_t> datagram, const Stamp& stamp);

private:
    class Link;
    enum class Waiting : uint8_t { Nothing, Link, Time };

    // On the loop's thread: hands the turn back until the wait ends.
    void Wait(Waiting what, uint64_t untilMs);
    // A stretch of simulated time in which the loop reads nothing.
    void Busy(uint64_t ms);

    // The host.
    bool Stopping() const override { return stopping_.load(); }
    bool SnapshotDatabase(const std::string& path) override;
    bool InstallDatabase(const std::string& receivedFile, bool keepOwnRows) override;
    std::string DatabasePath() const override { return disk_.diskPath; }
    // The server's own, on the node's state (entered for its turn).
    void LeftService() override {
        const BetweenJoins whole;
        DropPlannedJoinAccepts("this node stopped serving");
    }
    std::string MachineInfo() const override;
    void TakeMachineInfo(const std::string& text) override { peerMachineInfo_ = text; }

    uint32_t node_;
    NodeDisk& disk_;
    Turns& turns_;
    World& world_;
    std::unique_ptr<Redundancy> shell_;
    Turns::Id thread_ = 0;
    bool started_ = false;
    std::atomic<bool> stopping_{false};

    std::deque<std::pair<std::vector<uint8_t>, Stamp>> inbox_;
    std::atomic<bool> woken_{false};
    Waiting waiting_ = Waiting::Nothing;
    uint64_t waitUntilMs_ = 0;
    std::string peerMachineInfo_;
};

}  // namespace PairSimulation
