#pragma once
// The relay of a node that is not active: a forwarder's datagram goes to the
// peer's port of the same kind and the peer's answer back to the forwarder,
// on the receive loop's own socket. Each loop remembers the forwarder it
// relayed for last; the peer's answers go to that forwarder, while a
// forwarder's datagram that the peer relays back (both nodes relay) is
// dropped. A failed send is reported to the role (RelayFailed).
//
// Runs on the calling receive loop's thread, which owns the socket's receive
// side; `upstream` tells which loop (and socket) it is.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

class Redundancy;
class UdpSocket;

void RelayForwarderDatagram(Redundancy& role, UdpSocket& socket, const uint8_t* data, size_t length,
                            const sockaddr_in& sender, bool upstream);
