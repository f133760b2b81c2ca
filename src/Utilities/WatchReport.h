#pragma once
// What the process that starts and watches a program tells its owner through
// the report pipe: first whether the program runs (or why it could not be
// executed), then what the watch saw of it and, asked to stand guard, that
// it stands. Written by the intermediate
// child of a watched start (a copy of a threaded process, between fork and
// exec) and by the watcher program, so every call here is async-signal-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum class WatchOutcome {
    NotStarted,  // no process could be made (`error` -1) or exec failed (`error`)
    Ended,       // it ended within the watch with exit status `status` (128 + signal when killed)
    Running,     // it still ran when the watch ended or was cut short
    Guarding,    // the watcher stands guard, as its owner asked (its second guard made)
};

struct WatchReport {
    WatchOutcome outcome;
    int32_t error;
    int32_t status;
};

// read(2), again after a signal.
ssize_t ReadWhole(int descriptor, void* into, size_t size);
// Writes one report (the reader may be gone: the caller ignores SIGPIPE).
void WriteReport(int report, const WatchReport& what);

// Starts `argv` (looked up on PATH) as a child and reports to `report`
// whether it runs: Running once it was executed, NotStarted with the errno
// of its failed exec or -1 when no process could be made. `execResult`: the
// two ends of a close-on-exec pipe made for this start; both are closed
// on return. With `ownGroup` the child leads a process group of its own,
// which holds what it starts in turn (but what leaves it: a daemon's
// session). The child's pid, or -1 when it does not run.
pid_t StartAndReport(char* const* argv, const int* execResult, int report, bool ownGroup = false);
