/*
 * Builds the secondary role and opens its link with false where the primary passes true, and runs
 * the process's role, if any, on a thread.
 */
#include "Redundancy/Redundancy_Secondary.h"

#include "NetworkServer/WorkerThreads.h"

Redundancy_Secondary::Redundancy_Secondary() : Redundancy("secondary", RedundancyRole::Secondary) {
    OpenLink(false, "src/Redundancy/Redundancy_Secondary");
}

void* RedundancySecondaryThread(void*) {
    RunningThread running;
    if (Redundancy* role = ProcessRedundancy()) role->Run();
    return nullptr;
}
