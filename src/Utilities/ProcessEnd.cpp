/*
 * Decides whether a process has ended from its /proc status text. A missing entry counts as ended.
 * Otherwise the State and Threads lines are read, and only a zombie or dead state with at most one
 * thread counts as ended.
 */
#include "Utilities/ProcessEnd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "Utilities/WatchReport.h"

namespace {

// The value after `key` ("State:", "Threads:") at the start of a line of a
// /proc status text, or nullptr.
const char* ValueOf(const char* status, const char* key) {
    const size_t length = std::strlen(key);
    for (const char* line = status; line != nullptr && *line != 0;) {
        if (std::strncmp(line, key, length) == 0) {
            const char* value = line + length;
            while (*value == ' ' || *value == '\t') ++value;
            return value;
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    return nullptr;
}

}  // namespace

bool ProcessHasEnded(pid_t pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    // Any other open error counts as not ended.
    if (descriptor < 0) return errno == ENOENT || errno == ESRCH;
    char status[4096];
    // One byte is held back for the NUL written after the text, which ValueOf's string searches
    // need.
    const ssize_t count = ReadWhole(descriptor, status, sizeof status - 1);
    close(descriptor);
    // Reaped between the open and the read.
    if (count < 0) return errno == ESRCH;
    status[count] = 0;
    const char* state = ValueOf(status, "State:");
    const char* threads = ValueOf(status, "Threads:");
    // Without both lines, only an empty read counts as ended.
    if (state == nullptr || threads == nullptr) return count == 0;
    const bool zombie = *state == 'Z' || *state == 'X';
    uint32_t running = 0;
    // The cap stops the digits before the count can overflow uint32_t.
    for (; *threads >= '0' && *threads <= '9' && running < 100000; ++threads)
        running = running * 10 + static_cast<uint32_t>(*threads - '0');
    return zombie && running <= 1;
}
