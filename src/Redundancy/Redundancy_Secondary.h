#pragma once
// The secondary of a redundant pair: relays its forwarders' traffic to the
// primary while on standby, polls the primary every poll interval (machine
// information, heartbeats, a copy of the database after every fifth
// acknowledged heartbeat), takes over when the primary stops answering, and
// hands its database to the primary when it may hold what the primary lacks.
// Its rules are the state machine's (RedundancyStateMachine.h).

#include "Redundancy/Redundancy.h"

class Redundancy_Secondary : public Redundancy {
public:
    // Throws Exception when the socket cannot be created.
    Redundancy_Secondary();
};

void* RedundancySecondaryThread(void*);
