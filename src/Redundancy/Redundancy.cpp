/*
 * Wraps a RedundancyStateMachine in a shell that feeds it time, peer messages and console
 * requests, and carries out the steps it returns. Every call on the machine goes through Decide,
 * which runs it under machineMutex_, copies the machine's state into the shell's fields, hands any
 * console reply over and tells the host when serving ended. The loop thread (Run or Pass) waits on
 * the link until the machine's next wake time and executes steps with Carry. That includes
 * database transfers, whose outcome is fed back to the machine. Calls from other threads use
 * CarryOffLoop and then wake the link. One object is published process-wide for the free functions
 * at the end.
 */
#include "Redundancy/Redundancy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "NetworkServer/ConfigurationValues.h"
#include "Redundancy/RedundancyAddresses.h"
#include "Redundancy/RedundancySocketLink.h"
#include "Utilities/Configuration.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint16_t DefaultPort = 1792;
// These heartbeat and failover intervals apply when the section is disabled or gives no valid
// value.
constexpr uint32_t DefaultIntervalMs = 80000;
constexpr uint32_t FailoverIntervalMs = 15000;

// Seconds of the key as milliseconds, or `fallback` unless it is an unsigned
// 32-bit whole number.
uint32_t IntervalMs(const Json::Value& section, const char* key, uint32_t fallback) {
    const Json::Value& value = JsonMember(section, key);
    if (!IsUnsigned32(value)) return fallback;
    // The value is widened before the multiply: 4,294,967 s gives 4,294,967,000 ms, which is just
    // within range, while 4,294,968 s is clamped to UINT32_MAX.
    const uint64_t ms = static_cast<uint64_t>(value.asUInt()) * 1000;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// An address that does not parse is only logged with `error`, and construction goes on.
uint32_t ParseAddress(const Json::Value& section, const char* key, const char* error) {
    uint32_t address = 0;
    if (!ParseDottedIpv4(JsonMember(section, key), address)) LOG_ERROR("%s", error);
    return address;
}

// The object the free functions at the end act on. While it is null, they answer as if redundancy
// were off.
std::atomic<Redundancy*> published{nullptr};

// Beside the database: present while the secondary owes its rows to the
// primary, so that it hands them over after a restart too.
std::string OwedRowsMarker(const RedundancyHost& host) { return host.DatabasePath() + ".handback"; }

// Records the debt on disk by creating an empty marker file when `owed` is set and removing it
// otherwise. A marker that is already absent is no error, and an existing one is left as it is,
// since MakeMachine reads only its presence.
void RememberOwedRows(const RedundancyHost& host, bool owed) {
    const std::string marker = OwedRowsMarker(host);
    if (!owed) {
        if (unlink(marker.c_str()) != 0 && errno != ENOENT)
            LOG_ERROR("Cannot remove [%s]: %s", marker.c_str(), std::strerror(errno));
        return;
    }
    // The file is created with owner-only permissions and is closed at once; nothing is written to
    // it.
    const int fd = open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_ERROR("Cannot create [%s]: %s; after a restart the secondary would not hand its database over",
                  marker.c_str(), std::strerror(errno));
        return;
    }
    close(fd);
}

}  // namespace

// Reads the redundancy and udp sections under the configuration mutex. Addresses, port and
// intervals are read only when the section is enabled. Without `role` no machine is made, and the
// object then reports itself not enabled.
Redundancy::Redundancy(const char* roleText, std::optional<RedundancyRole> role)
    : role_(roleText), host_(ServerRedundancyHost()) {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& document = ConfigurationDocument();
    const Json::Value& section = JsonMember(document, "redundancy");
    timings_.heartbeatMs = DefaultIntervalMs;
    timings_.failoverMs = FailoverIntervalMs;
    timings_.answerMs = AnswerTimeoutMs;
    if (ConfigFlag(section, "enabled")) {
        primaryAddress_ = ParseAddress(section, "primaryAddress", "Invalid primary sever address/address not supported");
        secondaryAddress_ =
            ParseAddress(section, "secondaryAddress", "Invalid secondary sever address/address not supported");
        port_ = static_cast<uint16_t>(ConfigUnsigned(section, "port", DefaultPort));
        timings_.heartbeatMs = IntervalMs(section, "defaultInterval", DefaultIntervalMs);
        timings_.failoverMs = IntervalMs(section, "failoverInterval", FailoverIntervalMs);
    }
    // This poll interval holds until a machine exists; Publish replaces it after that.
    pollInterval_ = timings_.failoverMs;
    const Json::Value& udp = JsonMember(document, "udp");
    // The relay targets are the peer's forwarder ports, so they are built after the addresses are
    // parsed, as PeerAddress reads them.
    const auto relay = [&](const char* key, uint16_t fallback) {
        return PairSocketAddress(PeerAddress(), static_cast<uint16_t>(ConfigUnsigned(udp, key, fallback)));
    };
    relayUpstream_ = relay("upstreamPort", 1780);
    relayDownstream_ = relay("downstreamPort", 1782);
    if (role) MakeMachine(*role);
}

// Takes the timings and a ready link from the caller instead of the configuration. The machine is
// made before UseLink, because UseLink asks the machine for its role.
Redundancy::Redundancy(RedundancyRole role, const RedundancyTimings& timings, std::unique_ptr<RedundancyLink> link,
                       RedundancyHost& host)
    : role_(role == RedundancyRole::Primary ? "primary" : "secondary"), timings_(timings), host_(host) {
    pollInterval_ = timings_.failoverMs;
    MakeMachine(role);
    UseLink(std::move(link));
}

Redundancy::~Redundancy() = default;

// A secondary owes its rows from before its start while the marker is there.
void Redundancy::MakeMachine(RedundancyRole role) {
    const bool owesRows = role == RedundancyRole::Secondary && access(OwedRowsMarker(host_).c_str(), F_OK) == 0;
    machine_ = std::make_unique<RedundancyStateMachine>(role, timings_, owesRows);
    // Publishing at once makes the state that other threads read match the new machine from the
    // start.
    Publish();
}

// Needs a machine, whose role picks the configuration key naming the peer's address. The new link
// replaces any old one, together with its transfer.
void Redundancy::OpenLink(bool bind, const char* sourceFile) {
    const bool primary = machine_->Role() == RedundancyRole::Primary;
    auto link = std::make_unique<RedundancySocketLink>(PeerAddress(), primary ? "secondaryAddress" : "primaryAddress");
    link->Open(bind, port_, sourceFile);
    UseLink(std::move(link));
}

void Redundancy::UseLink(std::unique_ptr<RedundancyLink> link) {
    link_ = std::move(link);
    // Each link gets its own transfer, and the machine's role decides whether that transfer acts
    // as the primary.
    transfer_ = std::make_unique<RedundancyTransfer>(*link_, host_, machine_->Role() == RedundancyRole::Primary);
}

// Goes by the role text: "primary" talks to the secondary's address, and any other text, including
// the empty one, talks to the primary's.
uint32_t Redundancy::PeerAddress() const { return role_ == "primary" ? secondaryAddress_ : primaryAddress_; }

// Enabled means a machine was made from a role given to a constructor, whatever the
// configuration's enabled flag says.
bool Redundancy::IsEnabled() const { return machine_ != nullptr; }
bool Redundancy::IsStandby() const { return IsStandbyState(State()); }
bool Redundancy::IsActive() const { return IsActiveState(State()); }
std::string Redundancy::GetStateName() const { return StateName(State()); }
bool Redundancy::IsPaired() const { return IsPairedState(State()); }

bool Redundancy::IsInit() const {
    const RedundancyState state = State();
    return state == RedundancyState::PrimaryInit || state == RedundancyState::SecondaryInit;
}

bool Redundancy::IsHold() const {
    const RedundancyState state = State();
    return state == RedundancyState::PrimaryHold || state == RedundancyState::SecondaryHold;
}

bool Redundancy::IsForcedFailover() const {
    const RedundancyState state = State();
    return state == RedundancyState::PrimaryForcedFailover || state == RedundancyState::SecondaryForcedFailover;
}

// The transitions of the state table, by role (the first of each pair the primary's).
void Redundancy::EnterInit() { Enter(RedundancyState::PrimaryInit); }
void Redundancy::EnterDefault() { Enter(RedundancyState::PrimaryDefault); }
void Redundancy::EnterFailover() { Enter(RedundancyState::PrimaryFailover); }
void Redundancy::EnterHold() { Enter(RedundancyState::PrimaryHold); }
void Redundancy::EnterForcedFailover() { Enter(RedundancyState::PrimaryForcedFailover); }

// The secondary's state is five after the primary's of the same name.
void Redundancy::Enter(RedundancyState primaryState) {
    // Without a machine the request is ignored.
    if (!machine_) return;
    constexpr uint32_t SecondaryOffset = 5;
    const bool primary = machine_->Role() == RedundancyRole::Primary;
    const RedundancyState state =
        primary ? primaryState : static_cast<RedundancyState>(static_cast<uint32_t>(primaryState) + SecondaryOffset);
    // Runs on the caller's thread, so only the logs and marker changes among the resulting steps
    // take effect here. The link is then woken for the loop thread, which may be waiting in
    // Receive until the machine's old wake time.
    CarryOffLoop(Decide([state](RedundancyStateMachine& machine, uint64_t) { return machine.Enter(state); }));
    if (link_) link_->Wake();
}

DateTime Redundancy::LastHeartbeat() const {
    std::lock_guard<std::mutex> guard(stampMutex_);
    return lastHeartbeat_;
}

DateTime Redundancy::LastDbSync() const {
    std::lock_guard<std::mutex> guard(stampMutex_);
    return lastDbSync_;
}

// The loop thread's steps write both stamps and other threads read them, hence stampMutex_.
void Redundancy::StampHeartbeat() {
    std::lock_guard<std::mutex> guard(stampMutex_);
    lastHeartbeat_.Now();
}

void Redundancy::StampDbSync() {
    std::lock_guard<std::mutex> guard(stampMutex_);
    lastDbSync_.Now();
}

// ---- The machine and its shell ----

template <typename Call>
RedundancySteps Redundancy::Decide(Call call) {
    // Runs one call on the machine with the current monotonic time. `left` is true when the
    // machine served before the call and no longer does after it; the host is then told outside
    // the mutex.
    RedundancySteps steps;
    bool left = false;
    {
        std::lock_guard<std::mutex> guard(machineMutex_);
        const bool served = machine_->IsServing();
        steps = call(*machine_, MonotonicMs());
        // Publishing after every call keeps the copied fields (state, poll interval, machine info,
        // force and stop requests) in step with the machine.
        Publish();
        left = served && !machine_->IsServing();
        // A reply is handed over under the machine's mutex, so that a console
        // that withdraws its stop finds either the reply or the stop still asked.
        for (const RedundancyStep& step : steps) {
            if (step.kind != RedundancyStep::Kind::Reply) continue;
            std::lock_guard<std::mutex> replyGuard(replyMutex_);
            reply_ = step.text;
            replyReady_.notify_all();
        }
    }
    // Before the steps are carried out: a hand-back copies the database next.
    if (left) host_.LeftService();
    return steps;
}

void Redundancy::Publish() {
    state_ = machine_->State();
    pollInterval_ = machine_->PollIntervalMs();
    hasMachineInfo_ = machine_->HasMachineInfo();
    forceRequested_ = machine_->IsForceFailoverRequested();
    stopRequested_ = machine_->IsStopFailoverRequested();
}

void Redundancy::StartOnce() {
    // The machine's Start is fed once per object, whether Run or Pass comes first.
    if (started_) return;
    started_ = true;
    Carry(Decide([](RedundancyStateMachine& machine, uint64_t now) { return machine.Start(now); }));
}

// Loops until the host stops; each Step waits at most until the machine's next wake time.
void Redundancy::Run() {
    if (!machine_) return;
    StartOnce();
    while (!host_.Stopping()) Step();
}

// A bounded run: one time check, then further steps only while the machine reports itself busy. It
// returns once the machine is idle or the host stops.
void Redundancy::Pass() {
    if (!machine_) return;
    StartOnce();
    Carry(Decide([](RedundancyStateMachine& machine, uint64_t now) { return machine.TimeReached(now); }));
    for (;;) {
        bool busy = false;
        {
            std::lock_guard<std::mutex> guard(machineMutex_);
            busy = machine_->IsBusy();
        }
        if (!busy || host_.Stopping()) return;
        Step();
    }
}

void Redundancy::Step() {
    // The wake time is read under machineMutex_, since console calls change the machine from other
    // threads.
    uint64_t wake = UINT64_MAX;
    {
        std::lock_guard<std::mutex> guard(machineMutex_);
        wake = machine_->NextWakeMs();
    }
    RedundancyLink::Arrival arrival = link_->Receive(wake);
    // A message that arrives while the host is stopping is dropped before it reaches the machine.
    if (host_.Stopping()) return;
    // An echo that reaches the loop is only logged; the machine never sees it.
    if (arrival.kind == RedundancyLink::Arrival::Kind::Echo) {
        LOG_DEBUG("Late echo %llu passed over", static_cast<unsigned long long>(arrival.echo));
        return;
    }
    // Nothing arrived before the wake time, so the machine is told that its time has come.
    if (arrival.kind == RedundancyLink::Arrival::Kind::Nothing) {
        Carry(Decide([](RedundancyStateMachine& machine, uint64_t now) { return machine.TimeReached(now); }));
        return;
    }
    Carry(Take(std::move(arrival.message)));
}

RedundancySteps Redundancy::Take(RedundancyMessage message) {
    // The message is kept in received_ because later steps (machine info, received database, late
    // frame) read all of it, while the machine gets only its type and value.
    received_ = std::move(message);
    const RedundancyMessageType type = received_.type;
    const uint64_t value = received_.value;
    return Decide([type, value](RedundancyStateMachine& machine, uint64_t now) {
        return machine.Received(type, value, now);
    });
}

void Redundancy::Carry(RedundancySteps steps) {
    std::deque<RedundancyStep> queue(steps.begin(), steps.end());
    while (!host_.Stopping()) {
        if (queue.empty()) {
            // A request of the secondary that ended a hand-over is answered next.
            std::optional<RedundancyMessage> request = transfer_ ? transfer_->TakeEndingRequest() : std::nullopt;
            // With no steps left and no pending request, the pass ends.
            if (!request) return;
            RedundancySteps next = Take(std::move(*request));
            queue.assign(next.begin(), next.end());
            continue;
        }
        // The step is moved out before popping, since the switch's outcome may insert steps at the
        // front.
        const RedundancyStep step = std::move(queue.front());
        queue.pop_front();
        std::optional<TransferOutcome> ended;
        switch (step.kind) {
            case RedundancyStep::Kind::Send:
                SendMessage(step);
                break;
            case RedundancyStep::Kind::TakeMachineInfo:
                host_.TakeMachineInfo(received_.Text());
                LOG_TRACE("Machine info updated: %s", LogSafeText(received_.Text(), PeerMessageLogLimit).c_str());
                break;
            case RedundancyStep::Kind::SendDatabase:
                // SendDatabase and ReceiveDatabase may end a transfer, and their outcome is fed to
                // the machine below.
                ended = transfer_->SendDatabase();
                break;
            case RedundancyStep::Kind::ReceiveDatabase:
                ended = transfer_->ReceiveDatabase(received_, step.keepOwnRows);
                break;
            case RedundancyStep::Kind::RefuseTransfer:
                // A transfer is refused by sending echo 0 to the peer.
                link_->SendEcho(0);
                break;
            case RedundancyStep::Kind::AnswerLateFrame:
                transfer_->AnswerLateFrame(received_);
                break;
            case RedundancyStep::Kind::StampHeartbeat:
                StampHeartbeat();
                break;
            case RedundancyStep::Kind::StampDbSync:
                StampDbSync();
                break;
            case RedundancyStep::Kind::Reply:
                // Replies were already handed to the console inside Decide.
                break;
            case RedundancyStep::Kind::RememberOwedRows:
                // Any nonzero value creates the marker, and zero removes it.
                RememberOwedRows(host_, step.value != 0);
                break;
            case RedundancyStep::Kind::Log:
                NIMBRA_LOG(step.level, "%s", step.text.c_str());
                break;
        }
        // The steps from TransferEnded go to the front. With [SendDatabase, Log] queued, a send
        // that ends and yields steps X and Y leaves the queue as [X, Y, Log].
        if (!ended) continue;
        const TransferOutcome outcome = *ended;
        RedundancySteps next = Decide([&outcome](RedundancyStateMachine& machine, uint64_t now) {
            return machine.TransferEnded(outcome, now);
        });
        queue.insert(queue.begin(), next.begin(), next.end());
    }
}

// Serves calls made off the loop thread. Only Log and RememberOwedRows steps are acted on here;
// sends, transfers and the other kinds are not carried out.
void Redundancy::CarryOffLoop(const RedundancySteps& steps) {
    for (const RedundancyStep& step : steps) {
        if (step.kind == RedundancyStep::Kind::Log) NIMBRA_LOG(step.level, "%s", step.text.c_str());
        if (step.kind == RedundancyStep::Kind::RememberOwedRows) RememberOwedRows(host_, step.value != 0);
    }
}

void Redundancy::SendMessage(const RedundancyStep& step) {
    RedundancyMessage message = RedundancyMessage::Of(step.type, step.value);
    // Only the machine-info answer carries text, which is the host's current machine info.
    if (step.type == RedundancyMessageType::MachineInfoAnswer) message.SetText(host_.MachineInfo());
    link_->Send(message);
}

// Reports a failed relay to the machine from the relaying thread, then wakes the loop as Enter
// does.
void Redundancy::RelayFailed() {
    if (!machine_) return;
    CarryOffLoop(Decide([](RedundancyStateMachine& machine, uint64_t now) { return machine.RelayFailed(now); }));
    if (link_) link_->Wake();
}

// ---- The console ----

std::string Redundancy::RequestFailover(bool start) {
    // An answer known at once (redundancy off, or one the machine gives on the spot) returns
    // without waiting.
    if (std::optional<std::string> known = AskFailover(start)) return *known;
    {
        std::unique_lock<std::mutex> replyGuard(replyMutex_);
        // Otherwise waits up to FailoverStopWaitMs for a Reply step that Decide hands over on the
        // loop thread. On timeout, the stop is withdrawn.
        if (replyReady_.wait_for(replyGuard, std::chrono::milliseconds(FailoverStopWaitMs()),
                                 [this] { return reply_.has_value(); }))
            return *reply_;
    }
    return WithdrawFailoverStop();
}

std::optional<std::string> Redundancy::AskFailover(bool start) {
    if (!IsEnabled()) return std::string("Redundancy is not enabled\r\n");
    std::optional<std::string> known;
    {
        std::lock_guard<std::mutex> replyGuard(replyMutex_);
        // Cleared before the request, so a reply to an earlier request cannot be taken as this
        // one's.
        reply_.reset();
    }
    // `known` is set inside the call, under the machine's mutex, by FailoverStart or FailoverStop.
    CarryOffLoop(Decide([&](RedundancyStateMachine& machine, uint64_t) {
        RedundancySteps steps;
        if (start)
            known = machine.FailoverStart(steps);
        else
            known = machine.FailoverStop(steps);
        return steps;
    }));
    if (link_) link_->Wake();
    return known;
}

// The last reply handed over, or empty while none has come since the last request.
std::optional<std::string> Redundancy::FailoverStopReply() const {
    std::lock_guard<std::mutex> replyGuard(replyMutex_);
    return reply_;
}

std::string Redundancy::WithdrawFailoverStop() {
    bool withdrawn = false;
    CarryOffLoop(Decide([&withdrawn](RedundancyStateMachine& machine, uint64_t) {
        RedundancySteps steps;
        withdrawn = machine.WithdrawFailoverStop(steps);
        return steps;
    }));
    std::lock_guard<std::mutex> replyGuard(replyMutex_);
    // If the machine still held the stop, it is withdrawn and the answer is ERROR. If it did not,
    // the reply that came after the timeout is returned, or ERROR when there is none.
    if (withdrawn || !reply_) return "ERROR\r\n";
    return *reply_;
}

Redundancy* ProcessRedundancy() { return published.load(); }

// Only the pointer is stored, so the object must outlive its publication; null withdraws it.
void SetProcessRedundancy(Redundancy* redundancy) { published = redundancy; }

bool RedundancyIsActive() {
    // False when no object is published.
    Redundancy* redundancy = published.load();
    return redundancy != nullptr && redundancy->IsActive();
}

// Matches only a published object that has a machine, and only against the peer address its role
// picks.
bool IsRedundancyPeer(uint32_t address) {
    Redundancy* redundancy = published.load();
    return redundancy != nullptr && redundancy->IsEnabled() && redundancy->PeerAddress() == address;
}

// With nothing published, the console gets the same answer as from an object without a machine.
std::string RequestFailover(bool start) {
    Redundancy* redundancy = published.load();
    if (redundancy == nullptr) return "Redundancy is not enabled\r\n";
    return redundancy->RequestFailover(start);
}
