// The memory a start has, read from a platform tree of the test's own (its
// memory group under cgroup v1 or v2, the machine's memory and swap), and
// what a database on disk needs of it.

#include "NetworkServer/StartupMemory.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Support/TempDir.h"
#include "Vdr/PlatformPaths.h"

namespace {

// Bytes in one mebibyte.
constexpr uint64_t Mib = 1024 * 1024;

// The platform root as the test found it, given back when it ends.
class PlatformRoot {
public:
    // Saves the platform root on construction and puts it back on destruction, so a test can point
    // PlatformPaths at a tree of its own. Copying is deleted so that only one object restores the
    // root.
    PlatformRoot() : saved_(PlatformPaths::Root()) {}
    ~PlatformRoot() { PlatformPaths::SetRoot(saved_); }
    PlatformRoot(const PlatformRoot&) = delete;
    PlatformRoot& operator=(const PlatformRoot&) = delete;

private:
    std::string saved_;
};

// True when statfs reports tmpfs or ramfs for the folder, and false when statfs fails.
bool OnRamFileSystem(const std::string& folder) {
    struct statfs info;
    return statfs(folder.c_str(), &info) == 0 &&
           (static_cast<uint32_t>(info.f_type) == TMPFS_MAGIC || static_cast<uint32_t>(info.f_type) == RAMFS_MAGIC);
}

// A database file with a sessions table of `sessions` rows, padded with a blob.
void WriteDatabase(const std::string& path, int32_t sessions, int32_t paddingBytes) {
    // A recursive CTE counts from 1 to sessions to fill the sessions table. One zero-filled blob
    // of paddingBytes then makes the file large. An ASSERT failure returns before anything is
    // written.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string script =
        "CREATE TABLE sessions (id INTEGER PRIMARY KEY, dev_addr INTEGER);"
        "CREATE TABLE padding (data BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(sessions) + ") INSERT INTO sessions (dev_addr) SELECT i FROM n;" +
        "INSERT INTO padding VALUES (zeroblob(" + std::to_string(paddingBytes) + "));";
    EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(StartupMemoryTest, TheMemoryAStartHasIsItsGroupsLimitOrTheMachinesAndTheSwap) {
    PlatformRoot restored;
    const std::string machine = "MemTotal:        1048576 kB\nMemFree:          524288 kB\nSwapTotal:             0 kB\n";
    // The value cgroup v1 shows for a group with no limit.
    const std::string unlimited = "9223372036854771712\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        bool known;
        uint64_t bytes;
        std::string holder;
    };
    // 1048576 kB of MemTotal is 1024 MiB. In cgroup v1 a hierarchical limit of 268435456 (256 MiB)
    // wins over the group's own unlimited value. In v2 the nearest limited group on the path,
    // 209715200 (200 MiB), applies. A group limit above the machine is capped at 1024 MiB. 102400
    // kB of swap adds 100 MiB to 256 MiB, giving 356 MiB.
    const Case cases[] = {
        {"nothing to read", {}, false, 0, ""},
        {"the machine, in no group", {{"/proc/meminfo", machine}}, true, 1024 * Mib, "the machine"},
        {"a cgroup v1 group whose limit comes from a group above it",
         {{"/proc/meminfo", machine},
          {"/proc/self/cgroup", "5:devices:/\n4:memory:/gateway/nimbra\n0::/\n"},
          {"/sys/fs/cgroup/memory/gateway/nimbra/memory.limit_in_bytes", unlimited},
          {"/sys/fs/cgroup/memory/gateway/nimbra/memory.stat",
           "cache 0\nrss 0\nhierarchical_memory_limit 268435456\nhierarchical_memsw_limit 9223372036854771712\n"}},
         true,
         256 * Mib,
         "memory group [/gateway/nimbra]"},
        {"a cgroup v1 group that shows only its own limit",
         {{"/proc/meminfo", machine},
          {"/proc/self/cgroup", "4:cpuacct,memory:/nimbra\n"},
          {"/sys/fs/cgroup/memory/nimbra/memory.limit_in_bytes", "134217728\n"}},
         true,
         128 * Mib,
         "memory group [/nimbra]"},
        {"a cgroup v1 group without a limit",
         {{"/proc/meminfo", machine},
          {"/proc/self/cgroup", "4:memory:/\n"},
          {"/sys/fs/cgroup/memory/memory.stat", "hierarchical_memory_limit 9223372036854771712\n"}},
         true,
         1024 * Mib,
         "the machine"},
        {"a group limit above the machine's memory",
         {{"/proc/meminfo", machine},
          {"/proc/self/cgroup", "4:memory:/big\n"},
          {"/sys/fs/cgroup/memory/big/memory.limit_in_bytes", "4294967296\n"}},
         true,
         1024 * Mib,
         "the machine"},
        {"a cgroup v2 group under a limited one",
         {{"/proc/meminfo", machine},
          {"/proc/self/cgroup", "0::/system/nimbra\n"},
          {"/sys/fs/cgroup/memory.max", "max\n"},
          {"/sys/fs/cgroup/system/memory.max", "209715200\n"},
          {"/sys/fs/cgroup/system/nimbra/memory.max", "max\n"}},
         true,
         200 * Mib,
         "memory group [/system/nimbra]"},
        {"a group without the machine's figures",
         {{"/proc/self/cgroup", "4:memory:/nimbra\n"},
          {"/sys/fs/cgroup/memory/nimbra/memory.limit_in_bytes", "268435456\n"}},
         true,
         256 * Mib,
         "memory group [/nimbra]"},
        {"the machine's swap on top",
         {{"/proc/meminfo", "MemTotal:        1048576 kB\nSwapTotal:        102400 kB\n"},
          {"/proc/self/cgroup", "4:memory:/nimbra\n"},
          {"/sys/fs/cgroup/memory/nimbra/memory.limit_in_bytes", "268435456\n"}},
         true,
         356 * Mib,
         "memory group [/nimbra] and the machine's swap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        // Paths are written under the temporary root without their leading slash, so that root
        // stands in for "/".
        for (const auto& [path, content] : c.files) root.Write(path.substr(1), content);
        PlatformPaths::SetRoot(root.Path());
        const MemoryLimit limit = AvailableMemory();
        EXPECT_EQ(limit.known, c.known);
        // Bytes and holder are checked only when the limit is known.
        if (!c.known) continue;
        EXPECT_EQ(limit.bytes, c.bytes);
        EXPECT_EQ(limit.holder, c.holder);
    }
}

// The work copy counts as large as the disk file where the run directory
// takes memory; each stored session counts as a device; a file that cannot
// be read counts no device.
TEST(StartupMemoryTest, ADatabaseNeedsItsWorkCopyInRamItsDevicesAndTheServer) {
    TempDir disk;
    const std::string database = disk.File("nimbra.db");
    // 3000 session rows and 4 MiB of padding give a file with a known device count.
    WriteDatabase(database, 3000, 4 * static_cast<int32_t>(Mib));
    struct stat info;
    ASSERT_EQ(stat(database.c_str(), &info), 0);
    const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);
    // 8192 bytes of 'x' are not an SQLite file.
    const std::string damaged = disk.Write("damaged.db", std::string(8192, 'x'));
    const std::string ramFolder = "/dev/shm";
    // The RAM cases need /dev/shm to be RAM-backed on the machine running the test.
    ASSERT_TRUE(OnRamFileSystem(ramFolder)) << ramFolder << " is no RAM file system here";
    struct Case {
        const char* name;
        std::string diskPath;
        std::string runDirectory;
        uint64_t workCopyBytes;
        uint64_t devices;
    };
    // A run directory in RAM counts a work copy the size of the file. A missing file counts
    // neither a work copy nor devices. A damaged file counts its 8192 bytes but no devices.
    std::vector<Case> cases = {
        {"a run directory in RAM", database, ramFolder, fileBytes, 3000},
        {"no disk file yet", disk.File("missing.db"), ramFolder, 0, 0},
        {"a file that is no database", damaged, ramFolder, 8192, 0},
    };
    // This case applies only where the temporary folder is not itself in RAM. There the work copy
    // needs no memory, but the devices are still counted.
    if (!OnRamFileSystem(disk.Path()))
        cases.push_back({"a run directory on disk", database, disk.Path(), 0, 3000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DatabaseMemoryNeed need = DatabaseMemoryNeedOf(c.diskPath, c.runDirectory);
        EXPECT_EQ(need.workCopyBytes, c.workCopyBytes);
        EXPECT_EQ(need.devices, c.devices);
        // SQLite's page cache at least, and what the test holds besides.
        EXPECT_GE(need.serverBytes, 2000u * 1024u);
        // Total is the work copy, plus devices times DeviceBytes, plus the server's own bytes.
        EXPECT_EQ(need.Total(), need.workCopyBytes + need.devices * DeviceBytes + need.serverBytes);
    }
    // Measuring the damaged file left its contents unchanged.
    EXPECT_EQ(ReadText(damaged), std::string(8192, 'x')) << "the file is only read";
}

}  // namespace
