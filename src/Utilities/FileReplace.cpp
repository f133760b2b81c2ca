#include "Utilities/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Makes the rename itself durable; a folder that cannot be synced is no failure.
void SyncFolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int32_t descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    ::fsync(descriptor);
    ::close(descriptor);
}

}  // namespace

int32_t WriteAll(int32_t descriptor, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::write(descriptor, bytes + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return EIO;
        done += static_cast<size_t>(count);
    }
    return 0;
}

int32_t ReplaceFile(const std::string& path, mode_t mode, const std::function<int32_t(int32_t descriptor)>& fill) {
    std::string temporary = path + ".XXXXXX";
    const int32_t descriptor = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (descriptor < 0) return errno;
    int32_t error = ::fchmod(descriptor, mode) == 0 ? 0 : errno;
    if (error == 0) error = fill(descriptor);
    if (error == 0 && ::fsync(descriptor) != 0) error = errno;
    if (::close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    SyncFolderOf(path);
    return 0;
}
