#pragma once
// The process-wide list of gateways, sorted by EUI. A gateway joins it with
// its first PULL_DATA (or from the database at start-up) and leaves it only
// when the console deletes it.
//
// The list lock (ListMutex(), re-entrant) guards the vector and every
// gateway's downlink address, status sums and position. Find and At take it
// for the search only: the gateway they return stays valid (shared
// ownership) after the lock is released, also when it is removed meanwhile.
// Lock order: device -> gateway list -> gateway -> scheduled-transmission list.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Gateway/Gateway.h"
#include "Utilities/BinarySearchVector.h"
#include "Vdr/Lock.h"

class GatewayMemoryList : public BinarySearchVector::List<uint64_t, Gateway, VDR::Lock> {
public:
    GatewayMemoryList() = default;

    // A copy of the gateway's downlink address; all zero (port 0) when the
    // gateway is not listed or was never heard.
    sockaddr_in GetAddress(uint64_t eui) const;

    // For every PULL_DATA: adds the gateway when it is new (and records it in
    // the database), sets its protocol version and last-seen time, and when
    // its address changed resets its time references, stores the address as
    // its downlink address and, with the network section's orrinEnabled true,
    // reports it to the cloud. `recorded`, when given, runs once the gateway
    // and its address are stored, before the report (the PULL_ACK goes then).
    // Nothing for an EUI of 0 or all ones or a null address. Holds the list
    // lock throughout.
    void UpdateGatewayInfo(uint64_t eui, uint32_t protocolVersion, const sockaddr_in* address,
                           const std::function<void()>& recorded = {});

    // Adds every gateway of the process database's `gateways` table that is
    // not listed yet (start-up, and after a database transfer). A row whose
    // address cannot be read keeps 0.0.0.0 until its next PULL_DATA. Nothing
    // while no database is published.
    void LoadFromDatabase();

    // The EUIs of the listed gateways, in list order.
    std::vector<uint64_t> Euis() const;

    // Gateway::RefreshDutyCycle of every gateway, under the list lock.
    void RefreshDutyCycles();
};

// The process-wide list.
GatewayMemoryList& Gateways();
