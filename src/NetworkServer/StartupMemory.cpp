#include "NetworkServer/StartupMemory.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "Database/StoredDeviceCount.h"
#include "Utilities/Exception.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

// Below what was measured (4,330 bytes on x86-64, 3,725 on armhf), so that a
// device is never counted dearer than it is (bench/README.md, "Start-up: the
// memory a database needs").
const uint64_t DeviceBytes = sizeof(void*) >= 8 ? 4000 : 3500;

namespace {

constexpr uint64_t Kib = 1024;
constexpr uint64_t Mib = 1024 * 1024;
// SQLite's default page cache (2,000 KiB), which the work copy's connection
// keeps and a database larger than it fills.
constexpr uint64_t SqlitePageCacheBytes = 2000 * Kib;
// A limit this high is none (cgroup v1 writes 2^63 less a page for "none").
constexpr uint64_t NoLimit = uint64_t(1) << 62;

const char* const OwnGroups = "/proc/self/cgroup";
const char* const MachineMemory = "/proc/meminfo";
const char* const GroupsV1Memory = "/sys/fs/cgroup/memory";
const char* const GroupsV2 = "/sys/fs/cgroup";

std::string MiB(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / static_cast<double>(Mib));
    return text;
}

// The value of the line "<name> <number>" (or "<name>: <number> kB", times
// `unit`) of the file at `path`; false without one.
bool ReadNamedValue(const std::string& path, const std::string& name, uint64_t unit, uint64_t& value) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, name.size(), name) != 0) continue;
        std::istringstream rest(line.substr(name.size()));
        uint64_t number = 0;
        if (!(rest >> number)) return false;
        value = number * unit;
        return true;
    }
    return false;
}

// A file holding one number, or "max" (no limit); false when it holds neither.
bool ReadLimitFile(const std::string& path, uint64_t& value) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text)) return false;
    if (text == "max") {
        value = UINT64_MAX;
        return true;
    }
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') return false;
    value = number;
    return true;
}

// This process's memory group: the path of cgroup v1's memory controller, or
// of the v2 hierarchy (`v2` then true); false when /proc/self/cgroup names
// neither.
bool OwnMemoryGroup(std::string& path, bool& v2) {
    std::ifstream file(PlatformPaths::Resolve(OwnGroups));
    std::string line;
    bool found = false;
    while (std::getline(file, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (controllers.find(",memory,") != std::string::npos) {
            path = line.substr(second + 1);
            v2 = false;
            return true;
        }
        if (controllers == ",," && !found) {
            path = line.substr(second + 1);
            v2 = true;
            found = true;
        }
    }
    return found;
}

// The group's limit; false without one.
bool GroupLimit(const std::string& group, bool v2, uint64_t& limit) {
    if (!v2) {
        // The hierarchical limit counts the limits of the groups above.
        const std::string folder = PlatformPaths::Resolve(GroupsV1Memory) + (group == "/" ? "" : group);
        if (!ReadNamedValue(folder + "/memory.stat", "hierarchical_memory_limit ", 1, limit) &&
            !ReadLimitFile(folder + "/memory.limit_in_bytes", limit))
            return false;
        return limit < NoLimit;
    }
    limit = UINT64_MAX;
    for (std::string path = group; !path.empty();) {
        uint64_t value = 0;
        if (ReadLimitFile(PlatformPaths::Resolve(GroupsV2) + (path == "/" ? "" : path) + "/memory.max", value))
            limit = std::min(limit, value);
        if (path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return limit < NoLimit;
}

// Whether `folder` lies on a file system whose files take memory.
bool OnRamFileSystem(const std::string& folder) {
    struct statfs info;
    if (statfs(folder.c_str(), &info) != 0) return false;
    // The magic numbers are 32 bits; f_type is a signed int on 32-bit ARM,
    // where a wider cast would sign-extend RAMFS_MAGIC's top bit.
    const auto type = static_cast<uint32_t>(info.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// The anonymous memory this process holds now (its heap, its stacks).
uint64_t HeldNow() {
    uint64_t bytes = 0;
    ReadNamedValue("/proc/self/status", "RssAnon:", Kib, bytes);
    return bytes;
}

}  // namespace

MemoryLimit AvailableMemory() {
    MemoryLimit limit;
    uint64_t machine = 0;
    if (ReadNamedValue(PlatformPaths::Resolve(MachineMemory), "MemTotal:", Kib, machine)) {
        limit.known = true;
        limit.bytes = machine;
        limit.holder = "the machine";
    }
    std::string group;
    bool v2 = false;
    uint64_t groupBytes = 0;
    if (OwnMemoryGroup(group, v2) && GroupLimit(group, v2, groupBytes) && (!limit.known || groupBytes < machine)) {
        limit.known = true;
        limit.bytes = groupBytes;
        limit.holder = "memory group [" + group + "]";
    }
    uint64_t swap = 0;
    if (limit.known && ReadNamedValue(PlatformPaths::Resolve(MachineMemory), "SwapTotal:", Kib, swap) && swap > 0) {
        limit.bytes += swap;
        limit.holder += " and the machine's swap";
    }
    return limit;
}

DatabaseMemoryNeed DatabaseMemoryNeedOf(const std::string& diskPath, const std::string& runDirectory) {
    DatabaseMemoryNeed need;
    struct stat info;
    if (OnRamFileSystem(runDirectory) && stat(diskPath.c_str(), &info) == 0)
        need.workCopyBytes = static_cast<uint64_t>(info.st_size);
    const int64_t devices = StoredDeviceCount(diskPath);
    need.devices = devices > 0 ? static_cast<uint64_t>(devices) : 0;
    need.serverBytes = HeldNow() + SqlitePageCacheBytes;
    return need;
}

std::string DatabaseMemoryRefusal(const std::string& diskPath, const std::string& runDirectory,
                                  const DatabaseMemoryNeed& need, const MemoryLimit& limit) {
    if (!limit.known || need.Total() <= limit.bytes) return std::string();
    const std::string workCopy =
        need.workCopyBytes > 0 ? "its work copy " + MiB(need.workCopyBytes) + " in [" + runDirectory +
                                     "] (a RAM file system), "
                               : std::string();
    return "Database [" + diskPath + "] is not loaded: it needs at least " + MiB(need.Total()) + " (" + workCopy +
           std::to_string(need.devices) + " devices " + MiB(need.devices * DeviceBytes) + ", the server " +
           MiB(need.serverBytes) + ") where " + limit.holder + " allows " + MiB(limit.bytes) +
           "; loaded, it would get nimbra killed for want of memory. Start it with a smaller database or more memory";
}

void CheckDatabaseMemory(const std::string& diskPath, const std::string& runDirectory) {
    const MemoryLimit limit = AvailableMemory();
    if (!limit.known) return;
    const DatabaseMemoryNeed need = DatabaseMemoryNeedOf(diskPath, runDirectory);
    const std::string refusal = DatabaseMemoryRefusal(diskPath, runDirectory, need, limit);
    if (!refusal.empty())
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer", refusal, Exception::NoCode);
    LOG_INFO("Database [%s] needs at least %s (work copy %s, %llu devices %s, the server %s) of the %s %s allows",
             diskPath.c_str(), MiB(need.Total()).c_str(), MiB(need.workCopyBytes).c_str(),
             static_cast<unsigned long long>(need.devices), MiB(need.devices * DeviceBytes).c_str(),
             MiB(need.serverBytes).c_str(), MiB(limit.bytes).c_str(), limit.holder.c_str());
}
