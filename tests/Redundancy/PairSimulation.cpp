#include "Redundancy/PairSimulation.h"

#include <sqlite3.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "Redundancy/PairSimulationJoins.h"
#include "Redundancy/PairSimulationProcess.h"
#include "Redundancy/PairSimulationTurns.h"
#include "Redundancy/RedundancyRelay.h"
#include "Support/ManualClock.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace PairSimulation {
namespace {

using Type = RedundancyMessageType;

constexpr uint32_t Primary = 0;
constexpr uint32_t Secondary = 1;
constexpr uint64_t Never = UINT64_MAX;

// The answer time of an exchange (the shell's).
constexpr uint64_t AnswerMs = Redundancy::AnswerTimeoutMs;
constexpr size_t TraceLines = 160;
// The simulated clocks start here (monotonic ms, Unix µs).
constexpr uint64_t ClockStartMs = 1000000;
constexpr uint64_t ClockStartUnixUs = 1700000000000000ULL;
// A device's frame reaches its gateway's node within this (ms); a gateway
// hears a device's frame with this chance (percent), and at least one does.
constexpr uint64_t ForwarderHopMostMs = 5;
constexpr uint32_t HeardPercent = 75;

const char* const StopReply = "Stopping failover\r\n";
const char* const StartReply = "Forcing failover\r\n";
const char* const ErrorReply = "ERROR\r\n";

// ---- Randomness ----

class Random {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}
    uint64_t Between(uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(engine_);
    }
    bool Chance(uint32_t percent) { return Between(1, 100) <= percent; }
    uint64_t Next() { return engine_(); }

private:
    std::mt19937_64 engine_;
};

const char* NodeName(uint32_t node) { return node == Primary ? "primary" : "secondary"; }

std::string Seconds(uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

std::string TypeName(Type type) {
    switch (type) {
        case Type::DbFrame: return "DbFrame";
        case Type::MachineInfoRequest: return "MachineInfoRequest";
        case Type::MachineInfoAnswer: return "MachineInfoAnswer";
        case Type::Heartbeat: return "Heartbeat";
        case Type::HeartbeatAck: return "HeartbeatAck";
        case Type::FailoverNotice: return "FailoverNotice";
        case Type::DbUpdateRequest: return "DbUpdateRequest";
        case Type::DbSyncNotRequired: return "DbSyncNotRequired";
        case Type::DbSyncRequest: return "DbSyncRequest";
        case Type::DbHeader: return "DbHeader";
        case Type::ForceFailover: return "ForceFailover";
        case Type::KeepFailover: return "KeepFailover";
        case Type::StopFailover: return "StopFailover";
    }
    return "?";
}

// The messages with which the secondary starts an exchange.
bool IsSecondaryRequest(Type type) {
    return type == Type::MachineInfoRequest || type == Type::Heartbeat || type == Type::FailoverNotice ||
           type == Type::DbSyncRequest || type == Type::KeepFailover;
}

// ---- The link ----

// Lossy: half of the datagrams are lost. Slow: every datagram is held back
// for one to two heartbeat intervals. Jittery (a congested link): three in
// ten are held back for up to JitterMostMs, so that what was sent later often
// comes first, and one in ten is lost.
enum class LinkMode : uint8_t { Whole, Down, Lossy, Slow, Jittery };
constexpr uint32_t JitterPercent = 30;
constexpr uint64_t JitterMostMs = 5000;
constexpr uint32_t JitterLossPercent = 10;

// What each link event does to the two directions (by receiving node).
struct LinkEvent {
    EventKind kind;
    LinkMode toPrimary;
    LinkMode toSecondary;
};

constexpr LinkEvent LinkEvents[] = {
    {EventKind::LinkDown, LinkMode::Down, LinkMode::Down},
    {EventKind::LinkWhole, LinkMode::Whole, LinkMode::Whole},
    {EventKind::LossToPrimary, LinkMode::Down, LinkMode::Whole},
    {EventKind::LossToSecondary, LinkMode::Whole, LinkMode::Down},
    {EventKind::HalfLoss, LinkMode::Lossy, LinkMode::Lossy},
    {EventKind::SlowLink, LinkMode::Slow, LinkMode::Slow},
    {EventKind::JitteryLink, LinkMode::Jittery, LinkMode::Jittery},
};

// A forwarder's datagram at a node's forwarder port: when it reached the
// socket, and whether the peer relayed it.
struct Forwarded {
    std::vector<uint8_t> datagram;
    uint64_t arrivalMs = 0;
    bool relayed = false;
};

// On its way: a datagram of the redundancy link, or a forwarder's datagram
// to a node's forwarder port (from its own gateway, or relayed by the peer).
struct Delivery {
    uint32_t to = 0;
    std::vector<uint8_t> datagram;
    Stamp stamp;
    std::optional<Forwarded> forwarded;
};

// ---- The scratch folder of a run and the database template ----

// Small database files live where the gateway keeps its work copy: in memory.
std::string ScratchRoot() {
    if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path().string();
}

std::string MakeFolder(const std::string& pattern) {
    std::string path = ScratchRoot() + "/" + pattern + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return path;
}

// Database files at the current schema, made once for every run of the
// process, in each page size a run may draw: the smaller the pages, the
// fewer frames a hand-over takes (2, 4 or 13), so that a header's echo is
// also often the last frame's.
constexpr uint32_t PageSizes[] = {512, 1024, 4096};

class DatabaseTemplates {
public:
    DatabaseTemplates() : folder_(MakeFolder("nimbra-pair-template")) {
#ifdef __GLIBC__
        // The messages' 16 KB buffers come and go on the nodes' threads; without
        // this, each free at the top of a thread's heap gives the memory back
        // to the system and the next message asks for it again (half the
        // run's time).
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
        {
            LoraDatabase database(File(4096), folder_);
            database.Initialize();
            database.Backup(true);
        }
        for (uint32_t pageSize : PageSizes) {
            if (pageSize == 4096) continue;
            std::filesystem::copy_file(File(4096), File(pageSize));
            sqlite3* connection = nullptr;
            const std::string resize = "PRAGMA page_size = " + std::to_string(pageSize) + "; VACUUM;";
            if (sqlite3_open(File(pageSize).c_str(), &connection) != SQLITE_OK ||
                sqlite3_exec(connection, resize.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                std::fprintf(stderr, "cannot make a database of %u-byte pages\n", pageSize);
                std::abort();
            }
            sqlite3_close(connection);
        }
    }
    ~DatabaseTemplates() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string File(uint32_t pageSize) const { return folder_ + "/template-" + std::to_string(pageSize) + ".db"; }

private:
    std::string folder_;
};

const DatabaseTemplates& Templates() {
    static const DatabaseTemplates templates;
    return templates;
}

// While it lives, the log lines of the shells (and of the database code they
// run) go to `trace` for the node whose thread prints them, and nowhere
// else; it gives the log back to the output (the tests' and the long run's
// print mode) at its end.
class LogToTrace {
public:
    using Trace = std::function<void(uint32_t node, const std::string& line)>;
    explicit LogToTrace(Trace trace) {
        VDR::Logger::setup(VDR::Logger::PRINT_NONE);
        savedLevel_ = VDR::Logger::printLevel();
        VDR::Logger::setPrintLevel(VDR::Logger::INFO_LEVEL);
        VDR::Logger::setObserver([trace = std::move(trace)](int32_t, const std::string& message) {
            const int32_t node = ActingNode::Current();
            if (node >= 0) trace(static_cast<uint32_t>(node), message);
        });
    }
    ~LogToTrace() {
        VDR::Logger::setObserver(nullptr);
        VDR::Logger::setPrintLevel(savedLevel_, savedLevel_ != VDR::Logger::OFF_LEVEL);
        VDR::Logger::setup(VDR::Logger::PRINT_STDOUT);
    }
    LogToTrace(const LogToTrace&) = delete;
    LogToTrace& operator=(const LogToTrace&) = delete;

private:
    int32_t savedLevel_ = VDR::Logger::INFO_LEVEL;
};

// ---- A node ----

struct Node {
    std::unique_ptr<NodeDisk> disk;
    std::unique_ptr<Process> process;
    bool paused = false;
    // The forwarders' datagrams that reached its ports and wait to be read,
    // and what its process keeps of the joins.
    std::deque<Forwarded> forwarded;
    NodeJoins joins;
    uint64_t changedMs = 0;
    std::optional<uint64_t> stopDeadlineMs;
};

class Simulation : private World {
public:
    explicit Simulation(const Case& simulationCase);
    ~Simulation() override;
    Result Run();

private:
    // ---- time and the queue of things to come ----
    uint64_t NextTimeMs() const;
    void RunUntil(uint64_t endMs);
    bool DoNext();
    bool AnswerConsole();

    // ---- events ----
    void Apply(const Event& event);
    void Kill(uint32_t node);
    void Start(uint32_t node);
    void ResumeNode(uint32_t node);
    void SetLink(EventKind kind);
    void DeviceSends(const DeviceFrame& frame);
    bool FinishJoin();
    void FailoverStart(uint32_t node);
    void FailoverStop(uint32_t node);
    void Reply(uint32_t node, const std::string& reply);

    // ---- nodes ----
    bool Alive(uint32_t node) const { return nodes_[node].process != nullptr; }
    bool Up(uint32_t node) const { return Alive(node) && !nodes_[node].paused; }
    bool Serving(uint32_t node) const { return Up(node) && nodes_[node].process->Serving(); }
    void Arrive(Delivery delivery);
    // The node's forwarder loops read what waited.
    void ReadForwarded(uint32_t node);
    void Send(uint32_t from, Delivery delivery);

    // ---- World: the processes' calls ----
    void Transmit(uint32_t from, std::vector<uint8_t> datagram) override;
    uint64_t Draw(uint64_t low, uint64_t high) override { return random_.Between(low, high); }
    void Took(uint32_t node, RedundancyMessageType type, const Stamp& stamp) override;
    void Note(uint32_t node, const std::string& line) override { Trace(node, line); }
    void Spun(uint32_t node) override { Fail(std::string("the loop of the ") + NodeName(node) + " spins"); }
    void Copied(uint32_t node, const std::string& md5) override;
    void Installed(uint32_t node, const std::string& md5) override;
    // After the secondary's turn: it stops owing its rows only once the
    // primary installed the very database it sent.
    void CheckHandBack(bool owedBefore);

    // ---- what is checked ----
    void Check();
    void CheckOverlap(bool bothServe);
    void MeasureLossyOverlap(bool bothServe);
    void CheckSettled();
    uint64_t LinkWholeSinceMs() const;
    uint64_t CalmSinceMs() const;
    void Fail(const std::string& what);
    void Trace(uint32_t node, const std::string& line);

    LogToTrace log_;
    Case case_;
    Random random_;
    ManualClock clock_;
    std::string folder_;
    Turns turns_;
    uint64_t now_ = 0;
    uint64_t order_ = 0;
    Node nodes_[2];
    std::multimap<std::pair<uint64_t, uint64_t>, Delivery> deliveries_;
    size_t nextEvent_ = 0;
    // Link modes by receiving node, when they last changed, and when the
    // last datagram sent while a mode was not whole arrives.
    LinkMode link_[2] = {LinkMode::Whole, LinkMode::Whole};
    uint64_t linkChangedMs_ = 0;
    uint64_t impairedDeliveriesEndMs_ = 0;
    // When the last datagram sent on a slow link arrives: until then a
    // node that is gone may still seem to talk.
    uint64_t lateDeliveriesEndMs_ = 0;

    Devices devices_;
    // The sum of each node's last copy for a transfer, and of every
    // database it installed.
    std::string copied_[2];
    std::set<std::string> installed_[2];
    // A forced failover asked and not stopped; when the console last asked.
    bool forcedWanted_ = false;
    uint64_t commandMs_ = 0;
    // Both serving: since when, and when an exchange went through in that
    // stretch while calm (see CheckOverlap): the request sent, the answer taken.
    std::optional<uint64_t> overlapSinceMs_;
    std::optional<std::pair<uint64_t, uint64_t>> exchange_;
    // The request the primary answers in its turn (when it was sent).
    std::optional<uint64_t> answering_;
    // Both serving under half loss: since when, whether in a forced
    // failover, and whether the stretch was counted as over the limit.
    std::optional<uint64_t> lossyOverlapSinceMs_;
    bool lossyOverlapForced_ = false;
    bool lossyOverlapOverLimit_ = false;
    bool secondaryWasForced_ = false;
    std::optional<uint64_t> gapSinceMs_;

    Result result_;
    std::deque<std::string> trace_;
};

Simulation::Simulation(const Case& simulationCase)
    : log_([this](uint32_t node, const std::string& line) { Trace(node, line); }),
      case_(simulationCase),
      random_(simulationCase.seed),
      clock_(ClockStartMs, ClockStartUnixUs),
      folder_(MakeFolder("nimbra-pair")),
      devices_(random_.Next()) {
    const uint32_t pageSize = PageSizes[random_.Between(0, std::size(PageSizes) - 1)];
    for (uint32_t node : {Primary, Secondary}) {
        const std::string folder = folder_ + "/" + NodeName(node);
        std::filesystem::create_directory(folder);
        nodes_[node].disk = std::make_unique<NodeDisk>(folder, Templates().File(pageSize));
    }
}

Simulation::~Simulation() {
    for (Node& node : nodes_) node.process.reset();
    for (Node& node : nodes_) node.disk.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

uint64_t Simulation::LinkWholeSinceMs() const {
    if (link_[Primary] != LinkMode::Whole || link_[Secondary] != LinkMode::Whole) return Never;
    return std::max(linkChangedMs_, impairedDeliveriesEndMs_);
}

// Since when the link is whole and the nodes and the console left the pair
// alone; never while the link is not whole or datagrams sent while it was not
// are still on their way.
uint64_t Simulation::CalmSinceMs() const {
    const uint64_t link = LinkWholeSinceMs();
    if (link == Never || link > now_) return Never;
    return std::max({link, nodes_[Primary].changedMs, nodes_[Secondary].changedMs, commandMs_});
}

uint64_t SettleMs(const Case& c) { return 2 * static_cast<uint64_t>(c.heartbeatMs) + 30000; }

Result Simulation::Run() {
    uint64_t lastEventMs = 0;
    for (const Event& event : case_.events) lastEventMs = std::max(lastEventMs, event.atMs);
    // The end: the link whole, both nodes running, long enough to settle.
    const uint64_t healMs = lastEventMs + 1000;
    RunUntil(healMs);
    if (result_.passed) {
        if (now_ < healMs) clock_.AdvanceMs(healMs - now_);
        now_ = healMs;
        Trace(Primary, "the end: link whole, both nodes running");
        SetLink(EventKind::LinkWhole);
        for (uint32_t node : {Primary, Secondary}) {
            if (!Alive(node)) Start(node);
            if (nodes_[node].paused) ResumeNode(node);
        }
        Check();
        RunUntil(healMs + SettleMs(case_) + case_.heartbeatMs);
    }
    if (result_.passed) CheckSettled();
    result_.simulatedMs = now_;
    result_.statistics.devices = devices_.Totals();
    if (!result_.passed)
        for (const std::string& line : trace_) result_.trace += line + "\n";
    for (uint32_t node : {Primary, Secondary}) nodes_[node].process.reset();
    return result_;
}

void Simulation::RunUntil(uint64_t endMs) {
    while (result_.passed) {
        const uint64_t next = NextTimeMs();
        if (next > endMs) return;
        if (next > now_) {
            clock_.AdvanceMs(next - now_);
            now_ = next;
        }
        if (!DoNext()) {
            Fail("nothing was due at the time found next");
            return;
        }
        Check();
    }
}

uint64_t Simulation::NextTimeMs() const {
    uint64_t next = Never;
    if (nextEvent_ < case_.events.size()) next = case_.events[nextEvent_].atMs;
    if (!deliveries_.empty()) next = std::min(next, deliveries_.begin()->first.first);
    for (uint32_t node : {Primary, Secondary}) {
        if (!Up(node)) continue;
        const Process& process = *nodes_[node].process;
        const uint64_t waitEndsMs = process.WaitEndsMs();
        if (process.Ready(ClockStartMs + now_))
            next = now_;
        else if (waitEndsMs != UINT64_MAX)
            next = std::min(next, waitEndsMs - ClockStartMs);
        if (nodes_[node].stopDeadlineMs) next = std::min(next, *nodes_[node].stopDeadlineMs);
        for (const JoinUnderWay& join : nodes_[node].joins.underWay)
            next = std::min(next, std::max(join.doneMs - ClockStartMs, now_));
    }
    return next;
}

// One thing due now, in this order: the console, a delivery, a join road's
// end, a node's loop, an event.
bool Simulation::DoNext() {
    if (AnswerConsole()) return true;
    if (!deliveries_.empty() && deliveries_.begin()->first.first <= now_) {
        Delivery delivery = std::move(deliveries_.begin()->second);
        deliveries_.erase(deliveries_.begin());
        Arrive(std::move(delivery));
        return true;
    }
    if (FinishJoin()) return true;
    for (uint32_t node : {Primary, Secondary}) {
        if (!Up(node) || !nodes_[node].process->Ready(ClockStartMs + now_)) continue;
        Process& process = *nodes_[node].process;
        const bool owed = process.OwesRows();
        process.Resume();
        answering_.reset();
        if (node == Secondary) CheckHandBack(owed);
        return true;
    }
    if (nextEvent_ < case_.events.size() && case_.events[nextEvent_].atMs <= now_) {
        Apply(case_.events[nextEvent_++]);
        return true;
    }
    return false;
}

// A waiting "failover stop": its reply once the loop gave it, or the
// withdrawal at its deadline.
bool Simulation::AnswerConsole() {
    for (uint32_t node : {Primary, Secondary}) {
        Node& n = nodes_[node];
        if (!Up(node) || !n.stopDeadlineMs) continue;
        Redundancy& shell = n.process->Shell();
        if (std::optional<std::string> reply = shell.FailoverStopReply()) {
            Reply(node, *reply);
            return true;
        }
        if (*n.stopDeadlineMs > now_) continue;
        ActingNode acting(node);
        Reply(node, shell.WithdrawFailoverStop());
        return true;
    }
    return false;
}

// A join road of a node that runs has done its work (a paused node's roads
// wait for it).
bool Simulation::FinishJoin() {
    const uint64_t now = MonotonicMs();
    for (uint32_t node : {Primary, Secondary}) {
        if (!Up(node)) continue;
        std::vector<JoinUnderWay>& underWay = nodes_[node].joins.underWay;
        for (auto join = underWay.begin(); join != underWay.end(); ++join) {
            if (join->doneMs > now) continue;
            const JoinUnderWay done = *join;
            underWay.erase(join);
            ActingNode acting(node);
            Trace(node, devices_.Finish(done, *nodes_[node].disk->database, now));
            return true;
        }
    }
    return false;
}

// ---- Events ----

void Simulation::Apply(const Event& event) {
    ++result_.statistics.events;
    const uint32_t node = event.node;
    Trace(node, "event " + Describe(event));
    switch (event.kind) {
        case EventKind::Kill:
            if (Alive(node)) Kill(node);
            break;
        case EventKind::Start:
            if (Alive(node)) Kill(node);
            Start(node);
            break;
        case EventKind::Pause:
            if (!Up(node)) break;
            nodes_[node].paused = true;
            nodes_[node].changedMs = now_;
            break;
        case EventKind::Resume:
            if (!Alive(node) || !nodes_[node].paused) break;
            ResumeNode(node);
            break;
        case EventKind::LinkDown:
        case EventKind::LinkWhole:
        case EventKind::LossToPrimary:
        case EventKind::LossToSecondary:
        case EventKind::HalfLoss:
        case EventKind::SlowLink:
        case EventKind::JitteryLink:
            SetLink(event.kind);
            break;
        case EventKind::FailoverStart:
            FailoverStart(node);
            break;
        case EventKind::FailoverStop:
            FailoverStop(node);
            break;
        case EventKind::Join:
            if (std::optional<DeviceFrame> frame = devices_.Join(event.device, MonotonicMs())) DeviceSends(*frame);
            break;
        case EventKind::Uplink:
            if (std::optional<DeviceFrame> frame = devices_.Uplink(event.device, MonotonicMs())) DeviceSends(*frame);
            break;
    }
}

// What waited in its sockets is gone; what it stored stays.
void Simulation::Kill(uint32_t node) {
    Node& n = nodes_[node];
    n.process.reset();
    n.paused = false;
    n.forwarded.clear();
    n.joins.nonces.Clear();
    n.joins.underWay.clear();
    n.stopDeadlineMs.reset();
    n.changedMs = now_;
    // A forced failover lives in the primary's process.
    if (node == Primary) forcedWanted_ = false;
}

void Simulation::Start(uint32_t node) {
    Node& n = nodes_[node];
    RedundancyTimings timings;
    timings.heartbeatMs = case_.heartbeatMs;
    timings.failoverMs = case_.failoverMs;
    timings.answerMs = AnswerMs;
    World& world = *this;
    n.process = std::make_unique<Process>(node, node == Primary ? RedundancyRole::Primary : RedundancyRole::Secondary,
                                          timings, *n.disk, turns_, world);
    n.paused = false;
    n.changedMs = now_;
    n.process->Start();
}

void Simulation::ResumeNode(uint32_t node) {
    nodes_[node].paused = false;
    nodes_[node].changedMs = now_;
    ReadForwarded(node);
}

void Simulation::SetLink(EventKind kind) {
    for (const LinkEvent& event : LinkEvents) {
        if (event.kind != kind) continue;
        link_[Primary] = event.toPrimary;
        link_[Secondary] = event.toSecondary;
        linkChangedMs_ = now_;
    }
}

// The device's frame reaches the forwarders of the gateways that hear it.
void Simulation::DeviceSends(const DeviceFrame& frame) {
    const bool heard[2] = {random_.Chance(HeardPercent), random_.Chance(HeardPercent)};
    const uint32_t surely = static_cast<uint32_t>(random_.Between(0, 1));
    for (uint32_t node : {Primary, Secondary}) {
        if (!heard[node] && node != surely) continue;
        Delivery delivery;
        delivery.to = node;
        delivery.forwarded = Forwarded{Devices::PushData(frame, node), 0, false};
        deliveries_.emplace(std::make_pair(now_ + random_.Between(0, ForwarderHopMostMs), order_++),
                            std::move(delivery));
    }
}

void Simulation::FailoverStart(uint32_t node) {
    if (!Up(node)) return;
    commandMs_ = now_;
    ActingNode acting(node);
    const std::optional<std::string> reply = nodes_[node].process->Shell().AskFailover(true);
    const char* expected = node == Primary ? StartReply : ErrorReply;
    if (reply != std::optional<std::string>(expected))
        Fail(std::string("failover start on the ") + NodeName(node) + " answered " + reply.value_or("nothing"));
    if (node == Primary) forcedWanted_ = true;
}

void Simulation::FailoverStop(uint32_t node) {
    Node& n = nodes_[node];
    if (!Up(node) || n.stopDeadlineMs) return;
    commandMs_ = now_;
    ActingNode acting(node);
    Redundancy& shell = n.process->Shell();
    const std::optional<std::string> reply = shell.AskFailover(false);
    if (reply) {
        if (node == Secondary && *reply != ErrorReply) Fail("failover stop on the secondary answered " + *reply);
        if (node == Primary) Reply(node, *reply);
        return;
    }
    n.stopDeadlineMs = now_ + shell.FailoverStopWaitMs();
}

// The console's reply to a stop (or a stop ended by a start).
void Simulation::Reply(uint32_t node, const std::string& reply) {
    Trace(node, "console: " + reply.substr(0, reply.size() - 2));
    if (node != Primary) return;
    nodes_[node].stopDeadlineMs.reset();
    const bool serving = nodes_[node].process->Serving();
    if (reply == StopReply) {
        if (!serving) Fail("failover stop answered OK while the primary does not serve");
        forcedWanted_ = false;
    } else if (reply == ErrorReply) {
        if (serving) Fail("failover stop answered ERROR while the primary serves");
    } else {
        Fail("failover stop answered " + reply);
    }
}

// ---- Nodes ----

void Simulation::Arrive(Delivery delivery) {
    Node& n = nodes_[delivery.to];
    if (!n.process) return;
    if (!delivery.forwarded) {
        n.process->Deliver(std::move(delivery.datagram), delivery.stamp);
        return;
    }
    delivery.forwarded->arrivalMs = MonotonicMs();
    n.forwarded.push_back(std::move(*delivery.forwarded));
    if (Up(delivery.to)) ReadForwarded(delivery.to);
}

// A node that serves answers the frames; one that does not relays those of
// its own gateway that it read in time (the server's rule, IsRelayedInTime)
// to the peer, and drops those the peer relayed (neither serves them).
void Simulation::ReadForwarded(uint32_t node) {
    Node& n = nodes_[node];
    while (Up(node) && !n.forwarded.empty()) {
        Forwarded frame = std::move(n.forwarded.front());
        n.forwarded.pop_front();
        if (MonotonicMs() > frame.arrivalMs + 1000) ++result_.statistics.lateFrames;
        if (Serving(node)) {
            ActingNode acting(node);
            Trace(node, devices_.Read(frame.datagram, frame.arrivalMs, *n.disk->database, n.joins, MonotonicMs()));
            continue;
        }
        if (frame.relayed) continue;
        std::optional<std::vector<uint8_t>> relayed =
            RelayedDatagram(frame.datagram.data(), frame.datagram.size(), frame.arrivalMs, MonotonicMs());
        if (!relayed) {
            Trace(node, "does not relay a datagram that waited " + std::to_string(MonotonicMs() - frame.arrivalMs) +
                            " ms");
            continue;
        }
        frame.datagram = std::move(*relayed);
        frame.relayed = true;
        Delivery delivery;
        delivery.forwarded = std::move(frame);
        Send(node, std::move(delivery));
    }
}

void Simulation::Transmit(uint32_t from, std::vector<uint8_t> datagram) {
    if (datagram.size() > RedundancyMessage::EchoSize) {
        uint32_t type = 0;
        std::memcpy(&type, datagram.data(), sizeof type);
        Trace(from, "sends " + TypeName(static_cast<Type>(type)));
    }
    Delivery delivery;
    delivery.datagram = std::move(datagram);
    delivery.stamp.sentMs = now_;
    if (from == Primary && answering_) delivery.stamp.answersMs = *answering_;
    Send(from, std::move(delivery));
}

void Simulation::Send(uint32_t from, Delivery delivery) {
    const uint32_t to = 1 - from;
    const LinkMode mode = link_[to];
    if (mode == LinkMode::Down) return;
    if (mode == LinkMode::Lossy && random_.Chance(50)) return;
    if (mode == LinkMode::Jittery && random_.Chance(JitterLossPercent)) return;
    uint64_t delay = random_.Between(1, 20);
    if (mode == LinkMode::Slow) delay = case_.heartbeatMs + random_.Between(0, case_.heartbeatMs);
    if (mode == LinkMode::Jittery && random_.Chance(JitterPercent)) delay = random_.Between(1, JitterMostMs);
    const uint64_t at = now_ + delay;
    if (mode != LinkMode::Whole) impairedDeliveriesEndMs_ = std::max(impairedDeliveriesEndMs_, at);
    if (mode == LinkMode::Slow) lateDeliveriesEndMs_ = std::max(lateDeliveriesEndMs_, at);
    delivery.to = to;
    deliveries_.emplace(std::make_pair(at, order_++), std::move(delivery));
}

// An exchange that ends an overlap: the primary takes a request of the
// secondary sent while both served and it was calm, answers it at once, and
// the secondary takes the answer within its answer time.
void Simulation::Took(uint32_t node, RedundancyMessageType type, const Stamp& stamp) {
    if (node == Primary && IsSecondaryRequest(type)) answering_ = stamp.sentMs;
    if (node != Secondary || stamp.answersMs == 0 || now_ > stamp.answersMs + AnswerMs) return;
    const uint64_t calm = CalmSinceMs();
    if (!overlapSinceMs_ || calm == Never || stamp.answersMs < std::max(*overlapSinceMs_, calm)) return;
    if (!exchange_) exchange_ = std::make_pair(stamp.answersMs, now_);
}

// ---- What is checked ----

void Simulation::Check() {
    const uint64_t heartbeat = case_.heartbeatMs;
    const bool forced = Alive(Secondary) &&
                        nodes_[Secondary].process->Shell().State() == RedundancyState::SecondaryForcedFailover;
    if (forced && !secondaryWasForced_) ++result_.statistics.forcedTakeOvers;
    secondaryWasForced_ = forced;
    const bool primaryServes = Serving(Primary);
    const bool secondaryServes = Serving(Secondary);
    CheckOverlap(primaryServes && secondaryServes);
    MeasureLossyOverlap(primaryServes && secondaryServes);

    // A node runs, none serves: not for longer than two heartbeat intervals
    // and 2 s after the last datagram held back by a slow link arrived.
    if (!Up(Primary) && !Up(Secondary)) {
        gapSinceMs_.reset();
    } else if (primaryServes || secondaryServes) {
        gapSinceMs_.reset();
    } else {
        if (!gapSinceMs_) gapSinceMs_ = now_;
        const uint64_t from = std::max(*gapSinceMs_, lateDeliveriesEndMs_);
        const uint64_t gap = now_ > from ? now_ - from : 0;
        const double share = static_cast<double>(gap) / static_cast<double>(2 * heartbeat + AnswerMs);
        result_.statistics.largestGapShare = std::max(result_.statistics.largestGapShare, share);
        if (gap > 2 * heartbeat + AnswerMs) Fail("no node serves since " + Seconds(*gapSinceMs_) + " s");
    }

    const uint64_t calm = CalmSinceMs();
    if (result_.passed && Up(Primary) && Up(Secondary) && calm != Never && now_ - calm >= SettleMs(case_))
        CheckSettled();
}

// Both serve on a whole link: not once an exchange went through in that
// stretch while calm (Took), and not for longer than a heartbeat interval
// and 2 s from the moment it became calm.
void Simulation::CheckOverlap(bool bothServe) {
    if (!bothServe) {
        overlapSinceMs_.reset();
        exchange_.reset();
        return;
    }
    if (!overlapSinceMs_) overlapSinceMs_ = now_;
    const uint64_t calm = CalmSinceMs();
    if (calm == Never) {
        exchange_.reset();
        return;
    }
    if (exchange_) {
        Fail("both nodes serve since " + Seconds(*overlapSinceMs_) + " s on a whole link, after an exchange (request " +
             Seconds(exchange_->first) + " s, answer taken " + Seconds(exchange_->second) + " s)");
        return;
    }
    const uint64_t heartbeat = case_.heartbeatMs;
    const uint64_t overlap = now_ - std::max(*overlapSinceMs_, calm);
    const double share = static_cast<double>(overlap) / static_cast<double>(heartbeat + AnswerMs);
    result_.statistics.largestOverlapShare = std::max(result_.statistics.largestOverlapShare, share);
    if (overlap > heartbeat + AnswerMs) Fail("both nodes serve since " + Seconds(*overlapSinceMs_) + " s on a whole link");
}

void Simulation::Copied(uint32_t node, const std::string& md5) {
    copied_[node] = md5;
    ++result_.statistics.copies;
}

void Simulation::Installed(uint32_t node, const std::string& md5) {
    installed_[node].insert(md5);
    ++(node == Primary ? result_.statistics.handOversInstalled : result_.statistics.pullsInstalled);
}

void Simulation::CheckHandBack(bool owedBefore) {
    if (!owedBefore || !Alive(Secondary) || nodes_[Secondary].process->OwesRows()) return;
    if (installed_[Primary].count(copied_[Secondary]) == 0)
        Fail("the secondary owes no rows since its hand-over, but the primary never installed its database");
}

void Simulation::MeasureLossyOverlap(bool bothServe) {
    const bool lossy = link_[Primary] == LinkMode::Lossy && link_[Secondary] == LinkMode::Lossy;
    if (!bothServe || !lossy) {
        lossyOverlapSinceMs_.reset();
        return;
    }
    // Only a stretch that began under the loss: one that began while the
    // link was down, say, has no bound.
    if (!lossyOverlapSinceMs_ && *overlapSinceMs_ < linkChangedMs_) return;
    Statistics& statistics = result_.statistics;
    if (!lossyOverlapSinceMs_) {
        lossyOverlapSinceMs_ = now_;
        lossyOverlapForced_ = forcedWanted_;
        lossyOverlapOverLimit_ = false;
        ++statistics.lossyOverlaps[lossyOverlapForced_];
    }
    if (lossyOverlapOverLimit_ || now_ - *lossyOverlapSinceMs_ <= case_.heartbeatMs + AnswerMs) return;
    lossyOverlapOverLimit_ = true;
    ++statistics.lossyOverlapsOverLimit[lossyOverlapForced_];
}

// After settling: the node that should serve serves alone and holds every
// device's session, the one whose accept reached the device, with its counter.
void Simulation::CheckSettled() {
    ++result_.statistics.settledChecks;
    const uint32_t server = forcedWanted_ ? Secondary : Primary;
    const uint32_t other = 1 - server;
    if (!Serving(server) || Serving(other)) {
        Fail(std::string("settled, but the ") + NodeName(server) +
             (Serving(server) ? " does not serve alone" : " does not serve"));
        return;
    }
    if (forcedWanted_ && nodes_[Secondary].process->Shell().State() != RedundancyState::SecondaryForcedFailover) {
        Fail("settled during a forced failover, but the secondary is not in ForcedFailover");
        return;
    }
    ActingNode acting(server);
    const std::string wrong = devices_.Missing(*nodes_[server].disk->database);
    if (!wrong.empty()) Fail(std::string("the serving ") + NodeName(server) + " " + wrong);
}

void Simulation::Fail(const std::string& what) {
    if (!result_.passed) return;
    result_.passed = false;
    result_.failure = "at " + Seconds(now_) + " s: " + what;
}

void Simulation::Trace(uint32_t node, const std::string& line) {
    std::string state = "-";
    if (Alive(node)) state = std::to_string(static_cast<uint32_t>(nodes_[node].process->Shell().State()));
    trace_.push_back(Seconds(now_) + " " + (node == Primary ? "P" : "S") + "[" + state + "] " + line);
    if (trace_.size() > TraceLines) trace_.pop_front();
}

}  // namespace

Result Run(const Case& simulationCase) { return Simulation(simulationCase).Run(); }

}  // namespace PairSimulation
