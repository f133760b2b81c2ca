/*
 * Counts running worker threads in one atomic, which RunningThread's constructor raises and its
 * destructor lowers. Shutdown polls that count with WaitForWorkerThreads, and SleepUnlessStopped
 * gives threads a sleep that the stop flag ends early.
 */
#include "NetworkServer/WorkerThreads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "NetworkServer/StopFlag.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"

namespace {

std::atomic<uint32_t> running{0};

}  // namespace

RunningThread::RunningThread() { running.fetch_add(1); }

RunningThread::~RunningThread() { running.fetch_sub(1); }

uint32_t RunningThreadCount() { return running.load(); }

bool WaitForWorkerThreads(uint32_t timeoutMs) {
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    while (running.load() > 0) {
        const uint64_t now = MonotonicMs();
        if (now >= deadline) return false;
        // Each poll sleeps at most 10 ms and never past the deadline, so a count reaching zero is
        // seen within about 10 ms.
        SleepMs(static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 10)));
    }
    return true;
}

bool SleepUnlessStopped(uint32_t ms) {
    // Without a stop descriptor the flag is looked at every 100 ms.
    const uint32_t longestStep = StopFlag.Descriptor() >= 0 ? INT32_MAX : 100;
    while (ms > 0 && !StopFlag.load()) {
        // Without a stop descriptor, 250 ms is slept as 100, 100 and 50, with the flag checked
        // between the steps.
        const uint32_t step = std::min(ms, longestStep);
        if (StopFlag.Descriptor() >= 0)
            WaitReadable({StopFlag.Descriptor()}, static_cast<int32_t>(step));
        else
            SleepMs(step);
        ms -= step;
    }
    return !StopFlag.load();
}
