#pragma once
// The link of one node to its peer: whole messages and 8-byte echoes out,
// and in what the peer sends. The server's link is the UDP socket on the
// redundancy port (RedundancySocketLink.h); a simulation gives its nodes a
// link in memory.
//
// Threads: the role's loop alone sends and receives; Wake may be called from
// any thread and ends the loop's current wait.

#include <cstddef>
#include <cstdint>

#include "Redundancy/RedundancyMessage.h"

class RedundancyLink {
public:
    virtual ~RedundancyLink() = default;

    // False when the message or echo could not be handed to the link.
    virtual bool Send(const RedundancyMessage& message) = 0;
    virtual bool SendEcho(uint64_t value) = 0;

    // What a wait ended with.
    struct Arrival {
        enum class Kind : uint8_t { Nothing, Message, Echo };
        Kind kind = Kind::Nothing;
        RedundancyMessage message;
        uint64_t echo = 0;
    };
    // Waits for the peer's next message or echo until the monotonic time
    // `untilMs` (UINT64_MAX: no limit), a Wake or the stop of the node's
    // process; Nothing then. What came first is taken first: a datagram that
    // waited while the node was not reading comes before the wait ends.
    virtual Arrival Receive(uint64_t untilMs) = 0;

    virtual void Wake() = 0;

    // The peer's datagram of `size` bytes as an echo or a message; Nothing,
    // with a log line, for one that is neither.
    static Arrival Read(const uint8_t* bytes, size_t size);
};
