#include "Database/WorkCopyRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Utilities/FileReplace.h"

namespace {

// The kernel's identity of the running boot: a new one after every start of
// the machine. Not a platform path: it is the kernel's own.
constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";
constexpr mode_t kRecordMode = 0600;
constexpr const char* kBootKey = "boot ";
constexpr const char* kDiskKey = "disk ";
constexpr const char* kStateKey = "state ";

// Reads at most `limit` bytes of `path`: true with `text`, or false with
// `error` set (also when the file is longer).
bool ReadSmallFile(const std::string& path, size_t limit, std::string& text, std::string& error) {
    const int32_t descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return false;
    }
    text.assign(limit + 1, '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::read(descriptor, &text[done], text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        done += static_cast<size_t>(count);
    }
    ::close(descriptor);
    if (done > limit) {
        error = "longer than " + std::to_string(limit) + " bytes";
        return false;
    }
    text.resize(done);
    return true;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

std::string WorkCopyRecord::PathFor(const std::string& workPath) { return workPath + ".state"; }

std::string WorkCopyRecord::StateOf(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return "";
    const std::string device = std::to_string(static_cast<uint64_t>(info.st_dev));
    return device + ":" + std::to_string(static_cast<uint64_t>(info.st_ino)) + ":" +
           std::to_string(static_cast<int64_t>(info.st_size)) + ":" +
           std::to_string(static_cast<int64_t>(info.st_mtim.tv_sec)) + "." +
           std::to_string(static_cast<int64_t>(info.st_mtim.tv_nsec));
}

std::string WorkCopyRecord::ThisBoot() {
    std::string text;
    std::string error;
    if (!ReadSmallFile(kBootIdPath, 64, text, error)) return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

WorkCopyRecord WorkCopyRecord::Now(const std::string& diskPath, std::vector<std::string> states) {
    return WorkCopyRecord{ThisBoot(), diskPath, std::move(states)};
}

bool WorkCopyRecord::Write(const std::string& path, std::string& error) const {
    if (diskPath.find('\n') != std::string::npos) {
        error = "the disk file's path holds a line break";
        return false;
    }
    std::string text = kBootKey + boot + "\n" + kDiskKey + diskPath + "\n";
    for (const std::string& state : diskStates) text += kStateKey + state + "\n";
    const int32_t failure = ReplaceFile(path, kRecordMode, [&text](int32_t descriptor) {
        return WriteAll(descriptor, text.data(), text.size());
    });
    if (failure == 0) return true;
    error = std::strerror(failure);
    return false;
}

bool WorkCopyRecord::Read(const std::string& path, std::string& error) {
    std::string text;
    if (!ReadSmallFile(path, MaxBytes, text, error)) return false;
    *this = WorkCopyRecord();
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            error = "its last line is cut short";
            return false;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (StartsWith(line, kBootKey))
            boot = line.substr(std::strlen(kBootKey));
        else if (StartsWith(line, kDiskKey))
            diskPath = line.substr(std::strlen(kDiskKey));
        else if (StartsWith(line, kStateKey))
            diskStates.push_back(line.substr(std::strlen(kStateKey)));
        else {
            error = "a line it does not know";
            return false;
        }
    }
    return true;
}

std::string WorkCopyRecord::WhyNotContinuing(const std::string& path) const {
    if (boot.empty() || boot != ThisBoot()) return "it was left before the machine last started";
    if (diskPath != path) return "it continues [" + diskPath + "]";
    const std::string now = StateOf(path);
    if (now.empty() || std::find(diskStates.begin(), diskStates.end(), now) == diskStates.end())
        return "the disk file was changed since it was saved";
    return "";
}

bool WorkCopyRecord::operator==(const WorkCopyRecord& other) const {
    return boot == other.boot && diskPath == other.diskPath && diskStates == other.diskStates;
}
