#pragma once
// Whether another process has ended, for a process that is not its parent
// (a successor waiting for the server it took over from, a guard watching
// the program it stands for).

#include <sys/types.h>

// True once `pid` is gone, or is a zombie whose whole thread group has ended
// and only waits for its parent to reap it. A leader that is a zombie while
// other threads of its group still run (a main thread that returned first,
// or threads still tearing down in an exit) has not ended: its open files
// and sockets live on until the last thread is gone.
bool ProcessHasEnded(pid_t pid);
