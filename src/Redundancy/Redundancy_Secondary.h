#pragma once
// The secondary of a redundant pair: relays its forwarders' traffic to the
// primary while on standby, polls the primary every poll interval (machine
// information, heartbeats, a copy of the database after every fifth
// acknowledged heartbeat) and takes over when the primary stops answering,
// or, at its start, when the primary answers from Failover or ForcedFailover.

#include <cstdint>
#include <string>

#include "Redundancy/Redundancy.h"

class Redundancy_Secondary : public Redundancy {
public:
    // Acknowledged heartbeats after which the next pass pulls the database.
    static constexpr uint8_t HeartbeatsPerSync = 5;

    // Throws Exception when the socket cannot be created.
    Redundancy_Secondary();

    // Sleeps the poll interval and runs a pass until the stop flag is set.
    void Run() override;
    // One pass of the loop.
    void Pass();

private:
    void PassInForcedFailover();
    void PassInFailover();
    void PassOnStandby();
    // Serves when the machine information in the buffer comes from a
    // primary out of service; false otherwise.
    bool TakeOverFromIdlePrimary();
    // Receives and installs the database announced by the header in the buffer.
    void PullDatabase(const std::string& md5, uint64_t frames);
    // Failover unless the primary acknowledges (or forces a failover).
    void Heartbeat();

    // Acknowledged heartbeats since the last database installed.
    uint8_t heartbeats_ = 0;
};

void* RedundancySecondaryThread(void*);
