#include "Redundancy/Redundancy_Primary.h"

#include <algorithm>

#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

Redundancy_Primary::Redundancy_Primary()
    : Redundancy("primary", {RedundancyState::PrimaryInit, RedundancyState::PrimaryDefault,
                             RedundancyState::PrimaryFailover, RedundancyState::PrimaryHold,
                             RedundancyState::PrimaryForcedFailover}) {
    OpenSocket(true, "src/Redundancy/Redundancy_Primary");
    SetMachineInfoFlag(true);
}

void Redundancy_Primary::Run() {
    LOG_INFO("Redundancy role set to primary");
    lastHeardMs_ = MonotonicMs();
    while (!StopFlag.load()) {
        if (!TakePendingRequest() && !Receive(ReceiveWaitMs())) {
            if (!StopFlag.load()) ServeWhenSilent();
            continue;
        }
        if (StopFlag.load()) break;
        Answer();
        lastHeardMs_ = MonotonicMs();
    }
}

uint32_t Redundancy_Primary::ReceiveWaitMs() const {
    const uint64_t limit = SilenceLimitMs();
    uint64_t wait = limit;
    if (!IsActive()) {
        const uint64_t silent = MonotonicMs() - lastHeardMs_;
        wait = silent < limit ? limit - silent : 1;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX));
}

void Redundancy_Primary::ServeWhenSilent() {
    const uint64_t silent = MonotonicMs() - lastHeardMs_;
    if (IsActive() || silent < SilenceLimitMs()) return;
    LOG_WARNING("No message from secondary for %llu ms, primary serves again",
                static_cast<unsigned long long>(silent));
    EnterInit();
    SetStopFailover(false);
}

void Redundancy_Primary::Answer() {
    switch (Buffer().type) {
        case RedundancyMessageType::Heartbeat:
            AnswerHeartbeat();
            break;
        case RedundancyMessageType::KeepFailover:
            AnswerKeepFailover();
            break;
        case RedundancyMessageType::FailoverNotice:
            // A stop asked meanwhile is done once the secondary's database is
            // taken over; serving without it would drop what it holds.
            AnswerFailoverNotice();
            if (IsActive()) SetStopFailover(false);
            break;
        case RedundancyMessageType::DbSyncRequest:
            SendDatabase();
            break;
        case RedundancyMessageType::MachineInfoRequest:
            AnswerMachineInfoRequest();
            break;
        case RedundancyMessageType::DbFrame:
        case RedundancyMessageType::DbHeader:
            EchoLateTransferMessage();
            break;
        default:
            LOG_ERROR("Invalid frame type");
            break;
    }
}

void Redundancy_Primary::ServeAgain(const char* reason) {
    if (!IsActive()) {
        LOG_INFO("Primary serves again, %s", reason);
        EnterDefault();
    }
    SetStopFailover(false);
}

// Heartbeats come from a secondary on standby. A forced failover, asked now
// or still in force after the secondary restarted, hands it the service;
// otherwise the primary serves.
void Redundancy_Primary::AnswerHeartbeat() {
    const bool forcedBefore = IsForcedFailover() && !IsStopFailoverRequested();
    if (IsForceFailoverRequested() || forcedBefore) {
        if (forcedBefore) LOG_INFO("Secondary on standby during a forced failover, handing the service over again");
        SendForceFailover();
        SetForceFailover(false);
        EnterForcedFailover();
        return;
    }
    ServeAgain("the secondary is on standby");
    SendHeartbeatAck();
    StampHeartbeat();
}

// Keep-failover polls come from a secondary that serves on a forced failover.
// It goes on serving while the primary does not and no stop is asked; a
// primary that serves (it served again while the secondary was out of reach,
// or it restarted) tells it to stop.
void Redundancy_Primary::AnswerKeepFailover() {
    if (!IsActive() && !IsStopFailoverRequested()) {
        LOG_TRACE("Sending keep failover");
        SendKeepFailover();
        return;
    }
    LOG_TRACE("Sending stop failover");
    SendStopFailover();
    if (!IsActive()) LOG_INFO("Primary serves again, failover stopped");
    EnterDefault();
    SetStopFailover(false);
}

// Asked by a secondary that has just started, on standby. A primary out of
// service says so in the answer: the secondary then serves, and after a
// failover hands its database (the newest) back with its failover notice. A
// stop asked meanwhile makes the primary serve again first.
void Redundancy_Primary::AnswerMachineInfoRequest() {
    if (IsStopFailoverRequested()) ServeAgain("failover stopped");
    const bool init = IsInit();
    SendMachineInfo();
    if (init) EnterDefault();
}

// The secondary serves. A primary that served all along (Default) keeps its
// database and sends the secondary back to standby; one that did not
// (starting, or out of service) takes over the secondary's database first.
void Redundancy_Primary::AnswerFailoverNotice() {
    if (State() == RedundancyState::PrimaryDefault || IsHold()) {
        SendDbSyncNotRequired();
        return;
    }
    LOG_WARNING("Secondary in failover mode, requesting db update");
    uint64_t frames = 0;
    std::string md5;
    if (!RequestDbUpdate(frames, md5)) {
        EnterFailover();
        LOG_INFO("No response from secondary");
        return;
    }
    if (!ReceiveDatabase(md5, frames)) return;
    StampDbSync();
    // What this node answered before or around the failover stays.
    InstallReceivedDatabase(true);
    EnterDefault();
}

void* RedundancyPrimaryThread(void*) {
    RunningThread running;
    if (Redundancy* role = ProcessRedundancy()) role->Run();
    return nullptr;
}
