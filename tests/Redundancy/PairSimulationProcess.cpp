/*
 * Runs one simulated node's Redundancy shell on a Turns thread, with the Process as its host and
 * an in-memory Link as its socket. The simulation fills the inbox, asks Ready and WaitEndsMs, and
 * Resumes the thread; the thread hands its turn back through Wait whenever it blocks. Copies and
 * installs first spend a drawn busy stretch, then use the node's real database and report to the
 * World.
 */
#include "Redundancy/PairSimulationProcess.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "Crypto/Md5.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/Time.h"

namespace PairSimulation {
namespace {

// Receives that end without a wait in a row: more is a loop that spins.
constexpr uint32_t SpinLimit = 100000;

// A copy of the database and an install take this long (ms).
constexpr uint64_t CopyLeastMs = 100;
constexpr uint64_t CopyMostMs = 4000;
constexpr uint64_t InstallLeastMs = 100;
constexpr uint64_t InstallMostMs = 3000;

}  // namespace

// overwrite_existing makes the node's disk a fresh copy of the template even when the folder
// already holds one; the database is opened on that copy and initialized.
NodeDisk::NodeDisk(const std::string& folder, const std::string& templateFile) : diskPath(folder + "/nimbra.db") {
    std::filesystem::copy_file(templateFile, diskPath, std::filesystem::copy_options::overwrite_existing);
    database = std::make_unique<LoraDatabase>(diskPath, folder);
    database->Initialize();
}

// The link in memory: what the peer sent waits in the process's inbox (its
// socket buffer) until the loop reads it.
class Process::Link : public RedundancyLink {
public:
    explicit Link(Process& process) : process_(process) {}

    bool Send(const RedundancyMessage& message) override { return Put(message.Encode()); }
    bool SendEcho(uint64_t value) override { return Put(EncodeEcho(value)); }
    void Wake() override { process_.woken_ = true; }

    // Each pass checks, in order, a stop, the inbox, a wake and the deadline, and only then hands
    // the turn back. An arrival of kind Nothing is skipped without returning.
    Arrival Receive(uint64_t untilMs) override {
        for (;;) {
            if (process_.Stopping()) return {};
            if (!process_.inbox_.empty()) {
                idle_ = 0;
                const auto [bytes, stamp] = std::move(process_.inbox_.front());
                process_.inbox_.pop_front();
                Arrival arrival = Read(bytes.data(), bytes.size());
                if (arrival.kind == Arrival::Kind::Nothing) continue;
                if (arrival.kind == Arrival::Kind::Message)
                    process_.world_.Took(process_.node_, arrival.message.type, stamp);
                return arrival;
            }
            if (process_.woken_.exchange(false)) return Idle();
            if (untilMs != UINT64_MAX && MonotonicMs() >= untilMs) return Idle();
            process_.Wait(Waiting::Link, untilMs);
            idle_ = 0;
        }
    }

private:
    bool Put(std::vector<uint8_t> bytes) {
        if (process_.Stopping()) return false;
        process_.world_.Transmit(process_.node_, std::move(bytes));
        return true;
    }

    Arrival Idle() {
        // For example, 100001 Idle returns in a row, with no datagram or wait between them, report
        // a spin and make the process stop; Receive then returns at once.
        if (++idle_ > SpinLimit) {
            process_.world_.Spun(process_.node_);
            process_.stopping_ = true;
        }
        return {};
    }

    Process& process_;
    uint32_t idle_ = 0;
};

Process::Process(uint32_t node, RedundancyRole role, const RedundancyTimings& timings, NodeDisk& disk, Turns& turns,
                 World& world)
    : node_(node), disk_(disk), turns_(turns), world_(world) {
    auto link = std::make_unique<Link>(*this);
    RedundancyHost& host = *this;
    shell_ = std::make_unique<Redundancy>(role, timings, std::move(link), host);
}

Process::~Process() { Kill(); }

void Process::Start() {
    started_ = true;
    thread_ = turns_.Start([this] {
        ActingNode acting(node_);
        shell_->Run();
    });
}

void Process::Kill() {
    // There is nothing to stop when it never started or its body already returned. Otherwise Join
    // keeps giving it turns until the stopped loop returns.
    if (!started_ || turns_.Ended(thread_)) return;
    stopping_ = true;
    turns_.Join(thread_);
}

bool Process::Ready(uint64_t nowMs) const {
    if (!started_ || turns_.Ended(thread_)) return false;
    if (Stopping()) return true;
    switch (waiting_) {
        case Waiting::Link:
            return !inbox_.empty() || woken_.load() || nowMs >= waitUntilMs_;
        case Waiting::Time:
            return nowMs >= waitUntilMs_;
        case Waiting::Nothing:
            break;
    }
    return false;
}

uint64_t Process::WaitEndsMs() const {
    if (!started_ || turns_.Ended(thread_) || waiting_ == Waiting::Nothing) return UINT64_MAX;
    return waitUntilMs_;
}

void Process::Resume() { turns_.Run(thread_); }

void Process::Deliver(std::vector<uint8_t> datagram, const Stamp& stamp) {
    // With InboxLimit 12, a thirteenth datagram arriving while twelve wait is dropped, as a full
    // socket buffer would drop it.
    if (inbox_.size() < InboxLimit) inbox_.emplace_back(std::move(datagram), stamp);
}

void Process::Wait(Waiting what, uint64_t untilMs) {
    // waiting_ and the deadline are set before the turn goes back, since Ready and WaitEndsMs read
    // them on the simulation's thread while this one waits.
    waiting_ = what;
    waitUntilMs_ = untilMs;
    turns_.Wait();
    waiting_ = Waiting::Nothing;
}

// The loop ends at the drawn end or at a stop, whichever comes first; for example, Busy(300) from
// 1000 waits until the clock reads 1300.
void Process::Busy(uint64_t ms) {
    const uint64_t until = MonotonicMs() + ms;
    while (!Stopping() && MonotonicMs() < until) Wait(Waiting::Time, until);
}

bool Process::SnapshotDatabase(const std::string& path) {
    Busy(world_.Draw(CopyLeastMs, CopyMostMs));
    const BetweenJoins whole;
    // A stop during the busy stretch, or a CopyTo result other than SQLITE_OK, returns false
    // without reporting a copy.
    if (Stopping() || disk_.database->GetSqlDb().CopyTo(path) != SQLITE_OK) return false;
    world_.Copied(node_, Md5FileHex(path));
    return true;
}

bool Process::InstallDatabase(const std::string& receivedFile, bool keepOwnRows) {
    Busy(world_.Draw(InstallLeastMs, InstallMostMs));
    if (Stopping()) return false;
    // The sum is taken of the received file before the install, and it is reported only when the
    // install succeeds.
    const std::string md5 = Md5FileHex(receivedFile);
    const BetweenJoins whole(true);
    DropPlannedJoinAccepts("this node installs its peer's database");
    std::string why;
    if (disk_.database->InstallReceived(receivedFile, keepOwnRows, why)) {
        // As the server's install: the node's lists (in place for its turn)
        // are read again from the new database.
        ReloadLists();
        world_.Installed(node_, md5);
        return true;
    }
    world_.Note(node_, "install failed: " + why);
    return false;
}

bool Process::OwesRows() const { return access((disk_.diskPath + ".handback").c_str(), F_OK) == 0; }

std::string Process::MachineInfo() const { return "simulated-node-" + std::to_string(node_); }

namespace {
// Thread-local, so each process's thread and the simulation's thread have their own value;
// ActingNode restores the saved value on destruction, so nested ones unwind in order.
thread_local int32_t actingNode = -1;
}

ActingNode::ActingNode(uint32_t node) : saved_(actingNode) { actingNode = static_cast<int32_t>(node); }
ActingNode::~ActingNode() { actingNode = saved_; }
int32_t ActingNode::Current() { return actingNode; }

}  // namespace PairSimulation
