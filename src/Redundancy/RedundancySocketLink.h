#pragma once
// The server's link to its peer: the UDP socket on the redundancy port.
// In comes only what the configured peer sends (a datagram of any other
// sender is dropped with a log line naming it and the configured address,
// once a minute per sender); the last sender port of the peer becomes where
// the link sends. Its waits end at the process's stop flag.
//
// Threads: as RedundancyLink.h.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "Redundancy/RedundancyLink.h"
#include "Utilities/WakeEvent.h"

class RedundancySocketLink : public RedundancyLink {
public:
    // `peerAddress` (network byte order) is the only sender taken; `peerKey`
    // names its configuration key in the drop line.
    RedundancySocketLink(uint32_t peerAddress, const char* peerKey);
    ~RedundancySocketLink() override;
    RedundancySocketLink(const RedundancySocketLink&) = delete;
    RedundancySocketLink& operator=(const RedundancySocketLink&) = delete;

    // The primary binds the redundancy port on every interface; the secondary
    // sends to the primary's port from a port the system picks. Throws
    // Exception with `sourceFile` when the socket cannot be created or bound.
    void Open(bool bind, uint16_t port, const char* sourceFile);

    bool Send(const RedundancyMessage& message) override;
    bool SendEcho(uint64_t value) override;
    // Datagrams of the peer that are neither a message nor an echo are
    // dropped with a log line.
    Arrival Receive(uint64_t untilMs) override;
    void Wake() override { wake_.Signal(); }

private:
    // A dropped datagram of a sender that is not the peer is logged once a
    // minute per sender address, for at most this many senders at a time.
    static constexpr uint64_t DroppedLogIntervalMs = 60000;
    static constexpr size_t DroppedLogSenders = 64;

    bool SendBytes(const uint8_t* data, size_t length);
    void LogDropped(const sockaddr_in& sender);

    uint32_t peerAddress_;
    const char* peerKey_;
    int socket_ = -1;
    sockaddr_in peer_{};
    WakeEvent wake_;
    // Sender address -> monotonic time of its last dropped-datagram line.
    std::map<uint32_t, uint64_t> droppedLogged_;
};
