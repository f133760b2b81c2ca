#pragma once
// The memory of a running process as the system counts it.

#include <sys/types.h>

#include <cstdint>

// The field `name` ("VmRSS": resident now, "VmHWM": highest resident so far)
// of /proc/<pid>/status in kB; 0 when it cannot be read.
uint64_t ProcessMemoryKb(pid_t pid, const char* name);
