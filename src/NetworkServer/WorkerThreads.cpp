#include "NetworkServer/WorkerThreads.h"

#include <algorithm>
#include <atomic>

#include "NetworkServer/StopFlag.h"
#include "Utilities/Time.h"

namespace {

std::atomic<uint32_t> running{0};

}  // namespace

RunningThread::RunningThread() { running.fetch_add(1); }

RunningThread::~RunningThread() { running.fetch_sub(1); }

uint32_t RunningThreadCount() { return running.load(); }

bool WaitForWorkerThreads(uint32_t timeoutMs) {
    for (uint32_t waited = 0; running.load() > 0; waited += 10) {
        if (waited >= timeoutMs) return false;
        SleepMs(10);
    }
    return true;
}

bool SleepUnlessStopped(uint32_t ms) {
    while (ms > 0 && !StopFlag.load()) {
        uint32_t step = std::min<uint32_t>(ms, 100);
        SleepMs(step);
        ms -= step;
    }
    return !StopFlag.load();
}
