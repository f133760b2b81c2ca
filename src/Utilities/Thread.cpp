/*
 * Starts detached pthreads from ThreadDescriptor entries, using a stack size that
 * EffectiveStackSize adapts to the build's word size, the thread library's minimum and the page
 * size.
 */
#include "Utilities/Thread.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

size_t EffectiveStackSize(uint32_t requested) {
    size_t size = requested;
    if (sizeof(void*) > 4) size = std::max(size, MinimumStackSize64);
    size = std::max(size, static_cast<size_t>(PTHREAD_STACK_MIN));
    // The thread library cuts a size down to its stack alignment (32708 would
    // become 32704 on ARM); whole pages keep every requested byte.
    long page = sysconf(_SC_PAGESIZE);
    size_t pageSize = page > 0 ? static_cast<size_t>(page) : 4096;
    // Rounds up to whole pages: 32708 with 4096-byte pages becomes 32768 on a 32-bit build, when
    // the library minimum is lower.
    return (size + pageSize - 1) / pageSize * pageSize;
}

int32_t StartThreadWithArgument(ThreadDescriptor& descriptor, void* argument) {
    if (descriptor.start == nullptr) return EINVAL;
    pthread_attr_t attributes;
    int32_t result = pthread_attr_init(&attributes);
    if (result != 0) return result;
    result = pthread_attr_setstacksize(&attributes, EffectiveStackSize(descriptor.stackSize));
    if (result == 0) result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (result == 0) result = pthread_create(&descriptor.handle, &attributes, descriptor.start, argument);
    // The attributes are destroyed on every path after a successful init, whether or not the
    // thread started. Being detached, the thread is never joined.
    pthread_attr_destroy(&attributes);
    return result;
}

int32_t StartThread(ThreadDescriptor& descriptor) { return StartThreadWithArgument(descriptor, nullptr); }
