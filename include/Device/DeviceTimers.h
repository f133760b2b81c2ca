#pragma once
// The earliest time at which a device's timer comes due (a class B/C
// transmission or retry, a drop check), so that the time thread, which
// otherwise sleeps until its next second, services that device on time.
//
// Every device posts its own next time (Device::timerDueMs) when its lock is
// released for the last time; the time thread plans its sleep on Earliest()
// and a post before its planned wake signals WakeUp(). Posting takes no lock,
// so it may happen under any lock.

#include <atomic>
#include <cstdint>

#include "Utilities/WakeEvent.h"

class DeviceTimerWake {
public:
    static constexpr uint64_t None = UINT64_MAX;

    // Lowers the earliest time to `dueMs`; wakes the sleeper when that comes
    // before its planned wake.
    void Post(uint64_t dueMs);
    uint64_t Earliest() const { return earliest_.load(); }
    // The earliest time, which becomes None: the sweep that takes it posts
    // again every timer it leaves.
    uint64_t Take() { return earliest_.exchange(None); }
    // The sleeper wakes at `wakeMs` (0: it is awake and will look again).
    void WakeBefore(uint64_t wakeMs) { wakeBefore_.store(wakeMs); }
    WakeEvent& WakeUp() { return wakeUp_; }

private:
    std::atomic<uint64_t> earliest_{None};
    std::atomic<uint64_t> wakeBefore_{0};
    WakeEvent wakeUp_;
};

// The process-wide one.
DeviceTimerWake& DeviceTimers();
