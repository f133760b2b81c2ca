#include "Device/DeviceTimers.h"

#include "Device/Device.h"
#include "Utilities/Time.h"

void DeviceTimerWake::Post(uint64_t dueMs) {
    uint64_t earliest = earliest_.load();
    while (dueMs < earliest && !earliest_.compare_exchange_weak(earliest, dueMs)) {
    }
    if (dueMs < wakeBefore_.load()) wakeUp_.Signal();
}

DeviceTimerWake& DeviceTimers() {
    static DeviceTimerWake timers;
    return timers;
}

void Device::PostTimer() noexcept {
    uint64_t dueMs = 0;
    try {
        // Service() plans nothing for a device without an active session.
        if (active && session.IsValid()) dueMs = transmitController.NextTimerMs();
    } catch (...) {
        // Looked at again a second later, as by the once-a-second sweep.
        dueMs = MonotonicMs() + 1000;
    }
    timerDueMs.store(dueMs);
    if (dueMs != 0 && !timerHeld.load()) DeviceTimers().Post(dueMs);
}
