#pragma once
// A UDP socket address of either family, IPv4 or IPv6: a plain value, copied
// and compared as a whole (family, address, port; an IPv6 address with its
// scope). A default one has no family (AF_UNSPEC) and matches only another
// such.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

class SocketAddress {
public:
    SocketAddress() = default;
    explicit SocketAddress(const sockaddr_in& address);
    explicit SocketAddress(const sockaddr_in6& address);
    // The address a system call filled in (recvmsg, getsockname); one of
    // another family, or shorter than its family's, gives no address.
    static SocketAddress FromRaw(const sockaddr_storage& raw, socklen_t length);
    // Dotted IPv4 text or IPv6 text with `port`; false for other text.
    static bool Parse(const char* text, uint16_t port, SocketAddress& address);

    sa_family_t Family() const { return storage_.ss_family; }
    uint16_t Port() const;
    // The address for the system calls, and its length (0 without a family).
    const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t RawLength() const;
    // The IPv4 address; all zero for another family.
    sockaddr_in V4() const;
    // The IPv6 address; all zero for another family.
    sockaddr_in6 V6() const;
    // "127.0.0.1:6677" or "[::1]:6677"; "-" without a family.
    std::string Text() const;

    bool operator==(const SocketAddress& other) const;
    bool operator!=(const SocketAddress& other) const { return !(*this == other); }

private:
    sockaddr_storage storage_{};
};
