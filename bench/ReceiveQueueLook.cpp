// The cost of one look at a client's receive queue (UdpReceiveQueue), from
// the kernel's socket diagnostics and from the system's tables, with and
// without other UDP sockets on the machine: a console listing makes one look
// per eighth of the client's buffer, one per 7 session objects.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Utilities/UdpReceiveQueue.h"

namespace {

// A socket of `family` bound to `address` at a port the system picks.
int BoundSocket(int family, const char* address, bool dualStack, SocketAddress& bound) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    const int off = 0;
    if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    SocketAddress::Parse(address, 0, bound);
    bind(fd, bound.Raw(), bound.RawLength());
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    bound = SocketAddress::FromRaw(local, length);
    return fd;
}

// Arguments: 0 asks the kernel, 1 reads the tables; the number of other
// sockets; 1 for a dual-stack client (an IPv6 socket on "::"), else IPv4.
void Look(benchmark::State& state) {
    const bool tables = state.range(0) == 1;
    const auto others = static_cast<size_t>(state.range(1));
    const bool dualStack = state.range(2) == 1;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < others + 256 && limit.rlim_max >= others + 256) {
        limit.rlim_cur = others + 256;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> held;
    for (size_t i = 0; i < others; ++i) {
        SocketAddress unused;
        held.push_back(BoundSocket(AF_INET, "127.0.0.1", false, unused));
    }
    SocketAddress server;
    SocketAddress client;
    const int serverFd = BoundSocket(AF_INET, "127.0.0.1", false, server);
    const int clientFd = BoundSocket(dualStack ? AF_INET6 : AF_INET, dualStack ? "::" : "127.0.0.1", dualStack, client);
    // The server sees a dual-stack client at 127.0.0.1.
    SocketAddress reached;
    SocketAddress::Parse("127.0.0.1", client.Port(), reached);
    UdpReceiveQueue queue(tables ? UdpReceiveQueue::Source::TablesOnly : UdpReceiveQueue::Source::KernelOrTables);
    uint64_t queued = 0;
    for (auto _ : state) {
        if (queue.Queued(server, reached, queued) != UdpReceiveQueue::Look::Queued) state.SkipWithError("not found");
        benchmark::DoNotOptimize(queued);
    }
    close(clientFd);
    close(serverFd);
    for (int fd : held) close(fd);
}

BENCHMARK(Look)
    ->ArgNames({"tables", "others", "dual"})
    ->ArgsProduct({{0, 1}, {0, 2000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
