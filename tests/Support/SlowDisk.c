// Preloaded into a program under test (LD_PRELOAD): files under the folder
// NIMBRA_SLOW_DISK_FOLDER sit on a slow disk, as worn flash or a stalled SD
// card: every write to them waits NIMBRA_SLOW_DISK_WRITE_MS for each 4 KiB
// piece it begins, and every fsync or fdatasync NIMBRA_SLOW_DISK_SYNC_MS.
// Reads are not slowed, nor are other files, sockets and pipes. It needs no
// root and no fuse, so it runs where the tests run.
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

static pthread_once_t setUp = PTHREAD_ONCE_INIT;
static Write realWrite;
static Pwrite realPwrite;
static Pwrite64 realPwrite64;
static Writev realWritev;
static Sync realFsync;
static Sync realFdatasync;
static char folder[PATH_MAX];
static size_t folderLength;
static int64_t writeMs;
static int64_t syncMs;

static int64_t Milliseconds(const char* name) {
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
    const char* slow = getenv("NIMBRA_SLOW_DISK_FOLDER");
    if (slow != NULL && strlen(slow) + 1 < sizeof folder) {
        strcpy(folder, slow);
        folderLength = strlen(folder);
        while (folderLength > 1 && folder[folderLength - 1] == '/') folder[--folderLength] = '\0';
    }
    writeMs = Milliseconds("NIMBRA_SLOW_DISK_WRITE_MS");
    syncMs = Milliseconds("NIMBRA_SLOW_DISK_SYNC_MS");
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
