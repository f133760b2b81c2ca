#include "Redundancy/PairSimulation.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "Redundancy/RedundancyStateMachine.h"

namespace PairSimulation {
namespace {

using Type = RedundancyMessageType;
using StepKind = RedundancyStep::Kind;

constexpr uint32_t Primary = 0;
constexpr uint32_t Secondary = 1;
constexpr uint64_t Never = UINT64_MAX;

// As the shell: the answer time of an exchange and of each echo, and how long
// a transfer goes on without anything from the other side.
constexpr uint64_t AnswerMs = 2000;
constexpr uint64_t TransferSilenceMs = 10000;
constexpr uint32_t HeaderResends = 20;
constexpr uint32_t FrameResends = 200;
// A socket buffer holds about this many whole messages.
constexpr size_t InboxLimit = 12;
constexpr size_t TraceLines = 160;

const char* const StopReply = "Stopping failover\r\n";
const char* const StartReply = "Forcing failover\r\n";
const char* const ErrorReply = "ERROR\r\n";

// ---- Devices and databases ----

struct Session {
    uint64_t session = 0;
    uint64_t counter = 0;
};
using Store = std::map<uint32_t, Session>;

// Per device the later session, within one session the higher counter;
// devices only one side holds are kept.
Store Merge(const Store& received, const Store& own) {
    Store merged = received;
    for (const auto& [device, mine] : own) {
        auto found = merged.find(device);
        if (found == merged.end() || mine.session > found->second.session)
            merged[device] = mine;
        else if (mine.session == found->second.session)
            found->second.counter = std::max(found->second.counter, mine.counter);
    }
    return merged;
}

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

// ---- Event names ----

struct EventName {
    EventKind kind;
    const char* name;
    bool node;
    bool device;
};

constexpr EventName EventNames[] = {
    {EventKind::Kill, "kill", true, false},
    {EventKind::Start, "start", true, false},
    {EventKind::Pause, "pause", true, false},
    {EventKind::Resume, "resume", true, false},
    {EventKind::LinkDown, "link-down", false, false},
    {EventKind::LinkWhole, "link-whole", false, false},
    {EventKind::LossToPrimary, "loss-to-primary", false, false},
    {EventKind::LossToSecondary, "loss-to-secondary", false, false},
    {EventKind::HalfLoss, "half-loss", false, false},
    {EventKind::SlowLink, "slow-link", false, false},
    {EventKind::FailoverStart, "failover-start", true, false},
    {EventKind::FailoverStop, "failover-stop", true, false},
    {EventKind::Join, "join", false, true},
    {EventKind::Uplink, "uplink", false, true},
};

const EventName& NameOf(EventKind kind) {
    for (const EventName& name : EventNames)
        if (name.kind == kind) return name;
    return EventNames[0];
}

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

// ---- The link ----

// An echo may be a transfer's mark instead of a number: after the header,
// and after the install ("stored"), of the database in `content`.
enum class Mark : uint8_t { None, Header, Stored };

struct Datagram {
    bool echo = false;
    Mark mark = Mark::None;
    Type type = Type::DbFrame;
    uint64_t value = 0;
    // The database a header or frame carries, or that a mark names.
    std::shared_ptr<const Store> content;
};

enum class LinkMode : uint8_t { Whole, Down, Lossy, Slow };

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
};

struct Delivery {
    uint32_t to = 0;
    Datagram datagram;
};

// ---- One node: the machine and the shell's part around it ----

struct SendingTransfer {
    bool snapshotting = true;
    uint64_t snapshotEndMs = 0;
    std::shared_ptr<const Store> content;
    uint64_t frames = 0;
    // 0: the header; then the frame being sent.
    uint64_t index = 0;
    uint32_t resends = 0;
    uint64_t deadlineMs = 0;
    uint64_t heardMs = 0;
    uint64_t peerHeardMs = 0;
    bool headerTaken = false;
};

struct ReceivingTransfer {
    std::shared_ptr<const Store> content;
    // A frame of another database than the header's: the checksum fails.
    bool mixed = false;
    uint64_t frames = 0;
    uint64_t expected = 1;
    uint64_t heardMs = 0;
    uint64_t peerHeardMs = 0;
    bool keepOwnRows = false;
    bool installing = false;
    uint64_t installEndMs = 0;
};

struct Node {
    bool alive = false;
    bool paused = false;
    std::unique_ptr<RedundancyStateMachine> machine;
    Store store;
    std::deque<Datagram> inbox;
    std::deque<RedundancyStep> pending;
    std::optional<SendingTransfer> sending;
    std::optional<ReceivingTransfer> receiving;
    std::optional<Datagram> endingRequest;
    Datagram last;
    // The database of the transfer this node received and stored last, and
    // its number of frames.
    std::shared_ptr<const Store> stored;
    uint64_t storedFrames = 0;
    // Whether the peer ever sent a transfer's mark.
    bool peerMarks = false;
    // The secondary's marker of owed rows beside its database: it outlives a kill.
    bool owedMarker = false;
    uint64_t changedMs = 0;
    std::optional<uint64_t> stopDeadlineMs;
};

struct Device {
    uint64_t session = 0;
    uint64_t counter = 0;
};

class Simulation {
public:
    explicit Simulation(const Case& simulationCase);
    Result Run();

private:
    // ---- time and the queue of things to come ----
    uint64_t NextTimeMs() const;
    void RunUntil(uint64_t endMs);
    bool DoNext();

    // ---- events ----
    void Apply(const Event& event);
    void Kill(uint32_t node);
    void Start(uint32_t node);
    void SetLink(EventKind kind);
    void Join(uint32_t device);
    void Uplink(uint32_t device);
    void FailoverStart(uint32_t node);
    void FailoverStop(uint32_t node);

    // ---- nodes ----
    bool Up(uint32_t node) const { return nodes_[node].alive && !nodes_[node].paused; }
    bool Serving(uint32_t node) const { return Up(node) && nodes_[node].machine->IsServing(); }
    bool Reading(uint32_t node) const;
    uint64_t WakeMs(uint32_t node) const;
    void Wake(uint32_t node);
    void Arrive(uint32_t node, const Datagram& datagram);
    void Drain(uint32_t node);
    void Hand(uint32_t node, const Datagram& datagram);
    void Carry(uint32_t node, const RedundancySteps& steps);
    void Continue(uint32_t node);
    void Execute(uint32_t node, const RedundancyStep& step);
    void Reply(uint32_t node, const std::string& reply);
    void SendingArrival(uint32_t node, const Datagram& datagram);
    void ReceivingArrival(uint32_t node, const Datagram& datagram);
    void SendNextPiece(uint32_t node);
    void EndTransfer(uint32_t node, TransferOutcome outcome);
    void Send(uint32_t from, const Datagram& datagram);
    void SendEcho(uint32_t from, uint64_t value);
    void SendMark(uint32_t from, Mark mark, const std::shared_ptr<const Store>& content);

    // ---- what is checked ----
    void Check();
    void MeasureLossyOverlap(bool bothServe);
    void CheckSettled();
    uint64_t LinkWholeSinceMs() const;
    uint64_t CalmSinceMs() const;
    void Fail(const std::string& what);
    void Trace(uint32_t node, const std::string& line);

    Case case_;
    Random random_;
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

    // What the pair promised: the latest answered session and counter per
    // device; a forced failover asked and not stopped.
    std::map<uint32_t, Device> devices_;
    uint64_t sessions_ = 0;
    bool forcedWanted_ = false;
    // When the console last asked for a failover start or stop.
    uint64_t commandMs_ = 0;
    std::optional<uint64_t> overlapSinceMs_;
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

Simulation::Simulation(const Case& simulationCase) : case_(simulationCase), random_(simulationCase.seed) {}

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
        now_ = healMs;
        Trace(Primary, "the end: link whole, both nodes running");
        SetLink(EventKind::LinkWhole);
        for (uint32_t node : {Primary, Secondary}) {
            if (!nodes_[node].alive) Start(node);
            if (nodes_[node].paused) {
                nodes_[node].paused = false;
                nodes_[node].changedMs = now_;
                Drain(node);
            }
        }
        Check();
        RunUntil(healMs + SettleMs(case_) + case_.heartbeatMs);
    }
    if (result_.passed) CheckSettled();
    result_.simulatedMs = now_;
    if (!result_.passed)
        for (const std::string& line : trace_) result_.trace += line + "\n";
    return result_;
}

void Simulation::RunUntil(uint64_t endMs) {
    while (result_.passed) {
        const uint64_t next = NextTimeMs();
        if (next > endMs) return;
        now_ = std::max(now_, next);
        if (!DoNext()) return;
        Check();
    }
}

uint64_t Simulation::NextTimeMs() const {
    uint64_t next = Never;
    if (nextEvent_ < case_.events.size()) next = case_.events[nextEvent_].atMs;
    if (!deliveries_.empty()) next = std::min(next, deliveries_.begin()->first.first);
    for (uint32_t node : {Primary, Secondary}) {
        next = std::min(next, WakeMs(node));
        if (Up(node) && nodes_[node].stopDeadlineMs) next = std::min(next, *nodes_[node].stopDeadlineMs);
    }
    return next;
}

// One thing due now, in this order: the console's deadlines, a delivery, a
// node's time, an event.
bool Simulation::DoNext() {
    for (uint32_t node : {Primary, Secondary}) {
        Node& n = nodes_[node];
        if (!Up(node) || !n.stopDeadlineMs || *n.stopDeadlineMs > now_) continue;
        n.stopDeadlineMs.reset();
        RedundancySteps steps;
        const bool withdrawn = n.machine->WithdrawFailoverStop(steps);
        Carry(node, steps);
        if (withdrawn) Reply(node, ErrorReply);
        return true;
    }
    if (!deliveries_.empty() && deliveries_.begin()->first.first <= now_) {
        const Delivery delivery = deliveries_.begin()->second;
        deliveries_.erase(deliveries_.begin());
        Arrive(delivery.to, delivery.datagram);
        return true;
    }
    for (uint32_t node : {Primary, Secondary}) {
        if (WakeMs(node) > now_) continue;
        Wake(node);
        return true;
    }
    if (nextEvent_ < case_.events.size() && case_.events[nextEvent_].atMs <= now_) {
        Apply(case_.events[nextEvent_++]);
        return true;
    }
    return false;
}

// ---- Events ----

void Simulation::Apply(const Event& event) {
    ++result_.statistics.events;
    const uint32_t node = event.node;
    std::string line = std::string("event ") + NameOf(event.kind).name;
    if (NameOf(event.kind).node) line += std::string(" ") + NodeName(node);
    if (NameOf(event.kind).device) line += " " + std::to_string(event.device);
    Trace(node, line);
    switch (event.kind) {
        case EventKind::Kill:
            if (nodes_[node].alive) Kill(node);
            break;
        case EventKind::Start:
            if (nodes_[node].alive) Kill(node);
            Start(node);
            break;
        case EventKind::Pause:
            if (!nodes_[node].alive || nodes_[node].paused) break;
            nodes_[node].paused = true;
            nodes_[node].changedMs = now_;
            break;
        case EventKind::Resume:
            if (!nodes_[node].alive || !nodes_[node].paused) break;
            nodes_[node].paused = false;
            nodes_[node].changedMs = now_;
            Drain(node);
            break;
        case EventKind::LinkDown:
        case EventKind::LinkWhole:
        case EventKind::LossToPrimary:
        case EventKind::LossToSecondary:
        case EventKind::HalfLoss:
        case EventKind::SlowLink:
            SetLink(event.kind);
            break;
        case EventKind::FailoverStart:
            FailoverStart(node);
            break;
        case EventKind::FailoverStop:
            FailoverStop(node);
            break;
        case EventKind::Join:
            Join(event.device);
            break;
        case EventKind::Uplink:
            Uplink(event.device);
            break;
    }
}

// What a node stored stays (a kill loses only what the pair cannot save:
// the database's unsaved work, which this simulation does not model).
void Simulation::Kill(uint32_t node) {
    Node& n = nodes_[node];
    n.alive = false;
    n.paused = false;
    n.machine.reset();
    n.inbox.clear();
    n.pending.clear();
    n.sending.reset();
    n.receiving.reset();
    n.endingRequest.reset();
    n.stopDeadlineMs.reset();
    n.stored.reset();
    n.peerMarks = false;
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
    n.machine = std::make_unique<RedundancyStateMachine>(
        node == Primary ? RedundancyRole::Primary : RedundancyRole::Secondary, timings, n.owedMarker);
    n.alive = true;
    n.paused = false;
    n.changedMs = now_;
    Carry(node, n.machine->Start(now_));
}

void Simulation::SetLink(EventKind kind) {
    for (const LinkEvent& event : LinkEvents) {
        if (event.kind != kind) continue;
        link_[Primary] = event.toPrimary;
        link_[Secondary] = event.toSecondary;
        linkChangedMs_ = now_;
    }
}

// Heard by the forwarders of a node that serves (either, when both do).
void Simulation::Join(uint32_t device) {
    std::vector<uint32_t> serving;
    for (uint32_t node : {Primary, Secondary})
        if (Serving(node)) serving.push_back(node);
    if (serving.empty()) return;
    const uint32_t node = serving[random_.Between(0, serving.size() - 1)];
    const Session session{++sessions_, 0};
    nodes_[node].store[device] = session;
    devices_[device] = Device{session.session, 0};
    ++result_.statistics.joinsAnswered;
    Trace(node, "answers the join of device " + std::to_string(device) + ", session " +
                    std::to_string(session.session));
}

// Answered by a node that serves and knows the device's session.
void Simulation::Uplink(uint32_t device) {
    auto known = devices_.find(device);
    if (known == devices_.end()) return;
    std::vector<uint32_t> serving;
    for (uint32_t node : {Primary, Secondary}) {
        if (!Serving(node)) continue;
        auto stored = nodes_[node].store.find(device);
        if (stored != nodes_[node].store.end() && stored->second.session == known->second.session)
            serving.push_back(node);
    }
    if (serving.empty()) return;
    const uint32_t node = serving[random_.Between(0, serving.size() - 1)];
    Session& stored = nodes_[node].store[device];
    const uint64_t counter = std::max(stored.counter, known->second.counter) + 1;
    stored.counter = counter;
    known->second.counter = counter;
    ++result_.statistics.uplinksAnswered;
    Trace(node, "answers uplink " + std::to_string(counter) + " of device " + std::to_string(device));
}

void Simulation::FailoverStart(uint32_t node) {
    if (!Up(node)) return;
    commandMs_ = now_;
    RedundancySteps steps;
    const std::string reply = nodes_[node].machine->FailoverStart(steps);
    Carry(node, steps);
    const char* expected = node == Primary ? StartReply : ErrorReply;
    if (reply != expected) Fail(std::string("failover start on the ") + NodeName(node) + " answered " + reply);
    if (node == Primary) forcedWanted_ = true;
}

void Simulation::FailoverStop(uint32_t node) {
    Node& n = nodes_[node];
    if (!Up(node) || n.stopDeadlineMs) return;
    commandMs_ = now_;
    RedundancySteps steps;
    const std::optional<std::string> reply = n.machine->FailoverStop(steps);
    Carry(node, steps);
    if (reply) {
        if (node == Secondary && *reply != ErrorReply) Fail("failover stop on the secondary answered " + *reply);
        if (node == Primary) Reply(node, *reply);
        return;
    }
    n.stopDeadlineMs = now_ + n.machine->Timings().StopWaitMs() + AnswerMs;
}

// The console's reply to a stop (or a stop ended by a start).
void Simulation::Reply(uint32_t node, const std::string& reply) {
    Trace(node, "console: " + reply.substr(0, reply.size() - 2));
    if (node != Primary) return;
    nodes_[node].stopDeadlineMs.reset();
    const bool serving = nodes_[node].machine->IsServing();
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

// The loop reads its socket unless it copies or installs a database.
bool Simulation::Reading(uint32_t node) const {
    const Node& n = nodes_[node];
    if (!Up(node)) return false;
    if (n.sending && n.sending->snapshotting) return false;
    if (n.receiving && n.receiving->installing) return false;
    return true;
}

uint64_t Simulation::WakeMs(uint32_t node) const {
    const Node& n = nodes_[node];
    if (!Up(node)) return Never;
    if (n.sending) {
        if (n.sending->snapshotting) return n.sending->snapshotEndMs;
        return std::min(n.sending->deadlineMs, n.sending->heardMs + TransferSilenceMs);
    }
    if (n.receiving) return n.receiving->installing ? n.receiving->installEndMs : n.receiving->heardMs + TransferSilenceMs;
    return n.machine->NextWakeMs();
}

void Simulation::Wake(uint32_t node) {
    Node& n = nodes_[node];
    if (n.sending && n.sending->snapshotting) {
        // The copy is what the node holds when the snapshot ends.
        n.sending->snapshotting = false;
        n.sending->content = std::make_shared<const Store>(n.store);
        n.sending->frames = random_.Between(1, 3);
        n.sending->heardMs = now_;
        SendNextPiece(node);
        Drain(node);
        return;
    }
    if (n.sending) {
        SendingTransfer& sending = *n.sending;
        if (now_ - sending.heardMs >= TransferSilenceMs) {
            Trace(node, "transfer: nothing from the peer, given up");
            EndTransfer(node, TransferOutcome{false, sending.headerTaken});
            return;
        }
        const uint32_t limit = sending.index == 0 ? HeaderResends : FrameResends;
        if (sending.resends == limit) {
            EndTransfer(node, TransferOutcome{false, sending.headerTaken});
            return;
        }
        ++sending.resends;
        SendNextPiece(node);
        return;
    }
    if (n.receiving) {
        ReceivingTransfer& receiving = *n.receiving;
        if (receiving.installing) {
            if (receiving.mixed) {
                Trace(node, "checksum mismatch");
                SendEcho(node, 0);
                EndTransfer(node, TransferOutcome{});
                return;
            }
            n.store = receiving.keepOwnRows ? Merge(*receiving.content, n.store) : *receiving.content;
            n.stored = receiving.content;
            n.storedFrames = receiving.frames;
            Trace(node, std::string("installs the received database ") + (receiving.keepOwnRows ? "merged" : "plainly"));
            SendEcho(node, receiving.frames);
            SendMark(node, Mark::Stored, receiving.content);
            EndTransfer(node, TransferOutcome{true, true});
            return;
        }
        Trace(node, "transfer: no frame, given up");
        EndTransfer(node, TransferOutcome{});
        return;
    }
    Carry(node, n.machine->TimeReached(now_));
}

void Simulation::Arrive(uint32_t node, const Datagram& datagram) {
    Node& n = nodes_[node];
    if (!n.alive) return;
    if (n.inbox.size() >= InboxLimit) return;
    n.inbox.push_back(datagram);
    Drain(node);
}

void Simulation::Drain(uint32_t node) {
    Node& n = nodes_[node];
    while (Reading(node) && !n.inbox.empty()) {
        const Datagram datagram = n.inbox.front();
        n.inbox.pop_front();
        Hand(node, datagram);
    }
}

void Simulation::Hand(uint32_t node, const Datagram& datagram) {
    Node& n = nodes_[node];
    if (n.sending) {
        SendingArrival(node, datagram);
        return;
    }
    if (n.receiving) {
        ReceivingArrival(node, datagram);
        return;
    }
    if (datagram.echo) return;
    n.last = datagram;
    Trace(node, "receives " + TypeName(datagram.type) + " " + std::to_string(datagram.value));
    Carry(node, n.machine->Received(datagram.type, datagram.value, now_));
}

bool EndsTransfer(uint32_t node, const Datagram& datagram) {
    if (node != Primary || datagram.echo) return false;
    return datagram.type == Type::MachineInfoRequest || datagram.type == Type::Heartbeat ||
           datagram.type == Type::FailoverNotice || datagram.type == Type::DbSyncRequest ||
           datagram.type == Type::KeepFailover;
}

void Simulation::SendingArrival(uint32_t node, const Datagram& datagram) {
    Node& n = nodes_[node];
    SendingTransfer& sending = *n.sending;
    if (!datagram.echo) {
        if (!EndsTransfer(node, datagram)) return;
        n.endingRequest = datagram;
        EndTransfer(node, TransferOutcome{false, sending.headerTaken});
        return;
    }
    sending.heardMs = sending.peerHeardMs = now_;
    const uint64_t expected = sending.index == 0 ? sending.frames : sending.index;
    const bool last = sending.index == sending.frames;
    const bool mine = datagram.content == sending.content;
    if (datagram.mark != Mark::None) n.peerMarks = true;
    if (datagram.mark != Mark::None && !(datagram.mark == Mark::Stored && mine && last)) return;
    if (datagram.mark == Mark::None && datagram.value == expected && last) {
        if (n.peerMarks) return;
        Trace(node, "transfer received by the peer, not confirmed as stored");
        EndTransfer(node, TransferOutcome{false, sending.headerTaken});
        return;
    }
    if (datagram.mark == Mark::None && datagram.value == 0) {
        Trace(node, "transfer refused by the peer");
        EndTransfer(node, TransferOutcome{false, sending.headerTaken});
        return;
    }
    if (datagram.mark == Mark::None && datagram.value != expected) {
        const uint32_t limit = sending.index == 0 ? HeaderResends : FrameResends;
        if (sending.resends == limit) {
            EndTransfer(node, TransferOutcome{false, sending.headerTaken});
            return;
        }
        ++sending.resends;
        SendNextPiece(node);
        return;
    }
    if (sending.index == 0) sending.headerTaken = true;
    if (sending.index == sending.frames) {
        EndTransfer(node, TransferOutcome{true, true});
        return;
    }
    ++sending.index;
    sending.resends = 0;
    SendNextPiece(node);
}

void Simulation::SendNextPiece(uint32_t node) {
    SendingTransfer& sending = *nodes_[node].sending;
    Datagram piece;
    piece.type = sending.index == 0 ? Type::DbHeader : Type::DbFrame;
    piece.value = sending.index == 0 ? sending.frames : sending.index;
    piece.content = sending.content;
    sending.deadlineMs = now_ + AnswerMs;
    Send(node, piece);
}

void Simulation::ReceivingArrival(uint32_t node, const Datagram& datagram) {
    Node& n = nodes_[node];
    ReceivingTransfer& receiving = *n.receiving;
    if (datagram.echo) return;
    if (EndsTransfer(node, datagram)) {
        n.endingRequest = datagram;
        EndTransfer(node, TransferOutcome{});
        return;
    }
    if (datagram.type != Type::DbFrame && datagram.type != Type::DbHeader) return;
    receiving.peerHeardMs = now_;
    if (datagram.type == Type::DbHeader) {
        if (receiving.expected == 1) {
            SendEcho(node, receiving.frames);
            SendMark(node, Mark::Header, receiving.content);
        }
        return;
    }
    if (datagram.value != receiving.expected) {
        SendEcho(node, datagram.value);
        return;
    }
    receiving.heardMs = now_;
    if (datagram.content != receiving.content) receiving.mixed = true;
    if (receiving.expected < receiving.frames) SendEcho(node, receiving.expected);
    if (++receiving.expected <= receiving.frames) return;
    receiving.installing = true;
    receiving.installEndMs = now_ + random_.Between(100, 3000);
}

void Simulation::EndTransfer(uint32_t node, TransferOutcome outcome) {
    Node& n = nodes_[node];
    outcome.peerHeardMs = n.sending ? n.sending->peerHeardMs : n.receiving->peerHeardMs;
    Statistics& statistics = result_.statistics;
    if (!outcome.stored)
        ++statistics.transfersNotStored;
    else if (n.receiving)
        ++(node == Primary ? statistics.handOversStored : statistics.pullsStored);
    n.sending.reset();
    n.receiving.reset();
    Trace(node, std::string("transfer ends: ") + (outcome.stored ? "stored" : "not stored") +
                    (outcome.headerTaken ? ", header taken" : ""));
    const RedundancySteps next = n.machine->TransferEnded(outcome, now_);
    n.pending.insert(n.pending.begin(), next.begin(), next.end());
    Continue(node);
    Drain(node);
}

void Simulation::Carry(uint32_t node, const RedundancySteps& steps) {
    Node& n = nodes_[node];
    n.pending.insert(n.pending.end(), steps.begin(), steps.end());
    Continue(node);
}

// Carries out the pending steps until a hand-over step begins; after the
// last, a request of the secondary that ended a hand-over is answered.
void Simulation::Continue(uint32_t node) {
    Node& n = nodes_[node];
    while (n.alive && !n.sending && !n.receiving) {
        if (n.pending.empty()) {
            if (!n.endingRequest) return;
            const Datagram request = *n.endingRequest;
            n.endingRequest.reset();
            n.last = request;
            const RedundancySteps next = n.machine->Received(request.type, request.value, now_);
            n.pending.insert(n.pending.end(), next.begin(), next.end());
            continue;
        }
        const RedundancyStep step = n.pending.front();
        n.pending.pop_front();
        Execute(node, step);
    }
}

void Simulation::Execute(uint32_t node, const RedundancyStep& step) {
    Node& n = nodes_[node];
    switch (step.kind) {
        case StepKind::Send: {
            Datagram message;
            message.type = step.type;
            message.value = step.value;
            Send(node, message);
            break;
        }
        case StepKind::SendDatabase:
            n.sending = SendingTransfer{};
            n.sending->snapshotEndMs = now_ + random_.Between(100, 4000);
            break;
        case StepKind::ReceiveDatabase:
            n.receiving = ReceivingTransfer{};
            n.receiving->content = n.last.content;
            n.receiving->frames = n.last.value;
            n.receiving->heardMs = now_;
            n.receiving->keepOwnRows = step.keepOwnRows;
            SendEcho(node, n.last.value);
            SendMark(node, Mark::Header, n.last.content);
            break;
        case StepKind::RefuseTransfer:
            SendEcho(node, 0);
            break;
        case StepKind::AnswerLateFrame:
            // Confirmed again only as a repeat of the stored transfer's last frame.
            if (n.stored && n.last.content == n.stored && n.last.value == n.storedFrames) {
                SendEcho(node, n.last.value);
                SendMark(node, Mark::Stored, n.stored);
            } else {
                SendEcho(node, 0);
            }
            break;
        case StepKind::Reply:
            Reply(node, step.text);
            break;
        case StepKind::RememberOwedRows:
            n.owedMarker = step.value != 0;
            break;
        case StepKind::Log:
            Trace(node, step.text);
            break;
        case StepKind::TakeMachineInfo:
        case StepKind::StampHeartbeat:
        case StepKind::StampDbSync:
            break;
    }
}

void Simulation::Send(uint32_t from, const Datagram& datagram) {
    const uint32_t to = 1 - from;
    if (!datagram.echo) Trace(from, "sends " + TypeName(datagram.type) + " " + std::to_string(datagram.value));
    const LinkMode mode = link_[to];
    if (mode == LinkMode::Down) return;
    if (mode == LinkMode::Lossy && random_.Chance(50)) return;
    const uint64_t delay = mode == LinkMode::Slow ? case_.heartbeatMs + random_.Between(0, case_.heartbeatMs)
                                                  : random_.Between(1, 20);
    const uint64_t at = now_ + delay;
    if (mode != LinkMode::Whole) impairedDeliveriesEndMs_ = std::max(impairedDeliveriesEndMs_, at);
    if (mode == LinkMode::Slow) lateDeliveriesEndMs_ = std::max(lateDeliveriesEndMs_, at);
    deliveries_.emplace(std::make_pair(at, order_++), Delivery{to, datagram});
}

void Simulation::SendEcho(uint32_t from, uint64_t value) {
    Datagram echo;
    echo.echo = true;
    echo.value = value;
    Send(from, echo);
}

void Simulation::SendMark(uint32_t from, Mark mark, const std::shared_ptr<const Store>& content) {
    Datagram echo;
    echo.echo = true;
    echo.mark = mark;
    echo.content = content;
    Send(from, echo);
}

// ---- What is checked ----

void Simulation::Check() {
    const uint64_t heartbeat = case_.heartbeatMs;
    const bool forced = nodes_[Secondary].alive &&
                        nodes_[Secondary].machine->State() == RedundancyState::SecondaryForcedFailover;
    if (forced && !secondaryWasForced_) ++result_.statistics.forcedTakeOvers;
    secondaryWasForced_ = forced;
    const bool primaryServes = Serving(Primary);
    const bool secondaryServes = Serving(Secondary);

    // Both serve: not for longer than a heartbeat interval and 2 s after the
    // link and the nodes last changed, while the link is whole.
    if (primaryServes && secondaryServes) {
        if (!overlapSinceMs_) overlapSinceMs_ = now_;
        const uint64_t calm = CalmSinceMs();
        if (calm != Never) {
            const uint64_t overlap = now_ - std::max(*overlapSinceMs_, calm);
            const double share = static_cast<double>(overlap) / static_cast<double>(heartbeat + AnswerMs);
            result_.statistics.largestOverlapShare = std::max(result_.statistics.largestOverlapShare, share);
            if (overlap > heartbeat + AnswerMs)
                Fail("both nodes serve since " + Seconds(*overlapSinceMs_) + " s on a whole link");
        }
    } else {
        overlapSinceMs_.reset();
    }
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

// After settling: the node that should serve serves alone and knows every
// answered device with its latest session and counter.
void Simulation::CheckSettled() {
    ++result_.statistics.settledChecks;
    const uint32_t server = forcedWanted_ ? Secondary : Primary;
    const uint32_t other = 1 - server;
    if (!Serving(server) || Serving(other)) {
        Fail(std::string("settled, but the ") + NodeName(server) + (Serving(server) ? " does not serve alone" : " does not serve"));
        return;
    }
    if (forcedWanted_ && nodes_[Secondary].machine->State() != RedundancyState::SecondaryForcedFailover) {
        Fail("settled during a forced failover, but the secondary is not in ForcedFailover");
        return;
    }
    const Store& store = nodes_[server].store;
    for (const auto& [device, answered] : devices_) {
        auto found = store.find(device);
        if (found == store.end()) {
            Fail("the serving " + std::string(NodeName(server)) + " does not know device " + std::to_string(device));
            return;
        }
        if (found->second.session != answered.session || found->second.counter < answered.counter) {
            Fail("the serving " + std::string(NodeName(server)) + " holds device " + std::to_string(device) +
                 " with session " + std::to_string(found->second.session) + " counter " +
                 std::to_string(found->second.counter) + ", answered: session " + std::to_string(answered.session) +
                 " counter " + std::to_string(answered.counter));
            return;
        }
    }
}

void Simulation::Fail(const std::string& what) {
    if (!result_.passed) return;
    result_.passed = false;
    result_.failure = "at " + Seconds(now_) + " s: " + what;
}

void Simulation::Trace(uint32_t node, const std::string& line) {
    std::string state = "-";
    if (nodes_[node].alive) state = std::to_string(static_cast<uint32_t>(nodes_[node].machine->State()));
    trace_.push_back(Seconds(now_) + " " + (node == Primary ? "P" : "S") + "[" + state + "] " + line);
    if (trace_.size() > TraceLines) trace_.pop_front();
}

// ---- Cases ----

struct Weighted {
    EventKind kind;
    uint32_t weight;
};

constexpr Weighted EventWeights[] = {
    {EventKind::Join, 8},          {EventKind::Uplink, 10},        {EventKind::Kill, 2},
    {EventKind::Start, 3},         {EventKind::Pause, 2},          {EventKind::Resume, 3},
    {EventKind::LinkDown, 2},      {EventKind::LinkWhole, 5},      {EventKind::LossToPrimary, 1},
    {EventKind::LossToSecondary, 1}, {EventKind::HalfLoss, 2},     {EventKind::SlowLink, 1},
    {EventKind::FailoverStart, 2}, {EventKind::FailoverStop, 2},
};

EventKind DrawKind(Random& random) {
    uint32_t total = 0;
    for (const Weighted& entry : EventWeights) total += entry.weight;
    uint64_t pick = random.Between(1, total);
    for (const Weighted& entry : EventWeights) {
        if (pick <= entry.weight) return entry.kind;
        pick -= entry.weight;
    }
    return EventKind::Join;
}

}  // namespace

Case RandomCase(uint64_t seed) {
    Random random(seed);
    Case c;
    c.heartbeatMs = static_cast<uint32_t>(random.Between(10, 60) * 1000);
    c.failoverMs = static_cast<uint32_t>(random.Between(1, c.heartbeatMs / 2000) * 1000);
    c.seed = random.Next();
    c.events.push_back(Event{0, EventKind::Start, Primary, 0});
    c.events.push_back(Event{random.Between(0, 2 * c.heartbeatMs), EventKind::Start, Secondary, 0});
    uint64_t at = c.events.back().atMs;
    const uint64_t count = random.Between(10, 40);
    for (uint64_t i = 0; i < count; ++i) {
        at += random.Chance(50) ? random.Between(0, 5000) : random.Between(0, 2 * c.heartbeatMs);
        Event event;
        event.atMs = at;
        event.kind = DrawKind(random);
        event.node = static_cast<uint32_t>(random.Between(0, 1));
        event.device = static_cast<uint32_t>(random.Between(1, 6));
        c.events.push_back(event);
    }
    return c;
}

std::string Case::Text() const {
    std::ostringstream text;
    text << "heartbeat " << heartbeatMs << " failover " << failoverMs << " seed " << seed << "\n";
    for (const Event& event : events) {
        const EventName& name = NameOf(event.kind);
        text << event.atMs << " " << name.name;
        if (name.node) text << " " << NodeName(event.node);
        if (name.device) text << " " << event.device;
        text << "\n";
    }
    return text.str();
}

bool Case::Parse(const std::string& text, Case& out, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    out = Case();
    bool first = true;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (first) {
            std::string failover, seed;
            if (word != "heartbeat" || !(words >> out.heartbeatMs >> failover >> out.failoverMs >> seed >> out.seed) ||
                failover != "failover" || seed != "seed") {
                error = "first line: " + line;
                return false;
            }
            first = false;
            continue;
        }
        Event event;
        std::string kind;
        try {
            event.atMs = std::stoull(word);
        } catch (const std::exception&) {
            error = "time: " + line;
            return false;
        }
        if (!(words >> kind)) {
            error = "event: " + line;
            return false;
        }
        const EventName* found = nullptr;
        for (const EventName& name : EventNames)
            if (kind == name.name) found = &name;
        if (found == nullptr) {
            error = "event: " + line;
            return false;
        }
        event.kind = found->kind;
        std::string node;
        if (found->node) {
            if (!(words >> node) || (node != "primary" && node != "secondary")) {
                error = "node: " + line;
                return false;
            }
            event.node = node == "primary" ? Primary : Secondary;
        }
        if (found->device && !(words >> event.device)) {
            error = "device: " + line;
            return false;
        }
        out.events.push_back(event);
    }
    if (first) {
        error = "empty script";
        return false;
    }
    std::stable_sort(out.events.begin(), out.events.end(),
                     [](const Event& a, const Event& b) { return a.atMs < b.atMs; });
    return true;
}

Result Run(const Case& simulationCase) { return Simulation(simulationCase).Run(); }

void Totals::Add(const Result& result) {
    ++runs_;
    simulatedMs_ += result.simulatedMs;
    const Statistics& run = result.statistics;
    sum_.events += run.events;
    sum_.joinsAnswered += run.joinsAnswered;
    sum_.uplinksAnswered += run.uplinksAnswered;
    sum_.handOversStored += run.handOversStored;
    sum_.pullsStored += run.pullsStored;
    sum_.transfersNotStored += run.transfersNotStored;
    sum_.forcedTakeOvers += run.forcedTakeOvers;
    sum_.settledChecks += run.settledChecks;
    sum_.largestOverlapShare = std::max(sum_.largestOverlapShare, run.largestOverlapShare);
    sum_.largestGapShare = std::max(sum_.largestGapShare, run.largestGapShare);
    for (size_t forced = 0; forced < 2; ++forced) {
        sum_.lossyOverlaps[forced] += run.lossyOverlaps[forced];
        sum_.lossyOverlapsOverLimit[forced] += run.lossyOverlapsOverLimit[forced];
    }
}

std::string Totals::Text() const {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "simulated: %.1f days in %llu runs, %llu events\n"
                  "answered: %llu joins, %llu uplinks\n"
                  "hand-overs stored: %llu to the primary, %llu pulls; %llu transfers not stored\n"
                  "forced take-overs: %llu; settled checks: %llu\n"
                  "longest, as a share of its limit: both serving on a whole link %.0f %%, none serving %.0f %%\n"
                  "both serving under half loss: %llu stretches in forced failovers, %llu of them longer than a "
                  "heartbeat interval and 2 s; %llu stretches otherwise, %llu of them longer\n",
                  static_cast<double>(simulatedMs_) / 86400000.0, static_cast<unsigned long long>(runs_),
                  static_cast<unsigned long long>(sum_.events), static_cast<unsigned long long>(sum_.joinsAnswered),
                  static_cast<unsigned long long>(sum_.uplinksAnswered),
                  static_cast<unsigned long long>(sum_.handOversStored),
                  static_cast<unsigned long long>(sum_.pullsStored),
                  static_cast<unsigned long long>(sum_.transfersNotStored),
                  static_cast<unsigned long long>(sum_.forcedTakeOvers),
                  static_cast<unsigned long long>(sum_.settledChecks), 100.0 * sum_.largestOverlapShare,
                  100.0 * sum_.largestGapShare, static_cast<unsigned long long>(sum_.lossyOverlaps[1]),
                  static_cast<unsigned long long>(sum_.lossyOverlapsOverLimit[1]),
                  static_cast<unsigned long long>(sum_.lossyOverlaps[0]),
                  static_cast<unsigned long long>(sum_.lossyOverlapsOverLimit[0]));
    return text;
}

}  // namespace PairSimulation
