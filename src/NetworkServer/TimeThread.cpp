#include "NetworkServer/TimeThread.h"

#include "Database/ProcessDatabase.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Exception.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint32_t TickMs = 10;
constexpr uint32_t DevicesPerTick = 10;
constexpr uint32_t TicksPerSecond = 100;
constexpr uint32_t TicksPerReport = 30000;

// Every entry due in this tick is handed over, in list order: one per tick
// would let the list fall behind as soon as more than 100 answers a second
// are planned.
void HandOverDue(ScheduledTransmissionList& list, uint64_t nowMs) {
    const auto& handOver = Subsystems().handOverDue;
    if (!handOver) return;
    for (const ScheduledTransmissionList::DueEntry& due : list.FindAllDue(nowMs)) handOver(due);
}

void ReportException(const Exception& e) {
    std::string text = e.ThreadText("Time thread exception : ");
    NIMBRA_LOG(e.level, "%s", text.c_str());
    const auto& write = Subsystems().writeCommandChannel;
    if (write) write(text + "\n");
}

}  // namespace

void TimeThreadTick(ScheduledTransmissionList& list, uint64_t nowMs, uint32_t tick) {
    const SubsystemHooks& hooks = Subsystems();
    if (hooks.serviceDevices) hooks.serviceDevices(DevicesPerTick);
    HandOverDue(list, nowMs);
    list.RemoveExpiredHeads(nowMs);
    // Packet records reach the packet listings within a tick or two.
    DbWriteQueuedRecords();
    if (tick % TicksPerSecond == 0) {
        if (hooks.refreshDutyCycles) hooks.refreshDutyCycles();
        if (hooks.trimRecentLists) hooks.trimRecentLists();
    }
    if (tick % TicksPerReport == 0 && hooks.reportNetworkStatistics) hooks.reportNetworkStatistics();
}

void* TimeThread(void*) {
    RunningThread running;
    uint32_t tick = 0;
    for (;;) {
        SleepMs(TickMs);
        if (StopFlag.load()) break;
        // Read on every tick: counting 10 ms per tick would fall behind the
        // clock by every sleep that overruns (a busy host), and due downlinks
        // would reach their gateways late.
        const uint64_t nowMs = MonotonicMs();
        try {
            TimeThreadTick(ScheduledTransmissions(), nowMs, tick);
        } catch (const Exception& e) {
            ReportException(e);
            SleepMs(1000);
        }
        ++tick;
    }
    return nullptr;
}
