#include "Utilities/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool IsRegularFile(const struct stat& status) { return S_ISREG(status.st_mode); }

}  // namespace

FileOpening OpenRegularFile(const std::string& path, int32_t flags, mode_t mode, int32_t& descriptor) {
    descriptor = -1;
    struct stat status {};
    const bool exists = stat(path.c_str(), &status) == 0;
    if (exists && !IsRegularFile(status)) return FileOpening::NotRegular;
    if (!exists && (errno != ENOENT || (flags & O_CREAT) == 0)) return FileOpening::Unopened;
    // O_NONBLOCK: opening a FIFO that took the name meanwhile would wait for
    // its other end; a regular file ignores the flag.
    const int32_t opened = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (opened < 0) return FileOpening::Unopened;
    if (fstat(opened, &status) != 0 || !IsRegularFile(status)) {
        close(opened);
        return FileOpening::NotRegular;
    }
    descriptor = opened;
    return FileOpening::Regular;
}
