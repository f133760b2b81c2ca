#pragma once
// The decisions of one node of a redundant pair, apart from sockets, threads
// and files: its state (and so whether it serves the gateways), what it sends
// the peer and when, and which step of a database hand-over comes next. Its
// inputs are the peer's messages, the time, the end of a hand-over step, a
// failed relay and the console's failover commands; every input carries the
// monotonic time in milliseconds (the machine reads no clock) and returns the
// steps the shell carries out, in order. The shell publishes the state before
// it carries them out, so a node stops serving before it copies its database.
//
// The rules the pair keeps:
// - One node serves: the primary, unless the secondary has not heard it
//   (a heartbeat unanswered) or a forced failover hands the secondary the
//   service. A secondary that serves polls every failover interval (every
//   answer time while its polls go unanswered, for one heartbeat interval);
//   the primary answers by taking its database, and the secondary stops
//   serving before it sends it. The primary leaves the service only in a forced
//   failover, and serves again when the secondary shows it is on standby,
//   or after SilenceLimitMs without a poll of a serving secondary.
// - Nothing answered is lost when the nodes meet: a secondary that served
//   since its last hand-over owes its rows (remembered across a restart)
//   and hands its database to the primary, which merges it into its own
//   (keeps its own rows). A secondary installs the primary's copy plainly
//   only when it owes none; in a forced failover it merges, and pulls when
//   the failover begins and whenever the primary may have served meanwhile
//   (its polls went unanswered for the primary's silence limit).
// - A hand-over is done only once the receiver stored it: the receiver
//   confirms the last frame after the install and refuses (echo 0) headers
//   and frames of a transfer it does not take. The primary takes every
//   header of the secondary, also a late one.
// - A forced failover holds until "failover stop" (or a restart of the
//   primary): a primary that served meanwhile because the secondary fell
//   silent leaves the service again at its next message.
//
// Not thread-safe: the shell serialises every call. RelayFailed, Enter and
// the console calls return no step but log lines, replies and
// RememberOwedRows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Redundancy/RedundancyMessage.h"
#include "Redundancy/RedundancyState.h"

enum class RedundancyRole : uint8_t { Primary, Secondary };

struct RedundancyTimings {
    // The secondary's polls on standby (defaultInterval) and while it starts
    // or serves (failoverInterval).
    uint32_t heartbeatMs = 80000;
    uint32_t failoverMs = 15000;
    // How long an exchange waits for its answer.
    uint32_t answerMs = 2000;
    // How long a pull waits for the header, which the primary sends once it
    // has copied its database.
    uint32_t copyAnswerMs = 5000;

    // A primary out of service serves again after this long without a sign
    // that the secondary serves: one heartbeat interval, one failover interval
    // and the answer time, more than the polls of a secondary that lives, and
    // within two heartbeat intervals and 2 s of its last message.
    uint64_t SilenceLimitMs() const;
    // The same with a failover stop asked: two polls of a serving secondary
    // and the answer time.
    uint64_t StopWaitMs() const;
};

// One thing the shell does for the machine.
struct RedundancyStep {
    enum class Kind : uint8_t {
        // Sends `type` with `value` (the own state for a machine-information
        // answer, filled in with the own machine information by the shell).
        Send,
        // Keeps the machine information of the answer just received.
        TakeMachineInfo,
        // Copies this node's database and sends it in echoed frames; the
        // shell reports TransferEnded.
        SendDatabase,
        // Receives the database announced by the header just received,
        // installs it (merged with this node's rows when `keepOwnRows`) and
        // only then confirms its last frame; the shell reports TransferEnded.
        ReceiveDatabase,
        // Echoes 0 to the header just received: not taken.
        RefuseTransfer,
        // Answers a frame that came outside a transfer: confirmed again when
        // it repeats the last frame of the transfer stored last (whose
        // confirmation was lost), else refused.
        AnswerLateFrame,
        StampHeartbeat,
        StampDbSync,
        // The reply to the console's waiting "failover stop".
        Reply,
        // Remembers across a restart whether the secondary owes its rows to
        // the primary (`value` 1) or not (0).
        RememberOwedRows,
        // A log line of `level` (VDR::Logger) with `text`.
        Log,
    };

    Kind kind = Kind::Log;
    RedundancyMessageType type = RedundancyMessageType::DbFrame;
    uint64_t value = 0;
    bool keepOwnRows = false;
    int32_t level = 0;
    std::string text;
};

using RedundancySteps = std::vector<RedundancyStep>;

// How a hand-over step ended.
struct TransferOutcome {
    // Receiver: installed. Sender: the last frame was confirmed, so the
    // receiver stored it (a receiver of the last version confirms on receipt).
    bool stored = false;
    // Sender: the receiver echoed the header, so it took the transfer.
    bool headerTaken = false;
    // When the peer's last echo or frame came during the step (0: none).
    uint64_t peerHeardMs = 0;
};

class RedundancyStateMachine {
public:
    // Acknowledged heartbeats after which the next pass pulls the database.
    static constexpr uint8_t HeartbeatsPerSync = 5;

    // `owesRows`: a secondary remembers from before its start that it served
    // since it last handed its database over.
    RedundancyStateMachine(RedundancyRole role, const RedundancyTimings& timings, bool owesRows = false);

    RedundancyRole Role() const { return role_; }
    const RedundancyTimings& Timings() const { return timings_; }
    RedundancyState State() const { return state_; }
    bool IsServing() const { return IsActiveState(state_); }
    bool HasMachineInfo() const { return hasMachineInfo_; }
    // The interval the last state entered set for the secondary's polls.
    uint32_t PollIntervalMs() const { return pollIntervalMs_; }
    bool IsForceFailoverRequested() const { return forceRequested_; }
    bool IsStopFailoverRequested() const { return stopRequested_; }
    // When TimeReached has something to do next; UINT64_MAX for never.
    uint64_t NextWakeMs() const;
    // Whether an exchange or a hand-over step is under way: a secondary's
    // pass is over once this is false.
    bool IsBusy() const { return awaiting_.has_value() || transfer_ != Transfer::None; }

    // The role's loop starts.
    RedundancySteps Start(uint64_t nowMs);
    // A message of the peer.
    RedundancySteps Received(RedundancyMessageType type, uint64_t value, uint64_t nowMs);
    // The time has come to NextWakeMs (or later).
    RedundancySteps TimeReached(uint64_t nowMs);
    // The SendDatabase or ReceiveDatabase step asked for last has ended.
    RedundancySteps TransferEnded(const TransferOutcome& outcome, uint64_t nowMs);
    // A relay of a forwarder's datagram to the peer (or back) failed.
    RedundancySteps RelayFailed(uint64_t nowMs);
    // Puts the node into `state` of its role as the transitions of the state
    // table do (a primary entering ForcedFailover holds a forced failover).
    RedundancySteps Enter(RedundancyState state);

    // "failover start": the reply, at once.
    std::string FailoverStart(RedundancySteps& steps);
    // "failover stop": the reply when it is known at once; else nothing, and
    // a Reply step follows once the primary serves.
    std::optional<std::string> FailoverStop(RedundancySteps& steps);
    // The console gave up waiting: true (and the stop is withdrawn) when no
    // Reply step was given meanwhile.
    bool WithdrawFailoverStop(RedundancySteps& steps);

private:
    enum class Transfer : uint8_t { None, Pull, HandBack, Send, Receive };
    struct Awaiting {
        RedundancyMessageType request;
        uint64_t deadlineMs;
    };

    // ---- both roles ----
    bool IsPrimary() const { return role_ == RedundancyRole::Primary; }
    // Enters `state` keeping the forced-failover flag; resolves a waiting stop.
    void Move(RedundancyState state, RedundancySteps& steps);

    // ---- primary ----
    RedundancySteps PrimaryReceived(RedundancyMessageType type, uint64_t value, uint64_t nowMs);
    void AnswerHeartbeat(RedundancySteps& steps);
    void AnswerKeepFailover(RedundancySteps& steps);
    void AnswerFailoverNotice(uint64_t nowMs, RedundancySteps& steps);
    void AnswerMachineInfoRequest(RedundancySteps& steps);
    void TakeHandBack(uint64_t frames, RedundancySteps& steps);
    // A secondary that is heard again during a forced failover serves it:
    // a primary that served meanwhile leaves the service.
    void LeaveServiceForForcedFailover(RedundancySteps& steps);
    void ServeAgain(const char* reason, RedundancySteps& steps);
    bool ForcedFailoverHolds() const { return forcedInForce_ && !stopRequested_; }
    RedundancySteps PrimaryTimeReached(uint64_t nowMs);
    uint64_t PrimarySilenceLimitMs() const;

    // ---- secondary ----
    RedundancySteps SecondaryReceived(RedundancyMessageType type, uint64_t value, uint64_t nowMs);
    RedundancySteps SecondaryMessage(RedundancyMessageType type, uint64_t value, uint64_t nowMs);
    void SecondaryAnswered(RedundancyMessageType type, uint64_t value, uint64_t nowMs, RedundancySteps& steps);
    void AnswerMissing(RedundancyMessageType request, uint64_t nowMs, RedundancySteps& steps);
    void TakeMachineInfoAnswer(uint64_t primaryState, uint64_t nowMs, RedundancySteps& steps);
    void HandBack(RedundancySteps& steps);
    void HandBackEnded(const TransferOutcome& outcome, uint64_t nowMs, RedundancySteps& steps);
    void PullEnded(const TransferOutcome& outcome, uint64_t nowMs, RedundancySteps& steps);
    // The secondary starts serving (it owes its rows from then on).
    void Serve(RedundancyState state, RedundancySteps& steps);
    void OweRows(bool owes, RedundancySteps& steps);
    // The request of the pass's next exchange.
    RedundancyMessageType NextRequest() const;
    void Ask(RedundancyMessageType request, uint64_t nowMs, RedundancySteps& steps);
    uint32_t AnswerWaitMs(RedundancyMessageType request) const;
    // The pass goes on with its next exchange at once.
    void ContinuePass(uint64_t nowMs, RedundancySteps& steps);
    void EndPass(uint64_t nowMs);
    void NoteAnswered(uint64_t nowMs);

    RedundancyRole role_;
    RedundancyTimings timings_;
    RedundancyState state_;
    uint32_t pollIntervalMs_;
    bool hasMachineInfo_;
    Transfer transfer_ = Transfer::None;

    // Primary: the secondary's last sign that it serves; a forced failover in force
    // (also while the primary serves because the secondary fell silent); the
    // console's requests; the answer time of a database update request.
    uint64_t servingSignMs_ = 0;
    bool forcedInForce_ = false;
    bool forceRequested_ = false;
    bool stopRequested_ = false;
    std::optional<uint64_t> handBackDeadlineMs_;

    // Secondary: the exchange under way; the next pass; acknowledged
    // heartbeats since the last pull; what it owes and lacks; the pass's
    // requests that failed.
    std::optional<Awaiting> awaiting_;
    uint64_t nextPollMs_ = 0;
    uint64_t passStartMs_ = 0;
    bool pollSoon_ = false;
    uint8_t heartbeats_ = 0;
    bool owesRows_;
    bool pullWanted_ = true;
    bool handBackDeclined_ = false;
    bool heartbeatBeforeHandBack_ = false;
    bool handBackFromService_ = false;
    bool servedDuringHandBack_ = false;
    uint64_t lastAnsweredMs_ = 0;
    // The start of the first pass since the last answer that went unanswered.
    std::optional<uint64_t> unansweredSinceMs_;
    bool machineInfoFailedThisPass_ = false;
    bool pullFailedThisPass_ = false;
    bool keepAnsweredThisPass_ = false;
};
