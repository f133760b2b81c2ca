#include "Redundancy/Redundancy_Secondary.h"

#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Vdr/Logger.h"

Redundancy_Secondary::Redundancy_Secondary()
    : Redundancy("secondary", {RedundancyState::SecondaryInit, RedundancyState::SecondaryDefault,
                               RedundancyState::SecondaryFailover, RedundancyState::SecondaryHold,
                               RedundancyState::SecondaryForcedFailover}) {
    OpenSocket(false, "src/Redundancy/Redundancy_Secondary");
    SetMachineInfoFlag(false);
}

void Redundancy_Secondary::Run() {
    LOG_INFO("Redundancy role set to secondary");
    while (!StopFlag.load()) {
        if (!SleepUnlessStopped(PollInterval())) break;
        Pass();
    }
}

void Redundancy_Secondary::Pass() {
    if (IsActive() && IsForcedFailover())
        PassInForcedFailover();
    else if (IsActive())
        PassInFailover();
    else
        PassOnStandby();
}

void Redundancy_Secondary::PassInForcedFailover() {
    SendKeepFailover();
    if (Receive(AnswerTimeoutMs) && Buffer().type == RedundancyMessageType::StopFailover) {
        LOG_TRACE("Forced failover ended");
        EnterDefault();
    }
}

void Redundancy_Secondary::PassInFailover() {
    if (!SendFailoverNotice()) return;
    switch (Buffer().type) {
        case RedundancyMessageType::DbUpdateRequest:
            if (SendDatabase()) EnterDefault();
            break;
        case RedundancyMessageType::DbSyncNotRequired:
            EnterDefault();
            LOG_INFO("Db sync not required");
            break;
        default:
            LOG_ERROR("Invalid response from primary");
            break;
    }
}

void Redundancy_Secondary::PassOnStandby() {
    if (!HasMachineInfo() && RequestMachineInfo()) {
        EnterDefault();
        StampHeartbeat();
        return;
    }
    if (heartbeats_ < HeartbeatsPerSync) {
        if (SendHeartbeat()) {
            StampHeartbeat();
            ++heartbeats_;
        } else if (Buffer().type == RedundancyMessageType::ForceFailover) {
            EnterForcedFailover();
        } else {
            EnterFailover();
        }
        return;
    }
    uint64_t frames = 0;
    std::string md5;
    if (!RequestDbSync(frames, md5)) {
        LOG_INFO("No response for db sync from primary, assuming primary role");
        EnterFailover();
        return;
    }
    if (!ReceiveDatabase(md5, frames)) return;
    StampDbSync();
    heartbeats_ = 0;
    InstallReceivedDatabase();
    EnterDefault();
}

void* RedundancySecondaryThread(void*) {
    RunningThread running;
    if (Redundancy* role = ProcessRedundancy()) role->Run();
    return nullptr;
}
