// The look at what waits at a UDP socket: of each family, from the kernel's
// diagnostics and from the system's tables alike.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Support/ReceiveQueueLook.h"
#include "Utilities/UdpReceiveQueue.h"

namespace {

using Look = UdpReceiveQueue::Look;

// How a client's socket is made, and the address a server on loopback
// sends to.
struct ClientKind {
    const char* name;
    int family;
    const char* bound;
    // The address the server's datagrams go to (the client's port is added).
    const char* reachedAt;
    bool dualStack;
};
const ClientKind Clients[] = {
    {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1", false},
    {"IPv6", AF_INET6, "::1", "::1", false},
    // An IPv6 socket on "::" that takes IPv4: the server sees an IPv4 client.
    {"dual-stack", AF_INET6, "::", "127.0.0.1", true},
};

// A datagram socket bound as `kind` says, at a port the system picks, with
// the default receive buffer; invalid where the system cannot bind it (no
// IPv6).
class ClientSocket {
public:
    explicit ClientSocket(const ClientKind& kind) : fd_(socket(kind.family, SOCK_DGRAM, 0)) {
        const int off = 0;
        if (kind.dualStack) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        SocketAddress bound;
        SocketAddress::Parse(kind.bound, 0, bound);
        if (bind(fd_, bound.Raw(), bound.RawLength()) != 0) {
            Close();
            return;
        }
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        SocketAddress::Parse(kind.reachedAt, SocketAddress::FromRaw(local, length).Port(), reachedAt_);
    }
    ~ClientSocket() { Close(); }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // Reads what is queued without waiting; the number of datagrams.
    size_t Drain() const {
        std::vector<char> data(65536);
        size_t count = 0;
        while (recv(fd_, data.data(), data.size(), MSG_DONTWAIT) >= 0) ++count;
        return count;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    const SocketAddress& ReachedAt() const { return reachedAt_; }

private:
    int fd_;
    SocketAddress reachedAt_;
};

// A sender on the loopback address of `family`.
class ServerSocket {
public:
    explicit ServerSocket(int family) : fd_(socket(family, SOCK_DGRAM, 0)) {
        SocketAddress bound;
        SocketAddress::Parse(family == AF_INET6 ? "::1" : "127.0.0.1", 0, bound);
        bind(fd_, bound.Raw(), bound.RawLength());
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        address_ = SocketAddress::FromRaw(local, length);
    }
    ~ServerSocket() { close(fd_); }
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    void SendTo(const SocketAddress& to, size_t bytes) const {
        const std::vector<char> data(bytes, 'x');
        sendto(fd_, data.data(), data.size(), 0, to.Raw(), to.RawLength());
    }
    const SocketAddress& Address() const { return address_; }

private:
    int fd_;
    SocketAddress address_;
};

TEST(UdpReceiveQueueTest, SeesWhatWaitsAtAClientOfEachFamilyAndNoSocketOnceItIsClosed) {
    for (const ClientKind& kind : Clients) {
        for (UdpReceiveQueue::Source source :
             {UdpReceiveQueue::Source::KernelOrTables, UdpReceiveQueue::Source::TablesOnly}) {
            const bool tables = source == UdpReceiveQueue::Source::TablesOnly;
            SCOPED_TRACE(std::string(kind.name) + (tables ? ", tables" : ", kernel or tables"));
            ClientSocket client(kind);
            if (!client.Valid()) continue;  // no IPv6 on this system
            ServerSocket server(client.ReachedAt().Family());
            UdpReceiveQueue queue(source);
            uint64_t queued = 1;
            ASSERT_EQ(LookUnhidden(queue, server.Address(), client.ReachedAt(), queued), Look::Queued);
            EXPECT_EQ(queued, 0u);

            for (int i = 0; i < 3; ++i) server.SendTo(client.ReachedAt(), 10);
            ASSERT_EQ(LookUnhidden(queue, server.Address(), client.ReachedAt(), queued), Look::Queued);
            EXPECT_GT(queued, 30u);
            uint64_t fromTables = 0;
            UdpReceiveQueue tablesOnly(UdpReceiveQueue::Source::TablesOnly);
            EXPECT_EQ(LookUnhidden(tablesOnly, server.Address(), client.ReachedAt(), fromTables), Look::Queued);
            EXPECT_EQ(queued, fromTables);

            EXPECT_EQ(client.Drain(), 3u);
            ASSERT_EQ(LookUnhidden(queue, server.Address(), client.ReachedAt(), queued), Look::Queued);
            EXPECT_EQ(queued, 0u);

            client.Close();
            const Look gone = queue.Queued(server.Address(), client.ReachedAt(), queued);
            EXPECT_EQ(gone, queue.AsksKernel() ? Look::NoSocket : Look::NotListed);
        }
    }
}

}  // namespace
