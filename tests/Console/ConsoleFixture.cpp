/*
 * Runs the nimbra binary as a child process on a configuration written into the test's temporary
 * folder, and talks to its command port through OperatorSocket datagrams. Datagrams sends each
 * command followed by an "include" of a numbered file that cannot exist. Because commands run one
 * at a time, the server's error for that include marks where the command's reply ended.
 * BlackBoxConsoleAndCloudTest adds an MQTT broker, reads the server's log until its topics are
 * granted, and then feeds cloud answers over MQTT or the application UDP port. The database
 * helpers build the file before Start and read it with sqlite after a console backup.
 */
#include "Console/ConsoleFixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "Database/LoraDatabase.h"
#include "Support/FreePort.h"
#include "Support/ReceiveQueueLook.h"
#include "Support/ServingConfiguration.h"
#include "Support/SqliteTool.h"
#include "Support/WaitUntil.h"
#include "Utilities/JsonText.h"
#include "Utilities/Time.h"
#include "Utilities/UdpReceiveQueue.h"

namespace ConsoleTest {

namespace {

// A command whose reply no test asks for marks the end of a reply; each one
// names a file of its own, so that the reply of a marker sent for an earlier
// command is told apart.
const char* const MarkerPath = "/nonexistent/end-of-reply-";
// The prefix of the server's reply to a marker. The number that follows it tells which marker the
// reply answers.
const std::string MarkerReplyStart = std::string("Unable to open include file \"") + MarkerPath;
// A reply that brings nothing for this long fails the test; a long one that
// keeps coming may take longer (a paced listing on a slow build or a busy
// machine), up to ReplyLimit.
constexpr auto ReplyTimeout = std::chrono::seconds(20);
// ReplyTimeout bounds the gap between two datagrams, since Datagrams restarts it on each one.
// ReplyLimit bounds the whole reply.
constexpr auto ReplyLimit = std::chrono::seconds(240);
// The marker is sent again when it was dropped (a syntax error flushes the
// datagrams waiting on the command port).
constexpr auto MarkerRepeat = std::chrono::milliseconds(500);

// How long the operator's socket waits for one datagram.
constexpr int DatagramWaitMs = 100;

// A server serving has its topics granted by the broker within this: a bound
// for one that never subscribes.
constexpr auto SubscribedWithin = std::chrono::seconds(10);

}  // namespace

// The switch has no default, so a value outside the enum reaches the "?" after it.
const char* FamilyName(ClientFamily family) {
    switch (family) {
        case ClientFamily::Ipv4: return "IPv4";
        case ClientFamily::Ipv6: return "IPv6";
        case ClientFamily::DualStack: return "dual-stack";
    }
    return "?";
}

// Binding to port 0 lets the system pick the port. A failed bind closes the socket, so Valid is
// false. For DualStack, IPV6_V6ONLY is turned off so the "::" socket can reach the IPv4-mapped
// ::ffff:127.0.0.1.
OperatorSocket::OperatorSocket(ClientFamily family, uint16_t commandPort) {
    const bool ipv4 = family == ClientFamily::Ipv4;
    fd_ = socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    if (family == ClientFamily::DualStack) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    SocketAddress bound;
    SocketAddress::Parse(ipv4 ? "127.0.0.1" : family == ClientFamily::Ipv6 ? "::1" : "::", 0, bound);
    SocketAddress::Parse(ipv4 ? "127.0.0.1" : family == ClientFamily::Ipv6 ? "::1" : "::ffff:127.0.0.1", commandPort,
                         commandPort_);
    if (fd_ >= 0 && bind(fd_, bound.Raw(), bound.RawLength()) != 0) Close();
    // Receive reads the arrival stamp from control data, which this enables.
    if (fd_ >= 0) EnableReceiveStamps(fd_);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd_ >= 0) getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    seenAt_ = SocketAddress::FromRaw(local, length);
    if (family == ClientFamily::DualStack) SocketAddress::Parse("127.0.0.1", seenAt_.Port(), seenAt_);
}

OperatorSocket::~OperatorSocket() { Close(); }

void OperatorSocket::Send(const std::string& bytes) const {
    sendto(fd_, bytes.data(), bytes.size(), 0, commandPort_.Raw(), commandPort_.RawLength());
}

// poll waits up to DatagramWaitMs; recvmsg then runs with MSG_DONTWAIT and cannot block further.
// The control buffer, aligned for cmsghdr, holds the stamp that ArrivalOf reads. A failed recvmsg
// also gives -1, and a datagram longer than `buffer` is cut to its size.
int32_t OperatorSocket::Receive(std::vector<uint8_t>& buffer, uint64_t* arrivedMs) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, DatagramWaitMs) <= 0) return -1;
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) uint8_t control[ReceiveStampControlSize];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (length >= 0 && arrivedMs != nullptr) *arrivedMs = ArrivalOf(message);
    return static_cast<int32_t>(length);
}

uint64_t OperatorSocket::QueuedRoom() const {
    SocketAddress server;
    SocketAddress::Parse(seenAt_.Family() == AF_INET6 ? "::1" : "127.0.0.1", commandPort_.Port(), server);
    uint64_t queued = 0;
    UdpReceiveQueue queue;
    return LookUnhidden(queue, server, seenAt_, queued) == UdpReceiveQueue::Look::Queued ? queued : 0;
}

// SO_RCVBUFFORCE is tried first, since it may go above the system's maximum but needs privilege.
// SO_RCVBUF follows, and the kernel caps that one.
bool OperatorSocket::SetReceiveBufferSize(uint32_t bytes) const {
    const int size = static_cast<int>(bytes);
    return setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0 ||
           setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

// On Linux the value read back is double the one set.
int32_t OperatorSocket::ReceiveBufferSize() const {
    int32_t bytes = 0;
    socklen_t length = sizeof bytes;
    getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
    return bytes;
}

void OperatorSocket::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// The log goes to a file of the test's folder rather than to the console, because Log reads it
// from there.
BlackBoxConsoleTest::BlackBoxConsoleTest() {
    commandPort_ = FreeUdpPort();
    config_ = ServingConfiguration(root_);
    config_["log"]["console"] = false;
    config_["log"]["path"] = root_.File("nimbra.log");
}

BlackBoxConsoleTest::~BlackBoxConsoleTest() = default;

// The command port reaches the server through NIMBRA_COMMAND_PORT, overriding any value of the
// same name in `environment`. Start waits for both the command port and the upstream port, so a
// command sent next is not lost.
void BlackBoxConsoleTest::Start(const std::map<std::string, std::string>& environment) {
    const std::string path = root_.Write("nimbra.conf", config_.toStyledString());
    std::map<std::string, std::string> serverEnvironment = environment;
    serverEnvironment["NIMBRA_COMMAND_PORT"] = std::to_string(commandPort_);
    server_ = std::make_unique<NimbraProcess>(
        std::vector<std::string>{"-c", path, "--var-run", root_.Path() + "/var"}, root_.Path(), serverEnvironment);
    // The remote console leaves standard output to the console: the log goes to its file.
    ASSERT_TRUE(WaitUntilUdpPortBound(commandPort_, StartUpBoundMs)) << Log();
    ASSERT_TRUE(WaitUntilUdpPortBound(static_cast<uint16_t>(config_["udp"]["upstreamPort"].asUInt()), StartUpBoundMs))
        << Log();
    ASSERT_TRUE(UseClient(ClientFamily::Ipv4));
}

bool BlackBoxConsoleTest::UseClient(ClientFamily family) {
    client_ = std::make_unique<OperatorSocket>(family, commandPort_);
    return client_->Valid();
}

void BlackBoxConsoleTest::SendRaw(const std::string& bytes) { client_->Send(bytes); }

std::string BlackBoxConsoleTest::OtherSenderReply(const std::string& command) {
    return OtherSenderStampedReply(command).text;
}

// A fresh socket on a port the system picks makes the server see a second sender. No marker is
// sent, so only the first datagram is taken. The text stays empty after ReplyTimeout, and
// zero-length datagrams are skipped.
BlackBoxConsoleTest::StampedReply BlackBoxConsoleTest::OtherSenderStampedReply(const std::string& command) {
    StampedReply reply;
    UdpSocket other;
    if (!other.Open(0, 0, "127.0.0.1")) return reply;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(commandPort_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    other.Send(to, reinterpret_cast<const uint8_t*>(command.data()), static_cast<uint16_t>(command.size()));
    // Sent on the loopback: the datagram waits at the command port now.
    reply.sentMs = MonotonicMs();
    std::vector<uint8_t> buffer(65536);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < ReplyTimeout) {
        const int32_t length = other.Receive(nullptr, buffer.data(), buffer.size(), &reply.answeredMs);
        if (length <= 0) continue;
        reply.text.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
        return reply;
    }
    return reply;
}

// The markers' numbers keep growing across calls, and firstMarker is read before this call's first
// marker. For example, a first call sends marker 0 and then repeats it as 1; the reply to 0 ends
// that call. A second call begins at 2, so the late reply to 1 is skipped.
std::vector<std::string> BlackBoxConsoleTest::Datagrams(const std::string& command,
                                                        const std::function<void(size_t received)>& received) {
    SendRaw(command);
    const uint32_t firstMarker = nextMarker_;
    auto sendMarker = [this] { SendRaw("include " + std::string(MarkerPath) + std::to_string(nextMarker_++)); };
    sendMarker();
    std::vector<std::string> datagrams;
    const auto start = std::chrono::steady_clock::now();
    auto markerSent = start;
    auto lastDatagram = start;
    std::vector<uint8_t> buffer(65536);
    for (auto now = start; now - lastDatagram < ReplyTimeout && now - start < ReplyLimit;
         now = std::chrono::steady_clock::now()) {
        uint64_t arrivedMs = 0;
        const int32_t length = client_->Receive(buffer, &arrivedMs);
        // After 500 ms without a datagram, another marker goes out. This covers a marker that the
        // server dropped along with the other waiting datagrams after a syntax error.
        if (length < 0) {
            if (std::chrono::steady_clock::now() - markerSent > MarkerRepeat) {
                sendMarker();
                markerSent = std::chrono::steady_clock::now();
            }
            continue;
        }
        // Any datagram restarts the gap, a stale marker reply included.
        lastDatagram = std::chrono::steady_clock::now();
        std::string datagram(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
        if (datagram.rfind(MarkerReplyStart, 0) == 0) {
            if (std::stoul(datagram.substr(MarkerReplyStart.size())) < firstMarker) continue;
            // The end marker's arrival stamp: every command sent before it had been answered by
            // then.
            replyEndedMs_ = arrivedMs;
            return datagrams;
        }
        datagrams.push_back(datagram);
        if (received) received(datagrams.size());
    }
    // On time-out the test fails with the server's log, and the datagrams collected so far are
    // still returned.
    ADD_FAILURE() << "no end of the reply to " << command << "\n" << Log();
    return datagrams;
}

std::string BlackBoxConsoleTest::Reply(const std::string& command) {
    std::string text;
    for (const std::string& datagram : Datagrams(command)) text += datagram;
    return text;
}

// A failed parse is ignored, leaving the value null.
Json::Value BlackBoxConsoleTest::JsonReply(const std::string& command) {
    Json::Value value;
    ParseJsonText(Reply(command), value);
    return value;
}

std::string BlackBoxConsoleTest::Log() const {
    std::ifstream file(root_.File("nimbra.log"));
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The test expects Backup(true) to return 0. The file it leaves is the one that StoreSessions and
// the server then open.
void BlackBoxConsoleTest::CreateDatabase() {
    LoraDatabase db(config_["db"].asString(), root_.Path());
    db.Initialize();
    ASSERT_EQ(db.Backup(true), 0);
}

// The recursive CTE n yields 1..count. Each device's EUI is its number in eight hex digits after
// 0e5a3c00, and each session takes the device's row id for its address offset, keys and uplink
// counter. For count 3 the EUIs run 0e5a3c0000000001 to 0e5a3c0000000003. Empty output means
// sqlite reported no error.
void BlackBoxConsoleTest::StoreSessions(uint32_t count) {
    CreateDatabase();
    const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(count) + ") ";
    EXPECT_EQ(SqliteOutput(config_["db"].asString(),
                           "BEGIN;" + n +
                               "INSERT INTO end_devices (device_eui, created_at) SELECT printf('0e5a3c00%08x', i), "
                               "'2026-03-01T10:00:00Z' FROM n;" +
                               "INSERT INTO sessions (device_id, join_eui, app_eui, dev_addr, net_id, app_senc_key, "
                               "fnwk_sint_key, up_counter, nwk_down_counter, created_at) SELECT id, "
                               "'70b3d57ed0000001', '70b3d57ed0000002', 637534208 + id, 19, "
                               "printf('%032x', id), printf('%032x', id + 1), id, 0, '2026-03-01T10:00:00Z' "
                               "FROM end_devices;"
                               "COMMIT;"),
              "");
}

// Words count from 1. For "device <eui>" the EUI is word 2, which CommandTableTest computes as the
// listing's spaces plus 2.
std::string BlackBoxConsoleTest::SyntaxReport(const std::string& line, uint32_t word) {
    return "Syntax error in command \"" + line + "\"\nWord " + std::to_string(word) + "\n";
}

const std::string BlackBoxConsoleTest::Alive = "VDR ORRIN Server is alive\n";

// MQTT is enabled and pointed at the test's own broker. The server connects to it once Start runs.
BlackBoxConsoleAndCloudTest::BlackBoxConsoleAndCloudTest() {
    config_["mqtt"]["enabled"] = true;
    config_["mqtt"]["host"] = "127.0.0.1";
    config_["mqtt"]["port"] = broker_.Port();
}

// The log is polled every 20 ms until the grant line for each topic appears, or until
// SubscribedWithin passes.
void BlackBoxConsoleAndCloudTest::StartSubscribed(const std::map<std::string, std::string>& environment) {
    Start(environment);
    // The server subscribes its topics one after the other: a message on one
    // not yet granted is lost.
    for (const char* topic : {"lora/+/+", "lora/orrin"}) {
        const std::string granted = std::string("granted_qos: 2 topic: ") + topic + "\n";
        ASSERT_TRUE(WaitUntil([&] { return Log().find(granted) != std::string::npos; }, SubscribedWithin,
                              std::chrono::milliseconds(20)))
            << granted << Log();
    }
    // The other route, the application port, is bound by a thread of its own.
    ASSERT_TRUE(WaitUntilUdpPortBound(static_cast<uint16_t>(config_["udp"]["appPortDown"].asUInt()), StartUpBoundMs))
        << Log();
}

// `result` goes into the message as is, so it must be JSON text itself. `path` is not escaped.
void BlackBoxConsoleAndCloudTest::Answer(const std::string& path, const std::string& result) {
    ASSERT_TRUE(cloud_.Publish("lora/orrin", "{\"path\":\"" + path + "\",\"result\":" + result + "}"));
}

void BlackBoxConsoleAndCloudTest::AnswerOnApplicationPort(const std::string& path, const std::string& result) {
    SendToApplicationPort("lora/orrin", "{\"path\":\"" + path + "\",\"result\":" + result + "}");
}

// The topic and payload are joined by one space. The length is cast to uint16_t.
void BlackBoxConsoleAndCloudTest::SendToApplicationPort(const std::string& topic, const std::string& payload) {
    UdpSocket socket;
    ASSERT_TRUE(socket.Open(0, 0, "127.0.0.1"));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(config_["udp"]["appPortDown"].asUInt()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string datagram = topic + " " + payload;
    socket.Send(to, reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<uint16_t>(datagram.size()));
}

// Counts every "ORRIN message received" in the whole log, from the server's start, polling every
// 100 ms for up to 60 s.
bool BlackBoxConsoleAndCloudTest::AnswersTaken(size_t count) {
    const auto taken = [this] {
        const std::string log = Log();
        size_t lines = 0;
        for (size_t at = log.find("ORRIN message received"); at != std::string::npos;
             at = log.find("ORRIN message received", at + 1))
            ++lines;
        return lines;
    };
    return WaitUntil([&] { return taken() >= count; }, std::chrono::seconds(60), std::chrono::milliseconds(100));
}

// The console's backup must answer "OK\r\n" before sqlite reads the file.
std::string BlackBoxConsoleAndCloudTest::Stored(const std::string& statement) {
    EXPECT_EQ(Reply("database backup"), "OK\r\n");
    return SqliteOutput(config_["db"].asString(), statement);
}

// `idJson` goes in raw, so a test can pass a quoted string or any other JSON value as the id.
std::string BlackBoxConsoleAndCloudTest::DeviceProfileAdd(const std::string& idJson) {
    return "profiles device add {\"device_profile_id\":" + idJson +
           ",\"supports_class_b\":false,\"supports_class_c\":false,\"mac_version\":\"1.0.2\","
           "\"reg_params_revision\":\"B\",\"supports_join\":true,\"max_eirp\":16,\"rf_region\":\"EU868\"}";
}

}  // namespace ConsoleTest
