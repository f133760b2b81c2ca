#include "NetworkServer/TimeThread.h"

#include <algorithm>
#include <optional>

#include "Database/ProcessDatabase.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Exception.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/Logger.h"

namespace {

// The longest sleep: packet records reach the packet listings within it.
constexpr uint32_t LongestSleepMs = 100;
constexpr uint64_t DevicesPerSecond = 1000;
constexpr uint64_t SecondMs = 1000;
constexpr uint64_t ReportIntervalMs = 300000;

// Every entry due in this tick is handed over, in list order: one per tick
// would let the list fall behind as soon as more than a few answers a second
// are planned.
void HandOverDue(ScheduledTransmissionList& list, uint64_t nowMs) {
    const auto& handOver = Subsystems().handOverDue;
    if (!handOver) return;
    for (const ScheduledTransmissionList::DueEntry& due : list.FindAllDue(nowMs)) handOver(due);
}

// Devices to service now to keep DevicesPerSecond, at most a second's worth
// after a stall.
uint32_t DevicesDue(TimeThreadState& state, uint64_t nowMs) {
    const uint64_t elapsedMs = nowMs > state.lastServiceMs ? nowMs - state.lastServiceMs : 0;
    const uint64_t count = std::min(DevicesPerSecond, elapsedMs * DevicesPerSecond / SecondMs);
    if (count > 0) state.lastServiceMs = nowMs;
    return static_cast<uint32_t>(count);
}

// True when `next` has come; it then moves on by `intervalMs`, or to an
// interval from now after a stall, so that missed runs are not made up in a
// burst.
bool PeriodDue(uint64_t& next, uint64_t nowMs, uint64_t intervalMs) {
    if (nowMs < next) return false;
    next = next + intervalMs > nowMs ? next + intervalMs : nowMs + intervalMs;
    return true;
}

void ReportException(const Exception& e) {
    std::string text = e.ThreadText("Time thread exception : ");
    NIMBRA_LOG(e.level, "%s", text.c_str());
    const auto& write = Subsystems().writeCommandChannel;
    if (write) write(text + "\n");
}

// Sleeps until the next due entry or LongestSleepMs, whichever is first; an
// entry inserted meanwhile that is due earlier, or the stop flag, ends it.
void SleepUntilNeeded(ScheduledTransmissionList& list, uint64_t nowMs) {
    uint64_t wakeMs = nowMs + LongestSleepMs;
    // Set before the look-up: an entry inserted after it signals the wake-up.
    list.WakeForEntriesBefore(wakeMs);
    const std::optional<uint64_t> nextDue = list.NextDueAfter(nowMs);
    if (nextDue && *nextDue < wakeMs) {
        wakeMs = *nextDue;
        list.WakeForEntriesBefore(wakeMs);
    }
    const uint64_t readMs = MonotonicMs();
    const int32_t sleepMs = wakeMs > readMs ? static_cast<int32_t>(wakeMs - readMs) : 0;
    WaitReadable({list.WakeUp().Descriptor(), StopFlag.Descriptor()}, sleepMs);
    list.WakeUp().Clear();
}

}  // namespace

void TimeThreadTick(ScheduledTransmissionList& list, uint64_t nowMs, TimeThreadState& state) {
    if (!state.started) state = TimeThreadState{true, nowMs, nowMs, nowMs};
    const SubsystemHooks& hooks = Subsystems();
    const uint32_t devices = DevicesDue(state, nowMs);
    if (devices > 0 && hooks.serviceDevices) hooks.serviceDevices(devices);
    HandOverDue(list, nowMs);
    list.RemoveExpiredHeads(nowMs);
    DbWriteQueuedRecords();
    if (PeriodDue(state.nextSecondMs, nowMs, SecondMs)) {
        if (hooks.refreshDutyCycles) hooks.refreshDutyCycles();
        if (hooks.trimRecentLists) hooks.trimRecentLists();
    }
    if (PeriodDue(state.nextReportMs, nowMs, ReportIntervalMs) && hooks.reportNetworkStatistics)
        hooks.reportNetworkStatistics();
}

void* TimeThread(void*) {
    RunningThread running;
    ScheduledTransmissionList& list = ScheduledTransmissions();
    TimeThreadState state;
    while (!StopFlag.load()) {
        // Read on every wake: a wake that comes late (a busy host) still
        // hands over every entry due by then.
        const uint64_t nowMs = MonotonicMs();
        // An entry already due that is inserted during the tick wakes the next one.
        list.WakeForEntriesBefore(nowMs + 1);
        try {
            TimeThreadTick(list, nowMs, state);
        } catch (const Exception& e) {
            ReportException(e);
            SleepUnlessStopped(1000);
        }
        SleepUntilNeeded(list, nowMs);
    }
    return nullptr;
}
