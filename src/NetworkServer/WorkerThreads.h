#pragma once
// Book-keeping of the server's worker threads. Threads are detached; each
// routine holds a RunningThread for its whole run, so that the closing
// sequence can wait (bounded) until none of them uses the shared objects any
// more before it frees them.

#include <cstdint>

class RunningThread {
public:
    RunningThread();
    ~RunningThread();
    RunningThread(const RunningThread&) = delete;
    RunningThread& operator=(const RunningThread&) = delete;
};

uint32_t RunningThreadCount();

// Waits until no worker thread runs, at most `timeoutMs` on the monotonic
// clock. True when none runs.
bool WaitForWorkerThreads(uint32_t timeoutMs);

// Sleeps `ms` and returns early, at once, when the stop flag is set (or a
// signal ends the wait). Returns false when the stop flag is set.
bool SleepUnlessStopped(uint32_t ms);
