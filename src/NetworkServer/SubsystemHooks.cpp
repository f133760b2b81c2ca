#include "NetworkServer/SubsystemHooks.h"

SubsystemHooks& Subsystems() {
    static SubsystemHooks hooks;
    return hooks;
}

void InstallSubsystems() {
    SubsystemHooks& hooks = Subsystems();
    (void)hooks;
}
