#pragma once
// The primary of a redundant pair: serves the gateways unless the secondary
// has taken over, and answers the secondary's messages on the redundancy port
// (bound on every interface). It never starts a conversation.
//
// Out of service (Failover or ForcedFailover) it serves again as soon as the
// secondary shows that it does not serve: a heartbeat or machine-information
// request (sent only on standby, for example after a restart), or no message
// at all for SilenceLimitMs. A forced failover stays in force through a
// restart of the secondary: its heartbeat is answered ForceFailover and its
// machine-information request with the ForcedFailover state, so it serves
// again at once. A serving secondary that polls a primary which serves is told
// to stop.

#include <cstdint>

#include "Redundancy/Redundancy.h"

class Redundancy_Primary : public Redundancy {
public:
    // Throws Exception when the socket cannot be created or bound.
    Redundancy_Primary();

    // Answers the secondary until the stop flag is set.
    void Run() override;
    // Acts on one message in the buffer.
    void Answer();

private:
    void AnswerHeartbeat();
    void AnswerKeepFailover();
    void AnswerMachineInfoRequest();
    void AnswerFailoverNotice();
    // Enters Default when out of service and ends a stop request.
    void ServeAgain(const char* reason);
    // How long the next receive may wait: until the silence limit while out
    // of service; else one limit, after which the state is looked at again
    // (a relay that failed meanwhile may have ended the service).
    uint32_t ReceiveWaitMs() const;
    // Serves again (Init, as after a start) once the secondary has been
    // silent for SilenceLimitMs while this node is out of service.
    void ServeWhenSilent();

    // Monotonic time of the secondary's last message.
    uint64_t lastHeardMs_ = 0;
};

void* RedundancyPrimaryThread(void*);
