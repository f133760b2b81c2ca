/*
 * Answers every per-state question by looking up one row of a constant table indexed by the
 * state's number. Each function returns one column of that row, so adding a state means adding a
 * row in enum order.
 */
#include "Redundancy/RedundancyState.h"

namespace {

struct StateRow {
    bool active;
    bool standby;
    bool paired;
    PollOnEntry poll;
    const char* name;
};

// Indexed by RedundancyState.
constexpr StateRow StateTable[] = {
    {true, false, false, PollOnEntry::Unchanged, "Default"},   // disabled
    {true, false, false, PollOnEntry::Failover, "Init"},       // primary Init
    {true, false, true, PollOnEntry::Default, "Default"},      // primary Default
    {false, false, false, PollOnEntry::Failover, "Failover"},  // primary Failover
    {true, false, true, PollOnEntry::Unchanged, "Invalid"},    // primary Hold
    {false, false, true, PollOnEntry::Unchanged, "Invalid"},   // primary ForcedFailover
    {false, true, false, PollOnEntry::Failover, "Init"},       // secondary Init
    {false, true, true, PollOnEntry::Default, "Default"},      // secondary Default
    {true, false, false, PollOnEntry::Failover, "Failover"},   // secondary Failover
    {false, true, true, PollOnEntry::Default, "Invalid"},      // secondary Hold
    {true, false, true, PollOnEntry::Failover, "Invalid"},     // secondary ForcedFailover
};

// No range check: the state must be one of the eleven enumerators, or the index reads past the
// table.
const StateRow& Row(RedundancyState state) { return StateTable[static_cast<uint32_t>(state)]; }

}  // namespace

bool IsActiveState(RedundancyState state) { return Row(state).active; }
bool IsStandbyState(RedundancyState state) { return Row(state).standby; }
bool IsPairedState(RedundancyState state) { return Row(state).paired; }
PollOnEntry PollIntervalOnEntry(RedundancyState state) { return Row(state).poll; }
const char* StateName(RedundancyState state) { return Row(state).name; }
