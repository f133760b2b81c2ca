// Preloaded into a program under test (LD_PRELOAD): moves its real-time clock
// by NIMBRA_CLOCK_SHIFT_S seconds, as if the machine's clock were set that far
// ahead; the monotonic clock stays. On 32-bit targets the 64-bit clock calls
// are moved, and the 32-bit ones fail as the C library's do once the time no
// longer fits (EOVERFLOW), so a program that still makes them shows it.
//
// This file defines the C library's entry points under their own names, of
// both widths: the 64-bit time_t names of the build would rename them.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#if __TIMESIZE == 32
// The C library's 64-bit form of struct timespec (little-endian).
struct Timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};
#define CLOCK_CALL "__clock_gettime64"
#else
#define Timespec64 timespec
#define CLOCK_CALL "clock_gettime"
#endif

typedef int (*ClockGettime)(clockid_t, struct Timespec64*);

static pthread_once_t setUp = PTHREAD_ONCE_INIT;
static ClockGettime realClock;
static int64_t shiftSeconds;

static void SetUp(void) {
    *(void**)&realClock = dlsym(RTLD_NEXT, CLOCK_CALL);
    const char* shift = getenv("NIMBRA_CLOCK_SHIFT_S");
    shiftSeconds = shift ? strtoll(shift, NULL, 10) : 0;
}

// The clock reading of the C library, then moved when `id` is real time.
static int ReadClock(clockid_t id, struct Timespec64* now) {
    pthread_once(&setUp, SetUp);
    if (realClock == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = realClock(id, now);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) now->tv_sec += shiftSeconds;
    return rc;
}

#if __TIMESIZE == 32

// The C library's 64-bit form of struct timeval.
struct Timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

int __clock_gettime64(clockid_t id, struct Timespec64* now) { return ReadClock(id, now); }

int __gettimeofday64(struct Timeval64* now, void* zone) {
    (void)zone;
    struct Timespec64 read;
    if (ReadClock(CLOCK_REALTIME, &read) != 0) return -1;
    now->tv_sec = read.tv_sec;
    now->tv_usec = read.tv_nsec / 1000;
    return 0;
}

int64_t __time64(int64_t* out) {
    struct Timespec64 read;
    if (ReadClock(CLOCK_REALTIME, &read) != 0) return -1;
    if (out != NULL) *out = read.tv_sec;
    return read.tv_sec;
}

// The 32-bit calls: the seconds of the 64-bit reading, or EOVERFLOW.
static int ReadClock32(clockid_t id, struct Timespec64* now) {
    if (ReadClock(id, now) != 0) return -1;
    if (now->tv_sec > INT32_MAX || now->tv_sec < INT32_MIN) {
        errno = EOVERFLOW;
        return -1;
    }
    return 0;
}

int clock_gettime(clockid_t id, struct timespec* now) {
    struct Timespec64 read;
    if (ReadClock32(id, &read) != 0) return -1;
    now->tv_sec = (time_t)read.tv_sec;
    now->tv_nsec = read.tv_nsec;
    return 0;
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
    (void)zone;
    struct Timespec64 read;
    if (ReadClock32(CLOCK_REALTIME, &read) != 0) return -1;
    now->tv_sec = (time_t)read.tv_sec;
    now->tv_usec = read.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    struct Timespec64 read;
    if (ReadClock32(CLOCK_REALTIME, &read) != 0) return (time_t)-1;
    if (out != NULL) *out = (time_t)read.tv_sec;
    return (time_t)read.tv_sec;
}

#else

int clock_gettime(clockid_t id, struct timespec* now) { return ReadClock(id, now); }

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
    (void)zone;
    struct timespec read;
    if (ReadClock(CLOCK_REALTIME, &read) != 0) return -1;
    now->tv_sec = read.tv_sec;
    now->tv_usec = read.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    struct timespec read;
    if (ReadClock(CLOCK_REALTIME, &read) != 0) return (time_t)-1;
    if (out != NULL) *out = read.tv_sec;
    return read.tv_sec;
}

#endif
