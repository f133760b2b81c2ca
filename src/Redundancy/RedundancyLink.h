#pragma once
// The UDP link of one node to its peer on the redundancy port: whole
// messages and 8-byte echoes out, and in only what the configured peer sends
// (a datagram of any other sender is dropped with a log line naming it and
// the configured address, once a minute per sender). The last sender port of
// the peer becomes where the link sends.
//
// Threads: the role's loop alone sends and receives; Wake may be called from
// any thread and ends the loop's current wait.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "Redundancy/RedundancyMessage.h"
#include "Utilities/WakeEvent.h"

class RedundancyLink {
public:
    // `peerAddress` (network byte order) is the only sender taken; `peerKey`
    // names its configuration key in the drop line.
    RedundancyLink(uint32_t peerAddress, const char* peerKey);
    ~RedundancyLink();
    RedundancyLink(const RedundancyLink&) = delete;
    RedundancyLink& operator=(const RedundancyLink&) = delete;

    // The primary binds the redundancy port on every interface; the secondary
    // sends to the primary's port from a port the system picks. Throws
    // Exception with `sourceFile` when the socket cannot be created or bound.
    void Open(bool bind, uint16_t port, const char* sourceFile);

    bool Send(const RedundancyMessage& message);
    bool SendEcho(uint64_t value);

    // What a wait ended with.
    struct Arrival {
        enum class Kind : uint8_t { Nothing, Message, Echo };
        Kind kind = Kind::Nothing;
        RedundancyMessage message;
        uint64_t echo = 0;
    };
    // Waits for the peer's next message or echo until the monotonic time
    // `untilMs` (UINT64_MAX: no limit), a Wake or the stop flag; Nothing
    // then. Datagrams that are neither are dropped with a log line.
    Arrival Receive(uint64_t untilMs);

    void Wake() { wake_.Signal(); }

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
