#pragma once
// Detached POSIX worker threads started from a table entry.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Stack sizes the thread tables ask for: the long-lived server threads and the
// per-datagram gateway workers. They fit the 32-bit gateway; EffectiveStackSize
// maps them to what the running build needs.
constexpr uint32_t ServerThreadStackSize = 32708;
constexpr uint32_t WorkerThreadStackSize = 48 * 1024;

// Smallest stack of a thread on a 64-bit build: 64-bit frames of SQLite,
// jsoncpp and libcurl (and sanitizer builds) need far more than the 32-bit sizes.
constexpr size_t MinimumStackSize64 = 1024 * 1024;

// The stack size a thread really gets for a requested size: the request itself
// on 32-bit builds, at least MinimumStackSize64 on 64-bit builds, never below
// the thread library's minimum, rounded up to whole pages.
size_t EffectiveStackSize(uint32_t requested);

// One entry of a thread table.
struct ThreadDescriptor {
    uint32_t stackSize;          // requested stack size in bytes
    pthread_t handle;            // written by the start
    uint32_t reserved;           // 0
    void* (*start)(void*);       // the thread's routine
};

// Starts `descriptor.start` as a detached thread with a null argument and
// stores its handle. Returns 0, or the error number of the thread library
// (EINVAL when there is no start routine); nothing is started on failure.
int32_t StartThread(ThreadDescriptor& descriptor);

// The same, passing `argument` to the routine. Returns 0 or the error number;
// on failure the routine never runs, so the caller still owns `argument`.
int32_t StartThreadWithArgument(ThreadDescriptor& descriptor, void* argument);
