#pragma once
// The primary of a redundant pair: serves the gateways unless the secondary
// has taken over, and answers the secondary's messages on the redundancy port
// (bound on every interface). It never starts a conversation. Its rules are
// the state machine's (RedundancyStateMachine.h).

#include "Redundancy/Redundancy.h"

class Redundancy_Primary : public Redundancy {
public:
    // Throws Exception when the socket cannot be created or bound.
    Redundancy_Primary();
};

void* RedundancyPrimaryThread(void*);
