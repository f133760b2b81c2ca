#pragma once
// Whether this node serves the gateways now: the one question about the
// redundancy role that the layers below the server runtime ask (a device
// sending its downlink, the application-data delivery, the database backup).
// The runtime installs the query of the role object it creates at start-up;
// until one is installed the node counts as not active, as the role object
// does not exist yet.

namespace NodeRole {

using ActiveQuery = bool (*)();

// Installs `query` (nullptr removes it). Thread-safe.
void InstallActiveQuery(ActiveQuery query);

// The installed query's answer; false when none is installed.
bool IsActive();

}  // namespace NodeRole
