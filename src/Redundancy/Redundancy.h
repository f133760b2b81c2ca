#pragma once
// This node's part in a redundant pair: its role (primary, secondary or
// disabled), its redundancy state, the peer's address and the link to the
// peer. The question every other layer asks is IsActive(): whether this node
// serves the gateways now (a node that is not active relays its forwarders'
// datagrams to the peer).
//
// The decisions are the state machine's (RedundancyStateMachine.h); this
// object is its shell: it reads the configuration, owns the link, runs the
// role's loop (feeding the machine the peer's messages and the time, and
// carrying out the steps it returns: sends, database hand-overs, stamps and
// log lines) and publishes the state. What it needs of its process (the stop
// flag, the database, the machine information) comes through its host
// (RedundancyHost.h): the server's, or a simulated node's.
//
// Threads: the role's loop (RedundancyPrimaryThread or
// RedundancySecondaryThread) is the only user of the link; the receive loops
// may call RelayFailed (and the Enter transitions) at any time; the console
// calls RequestFailover; every other thread only reads. Calls into the
// machine are serialised by one mutex, held only while the machine decides;
// the published state, the poll interval and the flags are atomic, the two
// time stamps are guarded by a mutex.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Redundancy/RedundancyHost.h"
#include "Redundancy/RedundancyLink.h"
#include "Redundancy/RedundancyMessage.h"
#include "Redundancy/RedundancyState.h"
#include "Redundancy/RedundancyStateMachine.h"
#include "Redundancy/RedundancyTransfer.h"
#include "Utilities/DateTime.h"

class Redundancy {
public:
    // Every exchange waits this long for the peer's answer, and a database
    // sender as long for each echo.
    static constexpr uint32_t AnswerTimeoutMs = RedundancyTransfer::AnswerTimeoutMs;

    // A node of `role` with `timings` on `link`, in `host`'s process (the
    // nodes of a simulation); `host` outlives the object.
    Redundancy(RedundancyRole role, const RedundancyTimings& timings, std::unique_ptr<RedundancyLink> link,
               RedundancyHost& host);
    virtual ~Redundancy();
    Redundancy(const Redundancy&) = delete;
    Redundancy& operator=(const Redundancy&) = delete;

    virtual bool IsEnabled() const;
    virtual bool IsStandby() const;
    virtual bool IsActive() const;
    virtual bool IsInit() const;
    virtual bool IsHold() const;
    virtual bool IsForcedFailover() const;
    virtual void EnterInit();
    virtual void EnterDefault();
    virtual void EnterFailover();
    virtual void EnterHold();
    virtual void EnterForcedFailover();
    virtual std::string GetStateName() const;
    virtual bool IsPaired() const;

    // The role's loop; returns once the host stops. Nothing for the
    // disabled role.
    void Run();
    // One pass of the secondary's loop: the poll due now (with a failover
    // interval of 0, at once) and the exchanges and hand-overs it leads to,
    // until the node waits for its next poll.
    void Pass();

    RedundancyState State() const { return state_.load(); }
    // Network byte order.
    uint32_t PrimaryAddress() const { return primaryAddress_; }
    uint32_t SecondaryAddress() const { return secondaryAddress_; }
    // The address whose datagrams are the peer's: the secondary's for the
    // primary, the primary's for the secondary (network byte order).
    uint32_t PeerAddress() const;
    std::string GetRole() const { return role_; }
    uint32_t PollInterval() const { return pollInterval_.load(); }
    uint16_t Port() const { return port_; }
    DateTime LastHeartbeat() const;
    DateTime LastDbSync() const;
    void StampHeartbeat();
    void StampDbSync();
    bool HasMachineInfo() const { return hasMachineInfo_.load(); }
    bool IsForceFailoverRequested() const { return forceRequested_.load(); }
    bool IsStopFailoverRequested() const { return stopRequested_.load(); }

    // How long a primary out of service waits for the secondary's next
    // message before it serves again.
    uint64_t SilenceLimitMs() const { return timings_.SilenceLimitMs(); }

    // The console's "failover start" (true) or "failover stop", on the
    // primary; returns the reply. "start" stores the request, which the next
    // heartbeat carries out: "Forcing failover\r\n". "stop" returns once
    // the primary serves again, "Stopping failover\r\n"; when its loop has
    // not brought it back within two failover intervals and twice the answer
    // time, the request is withdrawn and the reply is "ERROR\r\n". Each
    // cancels a pending request of the other. "ERROR\r\n" on a secondary (it
    // never acts on them) and "Redundancy is not enabled\r\n" for the
    // disabled role. Runs on the console's thread.
    std::string RequestFailover(bool start);
    // RequestFailover in its parts, for a caller that waits in its own
    // time: the request, with the reply when it is known at once; a stop
    // that has none waits for FailoverStopReply at most FailoverStopWaitMs
    // and then gives up with WithdrawFailoverStop, which returns the reply.
    std::optional<std::string> AskFailover(bool start);
    std::optional<std::string> FailoverStopReply() const;
    std::string WithdrawFailoverStop();
    uint64_t FailoverStopWaitMs() const { return timings_.StopWaitMs() + timings_.answerMs; }

    // A relay of a forwarder's datagram failed: a secondary on standby
    // serves its forwarders itself. Any thread.
    void RelayFailed();

    // Where a node that is not active relays its forwarders' datagrams: the
    // peer's address with this node's upstream or downstream port.
    const sockaddr_in& RelayAddress(bool upstream) const { return upstream ? relayUpstream_ : relayDownstream_; }

protected:
    // Reads the `redundancy` section when it is enabled; `role` is empty for
    // the disabled role, which has no machine and no link.
    Redundancy(const char* roleText, std::optional<RedundancyRole> role);
    // Opens the UDP link (bound to the redundancy port when `bind`); throws
    // Exception (`sourceFile`) on failure.
    void OpenLink(bool bind, const char* sourceFile);

private:
    void MakeMachine(RedundancyRole role);
    void UseLink(std::unique_ptr<RedundancyLink> link);
    // Calls the machine under its mutex, publishes its state and hands the
    // replies to the waiting console; returns the steps to carry out.
    template <typename Call>
    RedundancySteps Decide(Call call);
    void Publish();
    // Carries out `steps` in order on the loop, with the steps of the ends
    // of hand-overs and of a request that ended one; nothing more once the
    // host stops.
    void Carry(RedundancySteps steps);
    // The steps of calls from other threads: log lines and the owed rows'
    // marker (replies are handed over by Decide).
    void CarryOffLoop(const RedundancySteps& steps);
    void Enter(RedundancyState state);
    // Waits for the peer's next message or the machine's next time, and
    // hands it to the machine.
    void Step();
    // Keeps the peer's `message` for the steps that refer to it and hands it
    // to the machine; returns the steps to carry out.
    RedundancySteps Take(RedundancyMessage message);
    void StartOnce();
    void SendMessage(const RedundancyStep& step);

    std::string role_;
    uint32_t primaryAddress_ = 0;
    uint32_t secondaryAddress_ = 0;
    uint16_t port_ = 1792;
    RedundancyTimings timings_;
    sockaddr_in relayUpstream_{};
    sockaddr_in relayDownstream_{};

    RedundancyHost& host_;
    std::unique_ptr<RedundancyLink> link_;
    std::unique_ptr<RedundancyTransfer> transfer_;
    // The last message received, for steps that refer to it.
    RedundancyMessage received_;
    bool started_ = false;

    mutable std::mutex machineMutex_;
    std::unique_ptr<RedundancyStateMachine> machine_;

    std::atomic<RedundancyState> state_{RedundancyState::Disabled};
    std::atomic<uint32_t> pollInterval_{0};
    std::atomic<bool> hasMachineInfo_{true};
    std::atomic<bool> forceRequested_{false};
    std::atomic<bool> stopRequested_{false};

    mutable std::mutex stampMutex_;
    DateTime lastHeartbeat_;
    DateTime lastDbSync_;

    // The reply of the console's waiting "failover stop".
    mutable std::mutex replyMutex_;
    std::condition_variable replyReady_;
    std::optional<std::string> reply_;
};

// The process-wide role object: null until start-up creates it, and again
// from the closing sequence on. The caller of SetProcessRedundancy keeps the
// object alive while it is published.
Redundancy* ProcessRedundancy();
void SetProcessRedundancy(Redundancy* redundancy);

// Whether this node serves the gateways: the published role's answer; false
// while none is published.
bool RedundancyIsActive();
// Whether `address` (IPv4, network byte order) is the published role's peer;
// false while none is published or redundancy is disabled.
bool IsRedundancyPeer(uint32_t address);

// The console's "failover start"/"failover stop" on the published role;
// "Redundancy is not enabled\r\n" while none is published or it is disabled.
std::string RequestFailover(bool start);
