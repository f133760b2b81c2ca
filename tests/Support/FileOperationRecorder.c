// Preloaded into a program under test (LD_PRELOAD): records every operation
// that may change a file under the folder NIMBRA_FILE_RECORDER_FOLDER as a
// line of the log NIMBRA_FILE_RECORDER_LOG, and, when
// NIMBRA_FILE_RECORDER_KILL_AFTER is K, kills the process with SIGKILL right
// after the K-th of them that succeeded: a server killed at that step. Reads
// are not recorded, nor are files elsewhere, sockets and pipes.
//
// A log line is "<index>\t<operation>\t<path>[\t<second path>]" for an
// operation that succeeded (numbered from 1, the index the kill counts) and
// "-\t<operation>\t<path>[\t<second path>]" for one that failed; a path is as
// the program named it (made absolute), or where the descriptor leads. Each
// line is written whole before the operation returns, so a kill loses none.
// The operations: open (create for one that must make a new file), mkstemp,
// fopen, write, pwrite, writev, ftruncate, truncate, fsync, fdatasync, fchmod,
// chmod, rename and link (with the new name second), unlink, remove, mkdir,
// rmdir and symlink. glibc's fopen, remove and mkstemp reach the system
// without the open and unlink entry points, so they are recorded by their own
// names.
//
// The program may find these functions with dlsym(RTLD_DEFAULT, ...):
// FileRecorderBegin(log, killAfter) starts a new log and count, as the
// variables do at the start (a process forked to run one more start of its
// work calls it); FileRecorderMark(text) writes "mark\t<text>" to the log
// (where a step of the program begins); and FileRecorderSetHook(hook) has
// hook(operation, path) called after each operation that succeeded, on the
// thread that made it, except for operations the hook itself makes.
//
// This file defines the C library's entry points under their own names, of
// both widths: the 64-bit file offset names of the build would rename them.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef void (*FileRecorderHook)(const char* operation, const char* path);

static pthread_once_t setUp = PTHREAD_ONCE_INIT;
static char folder[PATH_MAX];
static size_t folderLength;
static int logDescriptor = -1;
static int64_t killAfter;
static int64_t succeeded;
static pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;
static FileRecorderHook hook;
static __thread int inHook;

static int (*realOpen)(const char*, int, ...);
static ssize_t (*realWrite)(int, const void*, size_t);

// The next definition of `name`, the C library's.
static void* Real(const char* name) { return dlsym(RTLD_NEXT, name); }

static void SetUp(void) {
    *(void**)&realOpen = Real("open");
    *(void**)&realWrite = Real("write");
    const char* watched = getenv("NIMBRA_FILE_RECORDER_FOLDER");
    // The folder as the system names it where it exists already (a file's
    // path read back from its descriptor is named so), else as given.
    if (watched != NULL && realpath(watched, folder) == NULL) snprintf(folder, sizeof folder, "%s", watched);
    folderLength = strlen(folder);
    while (folderLength > 1 && folder[folderLength - 1] == '/') folder[--folderLength] = '\0';
    const char* log = getenv("NIMBRA_FILE_RECORDER_LOG");
    if (log != NULL) logDescriptor = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const char* kill = getenv("NIMBRA_FILE_RECORDER_KILL_AFTER");
    if (kill != NULL) killAfter = strtoll(kill, NULL, 10);
}

static int Under(const char* path) {
    return folderLength > 0 && strncmp(path, folder, folderLength) == 0 &&
           (path[folderLength] == '/' || path[folderLength] == '\0');
}

// Where descriptor `fd` leads; false for none or one outside the folder.
static int PathOfDescriptor(int fd, char* path) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, PATH_MAX - 1);
    if (length <= 0) return 0;
    path[length] = '\0';
    return Under(path);
}

// `name` made absolute against `at` (a folder's descriptor or AT_FDCWD), or
// as it is when that cannot be told; true when it is under the folder.
static int PathAt(int at, const char* name, char* path) {
    char base[PATH_MAX];
    snprintf(path, PATH_MAX, "%s", name);
    if (name[0] != '/') {
        if (at == AT_FDCWD) {
            if (getcwd(base, sizeof base) == NULL) return 0;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", at);
            const ssize_t length = readlink(link, base, sizeof base - 1);
            if (length <= 0) return 0;
            base[length] = '\0';
        }
        if (snprintf(path, PATH_MAX, "%s/%s", base, name) >= PATH_MAX) return 0;
    }
    return Under(path);
}

// Room for a line of two paths.
enum { LineBytes = 2 * PATH_MAX + 64 };

// Appends the line `length` (snprintf's result) to the log; the caller holds
// logLock. A line that cannot be written is missing there, which the reader
// sees.
static void WriteLine(const char* line, int length) {
    if (logDescriptor >= 0 && length > 0)
        realWrite(logDescriptor, line, (size_t)length < LineBytes ? (size_t)length : LineBytes - 1);
}

// Records one operation on `path` (and `second`, or null) that `ok` says
// succeeded; kills the process when it is the one to be killed after, and
// calls the hook. The caller saved errno and restores it after.
static void Record(const char* operation, const char* path, const char* second, int ok) {
    char line[LineBytes];
    pthread_mutex_lock(&logLock);
    const int64_t index = ok ? ++succeeded : 0;
    char number[24] = "-";
    if (ok) snprintf(number, sizeof number, "%" PRId64, index);
    WriteLine(line, snprintf(line, sizeof line, "%s\t%s\t%s%s%s\n", number, operation, path, second ? "\t" : "",
                             second ? second : ""));
    pthread_mutex_unlock(&logLock);
    if (ok && killAfter > 0 && index == killAfter) {
        kill(getpid(), SIGKILL);
        for (;;) pause();
    }
    if (ok && hook != NULL && !inHook) {
        inHook = 1;
        hook(operation, path);
        inHook = 0;
    }
}

static void RecordDescriptor(const char* operation, int fd, int ok) {
    char path[PATH_MAX];
    const int saved = errno;
    if (PathOfDescriptor(fd, path)) Record(operation, path, NULL, ok);
    errno = saved;
}

// Records an operation on `name` and, unless null, `secondName` (a rename's
// or link's new name) when either is under the folder.
static void RecordPaths(const char* operation, int at, const char* name, int secondAt, const char* secondName, int ok) {
    char path[PATH_MAX];
    char second[PATH_MAX];
    const int saved = errno;
    path[0] = '\0';
    const int first = name != NULL && PathAt(at, name, path);
    const int other = secondName != NULL && PathAt(secondAt, secondName, second);
    if (first || other) Record(operation, path, secondName != NULL ? second : NULL, ok);
    errno = saved;
}

static void RecordPath(const char* operation, int at, const char* name, int ok) {
    RecordPaths(operation, at, name, AT_FDCWD, NULL, ok);
}

void FileRecorderBegin(const char* log, int64_t kill) {
    pthread_once(&setUp, SetUp);
    pthread_mutex_lock(&logLock);
    if (logDescriptor >= 0) close(logDescriptor);
    logDescriptor = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    succeeded = 0;
    killAfter = kill;
    pthread_mutex_unlock(&logLock);
}

void FileRecorderMark(const char* text) {
    pthread_once(&setUp, SetUp);
    char line[LineBytes];
    pthread_mutex_lock(&logLock);
    WriteLine(line, snprintf(line, sizeof line, "mark\t%s\n", text));
    pthread_mutex_unlock(&logLock);
}

void FileRecorderSetHook(FileRecorderHook next) {
    pthread_once(&setUp, SetUp);
    hook = next;
}

// ---- Opening and creating ----

// An open that makes a new file, or fails.
static int Creates(int flags) { return (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL); }

static int NeedsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

#define MODE_ARGUMENT(flags)              \
    mode_t mode = 0;                      \
    if (NeedsMode(flags)) {               \
        va_list rest;                     \
        va_start(rest, flags);            \
        mode = (mode_t)va_arg(rest, int); \
        va_end(rest);                     \
    }

#define OPEN_AT(name, at, path, flags, mode)                               \
    do {                                                                   \
        static int (*real)(int, const char*, int, ...);                    \
        pthread_once(&setUp, SetUp);                                       \
        if (real == NULL) *(void**)&real = Real(name);                     \
        const int fd = real(at, path, flags, mode);                        \
        RecordPath(Creates(flags) ? "create" : "open", at, path, fd >= 0); \
        return fd;                                                         \
    } while (0)

int open(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    OPEN_AT("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    OPEN_AT("openat64", AT_FDCWD, path, flags, mode);
}

int openat(int at, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    OPEN_AT("openat", at, path, flags, mode);
}

int openat64(int at, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    OPEN_AT("openat64", at, path, flags, mode);
}

// The checked forms a fortified build calls for two arguments.
int __open_2(const char* path, int flags) { OPEN_AT("openat", AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { OPEN_AT("openat64", AT_FDCWD, path, flags, 0); }
int __openat_2(int at, const char* path, int flags) { OPEN_AT("openat", at, path, flags, 0); }
int __openat64_2(int at, const char* path, int flags) { OPEN_AT("openat64", at, path, flags, 0); }

int creat(const char* path, mode_t mode) { OPEN_AT("openat", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { OPEN_AT("openat64", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

#define FOPEN(name, path, how)                             \
    do {                                                   \
        static FILE* (*real)(const char*, const char*);    \
        pthread_once(&setUp, SetUp);                       \
        if (real == NULL) *(void**)&real = Real(name);     \
        FILE* const file = real(path, how);                \
        RecordPath("fopen", AT_FDCWD, path, file != NULL); \
        return file;                                       \
    } while (0)

FILE* fopen(const char* path, const char* how) { FOPEN("fopen", path, how); }
FILE* fopen64(const char* path, const char* how) { FOPEN("fopen64", path, how); }

// Temporary files: `pattern` holds the name made.
#define MAKE_TEMPORARY(name, type, ...)                    \
    do {                                                   \
        static int(*real) type;                            \
        pthread_once(&setUp, SetUp);                       \
        if (real == NULL) *(void**)&real = Real(name);     \
        const int fd = real(__VA_ARGS__);                  \
        RecordPath("mkstemp", AT_FDCWD, pattern, fd >= 0); \
        return fd;                                         \
    } while (0)

int mkstemp(char* pattern) { MAKE_TEMPORARY("mkstemp", (char*), pattern); }
int mkstemp64(char* pattern) { MAKE_TEMPORARY("mkstemp64", (char*), pattern); }
int mkostemp(char* pattern, int flags) { MAKE_TEMPORARY("mkostemp", (char*, int), pattern, flags); }
int mkostemp64(char* pattern, int flags) { MAKE_TEMPORARY("mkostemp64", (char*, int), pattern, flags); }
int mkstemps(char* pattern, int suffix) { MAKE_TEMPORARY("mkstemps", (char*, int), pattern, suffix); }
int mkostemps(char* pattern, int suffix, int flags) {
    MAKE_TEMPORARY("mkostemps", (char*, int, int), pattern, suffix, flags);
}

// ---- Operations on descriptors ----

#define ON_DESCRIPTOR(operation, name, result_type, type, fd, ...) \
    do {                                                           \
        static result_type(*real) type;                            \
        pthread_once(&setUp, SetUp);                               \
        if (real == NULL) *(void**)&real = Real(name);             \
        const result_type result = real(fd, __VA_ARGS__);          \
        RecordDescriptor(operation, fd, result >= 0);              \
        return result;                                             \
    } while (0)

ssize_t write(int fd, const void* bytes, size_t count) {
    ON_DESCRIPTOR("write", "write", ssize_t, (int, const void*, size_t), fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    ON_DESCRIPTOR("pwrite", "pwrite", ssize_t, (int, const void*, size_t, off_t), fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    ON_DESCRIPTOR("pwrite", "pwrite64", ssize_t, (int, const void*, size_t, off64_t), fd, bytes, count, offset);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
    ON_DESCRIPTOR("writev", "writev", ssize_t, (int, const struct iovec*, int), fd, pieces, count);
}

int ftruncate(int fd, off_t size) { ON_DESCRIPTOR("ftruncate", "ftruncate", int, (int, off_t), fd, size); }

int ftruncate64(int fd, off64_t size) { ON_DESCRIPTOR("ftruncate", "ftruncate64", int, (int, off64_t), fd, size); }

int fchmod(int fd, mode_t mode) { ON_DESCRIPTOR("fchmod", "fchmod", int, (int, mode_t), fd, mode); }

// The syncs take no argument but the descriptor.
#define SYNC(name, fd)                                 \
    do {                                               \
        static int (*real)(int);                       \
        pthread_once(&setUp, SetUp);                   \
        if (real == NULL) *(void**)&real = Real(name); \
        const int result = real(fd);                   \
        RecordDescriptor(name, fd, result == 0);       \
        return result;                                 \
    } while (0)

int fsync(int fd) { SYNC("fsync", fd); }
int fdatasync(int fd) { SYNC("fdatasync", fd); }

// ---- Operations on names ----

#define ON_PATHS(operation, name, type, at, path, secondAt, second, ...) \
    do {                                                                 \
        static int(*real) type;                                          \
        pthread_once(&setUp, SetUp);                                     \
        if (real == NULL) *(void**)&real = Real(name);                   \
        const int result = real(__VA_ARGS__);                            \
        RecordPaths(operation, at, path, secondAt, second, result == 0); \
        return result;                                                   \
    } while (0)

int truncate(const char* path, off_t size) {
    ON_PATHS("truncate", "truncate", (const char*, off_t), AT_FDCWD, path, AT_FDCWD, NULL, path, size);
}

int truncate64(const char* path, off64_t size) {
    ON_PATHS("truncate", "truncate64", (const char*, off64_t), AT_FDCWD, path, AT_FDCWD, NULL, path, size);
}

int rename(const char* from, const char* to) {
    ON_PATHS("rename", "rename", (const char*, const char*), AT_FDCWD, from, AT_FDCWD, to, from, to);
}

int renameat(int fromAt, const char* from, int toAt, const char* to) {
    ON_PATHS("rename", "renameat", (int, const char*, int, const char*), fromAt, from, toAt, to, fromAt, from, toAt,
             to);
}

int renameat2(int fromAt, const char* from, int toAt, const char* to, unsigned int flags) {
    ON_PATHS("rename", "renameat2", (int, const char*, int, const char*, unsigned int), fromAt, from, toAt, to, fromAt,
             from, toAt, to, flags);
}

int unlink(const char* path) { ON_PATHS("unlink", "unlink", (const char*), AT_FDCWD, path, AT_FDCWD, NULL, path); }

int unlinkat(int at, const char* path, int flags) {
    ON_PATHS("unlink", "unlinkat", (int, const char*, int), at, path, AT_FDCWD, NULL, at, path, flags);
}

int remove(const char* path) { ON_PATHS("remove", "remove", (const char*), AT_FDCWD, path, AT_FDCWD, NULL, path); }

int mkdir(const char* path, mode_t mode) {
    ON_PATHS("mkdir", "mkdir", (const char*, mode_t), AT_FDCWD, path, AT_FDCWD, NULL, path, mode);
}

int mkdirat(int at, const char* path, mode_t mode) {
    ON_PATHS("mkdir", "mkdirat", (int, const char*, mode_t), at, path, AT_FDCWD, NULL, at, path, mode);
}

int rmdir(const char* path) { ON_PATHS("rmdir", "rmdir", (const char*), AT_FDCWD, path, AT_FDCWD, NULL, path); }

int link(const char* from, const char* to) {
    ON_PATHS("link", "link", (const char*, const char*), AT_FDCWD, from, AT_FDCWD, to, from, to);
}

int linkat(int fromAt, const char* from, int toAt, const char* to, int flags) {
    ON_PATHS("link", "linkat", (int, const char*, int, const char*, int), fromAt, from, toAt, to, fromAt, from, toAt,
             to, flags);
}

// A symbolic link's target is text, not a file it touches: the link is the path.
int symlink(const char* target, const char* path) {
    ON_PATHS("symlink", "symlink", (const char*, const char*), AT_FDCWD, path, AT_FDCWD, NULL, target, path);
}

int symlinkat(const char* target, int at, const char* path) {
    ON_PATHS("symlink", "symlinkat", (const char*, int, const char*), at, path, AT_FDCWD, NULL, target, at, path);
}

int chmod(const char* path, mode_t mode) {
    ON_PATHS("chmod", "chmod", (const char*, mode_t), AT_FDCWD, path, AT_FDCWD, NULL, path, mode);
}
