#pragma once
// Counts the system calls a running process makes, all its threads together,
// from Start to Stop: `perf stat` on the raw_syscalls:sys_enter tracepoint,
// run as a child process (perf must be installed and the tracepoint readable,
// as root or with a low perf_event_paranoid). Threads started after Start are
// not counted.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

class SystemCallCounter {
public:
    explicit SystemCallCounter(std::string folder) : output_(std::move(folder) + "/system-calls.csv") {}
    ~SystemCallCounter();
    SystemCallCounter(const SystemCallCounter&) = delete;
    SystemCallCounter& operator=(const SystemCallCounter&) = delete;

    // Starts counting the calls of `pid`; false when perf could not be started.
    bool Start(pid_t pid);
    // Ends the count: the calls counted, or -1 when there is no count (no
    // perf, no permission, not started).
    int64_t Stop();

private:
    std::string output_;
    pid_t perf_ = -1;
};
