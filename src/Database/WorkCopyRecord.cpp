/*
 * Decides whether a database work copy left by a killed server may be continued, by keeping a
 * small note beside it. Now gathers the boot identity, the resolved disk path, the copy's device
 * and inode, and a list of disk-file states. Write stores these as keyed lines and replaces the
 * note file whole, and Read parses such a file back. WhyNotContinuing then checks a read note
 * against the present boot and files. A state is device, inode, size and modification time, then
 * either the change time or a '*' that SameState lets match any change time.
 */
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
// Owner read and write only; passed to ReplaceFile as the note's mode.
constexpr mode_t kRecordMode = 0600;
// Each key keeps its trailing space, so Read matches it as a prefix and takes the rest of the line
// as the value; a bare "boot" line matches no key and fails the read.
constexpr const char* kBootKey = "boot ";
constexpr const char* kDiskKey = "disk ";
constexpr const char* kCopyKey = "copy ";
constexpr const char* kStateKey = "state ";
// The change time of a state noted before a rename, which changes it.
constexpr const char* kAnyChangeTime = "*";

// Reads at most `limit` bytes of `path`: true with `text`, or false with
// `error` set (also when the file is longer).
bool ReadSmallFile(const std::string& path, size_t limit, std::string& text, std::string& error) {
    const int32_t descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return false;
    }
    // One byte more than the limit: a read that fills the buffer proves the file is longer than
    // `limit` without reading the rest of it.
    text.assign(limit + 1, '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::read(descriptor, &text[done], text.size() - done);
        // A read cut short by a signal is retried; end of file or any other failure ends the loop
        // with what was read so far.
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

std::string TimeText(const struct timespec& time) {
    // Seconds, a dot, then nanoseconds as a plain number: 17 s and 4 ns gives "17.4".
    return std::to_string(static_cast<int64_t>(time.tv_sec)) + "." + std::to_string(static_cast<int64_t>(time.tv_nsec));
}

// The state of `path` without its change time, ending in ':'; "" without one.
std::string StateWithoutChangeTime(const std::string& path, struct stat& info) {
    // Fills `info` for the caller, which adds the change time from it. Example: device 5, inode
    // 12, 300 bytes, modified at 17.4 gives "5:12:300:17.4:".
    if (::stat(path.c_str(), &info) != 0) return "";
    return std::to_string(static_cast<uint64_t>(info.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(info.st_ino)) +
           ":" + std::to_string(static_cast<int64_t>(info.st_size)) + ":" + TimeText(info.st_mtim) + ":";
}

// True when the noted state `noted` is the state `now`, its change time
// passed over where the note has any.
bool SameState(const std::string& noted, const std::string& now) {
    // Worked case: noted "5:12:300:17.4:*" against now "5:12:300:17.4:18.9". The prefix
    // "5:12:300:17.4:" matches and the rest, "18.9", holds no ':', so the states are the same. A
    // now with another size fails the prefix.
    if (noted == now) return true;
    const size_t any = std::strlen(kAnyChangeTime);
    if (noted.size() < any || noted.compare(noted.size() - any, any, kAnyChangeTime) != 0) return false;
    const std::string prefix = noted.substr(0, noted.size() - any);
    return now.compare(0, prefix.size(), prefix) == 0 && now.find(':', prefix.size()) == std::string::npos;
}

}  // namespace

std::string WorkCopyRecord::PathFor(const std::string& workPath) { return workPath + ".state"; }

std::string WorkCopyRecord::StateOf(const std::string& path) {
    struct stat info;
    const std::string state = StateWithoutChangeTime(path, info);
    // A missing or unreadable file stays "" rather than becoming a bare change time.
    return state.empty() ? state : state + TimeText(info.st_ctim);
}

std::string WorkCopyRecord::StateOfRenamed(const std::string& path) {
    struct stat info;
    const std::string state = StateWithoutChangeTime(path, info);
    // Noted before a save's rename: the '*' lets SameState accept this file after the rename has
    // changed its change time.
    return state.empty() ? state : state + kAnyChangeTime;
}

std::string WorkCopyRecord::FileIdentity(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return "";
    return std::to_string(static_cast<uint64_t>(info.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(info.st_ino));
}

std::string WorkCopyRecord::ThisBoot() {
    std::string text;
    std::string error;
    // A boot id that is missing or longer than 64 bytes gives an unknown boot, which
    // WhyNotContinuing never accepts.
    if (!ReadSmallFile(kBootIdPath, 64, text, error)) return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

WorkCopyRecord WorkCopyRecord::Now(const std::string& diskPath, const std::string& workPath,
                                   std::vector<std::string> states) {
    // Fields in declaration order: boot, diskFile, workCopy, diskStates.
    return WorkCopyRecord{ThisBoot(), ResolvedFilePath(diskPath), FileIdentity(workPath), std::move(states)};
}

bool WorkCopyRecord::Write(const std::string& path, std::string& error) const {
    // Each field is one line and Read splits on '\n', so a path holding a line break would split
    // into lines Read cannot match to this note. Only the disk path is checked here.
    if (diskFile.find('\n') != std::string::npos) {
        error = "the disk file's path holds a line break";
        return false;
    }
    std::string text = kBootKey + boot + "\n" + kDiskKey + diskFile + "\n" + kCopyKey + workCopy + "\n";
    for (const std::string& state : diskStates) text += kStateKey + state + "\n";
    // The whole text is built first and handed to ReplaceFile, whose nonzero result is an errno
    // value reported through strerror.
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
        // Every line, the last included, must end in '\n' as Write ends it; text that ends
        // mid-line is taken as a note cut short.
        if (end == std::string::npos) {
            error = "its last line is cut short";
            return false;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (StartsWith(line, kBootKey))
            boot = line.substr(std::strlen(kBootKey));
        else if (StartsWith(line, kDiskKey))
            diskFile = line.substr(std::strlen(kDiskKey));
        else if (StartsWith(line, kCopyKey))
            workCopy = line.substr(std::strlen(kCopyKey));
        else if (StartsWith(line, kStateKey))
            diskStates.push_back(line.substr(std::strlen(kStateKey)));
        else {
            error = "a line it does not know";
            return false;
        }
    }
    // An empty file also ends here, as it holds no lines.
    if (workCopy.empty()) {
        // A note of an earlier version names no work copy: nothing shows that
        // the copy is the one it was written for.
        error = "it names no work copy";
        return false;
    }
    return true;
}

std::string WorkCopyRecord::WhyNotContinuing(const std::string& diskPath, const std::string& workPath) const {
    // The boot is checked first: an unknown boot, here or in the note, never matches, so a note is
    // trusted only within the boot that wrote it.
    if (boot.empty() || boot != ThisBoot()) return "it was left before the machine last started";
    const std::string file = ResolvedFilePath(diskPath);
    if (file.empty() || diskFile != file) return "it continues [" + diskFile + "]";
    // Compared by device and inode, so a copy remade at the same path since the note was written
    // does not count.
    if (workCopy != FileIdentity(workPath)) return "it is not the copy its note was written for";
    const std::string now = StateOf(diskPath);
    const auto same = [&now](const std::string& noted) { return SameState(noted, now); };
    // The disk file must match at least one noted state; a missing disk file or a note with no
    // states refuses to continue.
    if (now.empty() || std::none_of(diskStates.begin(), diskStates.end(), same))
        return "the disk file was changed since it was saved";
    return "";
}

bool WorkCopyRecord::operator==(const WorkCopyRecord& other) const {
    return boot == other.boot && diskFile == other.diskFile && workCopy == other.workCopy &&
           diskStates == other.diskStates;
}
