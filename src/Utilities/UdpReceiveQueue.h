#pragma once
// How much waits to be read at a local UDP socket, as the kernel tells it.
//
// A look names the datagrams' way (`from` the socket that sends them, `to`
// the address they go to) and finds the one socket they reach, whatever its
// family and however it is bound (an IPv4 socket, an IPv6 one, an IPv6
// socket that takes IPv4 through "::"). It asks the kernel's socket
// diagnostics over netlink, which look that socket up as a datagram's
// delivery does: one look costs the same however many other sockets the
// machine holds. Where the kernel has no such diagnostics for UDP (a kernel
// built without them, an emulator that passes no netlink), a look reads the
// system's tables of UDP sockets (/proc/net/udp and /proc/net/udp6) whole,
// which costs more with every socket of the machine and may miss one.
//
// One object per thread; it holds a netlink socket of its own while it lives.

#include <cstdint>

#include "Utilities/SocketAddress.h"

class UdpReceiveQueue {
public:
    enum class Look {
        // The socket is there; `queued` holds the room its datagrams take.
        Queued,
        // No socket takes such datagrams: the kernel's diagnostics say so.
        NoSocket,
        // The tables list no such socket: it is gone, or it was hidden from
        // this read (the tables are read a page at a time, and a socket
        // closed meanwhile hides one listed after it).
        NotListed,
        // Neither the diagnostics nor the tables could be read.
        Unavailable,
    };
    enum class Source { KernelOrTables, TablesOnly };

    // `source`: TablesOnly reads the tables even where the kernel answers.
    explicit UdpReceiveQueue(Source source = Source::KernelOrTables);
    ~UdpReceiveQueue();
    UdpReceiveQueue(const UdpReceiveQueue&) = delete;
    UdpReceiveQueue& operator=(const UdpReceiveQueue&) = delete;

    // The room queued at the socket that datagrams from `from` to `to` reach
    // (the most of several the tables list).
    Look Queued(const SocketAddress& from, const SocketAddress& to, uint64_t& queued);
    // Whether looks ask the kernel's diagnostics (else they read the tables).
    bool AsksKernel() const { return diagnostics_ >= 0; }

private:
    int32_t diagnostics_ = -1;
    uint32_t sequence_ = 0;
};
