#include "NetworkServer/TimeThread.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>

#include "Database/ProcessDatabase.h"
#include "Database/SqlDb.h"
#include "Device/DeviceTimers.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Exception.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/Logger.h"

namespace {

// Queued packet records reach the packet listings within this.
constexpr uint64_t RecordDelayMs = 100;
constexpr uint64_t DevicesPerSecond = 1000;
constexpr uint64_t SecondMs = 1000;
constexpr uint64_t ReportIntervalMs = 300000;
// Devices whose timer is due are looked at every tick of this while it lasts
// (a retry falls due somewhere in its jitter's second).
constexpr uint64_t DueSweepSpacingMs = 10;

// Every entry due in this tick is handed over, in list order: one per tick
// would let the list fall behind as soon as more than a few answers a second
// are planned.
void HandOverDue(ScheduledTransmissionList& list, uint64_t nowMs) {
    const auto& handOver = Subsystems().handOverDue;
    if (!handOver) return;
    for (const ScheduledTransmissionList::DueEntry& due : list.FindAllDue(nowMs)) handOver(due);
}

// The entries the thread was held up past (a busy host, a pause) are handed
// on once, to be given up: a join accept among them never went out, and a
// record planned on one goes in a later window.
void DropMissed(ScheduledTransmissionList& list, uint64_t nowMs, TimeThreadState& state) {
    const auto& drop = Subsystems().dropMissed;
    if (drop)
        for (const ScheduledTransmissionList::DueEntry& missed : list.FindAllMissed(state.missedFromMs, nowMs))
            drop(missed);
    const uint64_t lateFromMs = nowMs > ScheduledTransmissionList::MaxLatenessMs
                                    ? nowMs - ScheduledTransmissionList::MaxLatenessMs
                                    : 0;
    state.missedFromMs = std::max(state.missedFromMs, lateFromMs);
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

// A record queued on an empty queue wakes the thread when it would sleep past
// the record's delay; the wake-up only plans the sleep again.
std::atomic<uint64_t> recordsWakeBeforeMs{0};

WakeEvent& RecordsWakeUp() {
    static WakeEvent wakeUp;
    return wakeUp;
}

void WakeForQueuedRecords() {
    if (MonotonicMs() + RecordDelayMs < recordsWakeBeforeMs.load()) RecordsWakeUp().Signal();
}

// Entries, records and device timers that come before `wakeMs` wake the thread.
void PlanWake(ScheduledTransmissionList& list, uint64_t wakeMs) {
    list.WakeForEntriesBefore(wakeMs);
    recordsWakeBeforeMs.store(wakeMs);
    DeviceTimers().WakeBefore(wakeMs);
}

// When the thread must look next: the next entry due after the tick at
// `tickMs`, the earliest device timer, the queued records' delay, or the next
// once-a-second work.
uint64_t NextWakeMs(ScheduledTransmissionList& list, uint64_t tickMs, const TimeThreadState& state) {
    uint64_t wakeMs = state.nextSecondMs;
    // Set before the look-ups: an entry, record or device timer that comes
    // after them signals the wake-up.
    PlanWake(list, wakeMs);
    const uint64_t recordsSinceMs = DbQueuedRecordsSinceMs();
    if (recordsSinceMs != 0) wakeMs = std::min(wakeMs, recordsSinceMs + RecordDelayMs);
    const std::optional<uint64_t> nextDue = list.NextDueAfter(tickMs);
    if (nextDue) wakeMs = std::min(wakeMs, *nextDue);
    const uint64_t deviceDueMs = state.devicesHeldDue ? 0 : DeviceTimers().Earliest();
    if (deviceDueMs != DeviceTimerWake::None)
        wakeMs = std::min(wakeMs, std::max(deviceDueMs, state.lastDueSweepMs + DueSweepSpacingMs));
    PlanWake(list, wakeMs);
    return wakeMs;
}

// Sleeps until NextWakeMs, an entry inserted due before it (the tick then
// comes at once, as it may be due already) or the stop flag. A first queued
// record or an earlier device timer only plans the sleep again, so that a
// stream of records does not wake the thread once per record, and a device
// timer due again within a tick of a sweep waits for that tick.
void SleepUntilNeeded(ScheduledTransmissionList& list, uint64_t tickMs, const TimeThreadState& state) {
    while (!StopFlag.load()) {
        const uint64_t wakeMs = NextWakeMs(list, tickMs, state);
        const uint64_t readMs = MonotonicMs();
        if (wakeMs <= readMs) break;
        const int32_t sleepMs = static_cast<int32_t>(std::min<uint64_t>(wakeMs - readMs, INT32_MAX));
        if (!WaitReadable({list.WakeUp().Descriptor(), RecordsWakeUp().Descriptor(),
                           DeviceTimers().WakeUp().Descriptor(), StopFlag.Descriptor()},
                          sleepMs))
            break;
        RecordsWakeUp().Clear();
        DeviceTimers().WakeUp().Clear();
        if (WaitReadable({list.WakeUp().Descriptor()}, 0)) break;
    }
    list.WakeUp().Clear();
    RecordsWakeUp().Clear();
    DeviceTimers().WakeUp().Clear();
}

}  // namespace

void TimeThreadTick(ScheduledTransmissionList& list, uint64_t nowMs, TimeThreadState& state) {
    if (!state.started) state = TimeThreadState{true, nowMs, nowMs, nowMs};
    const SubsystemHooks& hooks = Subsystems();
    const uint32_t devices = DevicesDue(state, nowMs);
    if (devices > 0 && hooks.serviceDevices) hooks.serviceDevices(devices);
    if ((state.devicesHeldDue || DeviceTimers().Earliest() <= nowMs) && hooks.serviceDueDevices) {
        state.devicesHeldDue = hooks.serviceDueDevices(nowMs);
        state.lastDueSweepMs = nowMs;
    }
    HandOverDue(list, nowMs);
    DropMissed(list, nowMs, state);
    list.RemoveExpiredHeads(nowMs);
    DbWriteQueuedRecords();
    if (PeriodDue(state.nextSecondMs, nowMs, SecondMs)) {
        if (hooks.refreshDutyCycles) hooks.refreshDutyCycles();
        if (hooks.trimRecentLists) hooks.trimRecentLists();
        if (hooks.endHeardJoinRequests) hooks.endHeardJoinRequests(nowMs);
    }
    if (PeriodDue(state.nextReportMs, nowMs, ReportIntervalMs) && hooks.reportNetworkStatistics)
        hooks.reportNetworkStatistics();
}

void* TimeThread(void*) {
    RunningThread running;
    ScheduledTransmissionList& list = ScheduledTransmissions();
    TimeThreadState state;
    SqlDb::SetDeferredNotice(&WakeForQueuedRecords);
    while (!StopFlag.load()) {
        // Read on every wake: a wake that comes late (a busy host) still
        // hands over every entry due by then.
        const uint64_t nowMs = MonotonicMs();
        // An entry already due that is inserted during the tick wakes the next
        // one; device timers posted during it are read when the sleep is planned.
        list.WakeForEntriesBefore(nowMs + 1);
        DeviceTimers().WakeBefore(0);
        try {
            TimeThreadTick(list, nowMs, state);
        } catch (const Exception& e) {
            ReportException(e);
            SleepUnlessStopped(1000);
        }
        SleepUntilNeeded(list, nowMs, state);
    }
    SqlDb::SetDeferredNotice(nullptr);
    return nullptr;
}
