// Preloaded into a program under test (LD_PRELOAD): moves its real-time clock
// by NIMBRA_CLOCK_SHIFT_S seconds, as if the machine's clock were set that far
// ahead; the monotonic clock stays. On 32-bit targets the 64-bit clock calls
// are moved, and the 32-bit ones fail as the C library's do once the time no
// longer fits (EOVERFLOW), so a program that still makes them shows it.
//
// Steps while the program runs: NIMBRA_CLOCK_STEPS_FILE names a file whose
// lines "<ns> <s>" each say that from the machine's real time <ns> on the
// shift is <s> seconds (the last line that has begun counts; before the
// first, NIMBRA_CLOCK_SHIFT_S). The test writes a line to step the clock;
// the receive stamps of datagrams (SO_TIMESTAMP, read with recvmsg or
// recvmmsg) move by the shift in force when the kernel took them, as the
// stamps of a machine whose clock was set do.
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
typedef ssize_t (*Recvmsg)(int, struct msghdr*, int);
typedef int (*Recvmmsg)(int, struct mmsghdr*, unsigned int, int, struct timespec*);

static pthread_once_t setUp = PTHREAD_ONCE_INIT;
static ClockGettime realClock;
static Recvmsg realRecvmsg;
static Recvmmsg realRecvmmsg;
static int64_t shiftSeconds;
static const char* stepsFile;

// The steps read from the file when it last changed.
enum { MaximumSteps = 32 };
static pthread_mutex_t stepsLock = PTHREAD_MUTEX_INITIALIZER;
static struct timespec stepsChanged;
static int64_t stepsFrom[MaximumSteps];
static int64_t stepsShift[MaximumSteps];
static int stepCount;

static void SetUp(void) {
    *(void**)&realClock = dlsym(RTLD_NEXT, CLOCK_CALL);
    *(void**)&realRecvmsg = dlsym(RTLD_NEXT, "recvmsg");
    *(void**)&realRecvmmsg = dlsym(RTLD_NEXT, "recvmmsg");
    const char* shift = getenv("NIMBRA_CLOCK_SHIFT_S");
    shiftSeconds = shift ? strtoll(shift, NULL, 10) : 0;
    stepsFile = getenv("NIMBRA_CLOCK_STEPS_FILE");
}

// Reads the steps again when the file changed; the caller holds stepsLock.
static void ReadSteps(void) {
    struct stat status;
    if (stepsFile == NULL || stat(stepsFile, &status) != 0) return;
    if (status.st_mtim.tv_sec == stepsChanged.tv_sec && status.st_mtim.tv_nsec == stepsChanged.tv_nsec) return;
    FILE* file = fopen(stepsFile, "r");
    if (file == NULL) return;
    stepsChanged = status.st_mtim;
    stepCount = 0;
    long long from = 0;
    long long shift = 0;
    while (stepCount < MaximumSteps && fscanf(file, "%lld %lld", &from, &shift) == 2) {
        stepsFrom[stepCount] = from;
        stepsShift[stepCount] = shift;
        ++stepCount;
    }
    fclose(file);
}

// The shift in seconds in force at the machine's real time `ns`.
static int64_t ShiftAt(int64_t ns) {
    if (stepsFile == NULL) return shiftSeconds;
    pthread_mutex_lock(&stepsLock);
    ReadSteps();
    int64_t shift = shiftSeconds;
    for (int i = 0; i < stepCount; ++i)
        if (stepsFrom[i] <= ns) shift = stepsShift[i];
    pthread_mutex_unlock(&stepsLock);
    return shift;
}

// The clock reading of the C library, then moved when `id` is real time.
static int ReadClock(clockid_t id, struct Timespec64* now) {
    pthread_once(&setUp, SetUp);
    if (realClock == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = realClock(id, now);
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        now->tv_sec += ShiftAt((int64_t)now->tv_sec * 1000000000LL + now->tv_nsec);
    return rc;
}

// Moves the receive stamps among `message`'s control data: seconds and
// microseconds of 64 bits each, or of 32 bits each.
static void MoveStamps(struct msghdr* message) {
    for (struct cmsghdr* control = CMSG_FIRSTHDR(message); control != NULL;
         control = CMSG_NXTHDR(message, control)) {
        if (control->cmsg_level != SOL_SOCKET) continue;
        if (control->cmsg_type != SO_TIMESTAMP_OLD && control->cmsg_type != SO_TIMESTAMP_NEW) continue;
        const size_t size = control->cmsg_len - CMSG_LEN(0);
        unsigned char* data = CMSG_DATA(control);
        if (size == 2 * sizeof(int64_t)) {
            int64_t fields[2];
            memcpy(fields, data, sizeof fields);
            fields[0] += ShiftAt(fields[0] * 1000000000LL + fields[1] * 1000);
            memcpy(data, fields, sizeof fields);
        } else if (size == 2 * sizeof(int32_t)) {
            int32_t fields[2];
            memcpy(fields, data, sizeof fields);
            fields[0] = (int32_t)(fields[0] + ShiftAt((int64_t)fields[0] * 1000000000LL + fields[1] * 1000));
            memcpy(data, fields, sizeof fields);
        }
    }
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    pthread_once(&setUp, SetUp);
    if (realRecvmsg == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const ssize_t count = realRecvmsg(fd, message, flags);
    if (count >= 0 && stepsFile != NULL) MoveStamps(message);
    return count;
}

int recvmmsg(int fd, struct mmsghdr* messages, unsigned int length, int flags, struct timespec* timeout) {
    pthread_once(&setUp, SetUp);
    if (realRecvmmsg == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int count = realRecvmmsg(fd, messages, length, flags, timeout);
    for (int i = 0; stepsFile != NULL && i < count; ++i) MoveStamps(&messages[i].msg_hdr);
    return count;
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
