#include "Utilities/PidFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "Utilities/FileReplace.h"
#include "Utilities/WatchReport.h"

namespace {

// Room for a pid file's text: a pid has at most ten digits.
constexpr size_t PidFileBytes = 32;
// The largest pid Linux hands out (PID_MAX_LIMIT on 64-bit machines).
constexpr uint64_t LargestPid = 4194304;

}  // namespace

pid_t PidNamedIn(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    char text[PidFileBytes];
    const ssize_t count = ReadWhole(descriptor, text, sizeof text);
    close(descriptor);
    ssize_t at = 0;
    while (at < count && (text[at] == ' ' || text[at] == '\t')) ++at;
    const ssize_t digits = at;
    uint64_t pid = 0;
    while (at < count && text[at] >= '0' && text[at] <= '9' && pid <= LargestPid)
        pid = pid * 10U + static_cast<uint64_t>(text[at++] - '0');
    const bool ends = at == count || text[at] == '\n' || text[at] == ' ';
    return at > digits && ends && pid <= LargestPid ? static_cast<pid_t>(pid) : 0;
}

int32_t WritePidFile(const std::string& path, pid_t pid) {
    const std::string text = std::to_string(pid) + "\n";
    return ReplaceFile(path, 0644, [&text](int32_t descriptor) { return WriteAll(descriptor, text.data(), text.size()); });
}
