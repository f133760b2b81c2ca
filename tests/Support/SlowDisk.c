// Preloaded into a program under test (LD_PRELOAD): files under the folder
// NIMBRA_SLOW_DISK_FOLDER sit on a slow disk, as worn flash or a stalled SD
// card: every write to them waits NIMBRA_SLOW_DISK_WRITE_MS for each 4 KiB
// piece it begins, and every fsync or fdatasync NIMBRA_SLOW_DISK_SYNC_MS;
// every read of them NIMBRA_SLOW_DISK_READ_MS (0 when unset). With
// NIMBRA_SLOW_DISK_KILL_AT_READ set to N the process kills itself (SIGKILL)
// as its N-th read of them begins, as a kill at that step of a load would.
// Other files, sockets and pipes are left alone. It needs no root and no
// fuse, so it runs where the tests run.
//
// This file defines the C library's entry points under their own names, of
// both widths: the 64-bit file offset names of the build would rename them
// (and the 64-bit time the cross build asks for needs those names).
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// The pieces a write is slowed by, as a disk takes them.
enum { PieceBytes = 4096 };

typedef ssize_t (*Write)(int, const void*, size_t);
typedef ssize_t (*Pwrite)(int, const void*, size_t, off_t);
typedef ssize_t (*Pwrite64)(int, const void*, size_t, off64_t);
typedef ssize_t (*Writev)(int, const struct iovec*, int);
typedef int (*Sync)(int);
typedef ssize_t (*Read)(int, void*, size_t);
typedef ssize_t (*Pread)(int, void*, size_t, off_t);
typedef ssize_t (*Pread64)(int, void*, size_t, off64_t);

static pthread_once_t setUp = PTHREAD_ONCE_INIT;
static Write realWrite;
static Pwrite realPwrite;
static Pwrite64 realPwrite64;
static Writev realWritev;
static Sync realFsync;
static Sync realFdatasync;
static Read realRead;
static Pread realPread;
static Pread64 realPread64;
static char folder[PATH_MAX];
static size_t folderLength;
static int64_t writeMs;
static int64_t syncMs;
static int64_t readMs;
static int64_t killAtRead;
static atomic_llong reads;

static int64_t Setting(const char* name) {
    const char* value = getenv(name);
    return value ? strtoll(value, NULL, 10) : 0;
}

static void SetUp(void) {
    *(void**)&realWrite = dlsym(RTLD_NEXT, "write");
    *(void**)&realPwrite = dlsym(RTLD_NEXT, "pwrite");
    *(void**)&realPwrite64 = dlsym(RTLD_NEXT, "pwrite64");
    *(void**)&realWritev = dlsym(RTLD_NEXT, "writev");
    *(void**)&realFsync = dlsym(RTLD_NEXT, "fsync");
    *(void**)&realFdatasync = dlsym(RTLD_NEXT, "fdatasync");
    *(void**)&realRead = dlsym(RTLD_NEXT, "read");
    *(void**)&realPread = dlsym(RTLD_NEXT, "pread");
    *(void**)&realPread64 = dlsym(RTLD_NEXT, "pread64");
    const char* slow = getenv("NIMBRA_SLOW_DISK_FOLDER");
    if (slow != NULL && strlen(slow) + 1 < sizeof folder) {
        strcpy(folder, slow);
        folderLength = strlen(folder);
        while (folderLength > 1 && folder[folderLength - 1] == '/') folder[--folderLength] = '\0';
    }
    writeMs = Setting("NIMBRA_SLOW_DISK_WRITE_MS");
    syncMs = Setting("NIMBRA_SLOW_DISK_SYNC_MS");
    readMs = Setting("NIMBRA_SLOW_DISK_READ_MS");
    killAtRead = Setting("NIMBRA_SLOW_DISK_KILL_AT_READ");
}

// True when `fd` is a file under the slow folder.
static int OnSlowDisk(int fd) {
    pthread_once(&setUp, SetUp);
    if (folderLength == 0) return 0;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) return 0;
    path[length] = '\0';
    return strncmp(path, folder, folderLength) == 0 && (path[folderLength] == '/' || path[folderLength] == '\0');
}

static void Wait(int64_t ms) {
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static void SlowWrite(int fd, size_t bytes) {
    if (writeMs > 0 && OnSlowDisk(fd)) Wait(writeMs * (int64_t)((bytes + PieceBytes - 1) / PieceBytes));
}

static void SlowRead(int fd) {
    if ((readMs <= 0 && killAtRead <= 0) || !OnSlowDisk(fd)) return;
    if (killAtRead > 0 && atomic_fetch_add(&reads, 1) + 1 == killAtRead) kill(getpid(), SIGKILL);
    if (readMs > 0) Wait(readMs);
}

static void SlowSync(int fd) {
    if (syncMs > 0 && OnSlowDisk(fd)) Wait(syncMs);
}

ssize_t write(int fd, const void* bytes, size_t count) {
    pthread_once(&setUp, SetUp);
    SlowWrite(fd, count);
    return realWrite(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    pthread_once(&setUp, SetUp);
    SlowWrite(fd, count);
    return realPwrite(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    pthread_once(&setUp, SetUp);
    SlowWrite(fd, count);
    return realPwrite64(fd, bytes, count, offset);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
    pthread_once(&setUp, SetUp);
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += pieces[i].iov_len;
    SlowWrite(fd, bytes);
    return realWritev(fd, pieces, count);
}

int fsync(int fd) {
    pthread_once(&setUp, SetUp);
    SlowSync(fd);
    return realFsync(fd);
}

int fdatasync(int fd) {
    pthread_once(&setUp, SetUp);
    SlowSync(fd);
    return realFdatasync(fd);
}

ssize_t read(int fd, void* bytes, size_t count) {
    pthread_once(&setUp, SetUp);
    SlowRead(fd);
    return realRead(fd, bytes, count);
}

ssize_t pread(int fd, void* bytes, size_t count, off_t offset) {
    pthread_once(&setUp, SetUp);
    SlowRead(fd);
    return realPread(fd, bytes, count, offset);
}

ssize_t pread64(int fd, void* bytes, size_t count, off64_t offset) {
    pthread_once(&setUp, SetUp);
    SlowRead(fd);
    return realPread64(fd, bytes, count, offset);
}
