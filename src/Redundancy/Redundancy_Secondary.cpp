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
    if (Exchange(RedundancyMessageType::KeepFailover) && Buffer().type == RedundancyMessageType::StopFailover) {
        LOG_TRACE("Forced failover ended");
        EnterDefault();
    }
}

void Redundancy_Secondary::PassInFailover() {
    if (!SendFailoverNotice()) return;
    if (Buffer().type == RedundancyMessageType::DbUpdateRequest) {
        if (SendDatabase()) EnterDefault();
        return;
    }
    EnterDefault();
    LOG_INFO("Db sync not required");
}

// After five acknowledged heartbeats the pass pulls the database instead. A
// pull that fails leaves the count, so the next pass asks again; a pull that
// goes unanswered is no failover by itself: a heartbeat decides whether the
// primary is gone.
void Redundancy_Secondary::PassOnStandby() {
    if (!HasMachineInfo()) {
        if (RequestMachineInfo()) {
            EnterDefault();
            StampHeartbeat();
            return;
        }
        if (TakeOverFromIdlePrimary()) return;
    }
    if (heartbeats_ >= HeartbeatsPerSync) {
        uint64_t frames = 0;
        std::string md5;
        if (RequestDbSync(frames, md5)) {
            PullDatabase(md5, frames);
            return;
        }
        LOG_INFO("No response for db sync from primary, checking with a heartbeat");
    }
    Heartbeat();
}

// A primary that answers from Failover or ForcedFailover does not serve: it
// was left so while this node was down. This node serves at once, in the
// same kind of failover (a forced one then ends only by the primary's stop).
bool Redundancy_Secondary::TakeOverFromIdlePrimary() {
    if (Buffer().type != RedundancyMessageType::MachineInfoAnswer) return false;
    const uint64_t primaryState = Buffer().value;
    if (primaryState == static_cast<uint64_t>(RedundancyState::PrimaryForcedFailover)) {
        LOG_INFO("Primary in forced failover, serving");
        EnterForcedFailover();
        return true;
    }
    if (primaryState == static_cast<uint64_t>(RedundancyState::PrimaryFailover)) {
        LOG_INFO("Primary in failover, serving");
        EnterFailover();
        return true;
    }
    return false;
}

void Redundancy_Secondary::PullDatabase(const std::string& md5, uint64_t frames) {
    if (!ReceiveDatabase(md5, frames)) return;
    StampDbSync();
    heartbeats_ = 0;
    // A secondary that served since its last pull keeps what it answered.
    InstallReceivedDatabase(ServedSinceInstall());
    EnterDefault();
}

void Redundancy_Secondary::Heartbeat() {
    if (SendHeartbeat()) {
        StampHeartbeat();
        if (heartbeats_ < HeartbeatsPerSync) ++heartbeats_;
    } else if (Buffer().type == RedundancyMessageType::ForceFailover) {
        EnterForcedFailover();
    } else {
        LOG_INFO("No heartbeat answer from primary, assuming primary role");
        EnterFailover();
    }
}

void* RedundancySecondaryThread(void*) {
    RunningThread running;
    if (Redundancy* role = ProcessRedundancy()) role->Run();
    return nullptr;
}
