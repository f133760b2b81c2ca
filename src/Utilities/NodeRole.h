#pragma once
// Whether this node serves the gateways now: the one question about the
// redundancy role that the layers below the server runtime ask (a device
// sending its downlink, the application-data delivery, the database backup).
// The runtime installs the query of the role object it creates at start-up;
// until one is installed the node counts as not active, as the role object
// does not exist yet. Likewise whether an address is the redundant peer's
// (no address is, until a query is installed).

#include <cstdint>

namespace NodeRole {

using ActiveQuery = bool (*)();

// Installs `query` (nullptr removes it). Thread-safe.
void InstallActiveQuery(ActiveQuery query);

// The installed query's answer; false when none is installed.
bool IsActive();

// `address`: IPv4, network byte order.
using PeerQuery = bool (*)(uint32_t address);
void InstallPeerQuery(PeerQuery query);
bool IsPeerAddress(uint32_t address);

}  // namespace NodeRole
