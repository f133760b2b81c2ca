#pragma once
// The memory a start needs for its database against the memory it has, weighed
// before the database is loaded: a database that cannot fit is refused with
// the figures, where loading it would only get the server killed by the
// kernel for want of memory, again at every start.
//
// What it has: the limit of its memory group (cgroup v1: the group's
// hierarchical limit; v2: the lowest memory.max on its path), the machine's
// memory where that is lower or there is no group limit, plus the machine's
// swap. What it needs, each a figure it cannot do with less of: the work copy,
// as large as the disk file, when the run directory is on a RAM file system
// (it then takes memory); each device with a session DeviceBytes; the memory
// the server holds already; SQLite's page cache, which a database this size
// fills. So it refuses only what cannot fit; a start whose need comes within
// what it does not count (thread stacks, libraries, a device's bytes above
// DeviceBytes, the growth of its lists and queues: 3.3 MiB and some 330
// bytes a device on x86-64) of the limit may still be killed.
//
// The files it reads (/proc/self/cgroup, /sys/fs/cgroup, /proc/meminfo) are
// resolved through PlatformPaths, so tests give it the group they want.

#include <cstdint>
#include <string>

// Each device with a session in the device list, at least: 4,000 bytes on a
// 64-bit build, 3,500 on a 32-bit one.
extern const uint64_t DeviceBytes;

struct MemoryLimit {
    bool known = false;
    uint64_t bytes = 0;
    // What sets it: "memory group [<path>]" or "the machine".
    std::string holder;
};

// The memory this process may use (see above); not known when neither a
// group limit nor the machine's memory can be read.
MemoryLimit AvailableMemory();

struct DatabaseMemoryNeed {
    uint64_t workCopyBytes = 0;  // 0: the run directory is not on a RAM file system
    uint64_t devices = 0;
    uint64_t serverBytes = 0;    // held already, and SQLite's page cache

    uint64_t Total() const { return workCopyBytes + devices * DeviceBytes + serverBytes; }
};

// What the database at `diskPath` needs with its work copy in `runDirectory`.
DatabaseMemoryNeed DatabaseMemoryNeedOf(const std::string& diskPath, const std::string& runDirectory);

// Why `need` cannot be met by `limit`, with every figure; "" when it can, or
// when the limit is not known.
std::string DatabaseMemoryRefusal(const std::string& diskPath, const std::string& runDirectory,
                                  const DatabaseMemoryNeed& need, const MemoryLimit& limit);

// Weighs the database at `diskPath` against the memory this process has:
// throws Exception with DatabaseMemoryRefusal's text when it cannot fit,
// else logs both figures (INFO). Reads the disk file, writes nothing.
void CheckDatabaseMemory(const std::string& diskPath, const std::string& runDirectory);
