#pragma once
// The relay of a node that is not active: a forwarder's datagram goes to the
// peer's port of the same kind and the peer's answer back to the forwarder,
// on the receive loop's own socket. Each loop remembers the forwarder it
// relayed for last; the peer's answers go to that forwarder, while a
// forwarder's datagram that the peer relays back (both nodes relay) is
// dropped. A failed send is reported to the role (RelayFailed).
//
// The peer takes a relayed datagram as heard when it reaches the peer: a join
// request that waited in this node's socket (the node was stalled) would be
// answered as new, too late for the device, in place of the session it took.
// So a forwarder's datagram that waited longer than the network lead time is
// not relayed (IsRelayedInTime); within it, the peer's accept still reaches
// the device's window.
//
// Runs on the calling receive loop's thread, which owns the socket's receive
// side; `upstream` tells which loop (and socket) it is.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

class Redundancy;
class UdpSocket;

// `arrivalMs`: when the datagram reached the socket (monotonic).
void RelayForwarderDatagram(Redundancy& role, UdpSocket& socket, const uint8_t* data, size_t length,
                            const sockaddr_in& sender, bool upstream, uint64_t arrivalMs);

// Whether a forwarder's datagram that reached this node's socket at
// `arrivalMs` is relayed at `nowMs` (monotonic ms).
bool IsRelayedInTime(uint64_t arrivalMs, uint64_t nowMs);
