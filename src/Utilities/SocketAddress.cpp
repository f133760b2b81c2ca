/*
 * Holds one IPv4 or IPv6 socket address in a sockaddr_storage and hands it out as the family's own
 * struct, as text, or as raw bytes for system calls. FromRaw and Parse bring addresses in from the
 * kernel and from text, and fall back to the family-less default when the input fits neither
 * family. Every reader switches on Family(), so a default value yields port 0, length 0, zeroed
 * structs and "-".
 */
#include "Utilities/SocketAddress.h"

#include <arpa/inet.h>

#include <cstring>

// The family is set after the copy, so a sockaddr_in whose sin_family was left 0 still becomes an
// IPv4 address.
SocketAddress::SocketAddress(const sockaddr_in& address) {
    std::memcpy(&storage_, &address, sizeof address);
    storage_.ss_family = AF_INET;
}

SocketAddress::SocketAddress(const sockaddr_in6& address) {
    std::memcpy(&storage_, &address, sizeof address);
    storage_.ss_family = AF_INET6;
}

SocketAddress SocketAddress::FromRaw(const sockaddr_storage& raw, socklen_t length) {
    // The length check keeps a reply shorter than the family's struct (say 8 bytes for AF_INET)
    // from being read as a whole address.
    if (raw.ss_family == AF_INET && length >= sizeof(sockaddr_in))
        return SocketAddress(reinterpret_cast<const sockaddr_in&>(raw));
    if (raw.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        return SocketAddress(reinterpret_cast<const sockaddr_in6&>(raw));
    return SocketAddress();
}

bool SocketAddress::Parse(const char* text, uint16_t port, SocketAddress& address) {
    if (text == nullptr) return false;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        address = SocketAddress(v4);
        return true;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        address = SocketAddress(v6);
        return true;
    }
    return false;
}

uint16_t SocketAddress::Port() const {
    if (Family() == AF_INET) return ntohs(V4().sin_port);
    if (Family() == AF_INET6) return ntohs(V6().sin6_port);
    return 0;
}

socklen_t SocketAddress::RawLength() const {
    if (Family() == AF_INET) return sizeof(sockaddr_in);
    if (Family() == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

sockaddr_in SocketAddress::V4() const {
    sockaddr_in address{};
    if (Family() == AF_INET) std::memcpy(&address, &storage_, sizeof address);
    return address;
}

sockaddr_in6 SocketAddress::V6() const {
    sockaddr_in6 address{};
    if (Family() == AF_INET6) std::memcpy(&address, &storage_, sizeof address);
    return address;
}

std::string SocketAddress::Text() const {
    // INET6_ADDRSTRLEN fits the longest IPv6 text, and so any IPv4 text as well.
    char text[INET6_ADDRSTRLEN] = "";
    if (Family() == AF_INET) {
        const sockaddr_in address = V4();
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(Port());
    }
    if (Family() == AF_INET6) {
        const sockaddr_in6 address = V6();
        inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(Port());
    }
    return "-";
}

// Only family, address bytes, port and, for IPv6, the scope id count; flow info and padding are
// ignored. Two values without either family compare equal.
bool SocketAddress::operator==(const SocketAddress& other) const {
    if (Family() != other.Family()) return false;
    if (Family() == AF_INET) {
        const sockaddr_in one = V4();
        const sockaddr_in two = other.V4();
        return one.sin_addr.s_addr == two.sin_addr.s_addr && one.sin_port == two.sin_port;
    }
    if (Family() == AF_INET6) {
        const sockaddr_in6 one = V6();
        const sockaddr_in6 two = other.V6();
        return std::memcmp(&one.sin6_addr, &two.sin6_addr, sizeof one.sin6_addr) == 0 &&
               one.sin6_port == two.sin6_port && one.sin6_scope_id == two.sin6_scope_id;
    }
    return true;
}
