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

#include <arpa/inet.h>
#include <json/json.h>

#include "Database/ProcessDatabase.h"
#include "Device/DeviceMemoryList.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/MessageProtocol.h"
#include "Gateway/RecentTextList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Redundancy/PairSimulationJoins.h"
#include "Redundancy/PairSimulationNodeContext.h"
#include "Redundancy/PairSimulationProcess.h"
#include "Redundancy/PairSimulationTurns.h"
#include "Redundancy/RedundancyRelay.h"
#include "Support/ManualClock.h"
#include "Support/RoadTestConfiguration.h"
#include "Utilities/Base64.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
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
// A device's frame reaches its gateway's node within this (ms), and a
// downlink the forwarder; a gateway hears a device's frame with this chance
// (percent), and at least one does.
constexpr uint64_t ForwarderHopMostMs = 5;
constexpr uint32_t HeardPercent = 75;
// A forwarder's PULL_DATA comes this often (the forwarders' default).
constexpr uint64_t PullIntervalMs = 10000;
// The forwarders' addresses as their nodes see them, and the port a node
// relays from.
constexpr uint16_t ForwarderPortBase = 1700;
constexpr uint16_t RelayPort = 1780;
// As the time thread trims the list of recent packets.
constexpr size_t RecentPacketsKept = 30;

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

// A downlink on its way to the forwarder of `gateway` (a PULL_RESP's txpk).
struct Downlink {
    uint32_t device = 0;
    uint32_t gateway = 0;
    uint64_t tmst = 0;
    std::vector<uint8_t> phy;
};

// A datagram at a node's forwarder port: a forwarder's (from its gateway, or
// relayed by the peer), or the peer's downlink for this node's forwarder.
struct Forwarded {
    std::vector<uint8_t> datagram;
    // When it reached the socket, and when it reached the first node's (the
    // peer's, for one it relayed).
    uint64_t arrivalMs = 0;
    uint64_t firstArrivalMs = 0;
    uint32_t gateway = 0;
    bool fromPeer = false;
    // How long it waited in the peer's socket before it was relayed (the
    // relay tells a wait past the lead time).
    uint64_t relayWaitMs = 0;
    // The uplink it carries (its number in the run's list, 0: none), or the
    // device whose join request it carries (0: none).
    uint32_t uplink = 0;
    uint32_t joinDevice = 0;
    std::optional<Downlink> downlink;
};

// An uplink a gateway of a running node heard: how many of its copies are
// still on their way, and whether a node published it.
struct UplinkRecord {
    uint32_t device = 0;
    uint32_t counter = 0;
    uint64_t session = 0;
    std::string payload;
    uint32_t copies = 0;
    bool published = false;
    // What lost a copy where the pair should have passed it on (see
    // Simulation::Lose); "" while none was.
    std::string unexcused;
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
            Devices::StoreDevices(database);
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

// While it lives, the process's configuration is the nodes' (EU868, the
// local join server with the devices' root key, an enabled whitelist without
// entries, the devices' DevAddrs in the address range, the default join
// delay and lead time) and its channel plan the one it gives; it gives the
// process's own configuration back at its end.
class ServerSettings {
public:
    ServerSettings() {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        Json::Value& configuration = ConfigurationDocument();
        saved_ = configuration;
        configuration = RoadTestConfiguration();
        configuration["network"]["eui"] = JoinEuiText;
        configuration["network"]["key"] = RootKeyText;
        configuration["whitelist"]["enabled"] = true;
        configuration["whitelist"]["devices"] = Json::Value(Json::arrayValue);
        configuration["addressRange"]["start"] = "00000001";
        configuration["addressRange"]["end"] = "000000ff";
        Lora::InstallChannelPlan(Lora::BuildChannelPlan(configuration));
        savedNetId_ = NetIdValue;
        NetIdValue = 0x13;
        std::copy(std::begin(NetId), std::end(NetId), savedNetIdBytes_);
        NetId[0] = 0x00;
        NetId[1] = 0x00;
        NetId[2] = 0x13;
    }
    ~ServerSettings() {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument() = saved_;
        NetIdValue = savedNetId_;
        std::copy(std::begin(savedNetIdBytes_), std::end(savedNetIdBytes_), NetId);
    }
    ServerSettings(const ServerSettings&) = delete;
    ServerSettings& operator=(const ServerSettings&) = delete;

private:
    Json::Value saved_;
    uint32_t savedNetId_ = 0;
    uint8_t savedNetIdBytes_[3] = {};
};

// ---- A node ----

struct Node {
    std::unique_ptr<NodeDisk> disk;
    std::unique_ptr<Process> process;
    bool paused = false;
    // The datagrams that reached its forwarder ports and wait to be read.
    std::deque<Forwarded> forwarded;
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
    bool PullDue();
    bool TickDue();
    bool DecideDue();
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
    // A serving node reads a forwarder's datagram with the server's code.
    void Serve(uint32_t node, const Forwarded& frame);
    // A node that does not serve relays it with the server's rule.
    void Relay(uint32_t node, Forwarded frame);
    // The application events the node's code queued: uplinks published, and
    // downlinks handed to a forwarder (directly, or through the peer).
    void TakeEvents(uint32_t node);
    void HandOver(uint32_t node, const Json::Value& txpk);
    std::string WhyUnserved(const UplinkRecord& uplink, uint32_t gateway) const;
    void Send(uint32_t from, Delivery delivery);

    // ---- the uplinks ----
    void Heard(Forwarded& copy, uint32_t node);
    // A copy of an uplink is gone without a node publishing it: `excuse` when
    // the pair could not help it, else (empty) the run fails once no copy of
    // that uplink is left.
    void Lose(const Forwarded& copy, const std::string& excuse, const std::string& what);
    void CopyDone(uint32_t uplink);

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
    ServerSettings settings_;
    NodeContexts contexts_;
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
    std::vector<UplinkRecord> uplinks_;
    std::map<std::string, uint32_t> uplinkOfPayload_;
    uint64_t nextPullMs_ = 0;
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
      folder_(MakeFolder("nimbra-pair")) {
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
    next = std::min(next, nextPullMs_);
    const uint64_t decision = devices_.NextDecisionMs();
    if (decision != UINT64_MAX) next = std::min(next, std::max(decision - ClockStartMs, now_));
    for (uint32_t node : {Primary, Secondary}) {
        if (!Up(node)) continue;
        const Process& process = *nodes_[node].process;
        const uint64_t waitEndsMs = process.WaitEndsMs();
        if (process.Ready(ClockStartMs + now_))
            next = now_;
        else if (waitEndsMs != UINT64_MAX)
            next = std::min(next, waitEndsMs - ClockStartMs);
        if (nodes_[node].stopDeadlineMs) next = std::min(next, *nodes_[node].stopDeadlineMs);
        const uint64_t tick = contexts_.NextTickMs(node);
        if (tick != UINT64_MAX) next = std::min(next, std::max(tick - ClockStartMs, now_));
    }
    return next;
}

// One thing due now, in this order: the console, a delivery, a forwarder's
// PULL_DATA, a node's time thread, the devices' windows closing, a node's
// loop, an event.
bool Simulation::DoNext() {
    if (AnswerConsole()) return true;
    if (!deliveries_.empty() && deliveries_.begin()->first.first <= now_) {
        Delivery delivery = std::move(deliveries_.begin()->second);
        deliveries_.erase(deliveries_.begin());
        Arrive(std::move(delivery));
        return true;
    }
    if (PullDue() || TickDue() || DecideDue()) return true;
    for (uint32_t node : {Primary, Secondary}) {
        if (!Up(node) || !nodes_[node].process->Ready(ClockStartMs + now_)) continue;
        Process& process = *nodes_[node].process;
        const bool owed = process.OwesRows();
        contexts_.Enter(node);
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

// Each forwarder sends its PULL_DATA to its own node.
bool Simulation::PullDue() {
    if (nextPullMs_ > now_) return false;
    nextPullMs_ = now_ + PullIntervalMs;
    for (uint32_t gateway = 0; gateway < GatewayCount; ++gateway) {
        Delivery delivery;
        delivery.to = gateway;
        Forwarded pull;
        pull.datagram = Devices::PullData(gateway);
        pull.gateway = gateway;
        delivery.forwarded = std::move(pull);
        deliveries_.emplace(std::make_pair(now_ + random_.Between(0, ForwarderHopMostMs), order_++),
                            std::move(delivery));
    }
    return true;
}

// The time thread of a node that runs ticks when an entry of its list falls due.
bool Simulation::TickDue() {
    for (uint32_t node : {Primary, Secondary}) {
        if (!Up(node) || contexts_.NextTickMs(node) > MonotonicMs()) continue;
        contexts_.Tick(node, MonotonicMs());
        TakeEvents(node);
        return true;
    }
    return false;
}

bool Simulation::DecideDue() {
    if (devices_.NextDecisionMs() > MonotonicMs()) return false;
    for (const std::string& line : devices_.Decide(MonotonicMs())) Trace(Primary, line);
    return true;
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

// What waited in its sockets and what it kept in memory are gone; what it
// stored stays.
void Simulation::Kill(uint32_t node) {
    Node& n = nodes_[node];
    // A join accept it planned and did not hand over never goes out, but the
    // session stays stored, unmarked: the server's kill loses what it stored
    // since its last save (it keeps its database in memory), which the
    // simulation's disks do not model, so the device is not checked.
    if (n.process) {
        contexts_.Enter(node);
        for (const ScheduledTransmission& entry : ScheduledTransmissions().Snapshot())
            if (entry.devAddr != 0 && (entry.window == 1 || entry.window == 2))
                for (uint32_t device = 1; device <= Devices::Count; ++device)
                    if (Devices::StoredDevAddr(device) == entry.devAddr) devices_.LeaveUnchecked(device);
    }
    n.process.reset();
    n.paused = false;
    for (const Forwarded& copy : n.forwarded) Lose(copy, "its node was killed", "lost in a killed node's socket");
    n.forwarded.clear();
    contexts_.Kill(node);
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
    contexts_.Start(node, *n.disk->database, n.process->Shell(), MonotonicMs());
    n.process->Start();
}

// Its loops read what waited in its sockets; its time thread ticks at once,
// and drops what it was held up past.
void Simulation::ResumeNode(uint32_t node) {
    nodes_[node].paused = false;
    nodes_[node].changedMs = now_;
    contexts_.Tick(node, MonotonicMs());
    TakeEvents(node);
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
    uint32_t uplink = 0;
    if (frame.kind == DeviceFrame::Kind::Uplink) {
        UplinkRecord record;
        record.device = frame.device;
        record.counter = frame.number;
        record.session = frame.session;
        record.payload = Devices::UplinkPayload(frame.device, frame.number, frame.session);
        uplinks_.push_back(record);
        uplink = static_cast<uint32_t>(uplinks_.size());
        ++result_.statistics.uplinksSent;
        uplinkOfPayload_[record.payload] = uplink;
    }
    for (uint32_t node : {Primary, Secondary}) {
        if (!heard[node] && node != surely) continue;
        Delivery delivery;
        delivery.to = node;
        Forwarded copy;
        copy.datagram = Devices::PushData(frame, node);
        copy.gateway = node;
        copy.uplink = uplink;
        copy.joinDevice = frame.kind == DeviceFrame::Kind::Join ? frame.device : 0;
        // Only what a running node's gateway hears is owed to the application.
        if (uplink != 0 && Alive(node))
            ++uplinks_[uplink - 1].copies;
        else
            copy.uplink = 0;
        delivery.forwarded = std::move(copy);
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
    if (!delivery.forwarded) {
        if (n.process) n.process->Deliver(std::move(delivery.datagram), delivery.stamp);
        return;
    }
    Forwarded& copy = *delivery.forwarded;
    if (!n.process) {
        Lose(copy, "its node was down", "reaches a node that is down");
        return;
    }
    copy.arrivalMs = MonotonicMs();
    if (!copy.fromPeer) copy.firstArrivalMs = copy.arrivalMs;
    n.forwarded.push_back(std::move(copy));
    if (Up(delivery.to)) ReadForwarded(delivery.to);
}

// A node that serves reads the frames; one that does not relays those of its
// own gateway to the peer, returns the peer's downlinks to its forwarder, and
// drops what the peer relayed (neither serves it).
void Simulation::ReadForwarded(uint32_t node) {
    Node& n = nodes_[node];
    while (Up(node) && !n.forwarded.empty()) {
        Forwarded frame = std::move(n.forwarded.front());
        n.forwarded.pop_front();
        if (MonotonicMs() > frame.arrivalMs + 1000) ++result_.statistics.lateFrames;
        if (frame.downlink) {
            const Downlink& downlink = *frame.downlink;
            if (Serving(node)) {
                Trace(node, "drops a downlink of the peer: it serves itself");
                continue;
            }
            Trace(node, "returns a downlink of the peer; " +
                            devices_.Forward(downlink.device, downlink.gateway, downlink.tmst, downlink.phy,
                                             MonotonicMs() + random_.Between(0, ForwarderHopMostMs)));
            continue;
        }
        if (Serving(node)) {
            Serve(node, frame);
        } else if (frame.fromPeer) {
            Lose(frame, "neither node served", "drops a datagram the peer relayed: neither node serves");
        } else {
            Relay(node, std::move(frame));
        }
    }
}

void Simulation::Relay(uint32_t node, Forwarded frame) {
    const uint64_t nowMs = MonotonicMs();
    const uint64_t waitedMs = nowMs - frame.arrivalMs;
    std::optional<std::vector<uint8_t>> relayed =
        RelayedDatagram(frame.datagram.data(), frame.datagram.size(), frame.arrivalMs, nowMs);
    if (!relayed) {
        Lose(frame, "", "does not relay a datagram that waited " + std::to_string(waitedMs) + " ms");
        return;
    }
    // The relay tells how long a PUSH_DATA waited past the lead time.
    frame.relayWaitMs = *relayed != frame.datagram ? waitedMs : 0;
    frame.firstArrivalMs = frame.arrivalMs;
    frame.datagram = std::move(*relayed);
    frame.fromPeer = true;
    Delivery delivery;
    delivery.forwarded = std::move(frame);
    Send(node, std::move(delivery));
}

// The node's code reads the datagram as its receive worker does. Checked
// besides: a join request read once its windows passed (as far as the node
// can know: from when it reached the node, or the peer for one relayed late)
// changes nothing the node stored for the device.
void Simulation::Serve(uint32_t node, const Forwarded& frame) {
    contexts_.Enter(node);
    ActingNode acting(node);
    LoraDatabase& database = *nodes_[node].disk->database;
    const uint64_t nowMs = MonotonicMs();
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    if (frame.fromPeer) {
        sender.sin_addr.s_addr = NodeContexts::Address(1 - node);
        sender.sin_port = htons(RelayPort);
    } else {
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sender.sin_port = htons(static_cast<uint16_t>(ForwarderPortBase + frame.gateway));
    }
    const uint64_t heardMs = frame.arrivalMs - std::min(frame.relayWaitMs, frame.arrivalMs);
    std::optional<DeviceSessionRow> before;
    const uint64_t lastHandOverMs = SecondWindowMs - LeadMs;
    if (frame.joinDevice != 0 && nowMs >= heardMs + lastHandOverMs)
        before = database.GetDeviceSessionByEui(Devices::Eui(frame.joinDevice));
    // A copy the link held back past the device's windows, which the node
    // cannot tell from a new request (a slow link breaks what the pair
    // promises): the session the device took is no longer checked.
    if (frame.joinDevice != 0 && !before && nowMs >= frame.firstArrivalMs + lastHandOverMs)
        devices_.LeaveUnchecked(frame.joinDevice);
    const std::string unserved =
        frame.uplink != 0 ? WhyUnserved(uplinks_[frame.uplink - 1], frame.gateway) : std::string();
    try {
        MessageProtocol(frame.datagram.data(), frame.datagram.data() + frame.datagram.size(), &sender, frame.arrivalMs)
            .ProcessDatagram();
    } catch (const MessageProtocol::SyntaxError& error) {
        Trace(node, std::string("refuses a datagram: ") + error.what());
    }
    // The reading keeps every frame in the list of recent packets, which the
    // server's time thread trims every second.
    RecentPackets().TrimTo(RecentPacketsKept);
    TakeEvents(node);
    if (before) {
        const DeviceSessionRow after = database.GetDeviceSessionByEui(Devices::Eui(frame.joinDevice));
        if (after.dev_addr != before->dev_addr || after.fnwk_sint_key.text != before->fnwk_sint_key.text)
            Fail(std::string("the ") + NodeName(node) + " stored a session for a join request of device " +
                 std::to_string(frame.joinDevice) + " that it read " + std::to_string(nowMs - heardMs) +
                 " ms after it was heard, past the device's windows");
    }
    if (frame.uplink == 0) return;
    if (uplinks_[frame.uplink - 1].published)
        CopyDone(frame.uplink);
    else
        Lose(frame, unserved, "reads it and does not publish it");
}

// Why the node that reads an uplink cannot publish it, for reasons no node
// can help: it has not heard the forwarder of the gateway that heard it (the
// server takes frames of listed gateways only, and lists a gateway from its
// PULL_DATA), it does not know the session the device sent it in (the device
// joined at the peer since their databases last met), or it stored a later
// uplink of that session. "" when it can.
std::string Simulation::WhyUnserved(const UplinkRecord& uplink, uint32_t gateway) const {
    if (!Gateways().Find(Devices::GatewayEui(gateway))) return "the node has not heard the gateway's forwarder";
    if (devices_.SessionNumber(uplink.device) != uplink.session) return "the device joined again since";
    const std::optional<std::pair<uint32_t, Lora::CypherKey>> held = devices_.HeldSession(uplink.device);
    if (!held) return "the device joined again since";
    const std::shared_ptr<Device> device = ::Devices().Find(held->first);
    if (!device) return "the node does not know the device's session";
    std::lock_guard<Device> guard(*device);
    if (device->GetNetworkSessionKey().text != held->second.text) return "the node does not know the device's session";
    if (device->GetUplinkCounter() >= uplink.counter) return "the node stored a later uplink of the device";
    return "";
}

void Simulation::TakeEvents(uint32_t node) {
    while (std::unique_ptr<MqttMessage> message = ApplicationEventQueue().PopFront()) {
        const uint32_t device = Devices::DeviceOf(message->eui);
        if (device == 0 || (message->event != "up" && message->event != "packet_sent")) continue;
        Json::Value body;
        if (!ParseJsonText(std::string(message->payload.begin(), message->payload.begin() + message->length), body) ||
            !body.isObject())
            continue;
        if (message->event == "packet_sent") {
            HandOver(node, body);
            continue;
        }
        uint8_t data[255];
        const uint16_t length = Base64Decode(body["data"].asCString(), data, sizeof data);
        auto found = uplinkOfPayload_.find(std::string(data, data + length));
        if (found == uplinkOfPayload_.end()) continue;
        UplinkRecord& uplink = uplinks_[found->second - 1];
        if (!uplink.published) ++result_.statistics.uplinksPublished;
        uplink.published = true;
        devices_.Published(uplink.device, uplink.counter, uplink.session);
        Trace(node, "publishes uplink " + std::to_string(uplink.counter) + " of device " + std::to_string(device));
    }
}

// A downlink the node handed over: to the forwarder whose PULL_DATA it took
// last, directly or through the peer that relayed it.
void Simulation::HandOver(uint32_t node, const Json::Value& txpk) {
    const int32_t gateway = Devices::GatewayOf(txpk["gweui"].asString());
    if (gateway < 0 || !txpk["tmst"].isUInt64()) return;
    Downlink downlink;
    downlink.device = Devices::DeviceOf(txpk["deveui"].asString());
    downlink.gateway = static_cast<uint32_t>(gateway);
    downlink.tmst = txpk["tmst"].asUInt64();
    uint8_t phy[255];
    downlink.phy.assign(phy, phy + Base64Decode(txpk["data"].asCString(), phy, sizeof phy));
    const sockaddr_in address = Gateways().GetAddress(Devices::GatewayEui(downlink.gateway));
    if (address.sin_addr.s_addr == NodeContexts::Address(1 - node)) {
        Trace(node, "hands a downlink of device " + std::to_string(downlink.device) + " to the peer's forwarder");
        Delivery delivery;
        Forwarded back;
        back.downlink = std::move(downlink);
        back.fromPeer = true;
        delivery.forwarded = std::move(back);
        Send(node, std::move(delivery));
        return;
    }
    Trace(node, devices_.Forward(downlink.device, downlink.gateway, downlink.tmst, downlink.phy,
                                 MonotonicMs() + random_.Between(0, ForwarderHopMostMs)));
}

void Simulation::Lose(const Forwarded& copy, const std::string& excuse, const std::string& what) {
    if (copy.uplink == 0) return;
    UplinkRecord& uplink = uplinks_[copy.uplink - 1];
    if (!excuse.empty())
        ++result_.statistics.uplinkCopiesExcused;
    else if (uplink.unexcused.empty())
        uplink.unexcused = what;
    CopyDone(copy.uplink);
}

// Once no copy of an uplink is on its way, a node published it, or every copy
// was lost to what the pair cannot help.
void Simulation::CopyDone(uint32_t number) {
    UplinkRecord& uplink = uplinks_[number - 1];
    if (uplink.copies > 0) --uplink.copies;
    if (uplink.copies > 0 || uplink.published || uplink.unexcused.empty()) return;
    Fail("uplink " + std::to_string(uplink.counter) + " of device " + std::to_string(uplink.device) + " (session " +
         std::to_string(uplink.session) + ") reached no application: a node " + uplink.unexcused);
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
    const bool lost = mode == LinkMode::Down || (mode == LinkMode::Lossy && random_.Chance(50)) ||
                      (mode == LinkMode::Jittery && random_.Chance(JitterLossPercent));
    if (lost) {
        if (delivery.forwarded) Lose(*delivery.forwarded, "the link lost it", "");
        return;
    }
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
