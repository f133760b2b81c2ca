#pragma once
// This node's part in a redundant pair: its role (primary, secondary or
// disabled), its redundancy state, the peer's address and the link to the
// peer. The question every other layer asks is IsActive(): whether this node
// serves the gateways now (a node that is not active relays its forwarders'
// datagrams to the peer). The state table below gives every test and
// transition; the roles differ only in which states they use.
//
// Threads: the role's loop (RedundancyPrimaryThread or
// RedundancySecondaryThread) is the only user of the socket and the message
// buffer; the receive loops may call EnterFailover at any time; the console
// sets the failover requests; every other thread only reads. The state, the
// poll interval and the request flags are atomic; the two time stamps are
// guarded by a mutex.
//
// The link answers only the configured peer: the primary takes messages from
// the secondary's address alone, the secondary from the primary's alone;
// anything else is dropped with a log line naming both addresses.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Redundancy/RedundancyMessage.h"
#include "Utilities/DateTime.h"

enum class RedundancyState : uint32_t {
    Disabled = 0,
    PrimaryInit = 1,
    PrimaryDefault = 2,
    PrimaryFailover = 3,
    PrimaryHold = 4,
    PrimaryForcedFailover = 5,
    SecondaryInit = 6,
    SecondaryDefault = 7,
    SecondaryFailover = 8,
    SecondaryHold = 9,
    SecondaryForcedFailover = 10,
};

class Redundancy {
public:
    // Every exchange waits this long for the peer's answer, and a database
    // sender as long for each echo.
    static constexpr uint32_t AnswerTimeoutMs = 2000;
    // A database receiver gives up after this long without a frame (the
    // sender repeats a frame after AnswerTimeoutMs).
    static constexpr uint32_t FrameTimeoutMs = 10000;
    static constexpr uint32_t HeaderResends = 20;
    static constexpr uint32_t FrameResends = 200;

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

    // The role's loop; returns once the stop flag is set. Nothing for the
    // disabled role.
    virtual void Run() {}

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
    void SetForceFailover(bool flag) { forceFailover_ = flag; }
    void SetStopFailover(bool flag) { stopFailover_ = flag; }
    bool IsForceFailoverRequested() const { return forceFailover_.load(); }
    bool IsStopFailoverRequested() const { return stopFailover_.load(); }

    // How long a primary out of service waits for the secondary's next
    // message before it serves again: two of the polls of a serving secondary
    // (one failover interval apart) and the answer time.
    uint64_t SilenceLimitMs() const;

    // The console's "failover start" (true) or "failover stop", on the
    // primary; returns the reply. "start" stores the request, which the next
    // heartbeat carries out: "Forcing failover\r\n". "stop" returns once
    // the primary serves again, "Stopping failover\r\n"; when its loop has
    // not brought it back within SilenceLimitMs plus the answer time, the
    // request is withdrawn and the reply is "ERROR\r\n". Each cancels a
    // pending request of the other. "ERROR\r\n" on a secondary (it never
    // acts on them) and "Redundancy is not enabled\r\n" for the disabled
    // role. Runs on the console's thread.
    std::string RequestFailover(bool start);

    // Where a node that is not active relays its forwarders' datagrams: the
    // peer's address with this node's upstream or downstream port.
    const sockaddr_in& RelayAddress(bool upstream) const { return upstream ? relayUpstream_ : relayDownstream_; }

    // ---- The link (the role's loop only) ----
    // Receives the next message of the peer within `timeoutMs` (0: until one
    // comes or the stop flag is set) into the buffer; the sender becomes the
    // peer address. False when none came.
    bool Receive(uint32_t timeoutMs);
    const RedundancyMessage& Buffer() const { return buffer_; }
    bool Send(const RedundancyMessage& message);

    bool RequestMachineInfo();
    bool SendHeartbeat();
    bool SendFailoverNotice();
    bool RequestDbUpdate(uint64_t& frames, std::string& md5);
    bool RequestDbSync(uint64_t& frames, std::string& md5);
    bool SendMachineInfo();
    bool SendHeartbeatAck() { return Send(RedundancyMessage::Of(RedundancyMessageType::HeartbeatAck)); }
    bool SendDbSyncNotRequired() { return Send(RedundancyMessage::Of(RedundancyMessageType::DbSyncNotRequired)); }
    bool SendForceFailover() { return Send(RedundancyMessage::Of(RedundancyMessageType::ForceFailover)); }
    bool SendKeepFailover() { return Send(RedundancyMessage::Of(RedundancyMessageType::KeepFailover)); }
    bool SendStopFailover() { return Send(RedundancyMessage::Of(RedundancyMessageType::StopFailover)); }

    // Sends a consistent copy of this node's database in echoed frames. The
    // primary stops when its secondary sends a request instead of an echo
    // (it gave up receiving); the loop answers that request next.
    bool SendDatabase();
    // Receives the database announced by the header in the buffer into a
    // private file next to the database; true when it came whole and its
    // checksum equals `md5` (a checksum that could not be computed never
    // matches). On false the file is gone.
    bool ReceiveDatabase(const std::string& md5, uint64_t frames);
    // Puts the file received last in place of the database and reloads it;
    // with `keepOwnRows` this node's rows are merged into it first (what it
    // stored while it served). False when it was not installed: this node's
    // database stays in use and the file is removed.
    bool InstallReceivedDatabase(bool keepOwnRows);
    // Whether this node has served (been active) since its last install of
    // the peer's database, or since it started.
    bool ServedSinceInstall() const { return servedSinceInstall_.load(); }
    // Removes a received file that was not installed.
    void DiscardReceivedDatabase();

protected:
    // The states a role uses for each step of the state machine.
    struct RoleStates {
        RedundancyState init;
        RedundancyState normal;
        RedundancyState failover;
        RedundancyState hold;
        RedundancyState forced;
    };

    // Reads the `redundancy` section when it is enabled.
    Redundancy(const char* role, const RoleStates& states);
    void Enter(RedundancyState state);
    // Creates the socket, bound to the redundancy port on every interface
    // when `bind` is set; throws Exception (`sourceFile`) on failure.
    void OpenSocket(bool bind, const char* sourceFile);
    void SetMachineInfoFlag(bool flag) { hasMachineInfo_ = flag; }
    // Sends `request` and waits AnswerTimeoutMs for its answer in the
    // buffer. Late messages that come meanwhile are passed over (a late
    // frame or header still gets its echo, so that its sender's loop ends);
    // false, with the buffer cleared, when no answer came.
    bool Exchange(RedundancyMessageType request);
    // Echoes the frame or header in the buffer that came outside a transfer.
    void EchoLateTransferMessage();
    // True once after the secondary's request ended a database send of the
    // primary; the request is in the buffer, to be answered next.
    bool TakePendingRequest();

private:
    // A dropped datagram of a sender that is not the peer is logged once a
    // minute per sender address, for at most this many senders at a time.
    static constexpr uint64_t DroppedLogIntervalMs = 60000;
    static constexpr size_t DroppedLogSenders = 64;

    bool IsPrimaryRole() const;
    // "failover stop" on the primary: asks its loop and waits for it.
    std::string AwaitFailoverStop();
    void LogDropped(const sockaddr_in& sender);
    // How a wait for an echo ended: the expected echo, another echo, nothing
    // within AnswerTimeoutMs, or (primary only) a request of the secondary,
    // which no longer receives.
    enum class EchoWait { Matched, Other, None, PeerRequest };

    bool SendBytes(const uint8_t* data, size_t length);
    // Receives one datagram of the peer; -1 after `timeoutMs` (0: no limit).
    ssize_t ReceiveFromPeer(uint8_t* bytes, size_t size, uint32_t timeoutMs);
    EchoWait AwaitEcho(uint64_t expected);
    // Sends `message` again until its echo comes, at most `resends` times
    // (logging each resend of a frame); None when no echo matched.
    EchoWait SendUntilEchoed(const RedundancyMessage& message, uint32_t resends, bool frame);
    bool SendFile(const std::string& path);

    RedundancyMessage buffer_;
    sockaddr_in peer_{};
    int socket_ = -1;
    std::atomic<uint32_t> pollInterval_{0};
    std::string role_;
    uint32_t primaryAddress_ = 0;
    uint32_t secondaryAddress_ = 0;
    RoleStates states_;
    std::atomic<RedundancyState> state_{RedundancyState::Disabled};
    uint16_t port_ = 1792;
    uint32_t failoverInterval_ = 15000;
    uint32_t defaultInterval_ = 80000;
    mutable std::mutex stampMutex_;
    DateTime lastHeartbeat_;
    DateTime lastDbSync_;
    std::atomic<bool> hasMachineInfo_{false};
    std::atomic<bool> forceFailover_{false};
    std::atomic<bool> stopFailover_{false};
    std::atomic<bool> servedSinceInstall_{false};
    sockaddr_in relayUpstream_{};
    sockaddr_in relayDownstream_{};
    std::string receivedFile_;
    bool pendingRequest_ = false;
    // Sender address -> monotonic time of its last dropped-datagram line.
    std::map<uint32_t, uint64_t> droppedLogged_;
};

// The process-wide role object: null until start-up creates it, and again
// from the closing sequence on. The caller of SetProcessRedundancy keeps the
// object alive while it is published.
Redundancy* ProcessRedundancy();
void SetProcessRedundancy(Redundancy* redundancy);

// Whether this node serves the gateways: the published role's answer; false
// while none is published.
bool RedundancyIsActive();

// The console's "failover start"/"failover stop" on the published role;
// "Redundancy is not enabled\r\n" while none is published or it is disabled.
std::string RequestFailover(bool start);
