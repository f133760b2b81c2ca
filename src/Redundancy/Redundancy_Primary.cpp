/*
 * Builds the primary role and opens its link (true), and runs the process's redundancy role, if
 * any, on a worker thread.
 */
#include "Redundancy/Redundancy_Primary.h"

#include "NetworkServer/WorkerThreads.h"

Redundancy_Primary::Redundancy_Primary() : Redundancy("primary", RedundancyRole::Primary) {
    OpenLink(true, "src/Redundancy/Redundancy_Primary");
}

void* RedundancyPrimaryThread(void*) {
    RunningThread running;
    if (Redundancy* role = ProcessRedundancy()) role->Run();
    return nullptr;
}
