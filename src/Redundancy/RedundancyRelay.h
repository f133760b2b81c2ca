#pragma once
// The relay of a node that is not active: a forwarder's datagram goes to the
// peer's port of the same kind and the peer's answer back to the forwarder,
// on the receive loop's own socket. Each loop remembers the forwarder it
// relayed for last; the peer's answers go to that forwarder, while a
// forwarder's datagram that the peer relays back (both nodes relay) is
// dropped. A failed send is reported to the role (RelayFailed).
//
// Only this node tells the peer how long a datagram waited: the member
// (JSON::Receive::RelayWaitMember) that a forwarder wrote into a PUSH_DATA is
// taken out, every copy of it, whenever the datagram is relayed.
//
// A forwarder's datagram that waited in this node's socket (the node was
// stalled) no longer than the network lead time goes as it came (without
// that member): the peer
// takes it as heard when it reaches the peer, and an answer still reaches the
// device's window. One that waited longer is relayed too, with what can
// still be acted on (RelayedDatagram): a PUSH_DATA loses the join requests
// whose windows have passed (the peer would answer one as new, in place of
// the session the device took) and tells the peer how long it waited
// (JSON::Receive::RelayWaitMember), so that a peer of this version times its
// frames from when they reached this node: a data uplink reaches the
// application, without a class A answer once its windows have passed. A peer
// of the last version passes over that member; it answers a late uplink in
// windows its gateway refuses, as it answered every relayed datagram.
//
// Runs on the calling receive loop's thread, which owns the socket's receive
// side; `upstream` tells which loop (and socket) it is.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class Redundancy;
class UdpSocket;

// `arrivalMs`: when the datagram reached the socket (monotonic).
void RelayForwarderDatagram(Redundancy& role, UdpSocket& socket, const uint8_t* data, size_t length,
                            const sockaddr_in& sender, bool upstream, uint64_t arrivalMs);

// What is relayed at `nowMs` of a forwarder's datagram that reached this
// node's socket at `arrivalMs` (monotonic ms): the datagram as it came when it
// is no PUSH_DATA whose body can be read, or when it waited no longer than
// the network lead time and its body names no wait (byte for byte); such a
// body that names one goes without it. A later PUSH_DATA goes without the
// join requests whose windows have passed and with this node's wait alone.
// Nothing when no frame and nothing else is left of a late one.
std::optional<std::vector<uint8_t>> RelayedDatagram(const uint8_t* data, size_t length, uint64_t arrivalMs,
                                                    uint64_t nowMs);
