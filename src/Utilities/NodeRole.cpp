/*
 * Keeps the two installed queries as atomic function pointers. Each question loads its pointer
 * once and calls it, and answers false while none is installed.
 */
#include "Utilities/NodeRole.h"

#include <atomic>

namespace NodeRole {
namespace {

std::atomic<ActiveQuery> installed{nullptr};
std::atomic<PeerQuery> installedPeer{nullptr};

}  // namespace

void InstallActiveQuery(ActiveQuery query) { installed.store(query); }

bool IsActive() {
    ActiveQuery query = installed.load();
    return query != nullptr && query();
}

void InstallPeerQuery(PeerQuery query) { installedPeer.store(query); }

bool IsPeerAddress(uint32_t address) {
    PeerQuery query = installedPeer.load();
    return query != nullptr && query(address);
}

}  // namespace NodeRole
