#include "Redundancy/Redundancy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <vector>

#include "Crypto/Md5.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/StartupConfiguration.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Redundancy/RedundancyAddresses.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

enum class PollOnEntry { Unchanged, Failover, Default };

struct StateRow {
    bool active;
    bool standby;
    bool paired;
    PollOnEntry poll;
    const char* name;
};

// Indexed by RedundancyState.
constexpr StateRow StateTable[] = {
    {true, false, false, PollOnEntry::Unchanged, "Default"},   // disabled
    {true, false, false, PollOnEntry::Failover, "Init"},       // primary Init
    {true, false, true, PollOnEntry::Default, "Default"},      // primary Default
    {false, false, false, PollOnEntry::Failover, "Failover"},  // primary Failover
    {true, false, true, PollOnEntry::Unchanged, "Invalid"},    // primary Hold
    {false, false, true, PollOnEntry::Unchanged, "Invalid"},   // primary ForcedFailover
    {false, true, false, PollOnEntry::Failover, "Init"},       // secondary Init
    {false, true, true, PollOnEntry::Default, "Default"},      // secondary Default
    {true, false, false, PollOnEntry::Failover, "Failover"},   // secondary Failover
    {false, true, true, PollOnEntry::Default, "Invalid"},      // secondary Hold
    {true, false, true, PollOnEntry::Failover, "Invalid"},     // secondary ForcedFailover
};

const StateRow& Row(RedundancyState state) { return StateTable[static_cast<uint32_t>(state)]; }

constexpr uint16_t DefaultPort = 1792;
constexpr uint32_t DefaultIntervalMs = 80000;
constexpr uint32_t FailoverIntervalMs = 15000;
constexpr uint32_t WaitStepMs = 100;

// Seconds of the key as milliseconds, or `fallback` unless it is an unsigned
// 32-bit whole number.
uint32_t IntervalMs(const Json::Value& section, const char* key, uint32_t fallback) {
    const Json::Value& value = JsonMember(section, key);
    if (!IsUnsigned32(value)) return fallback;
    const uint64_t ms = static_cast<uint64_t>(value.asUInt()) * 1000;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

uint32_t ParseAddress(const Json::Value& section, const char* key, const char* error) {
    uint32_t address = 0;
    if (!ParseDottedIpv4(JsonMember(section, key), address)) LOG_ERROR("%s", error);
    return address;
}

sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

std::string Ipv4Text(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string AddressText(const sockaddr_in& address) {
    return Ipv4Text(address.sin_addr.s_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

// A private file (mode 0600) next to the database; empty when none could be made.
std::string PrivateFileNextToDatabase(int& fd) {
    std::string path = ResolvedDatabasePath();
    std::string::size_type slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::vector<char> name(folder.begin(), folder.end());
    const std::string pattern = "/.nimbra-sync-XXXXXX";
    name.insert(name.end(), pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkstemp(name.data());
    return fd < 0 ? std::string() : std::string(name.data());
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Whether `answer` answers `request`. Anything else that comes while a node
// waits is late: an answer to an earlier request that timed out, or a frame
// of a transfer that this node gave up.
bool Answers(RedundancyMessageType request, RedundancyMessageType answer) {
    using Type = RedundancyMessageType;
    switch (request) {
        case Type::MachineInfoRequest:
            return answer == Type::MachineInfoAnswer;
        case Type::Heartbeat:
            return answer == Type::HeartbeatAck || answer == Type::ForceFailover;
        case Type::FailoverNotice:
            return answer == Type::DbUpdateRequest || answer == Type::DbSyncNotRequired;
        case Type::DbSyncRequest:
        case Type::DbUpdateRequest:
            return answer == Type::DbHeader;
        case Type::KeepFailover:
            return answer == Type::KeepFailover || answer == Type::StopFailover;
        default:
            return false;
    }
}

// The messages with which the secondary starts an exchange; the primary's
// loop answers them.
bool IsSecondaryRequest(RedundancyMessageType type) {
    using Type = RedundancyMessageType;
    return type == Type::MachineInfoRequest || type == Type::Heartbeat || type == Type::FailoverNotice ||
           type == Type::DbSyncRequest || type == Type::KeepFailover;
}

bool IsTransferMessage(RedundancyMessageType type) {
    return type == RedundancyMessageType::DbFrame || type == RedundancyMessageType::DbHeader;
}

std::atomic<Redundancy*> published{nullptr};

}  // namespace

Redundancy::Redundancy(const char* role, const RoleStates& states) : role_(role), states_(states) {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& document = ConfigurationDocument();
    const Json::Value& section = JsonMember(document, "redundancy");
    if (ConfigFlag(section, "enabled")) {
        primaryAddress_ = ParseAddress(section, "primaryAddress", "Invalid primary sever address/address not supported");
        secondaryAddress_ =
            ParseAddress(section, "secondaryAddress", "Invalid secondary sever address/address not supported");
        port_ = static_cast<uint16_t>(ConfigUnsigned(section, "port", DefaultPort));
        defaultInterval_ = IntervalMs(section, "defaultInterval", DefaultIntervalMs);
        failoverInterval_ = IntervalMs(section, "failoverInterval", FailoverIntervalMs);
    }
    pollInterval_ = failoverInterval_;
    const Json::Value& udp = JsonMember(document, "udp");
    relayUpstream_ = SocketAddress(PeerAddress(), static_cast<uint16_t>(ConfigUnsigned(udp, "upstreamPort", 1780)));
    relayDownstream_ =
        SocketAddress(PeerAddress(), static_cast<uint16_t>(ConfigUnsigned(udp, "downstreamPort", 1782)));
    state_ = states_.init;
}

Redundancy::~Redundancy() {
    if (socket_ >= 0) close(socket_);
    DiscardReceivedDatabase();
}

void Redundancy::OpenSocket(bool bind, const char* sourceFile) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        LOG_ERROR("Unable to create socket");
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, sourceFile, "Unable to create socket", socket_);
    }
    if (!bind) {
        peer_ = SocketAddress(primaryAddress_, port_);
        return;
    }
    const int reuse = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in own = SocketAddress(htonl(INADDR_ANY), port_);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
        close(socket_);
        socket_ = -1;
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, sourceFile, "Unable to bind socket", -1);
    }
}

bool Redundancy::IsPrimaryRole() const { return states_.init == RedundancyState::PrimaryInit; }

uint32_t Redundancy::PeerAddress() const { return IsPrimaryRole() ? secondaryAddress_ : primaryAddress_; }

bool Redundancy::IsEnabled() const { return true; }
bool Redundancy::IsStandby() const { return Row(State()).standby; }
bool Redundancy::IsActive() const { return Row(State()).active; }
bool Redundancy::IsInit() const { return State() == states_.init; }
bool Redundancy::IsHold() const { return State() == states_.hold; }
bool Redundancy::IsForcedFailover() const { return State() == states_.forced; }
void Redundancy::EnterInit() { Enter(states_.init); }
void Redundancy::EnterDefault() { Enter(states_.normal); }
void Redundancy::EnterFailover() { Enter(states_.failover); }
void Redundancy::EnterHold() { Enter(states_.hold); }
void Redundancy::EnterForcedFailover() { Enter(states_.forced); }
std::string Redundancy::GetStateName() const { return Row(State()).name; }
bool Redundancy::IsPaired() const { return Row(State()).paired; }

void Redundancy::Enter(RedundancyState state) {
    state_ = state;
    if (Row(state).active) servedSinceInstall_ = true;
    switch (Row(state).poll) {
        case PollOnEntry::Failover:
            pollInterval_ = failoverInterval_;
            break;
        case PollOnEntry::Default:
            pollInterval_ = defaultInterval_;
            break;
        case PollOnEntry::Unchanged:
            break;
    }
}

DateTime Redundancy::LastHeartbeat() const {
    std::lock_guard<std::mutex> guard(stampMutex_);
    return lastHeartbeat_;
}

DateTime Redundancy::LastDbSync() const {
    std::lock_guard<std::mutex> guard(stampMutex_);
    return lastDbSync_;
}

void Redundancy::StampHeartbeat() {
    std::lock_guard<std::mutex> guard(stampMutex_);
    lastHeartbeat_.Now();
}

void Redundancy::StampDbSync() {
    std::lock_guard<std::mutex> guard(stampMutex_);
    lastDbSync_.Now();
}

uint64_t Redundancy::SilenceLimitMs() const { return 2 * static_cast<uint64_t>(failoverInterval_) + AnswerTimeoutMs; }

std::string Redundancy::RequestFailover(bool start) {
    if (!IsEnabled()) return "Redundancy is not enabled\r\n";
    if (!IsPrimaryRole()) {
        LOG_ERROR("Failover %s refused: only the primary hands the service over", start ? "start" : "stop");
        return "ERROR\r\n";
    }
    if (start) {
        SetStopFailover(false);
        SetForceFailover(true);
        return "Forcing failover\r\n";
    }
    SetForceFailover(false);
    return AwaitFailoverStop();
}

// The loop serves again at the secondary's next message or once the
// secondary has been silent for SilenceLimitMs, and then clears the request.
std::string Redundancy::AwaitFailoverStop() {
    if (IsActive()) return "Stopping failover\r\n";
    SetStopFailover(true);
    const uint64_t deadline = MonotonicMs() + SilenceLimitMs() + AnswerTimeoutMs;
    while (IsStopFailoverRequested() && MonotonicMs() < deadline && SleepUnlessStopped(WaitStepMs)) {
    }
    bool requested = true;
    if (stopFailover_.compare_exchange_strong(requested, false)) {
        LOG_ERROR("Failover stop withdrawn: the primary does not serve yet");
        return "ERROR\r\n";
    }
    return "Stopping failover\r\n";
}

// ---- The link ----

bool Redundancy::SendBytes(const uint8_t* data, size_t length) {
    if (socket_ < 0) return false;
    return sendto(socket_, data, length, 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) ==
           static_cast<ssize_t>(length);
}

bool Redundancy::Send(const RedundancyMessage& message) {
    const std::vector<uint8_t> bytes = message.Encode();
    return SendBytes(bytes.data(), bytes.size());
}

ssize_t Redundancy::ReceiveFromPeer(uint8_t* bytes, size_t size, uint32_t timeoutMs) {
    if (socket_ < 0) return -1;
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        if (StopFlag.load()) return -1;
        const uint64_t now = MonotonicMs();
        if (timeoutMs != 0 && now >= deadline) return -1;
        // The stop descriptor ends the wait; without one the flag is looked at every step.
        const int32_t stop = StopFlag.Descriptor();
        const uint64_t longest = stop >= 0 ? INT32_MAX : WaitStepMs;
        const int step = timeoutMs == 0 ? (stop >= 0 ? -1 : static_cast<int>(WaitStepMs))
                                        : static_cast<int>(std::min<uint64_t>(longest, deadline - now));
        pollfd waiting[2] = {{socket_, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(waiting, 2, step) <= 0 || waiting[0].revents == 0) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t received = recvfrom(socket_, bytes, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) continue;
        if (from.sin_addr.s_addr != PeerAddress()) {
            LogDropped(from);
            continue;
        }
        peer_ = from;
        return received;
    }
}

// A sender that is not the configured peer: one line a minute per sender
// address, for a bounded number of senders (forged ones cost nothing more).
void Redundancy::LogDropped(const sockaddr_in& sender) {
    const uint64_t now = MonotonicMs();
    auto logged = droppedLogged_.find(sender.sin_addr.s_addr);
    if (logged != droppedLogged_.end() && now - logged->second < DroppedLogIntervalMs) return;
    if (logged == droppedLogged_.end()) {
        for (auto entry = droppedLogged_.begin(); entry != droppedLogged_.end();)
            entry = now - entry->second >= DroppedLogIntervalMs ? droppedLogged_.erase(entry) : std::next(entry);
        if (droppedLogged_.size() >= DroppedLogSenders) return;
    }
    droppedLogged_[sender.sin_addr.s_addr] = now;
    LOG_WARNING("Redundancy datagram from %s dropped, not the configured peer %s (%s)", AddressText(sender).c_str(),
                Ipv4Text(PeerAddress()).c_str(), IsPrimaryRole() ? "secondaryAddress" : "primaryAddress");
}

bool Redundancy::Receive(uint32_t timeoutMs) {
    std::vector<uint8_t> bytes(RedundancyMessage::WireSize + 1);
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        buffer_.Clear();
        uint32_t left = 0;
        if (timeoutMs != 0) {
            const uint64_t now = MonotonicMs();
            if (now >= deadline) return false;
            left = static_cast<uint32_t>(deadline - now);
        }
        const ssize_t received = ReceiveFromPeer(bytes.data(), bytes.size(), left);
        if (received < 0) return false;
        std::optional<RedundancyMessage> message = RedundancyMessage::Decode(bytes.data(), static_cast<size_t>(received));
        if (message) {
            buffer_ = *message;
            return true;
        }
        if (received != static_cast<ssize_t>(RedundancyMessage::EchoSize))
            LOG_WARNING("Redundancy message dropped: %zd bytes, unknown type or length beyond its data",
                        static_cast<ssize_t>(received));
    }
}

Redundancy::EchoWait Redundancy::AwaitEcho(uint64_t expected) {
    std::vector<uint8_t> bytes(RedundancyMessage::WireSize + 1);
    const uint64_t deadline = MonotonicMs() + AnswerTimeoutMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        if (now >= deadline) return EchoWait::None;
        const ssize_t received =
            ReceiveFromPeer(bytes.data(), bytes.size(), static_cast<uint32_t>(deadline - now));
        if (received < 0) return EchoWait::None;
        const size_t size = static_cast<size_t>(received);
        if (std::optional<uint64_t> echo = DecodeEcho(bytes.data(), size))
            return *echo == expected ? EchoWait::Matched : EchoWait::Other;
        // A request of the secondary: it no longer receives, and the loop
        // answers the request next.
        std::optional<RedundancyMessage> message = RedundancyMessage::Decode(bytes.data(), size);
        if (IsPrimaryRole() && message && IsSecondaryRequest(message->type)) {
            buffer_ = *message;
            pendingRequest_ = true;
            return EchoWait::PeerRequest;
        }
    }
}

bool Redundancy::TakePendingRequest() {
    const bool pending = pendingRequest_;
    pendingRequest_ = false;
    return pending;
}

void Redundancy::EchoLateTransferMessage() {
    LOG_DEBUG("Late db %s %llu echoed", buffer_.type == RedundancyMessageType::DbHeader ? "header" : "frame",
              static_cast<unsigned long long>(buffer_.value));
    const std::vector<uint8_t> echo = EncodeEcho(buffer_.value);
    SendBytes(echo.data(), echo.size());
}

bool Redundancy::Exchange(RedundancyMessageType request) {
    if (!Send(RedundancyMessage::Of(request))) return false;
    const uint64_t deadline = MonotonicMs() + AnswerTimeoutMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        if (now >= deadline || !Receive(static_cast<uint32_t>(deadline - now))) {
            buffer_.Clear();
            return false;
        }
        if (Answers(request, buffer_.type)) return true;
        if (IsTransferMessage(buffer_.type))
            EchoLateTransferMessage();
        else
            LOG_DEBUG("Late redundancy message of type %u passed over", static_cast<uint32_t>(buffer_.type));
    }
}

bool Redundancy::RequestMachineInfo() {
    if (Exchange(RedundancyMessageType::MachineInfoRequest) &&
        buffer_.type == RedundancyMessageType::MachineInfoAnswer) {
        const std::string text = buffer_.Text();
        ReplaceMachineInfo(text);
        hasMachineInfo_ = true;
        LOG_TRACE("Machine info updated: %s", text.c_str());
        return buffer_.value == static_cast<uint64_t>(RedundancyState::PrimaryInit) ||
               buffer_.value == static_cast<uint64_t>(RedundancyState::SecondaryInit);
    }
    LOG_TRACE("Initialization failed, assuming primary role");
    return false;
}

bool Redundancy::SendHeartbeat() {
    return Exchange(RedundancyMessageType::Heartbeat) && buffer_.type == RedundancyMessageType::HeartbeatAck;
}

bool Redundancy::SendFailoverNotice() { return Exchange(RedundancyMessageType::FailoverNotice); }

bool Redundancy::RequestDbUpdate(uint64_t& frames, std::string& md5) {
    if (!Exchange(RedundancyMessageType::DbUpdateRequest)) return false;
    frames = buffer_.value;
    md5 = buffer_.Text();
    return frames != 0;
}

bool Redundancy::RequestDbSync(uint64_t& frames, std::string& md5) {
    if (!Exchange(RedundancyMessageType::DbSyncRequest)) return false;
    frames = buffer_.value;
    md5 = buffer_.Text();
    return frames != 0 && buffer_.type == RedundancyMessageType::DbHeader;
}

bool Redundancy::SendMachineInfo() {
    RedundancyMessage answer = RedundancyMessage::Of(RedundancyMessageType::MachineInfoAnswer,
                                                     static_cast<uint64_t>(State()));
    answer.SetText(MachineInfoText());
    return Send(answer);
}

bool Redundancy::SendDatabase() {
    LOG_INFO("Db sync requested");
    int fd = -1;
    const std::string snapshot = PrivateFileNextToDatabase(fd);
    if (fd >= 0) close(fd);
    const auto& write = Subsystems().snapshotDatabase;
    if (snapshot.empty() || !write || !write(snapshot)) {
        LOG_ERROR("Unable to open db file");
        if (!snapshot.empty()) unlink(snapshot.c_str());
        return false;
    }
    const bool sent = SendFile(snapshot);
    unlink(snapshot.c_str());
    return sent;
}

bool Redundancy::SendFile(const std::string& path) {
    struct stat info {};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || stat(path.c_str(), &info) != 0) {
        if (file != nullptr) std::fclose(file);
        LOG_ERROR("Unable to open db file");
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const uint64_t frames = (size + RedundancyMessage::DataSize - 1) / RedundancyMessage::DataSize;
    RedundancyMessage header = RedundancyMessage::Of(RedundancyMessageType::DbHeader, frames);
    header.length = size;
    header.SetText(Md5FileHex(path));
    // The requester takes 0 frames for no answer and sends no echo.
    if (frames == 0) {
        Send(header);
        std::fclose(file);
        return false;
    }
    EchoWait wait = SendUntilEchoed(header, HeaderResends, false);
    const bool headerEchoed = wait == EchoWait::Matched;
    for (uint64_t index = 1; index <= frames && wait == EchoWait::Matched; ++index) {
        RedundancyMessage frame = RedundancyMessage::Of(RedundancyMessageType::DbFrame, index);
        frame.length = std::fread(frame.data.data(), 1, RedundancyMessage::DataSize, file);
        wait = SendUntilEchoed(frame, FrameResends, true);
    }
    std::fclose(file);
    if (wait == EchoWait::PeerRequest) {
        LOG_WARNING("Db sync abandoned, the secondary sent a request instead of an echo");
        return false;
    }
    // A header that is never echoed ends the transfer without a log line.
    if (!headerEchoed) return false;
    if (wait != EchoWait::Matched) {
        LOG_ERROR("File not sent\n");
        LOG_ERROR("Backup initialization failed");
        return false;
    }
    LOG_INFO("Db sync complete");
    return true;
}

Redundancy::EchoWait Redundancy::SendUntilEchoed(const RedundancyMessage& message, uint32_t resends, bool frame) {
    for (uint32_t sent = 0;; ++sent) {
        if (sent > 0 && frame)
            LOG_TRACE("Frame %lld dropped %lld times", static_cast<long long>(message.value),
                      static_cast<long long>(sent));
        Send(message);
        const EchoWait wait = AwaitEcho(message.value);
        if (wait == EchoWait::Matched || wait == EchoWait::PeerRequest) return wait;
        if (sent == resends || StopFlag.load()) return EchoWait::None;
    }
}

bool Redundancy::ReceiveDatabase(const std::string& md5, uint64_t frames) {
    LOG_TRACE("Total db sync frames: %llu, checksum %s", static_cast<unsigned long long>(frames), md5.c_str());
    if (buffer_.type != RedundancyMessageType::DbHeader) return false;
    const std::vector<uint8_t> headerEcho = EncodeEcho(frames);
    SendBytes(headerEcho.data(), headerEcho.size());
    DiscardReceivedDatabase();
    int fd = -1;
    const std::string path = PrivateFileNextToDatabase(fd);
    if (fd < 0) {
        LOG_ERROR("Unable to create db sync file");
        return false;
    }
    bool complete = true;
    for (uint64_t expected = 1; expected <= frames;) {
        if (!Receive(FrameTimeoutMs)) {
            LOG_ERROR("Db sync failed, no frame %llu from peer", static_cast<unsigned long long>(expected));
            complete = false;
            break;
        }
        const std::vector<uint8_t> echo = EncodeEcho(buffer_.value);
        SendBytes(echo.data(), echo.size());
        // Repeats and a header sent again are echoed and otherwise passed over.
        if (buffer_.type != RedundancyMessageType::DbFrame || buffer_.value != expected) continue;
        if (!WriteAll(fd, buffer_.data.data(), static_cast<size_t>(buffer_.length))) {
            LOG_ERROR("Db sync failed, unable to write the received file");
            complete = false;
            break;
        }
        ++expected;
    }
    const bool closed = close(fd) == 0;
    if (!complete || !closed) {
        unlink(path.c_str());
        return false;
    }
    const std::string sum = Md5FileHex(path);
    if (md5.empty() || sum.empty() || sum != md5) {
        LOG_ERROR("Db sync failed, checksum mismatch");
        unlink(path.c_str());
        return false;
    }
    LOG_TRACE("Db sync complete");
    receivedFile_ = path;
    return true;
}

bool Redundancy::InstallReceivedDatabase(bool keepOwnRows) {
    if (receivedFile_.empty()) return false;
    const auto& install = Subsystems().installDatabase;
    const bool installed = install && install(receivedFile_, keepOwnRows);
    if (installed)
        servedSinceInstall_ = IsActive();
    else
        DiscardReceivedDatabase();
    receivedFile_.clear();
    return installed;
}

void Redundancy::DiscardReceivedDatabase() {
    if (!receivedFile_.empty()) unlink(receivedFile_.c_str());
    receivedFile_.clear();
}

Redundancy* ProcessRedundancy() { return published.load(); }

void SetProcessRedundancy(Redundancy* redundancy) { published = redundancy; }

bool RedundancyIsActive() {
    Redundancy* redundancy = published.load();
    return redundancy != nullptr && redundancy->IsActive();
}

std::string RequestFailover(bool start) {
    Redundancy* redundancy = published.load();
    if (redundancy == nullptr) return "Redundancy is not enabled\r\n";
    return redundancy->RequestFailover(start);
}
