#include "Redundancy/Redundancy_Primary.h"

#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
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
    while (!StopFlag.load()) {
        if (!TakePendingRequest() && !Receive(0)) {
            if (!StopFlag.load()) LOG_ERROR("No packets received from secondary");
            continue;
        }
        if (StopFlag.load()) break;
        Answer();
    }
}

void Redundancy_Primary::Answer() {
    switch (Buffer().type) {
        case RedundancyMessageType::Heartbeat:
            if (IsForceFailoverRequested()) {
                SendForceFailover();
                SetForceFailover(false);
                EnterForcedFailover();
            } else {
                SendHeartbeatAck();
                StampHeartbeat();
            }
            break;
        case RedundancyMessageType::KeepFailover:
            if (IsStopFailoverRequested()) {
                LOG_TRACE("Sending stop failover");
                SendStopFailover();
                EnterDefault();
                SetStopFailover(false);
            } else {
                LOG_TRACE("Sending keep failover");
                SendKeepFailover();
            }
            break;
        case RedundancyMessageType::FailoverNotice:
            AnswerFailoverNotice();
            break;
        case RedundancyMessageType::DbSyncRequest:
            SendDatabase();
            break;
        case RedundancyMessageType::MachineInfoRequest: {
            const bool init = IsInit();
            SendMachineInfo();
            if (init) EnterDefault();
            break;
        }
        case RedundancyMessageType::DbFrame:
        case RedundancyMessageType::DbHeader:
            EchoLateTransferMessage();
            break;
        default:
            LOG_ERROR("Invalid frame type");
            break;
    }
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
    InstallReceivedDatabase();
    EnterDefault();
}

void* RedundancyPrimaryThread(void*) {
    RunningThread running;
    if (Redundancy* role = ProcessRedundancy()) role->Run();
    return nullptr;
}
