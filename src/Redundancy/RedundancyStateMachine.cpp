#include "Redundancy/RedundancyStateMachine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "Vdr/Logger.h"

namespace {

using Type = RedundancyMessageType;
using Kind = RedundancyStep::Kind;

RedundancyStep Step(Kind kind) {
    RedundancyStep step;
    step.kind = kind;
    return step;
}

RedundancyStep SendStep(Type type, uint64_t value = 0) {
    RedundancyStep step = Step(Kind::Send);
    step.type = type;
    step.value = value;
    return step;
}

RedundancyStep ReceiveStep(bool keepOwnRows) {
    RedundancyStep step = Step(Kind::ReceiveDatabase);
    step.keepOwnRows = keepOwnRows;
    return step;
}

RedundancyStep ReplyStep(const char* text) {
    RedundancyStep step = Step(Kind::Reply);
    step.text = text;
    return step;
}

RedundancyStep LogStep(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
RedundancyStep LogStep(int32_t level, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    RedundancyStep step = Step(Kind::Log);
    step.level = level;
    step.text = text;
    return step;
}

constexpr int32_t Error = VDR::Logger::ERROR_LEVEL;
constexpr int32_t Warning = VDR::Logger::WARNING_LEVEL;
constexpr int32_t Info = VDR::Logger::INFO_LEVEL;
constexpr int32_t Debug = VDR::Logger::DEBUG_LEVEL;
constexpr int32_t Trace = VDR::Logger::TRACE_LEVEL;

constexpr const char* StopReply = "Stopping failover\r\n";
constexpr const char* ErrorReply = "ERROR\r\n";

// Whether `answer` answers the secondary's `request`. Anything else that
// comes while it waits is late: an answer to an earlier request that timed
// out, or a transfer that this node gave up.
bool Answers(Type request, Type answer) {
    switch (request) {
        case Type::MachineInfoRequest:
            return answer == Type::MachineInfoAnswer;
        case Type::Heartbeat:
            return answer == Type::HeartbeatAck || answer == Type::ForceFailover;
        case Type::FailoverNotice:
            return answer == Type::DbUpdateRequest || answer == Type::DbSyncNotRequired ||
                   answer == Type::ForceFailover;
        case Type::DbSyncRequest:
            return answer == Type::DbHeader;
        case Type::KeepFailover:
            return answer == Type::KeepFailover || answer == Type::StopFailover;
        default:
            return false;
    }
}

uint32_t PollInterval(PollOnEntry poll, uint32_t current, const RedundancyTimings& timings) {
    switch (poll) {
        case PollOnEntry::Failover:
            return timings.failoverMs;
        case PollOnEntry::Default:
            return timings.heartbeatMs;
        case PollOnEntry::Unchanged:
            break;
    }
    return current;
}

bool Is(uint64_t value, RedundancyState state) { return value == static_cast<uint64_t>(state); }

// The polls of a secondary that serves a forced failover (its pulls too). A
// heartbeat, machine-information request or failover notice may come from a
// secondary on standby, or one whose answers are lost: none of them keeps a
// primary out of service, which such a secondary should serve soon instead.
bool ShowsSecondaryServing(Type type) { return type == Type::KeepFailover || type == Type::DbSyncRequest; }

}  // namespace

uint64_t RedundancyTimings::SilenceLimitMs() const {
    return static_cast<uint64_t>(heartbeatMs) + failoverMs + answerMs;
}

uint64_t RedundancyTimings::StopWaitMs() const { return 2 * static_cast<uint64_t>(failoverMs) + answerMs; }

RedundancyStateMachine::RedundancyStateMachine(RedundancyRole role, const RedundancyTimings& timings, bool owesRows)
    : role_(role),
      timings_(timings),
      state_(role == RedundancyRole::Primary ? RedundancyState::PrimaryInit : RedundancyState::SecondaryInit),
      pollIntervalMs_(timings.failoverMs),
      hasMachineInfo_(role == RedundancyRole::Primary),
      owesRows_(owesRows && role == RedundancyRole::Secondary) {}

uint64_t RedundancyStateMachine::NextWakeMs() const {
    if (transfer_ != Transfer::None) return UINT64_MAX;
    if (IsPrimary()) {
        uint64_t wake = handBackDeadlineMs_.value_or(UINT64_MAX);
        if (!IsServing()) wake = std::min(wake, servingSignMs_ + PrimarySilenceLimitMs());
        return wake;
    }
    return awaiting_ ? awaiting_->deadlineMs : nextPollMs_;
}

RedundancySteps RedundancyStateMachine::Start(uint64_t nowMs) {
    servingSignMs_ = nowMs;
    lastAnsweredMs_ = nowMs;
    nextPollMs_ = nowMs + pollIntervalMs_;
    passStartMs_ = nowMs;
    return {LogStep(Info, "Redundancy role set to %s", IsPrimary() ? "primary" : "secondary")};
}

RedundancySteps RedundancyStateMachine::Received(Type type, uint64_t value, uint64_t nowMs) {
    return IsPrimary() ? PrimaryReceived(type, value, nowMs) : SecondaryReceived(type, value, nowMs);
}

RedundancySteps RedundancyStateMachine::TimeReached(uint64_t nowMs) {
    if (transfer_ != Transfer::None) return {};
    if (IsPrimary()) return PrimaryTimeReached(nowMs);
    RedundancySteps steps;
    if (awaiting_) {
        if (nowMs < awaiting_->deadlineMs) return steps;
        const Type request = awaiting_->request;
        awaiting_.reset();
        AnswerMissing(request, nowMs, steps);
    } else if (nowMs >= nextPollMs_) {
        passStartMs_ = nowMs;
        machineInfoFailedThisPass_ = false;
        pullFailedThisPass_ = false;
        keepAnsweredThisPass_ = false;
        pollSoon_ = false;
        Ask(NextRequest(), nowMs, steps);
    }
    return steps;
}

RedundancySteps RedundancyStateMachine::TransferEnded(const TransferOutcome& outcome, uint64_t nowMs) {
    const Transfer ended = transfer_;
    transfer_ = Transfer::None;
    RedundancySteps steps;
    switch (ended) {
        case Transfer::Receive:
            if (outcome.stored) {
                steps.push_back(LogStep(Info, "Secondary's database taken over, own rows kept"));
                steps.push_back(Step(Kind::StampDbSync));
                if (!ForcedFailoverHolds()) Move(RedundancyState::PrimaryDefault, steps);
            }
            break;
        case Transfer::Pull:
            PullEnded(outcome, nowMs, steps);
            break;
        case Transfer::HandBack:
            HandBackEnded(outcome, nowMs, steps);
            break;
        case Transfer::Send:
        case Transfer::None:
            break;
    }
    // Echoes to this node's copy, sent for the secondary's pull.
    if (ended == Transfer::Send) servingSignMs_ = std::max(servingSignMs_, outcome.peerHeardMs);
    return steps;
}

RedundancySteps RedundancyStateMachine::RelayFailed(uint64_t) {
    RedundancySteps steps;
    // A primary relays only while out of service and stays so; a secondary
    // on standby that cannot reach the primary serves its forwarders itself.
    if (!IsPrimary() && !IsServing()) Serve(RedundancyState::SecondaryFailover, steps);
    return steps;
}

RedundancySteps RedundancyStateMachine::Enter(RedundancyState state) {
    RedundancySteps steps;
    if (IsPrimary()) forcedInForce_ = state == RedundancyState::PrimaryForcedFailover;
    if (!IsPrimary() && IsActiveState(state))
        Serve(state, steps);
    else
        Move(state, steps);
    return steps;
}

void RedundancyStateMachine::Move(RedundancyState state, RedundancySteps& steps) {
    state_ = state;
    pollIntervalMs_ = PollInterval(PollIntervalOnEntry(state), pollIntervalMs_, timings_);
    if (!stopRequested_ || !IsServing()) return;
    stopRequested_ = false;
    forcedInForce_ = false;
    steps.push_back(ReplyStep(StopReply));
}

// ---- Console ----

std::string RedundancyStateMachine::FailoverStart(RedundancySteps& steps) {
    if (!IsPrimary()) {
        steps.push_back(LogStep(Error, "Failover start refused: only the primary hands the service over"));
        return ErrorReply;
    }
    if (stopRequested_) {
        stopRequested_ = false;
        steps.push_back(ReplyStep(ErrorReply));
    }
    forceRequested_ = true;
    return "Forcing failover\r\n";
}

std::optional<std::string> RedundancyStateMachine::FailoverStop(RedundancySteps& steps) {
    if (!IsPrimary()) {
        steps.push_back(LogStep(Error, "Failover stop refused: only the primary hands the service over"));
        return std::string(ErrorReply);
    }
    forceRequested_ = false;
    if (IsServing()) {
        forcedInForce_ = false;
        return std::string(StopReply);
    }
    stopRequested_ = true;
    return std::nullopt;
}

bool RedundancyStateMachine::WithdrawFailoverStop(RedundancySteps& steps) {
    if (!stopRequested_) return false;
    stopRequested_ = false;
    steps.push_back(LogStep(Error, "Failover stop withdrawn: the primary does not serve yet"));
    return true;
}

// ---- Primary ----

RedundancySteps RedundancyStateMachine::PrimaryReceived(Type type, uint64_t value, uint64_t nowMs) {
    if (ShowsSecondaryServing(type)) servingSignMs_ = nowMs;
    // A primary that hands the service over now gives the secondary the
    // silence limit to show that it serves.
    if (IsServing()) servingSignMs_ = nowMs;
    RedundancySteps steps;
    switch (type) {
        case Type::Heartbeat:
            AnswerHeartbeat(steps);
            break;
        case Type::KeepFailover:
            AnswerKeepFailover(steps);
            break;
        case Type::FailoverNotice:
            AnswerFailoverNotice(nowMs, steps);
            break;
        case Type::DbSyncRequest:
            LeaveServiceForForcedFailover(steps);
            steps.push_back(Step(Kind::SendDatabase));
            transfer_ = Transfer::Send;
            break;
        case Type::MachineInfoRequest:
            AnswerMachineInfoRequest(steps);
            break;
        case Type::DbHeader:
            TakeHandBack(value, steps);
            break;
        case Type::DbFrame:
            steps.push_back(Step(Kind::AnswerLateFrame));
            break;
        default:
            steps.push_back(LogStep(Error, "Invalid frame type"));
            break;
    }
    return steps;
}

// Heartbeats come from a secondary on standby. A forced failover, asked now
// or in force, hands it the service; otherwise the primary serves.
void RedundancyStateMachine::AnswerHeartbeat(RedundancySteps& steps) {
    if (forceRequested_ || ForcedFailoverHolds()) {
        if (!forceRequested_)
            steps.push_back(
                LogStep(Info, "Secondary on standby during a forced failover, handing the service over again"));
        steps.push_back(SendStep(Type::ForceFailover));
        forceRequested_ = false;
        forcedInForce_ = true;
        Move(RedundancyState::PrimaryForcedFailover, steps);
        return;
    }
    ServeAgain("the secondary is on standby", steps);
    steps.push_back(SendStep(Type::HeartbeatAck));
    steps.push_back(Step(Kind::StampHeartbeat));
}

// Keep-failover polls come from a secondary that serves a forced failover.
// It goes on serving while the forced failover holds; a stop, or a primary
// that serves without one (it restarted), tells it to stop.
void RedundancyStateMachine::AnswerKeepFailover(RedundancySteps& steps) {
    if (ForcedFailoverHolds() || (!stopRequested_ && !IsServing())) {
        LeaveServiceForForcedFailover(steps);
        steps.push_back(LogStep(Trace, "Sending keep failover"));
        steps.push_back(SendStep(Type::KeepFailover));
        return;
    }
    steps.push_back(LogStep(Trace, "Sending stop failover"));
    steps.push_back(SendStep(Type::StopFailover));
    if (!IsServing()) steps.push_back(LogStep(Info, "Primary serves again, failover stopped"));
    forcedInForce_ = false;
    Move(RedundancyState::PrimaryDefault, steps);
}

// The secondary serves, or holds rows the primary may lack: the primary asks
// for its database, whatever its own state, and merges it into its own.
// During a forced failover the secondary serves it instead (and hands its
// database over when it ends).
void RedundancyStateMachine::AnswerFailoverNotice(uint64_t nowMs, RedundancySteps& steps) {
    if (ForcedFailoverHolds()) {
        LeaveServiceForForcedFailover(steps);
        steps.push_back(LogStep(Info, "Secondary in failover mode during a forced failover, handing it the service"));
        steps.push_back(SendStep(Type::ForceFailover));
        return;
    }
    steps.push_back(LogStep(Warning, "Secondary in failover mode, requesting db update"));
    steps.push_back(SendStep(Type::DbUpdateRequest));
    handBackDeadlineMs_ = nowMs + timings_.answerMs;
}

// Asked by a secondary that has just started. A primary out of service says
// so in the answer, and the secondary serves; a forced failover in force is
// handed to it at once. A stop asked meanwhile makes the primary serve first.
void RedundancyStateMachine::AnswerMachineInfoRequest(RedundancySteps& steps) {
    if (stopRequested_)
        ServeAgain("failover stopped", steps);
    else
        LeaveServiceForForcedFailover(steps);
    const bool init = state_ == RedundancyState::PrimaryInit;
    steps.push_back(SendStep(Type::MachineInfoAnswer, static_cast<uint64_t>(state_)));
    if (init) Move(RedundancyState::PrimaryDefault, steps);
}

// Only the secondary sends headers, and only with its database for the
// primary: taken whenever it comes, also after the request's answer time.
// The secondary stopped serving before it sent it, so the primary serves
// from now on (unless a forced failover holds).
void RedundancyStateMachine::TakeHandBack(uint64_t frames, RedundancySteps& steps) {
    if (frames == 0) {
        steps.push_back(LogStep(Debug, "Empty db header passed over"));
        return;
    }
    handBackDeadlineMs_.reset();
    if (!IsServing() && !ForcedFailoverHolds()) {
        steps.push_back(LogStep(Info, "Secondary hands its database over, primary serves"));
        Move(RedundancyState::PrimaryDefault, steps);
    }
    steps.push_back(ReceiveStep(true));
    transfer_ = Transfer::Receive;
}

void RedundancyStateMachine::LeaveServiceForForcedFailover(RedundancySteps& steps) {
    if (!ForcedFailoverHolds() || !IsServing()) return;
    steps.push_back(LogStep(Info, "Secondary serves the forced failover again, primary out of service"));
    Move(RedundancyState::PrimaryForcedFailover, steps);
}

void RedundancyStateMachine::ServeAgain(const char* reason, RedundancySteps& steps) {
    if (IsServing()) return;
    steps.push_back(LogStep(Info, "Primary serves again, %s", reason));
    forcedInForce_ = false;
    Move(RedundancyState::PrimaryDefault, steps);
}

uint64_t RedundancyStateMachine::PrimarySilenceLimitMs() const {
    return stopRequested_ ? timings_.StopWaitMs() : timings_.SilenceLimitMs();
}

// The update request's answer time ends: the primary serves on as it did (a
// late header is still taken). Leaving the service on a request that went
// unanswered would let notices that come late, or from a secondary that is
// gone since, keep every node out of service. Out of service, no sign of a
// serving secondary for the silence limit makes the primary serve again, as
// after a start.
RedundancySteps RedundancyStateMachine::PrimaryTimeReached(uint64_t nowMs) {
    RedundancySteps steps;
    if (handBackDeadlineMs_ && nowMs >= *handBackDeadlineMs_) {
        handBackDeadlineMs_.reset();
        steps.push_back(LogStep(Info, "No response from secondary"));
    }
    const uint64_t silent = nowMs - servingSignMs_;
    if (!IsServing() && silent >= PrimarySilenceLimitMs()) {
        steps.push_back(LogStep(Warning, "No message from secondary for %llu ms, primary serves again",
                                static_cast<unsigned long long>(silent)));
        Move(RedundancyState::PrimaryInit, steps);
    }
    return steps;
}

// ---- Secondary ----

RedundancySteps RedundancyStateMachine::SecondaryReceived(Type type, uint64_t value, uint64_t nowMs) {
    // An exchange whose answer time is over (the node was held up, say) has
    // failed, whatever comes now.
    RedundancySteps overdue;
    if (awaiting_ && nowMs >= awaiting_->deadlineMs) overdue = TimeReached(nowMs);
    RedundancySteps steps = SecondaryMessage(type, value, nowMs);
    overdue.insert(overdue.end(), steps.begin(), steps.end());
    return overdue;
}

RedundancySteps RedundancyStateMachine::SecondaryMessage(Type type, uint64_t value, uint64_t nowMs) {
    const bool answer = awaiting_ && Answers(awaiting_->request, type);
    if (type == Type::DbFrame) return {Step(Kind::AnswerLateFrame)};
    if (type == Type::DbHeader && !answer)
        return {LogStep(Debug, "Late db header refused"), Step(Kind::RefuseTransfer)};
    if (!answer)
        return {LogStep(Debug, "Late redundancy message of type %u passed over", static_cast<uint32_t>(type))};
    const Type request = awaiting_->request;
    awaiting_.reset();
    RedundancySteps steps;
    // A header of 0 frames announces an empty file: as good as no answer.
    if (type == Type::DbHeader && value == 0) {
        AnswerMissing(request, nowMs, steps);
        return steps;
    }
    NoteAnswered(nowMs);
    SecondaryAnswered(type, value, nowMs, steps);
    return steps;
}

// A forced failover that the primary did not hear for its silence limit may
// have been served by the primary meanwhile: the next poll pulls its rows.
void RedundancyStateMachine::NoteAnswered(uint64_t nowMs) {
    if (nowMs - lastAnsweredMs_ + timings_.answerMs > timings_.SilenceLimitMs()) pullWanted_ = true;
    lastAnsweredMs_ = nowMs;
}

void RedundancyStateMachine::SecondaryAnswered(Type type, uint64_t value, uint64_t nowMs, RedundancySteps& steps) {
    switch (type) {
        case Type::MachineInfoAnswer:
            TakeMachineInfoAnswer(value, nowMs, steps);
            return;
        case Type::HeartbeatAck:
            steps.push_back(Step(Kind::StampHeartbeat));
            if (heartbeats_ < HeartbeatsPerSync) ++heartbeats_;
            break;
        case Type::ForceFailover:
            // The primary served until now: a copy of its database follows.
            pullWanted_ = true;
            Serve(RedundancyState::SecondaryForcedFailover, steps);
            ContinuePass(nowMs, steps);
            return;
        case Type::DbUpdateRequest:
            HandBack(steps);
            return;
        case Type::DbSyncNotRequired:
            // A primary of the last version keeps its own database: the rows
            // stay owed, and the pulls keep them.
            handBackDeclined_ = true;
            if (IsServing()) Move(RedundancyState::SecondaryDefault, steps);
            steps.push_back(LogStep(Info, "Db sync not required"));
            break;
        case Type::DbHeader:
            steps.push_back(ReceiveStep(owesRows_));
            transfer_ = Transfer::Pull;
            return;
        case Type::KeepFailover:
            // The forced failover holds and the primary is out of service: a
            // copy of its database now holds everything it answered.
            if (!pullWanted_ || pullFailedThisPass_) break;
            keepAnsweredThisPass_ = true;
            ContinuePass(nowMs, steps);
            return;
        case Type::StopFailover:
            steps.push_back(LogStep(Trace, "Forced failover ended"));
            pullWanted_ = false;
            Move(RedundancyState::SecondaryDefault, steps);
            pollSoon_ = true;
            break;
        default:
            break;
    }
    EndPass(nowMs);
}

// Answered by a primary in Init: paired at once. By a primary out of service
// (left so while this node was down): this node serves, in the same kind of
// failover. By a primary that serves: the pass goes on.
void RedundancyStateMachine::TakeMachineInfoAnswer(uint64_t primaryState, uint64_t nowMs, RedundancySteps& steps) {
    steps.push_back(Step(Kind::TakeMachineInfo));
    hasMachineInfo_ = true;
    if (Is(primaryState, RedundancyState::PrimaryInit) || Is(primaryState, RedundancyState::SecondaryInit)) {
        Move(RedundancyState::SecondaryDefault, steps);
        steps.push_back(Step(Kind::StampHeartbeat));
        EndPass(nowMs);
        return;
    }
    if (Is(primaryState, RedundancyState::PrimaryForcedFailover)) {
        steps.push_back(LogStep(Info, "Primary in forced failover, serving"));
        Serve(RedundancyState::SecondaryForcedFailover, steps);
        EndPass(nowMs);
        return;
    }
    if (Is(primaryState, RedundancyState::PrimaryFailover)) {
        steps.push_back(LogStep(Info, "Primary in failover, serving"));
        Serve(RedundancyState::SecondaryFailover, steps);
        EndPass(nowMs);
        return;
    }
    ContinuePass(nowMs, steps);
}

// The primary takes this node's database: this node stops serving first, so
// that the copy holds everything it answered.
void RedundancyStateMachine::HandBack(RedundancySteps& steps) {
    handBackFromService_ = IsServing();
    servedDuringHandBack_ = false;
    if (handBackFromService_) {
        steps.push_back(LogStep(Info, "Secondary hands its database back and stops serving"));
        Move(RedundancyState::SecondaryDefault, steps);
    }
    steps.push_back(Step(Kind::SendDatabase));
    transfer_ = Transfer::HandBack;
}

// Stored: nothing is owed unless this node served during the hand-over; the
// next pass heartbeats soon (the primary may hand a forced failover over).
// Taken but not stored: the primary serves, the rows stay owed. Not taken: a
// node that served serves on; one on standby heartbeats first next time, so
// that a primary of the last version, which leaves the service when its
// request goes unanswered, serves again.
void RedundancyStateMachine::HandBackEnded(const TransferOutcome& outcome, uint64_t nowMs,
                                           RedundancySteps& steps) {
    if (outcome.stored) {
        OweRows(servedDuringHandBack_, steps);
        heartbeats_ = 0;
        steps.push_back(Step(Kind::StampDbSync));
        steps.push_back(LogStep(Info, "Database handed over to the primary"));
    } else if (outcome.headerTaken) {
        steps.push_back(LogStep(Warning, "Database not stored by the primary, handing it over again"));
    } else if (handBackFromService_ || servedDuringHandBack_) {
        steps.push_back(LogStep(Warning, "Database not taken by the primary, secondary serves on"));
        Serve(RedundancyState::SecondaryFailover, steps);
    } else {
        heartbeatBeforeHandBack_ = true;
    }
    pollSoon_ = true;
    EndPass(nowMs);
}

void RedundancyStateMachine::PullEnded(const TransferOutcome& outcome, uint64_t nowMs, RedundancySteps& steps) {
    if (outcome.stored) {
        steps.push_back(LogStep(Info, owesRows_ ? "Copy of the primary's database installed, own rows kept"
                                                : "Copy of the primary's database installed"));
        steps.push_back(Step(Kind::StampDbSync));
        heartbeats_ = 0;
        pullWanted_ = false;
        if (!IsServing()) Move(RedundancyState::SecondaryDefault, steps);
        EndPass(nowMs);
        return;
    }
    // As after an unanswered pull, a heartbeat (or the forced failover's
    // poll) shows at once whether the primary is gone or serves.
    pullFailedThisPass_ = true;
    keepAnsweredThisPass_ = false;
    ContinuePass(nowMs, steps);
}

void RedundancyStateMachine::Serve(RedundancyState state, RedundancySteps& steps) {
    OweRows(true, steps);
    handBackDeclined_ = false;
    if (transfer_ == Transfer::HandBack) servedDuringHandBack_ = true;
    Move(state, steps);
}

void RedundancyStateMachine::OweRows(bool owes, RedundancySteps& steps) {
    if (owes == owesRows_) return;
    owesRows_ = owes;
    RedundancyStep step = Step(Kind::RememberOwedRows);
    step.value = owes ? 1 : 0;
    steps.push_back(step);
}

void RedundancyStateMachine::AnswerMissing(Type request, uint64_t nowMs, RedundancySteps& steps) {
    switch (request) {
        case Type::MachineInfoRequest:
            steps.push_back(LogStep(Trace, "Initialization failed, assuming primary role"));
            machineInfoFailedThisPass_ = true;
            ContinuePass(nowMs, steps);
            return;
        case Type::DbSyncRequest:
            // A heartbeat (or the forced failover's poll) decides whether the primary is gone.
            if (!IsServing())
                steps.push_back(LogStep(Info, "No response for db sync from primary, checking with a heartbeat"));
            pullFailedThisPass_ = true;
            keepAnsweredThisPass_ = false;
            ContinuePass(nowMs, steps);
            return;
        case Type::Heartbeat:
        case Type::FailoverNotice:
            if (IsServing()) break;
            steps.push_back(LogStep(Info, request == Type::Heartbeat
                                              ? "No heartbeat answer from primary, assuming primary role"
                                              : "No answer from primary to the hand-over, assuming primary role"));
            Serve(RedundancyState::SecondaryFailover, steps);
            break;
        default:
            break;
    }
    EndPass(nowMs);
}

// Serving: the forced failover's poll (followed by a pull when the primary
// may have served, once it answered that the forced failover holds) or the
// failover notice. On standby: the machine information until it came, the
// hand-over of owed rows, a pull after five heartbeats, else a heartbeat.
RedundancyMessageType RedundancyStateMachine::NextRequest() const {
    if (state_ == RedundancyState::SecondaryForcedFailover)
        return pullWanted_ && keepAnsweredThisPass_ && !pullFailedThisPass_ ? Type::DbSyncRequest
                                                                            : Type::KeepFailover;
    if (IsServing()) return Type::FailoverNotice;
    if (!hasMachineInfo_ && !machineInfoFailedThisPass_) return Type::MachineInfoRequest;
    if (owesRows_ && !handBackDeclined_ && !heartbeatBeforeHandBack_) return Type::FailoverNotice;
    if (heartbeats_ >= HeartbeatsPerSync && !pullFailedThisPass_) return Type::DbSyncRequest;
    return Type::Heartbeat;
}

void RedundancyStateMachine::Ask(Type request, uint64_t nowMs, RedundancySteps& steps) {
    if (request == Type::Heartbeat) heartbeatBeforeHandBack_ = false;
    steps.push_back(SendStep(request));
    awaiting_ = Awaiting{request, nowMs + AnswerWaitMs(request)};
}

// A pull waits for the primary's copy; a forced failover's poll only until
// the next one is due, so that the primary hears one every failover
// interval also while the answers are lost.
uint32_t RedundancyStateMachine::AnswerWaitMs(Type request) const {
    if (request == Type::DbSyncRequest) return timings_.copyAnswerMs;
    if (request == Type::KeepFailover && timings_.failoverMs > 0)
        return std::min(timings_.answerMs, timings_.failoverMs);
    return timings_.answerMs;
}

void RedundancyStateMachine::ContinuePass(uint64_t nowMs, RedundancySteps& steps) { Ask(NextRequest(), nowMs, steps); }

// Passes start a poll interval apart (sooner while rows are owed or after a
// hand-over), or at once when a pass took longer. A node that serves and
// whose polls go unanswered polls every answer time for a heartbeat
// interval: when the link loses messages, the primary hears one soon (and
// the pair ends serving side by side), and a primary out of service in a
// forced failover does not take lost polls for a secondary gone.
void RedundancyStateMachine::EndPass(uint64_t nowMs) {
    awaiting_.reset();
    if (lastAnsweredMs_ >= passStartMs_)
        unansweredSinceMs_.reset();
    else if (!unansweredSinceMs_)
        unansweredSinceMs_ = passStartMs_;
    const bool owedSoon = !IsServing() && owesRows_ && !handBackDeclined_;
    uint32_t interval = pollSoon_ || owedSoon ? std::min(timings_.failoverMs, pollIntervalMs_) : pollIntervalMs_;
    if (IsServing() && unansweredSinceMs_ && nowMs - *unansweredSinceMs_ < timings_.heartbeatMs)
        interval = std::min(interval, timings_.answerMs);
    nextPollMs_ = std::max(nowMs, passStartMs_ + interval);
}
