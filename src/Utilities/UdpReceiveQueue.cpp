#include "Utilities/UdpReceiveQueue.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The kernel's tables of UDP sockets (no platform files): a header line, then
// one line per socket with its local address as raw 32-bit words in hex (one
// for IPv4, four for IPv6) and the port in hex, and its queues
// ("tx_queue:rx_queue", hex bytes of room).
const char* const Udp4TablePath = "/proc/net/udp";
const char* const Udp6TablePath = "/proc/net/udp6";

// A socket's local address as the tables write it: the raw words of the
// address, four for IPv6 (one word and three zero ones for IPv4).
struct TableAddress {
    uint32_t words[4] = {0, 0, 0, 0};
    bool operator==(const TableAddress& other) const { return std::memcmp(words, other.words, sizeof words) == 0; }
};

TableAddress WordsOf(const in_addr& address) {
    TableAddress table;
    std::memcpy(table.words, &address, sizeof address);
    return table;
}

TableAddress WordsOf(const in6_addr& address) {
    TableAddress table;
    std::memcpy(table.words, &address, sizeof address);
    return table;
}

// An IPv4 address as an IPv6 socket that takes IPv4 holds it (::ffff:a.b.c.d).
TableAddress MappedWordsOf(const in_addr& address) {
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xFF;
    mapped.s6_addr[11] = 0xFF;
    std::memcpy(&mapped.s6_addr[12], &address, sizeof address);
    return WordsOf(mapped);
}

// Reads one table (`sixWords`: of IPv6 sockets) for the sockets bound to
// `address` or to the wildcard address (zero words) at `port`; false when it
// cannot be read.
bool ReadTable(const char* path, bool sixWords, const TableAddress& address, uint16_t port, bool& listed,
               uint64_t& queued) {
    std::ifstream table(path);
    if (!table) return false;
    std::string line;
    std::getline(table, line);  // the header
    const TableAddress any;
    while (std::getline(table, line)) {
        TableAddress local;
        unsigned int localPort = 0;
        unsigned int received = 0;
        const int fields =
            sixWords ? std::sscanf(line.c_str(), " %*u: %8X%8X%8X%8X:%4X %*s %*2X %*8X:%8X", &local.words[0],
                                   &local.words[1], &local.words[2], &local.words[3], &localPort, &received)
                     : std::sscanf(line.c_str(), " %*u: %8X:%4X %*s %*2X %*8X:%8X", &local.words[0], &localPort,
                                   &received);
        if (fields != (sixWords ? 6 : 3)) continue;
        if (localPort != port || !(local == address || local == any)) continue;
        listed = true;
        if (received > queued) queued = received;
    }
    return true;
}

// The look of the tables: IPv4 datagrams reach an IPv4 socket or an IPv6 one
// that takes IPv4, IPv6 ones an IPv6 socket.
UdpReceiveQueue::Look ReadTables(const SocketAddress& to, uint64_t& queued) {
    bool listed = false;
    bool read = false;
    queued = 0;
    if (to.Family() == AF_INET) {
        const in_addr address = to.V4().sin_addr;
        read |= ReadTable(Udp4TablePath, false, WordsOf(address), to.Port(), listed, queued);
        read |= ReadTable(Udp6TablePath, true, MappedWordsOf(address), to.Port(), listed, queued);
    } else if (to.Family() == AF_INET6) {
        read |= ReadTable(Udp6TablePath, true, WordsOf(to.V6().sin6_addr), to.Port(), listed, queued);
    }
    if (!read) return UdpReceiveQueue::Look::Unavailable;
    return listed ? UdpReceiveQueue::Look::Queued : UdpReceiveQueue::Look::NotListed;
}

// The request for the one socket that datagrams from `from` to `to` reach.
// The kernel looks it up as it delivers a datagram sent from `id.idiag_src`
// to `id.idiag_dst` (so `from` is the source here).
struct LookRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

LookRequest RequestFor(const SocketAddress& from, const SocketAddress& to, uint32_t sequence) {
    LookRequest look{};
    look.header.nlmsg_len = sizeof look;
    look.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    look.header.nlmsg_flags = NLM_F_REQUEST;
    look.header.nlmsg_seq = sequence;
    look.request.sdiag_family = static_cast<uint8_t>(to.Family());
    look.request.sdiag_protocol = IPPROTO_UDP;
    look.request.idiag_states = ~0u;
    look.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    look.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    look.request.id.idiag_sport = htons(from.Port());
    look.request.id.idiag_dport = htons(to.Port());
    if (to.Family() == AF_INET) {
        const in_addr source = from.V4().sin_addr;
        const in_addr target = to.V4().sin_addr;
        std::memcpy(look.request.id.idiag_src, &source, sizeof source);
        std::memcpy(look.request.id.idiag_dst, &target, sizeof target);
    } else {
        const in6_addr source = from.V6().sin6_addr;
        const in6_addr target = to.V6().sin6_addr;
        std::memcpy(look.request.id.idiag_src, &source, sizeof source);
        std::memcpy(look.request.id.idiag_dst, &target, sizeof target);
    }
    return look;
}

// Asks the kernel's diagnostics on `diagnostics` (a netlink socket) for
// the look; Unavailable when it gave no answer.
UdpReceiveQueue::Look AskKernel(int32_t diagnostics, uint32_t sequence, const SocketAddress& from,
                                const SocketAddress& to, uint64_t& queued) {
    using Look = UdpReceiveQueue::Look;
    const LookRequest request = RequestFor(from, to, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diagnostics, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return Look::Unavailable;
    // The kernel answers while it takes the request: the answer is queued
    // when sendto returns. Answers to earlier requests are passed over.
    alignas(nlmsghdr) uint8_t answer[8192];
    for (;;) {
        const ssize_t length = recv(diagnostics, answer, sizeof answer, MSG_DONTWAIT);
        if (length < 0 && errno == EINTR) continue;
        if (length < static_cast<ssize_t>(sizeof(nlmsghdr))) return Look::Unavailable;
        const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (!NLMSG_OK(header, static_cast<uint32_t>(length)) || header->nlmsg_seq != sequence) continue;
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Look::Unavailable;
            const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return error->error == -ENOENT ? Look::NoSocket : Look::Unavailable;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return Look::Unavailable;
        const inet_diag_msg* socketState = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        queued = socketState->idiag_rqueue;
        return Look::Queued;
    }
}

// Whether the kernel answers looks at UDP sockets: a socket of this process
// is looked up once. A kernel without UDP diagnostics says "no socket" as it
// does for a socket that is not there, so only this tells the two apart.
bool KernelAnswersLooks() {
    static const bool answers = [] {
        const int32_t probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof bound;
        const int32_t diagnostics = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        bool found = false;
        if (diagnostics >= 0 && bind(probe, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            sockaddr_in sender = bound;
            sender.sin_port = htons(1);
            uint64_t queued = 0;
            found = AskKernel(diagnostics, 1, SocketAddress(sender), SocketAddress(bound), queued) ==
                    UdpReceiveQueue::Look::Queued;
        }
        if (diagnostics >= 0) close(diagnostics);
        close(probe);
        return found;
    }();
    return answers;
}

}  // namespace

UdpReceiveQueue::UdpReceiveQueue(Source source) {
    if (source == Source::TablesOnly) return;
    diagnostics_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

UdpReceiveQueue::~UdpReceiveQueue() {
    if (diagnostics_ >= 0) close(diagnostics_);
}

UdpReceiveQueue::Look UdpReceiveQueue::Queued(const SocketAddress& from, const SocketAddress& to,
                                               uint64_t& queued) {
    queued = 0;
    if (to.Family() != AF_INET && to.Family() != AF_INET6) return Look::Unavailable;
    if (diagnostics_ >= 0) {
        const Look look = AskKernel(diagnostics_, ++sequence_, from, to, queued);
        if (look == Look::Queued) return look;
        if (look == Look::NoSocket) {
            if (KernelAnswersLooks()) return look;
            // A kernel without UDP diagnostics: the tables from now on.
            close(diagnostics_);
            diagnostics_ = -1;
        }
    }
    return ReadTables(to, queued);
}

