#pragma once
// The redundancy states of both roles in one numbering, so that a state names
// its role; the number crosses the link in the machine-information answer.
// Each state says whether the node serves the gateways (active), waits on
// standby, is paired, which poll interval it sets on entry and its name in
// the cloud check-in.

#include <cstdint>

enum class RedundancyState : uint32_t {
    Disabled = 0,
    PrimaryInit = 1,
    PrimaryDefault = 2,
    PrimaryFailover = 3,
    PrimaryHold = 4,
    PrimaryForcedFailover = 5,
    SecondaryInit = 6,
    SecondaryDefault = 7,
    SecondaryFailover = 8,
    SecondaryHold = 9,
    SecondaryForcedFailover = 10,
};

// The interval of the secondary's polls that entering a state sets.
enum class PollOnEntry : uint8_t { Unchanged, Failover, Default };

bool IsActiveState(RedundancyState state);
bool IsStandbyState(RedundancyState state);
bool IsPairedState(RedundancyState state);
PollOnEntry PollIntervalOnEntry(RedundancyState state);
// "Init", "Default", "Failover", or "Invalid" for the Hold and ForcedFailover states.
const char* StateName(RedundancyState state);
