#include "NetworkServer/RunDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

RunDirectoryLock::~RunDirectoryLock() { Release(); }

std::string RunDirectoryLock::LockFilePath(const std::string& runDirectory) {
    return runDirectory + "/lora/nimbra.db.lock";
}

RunDirectoryLock::Outcome RunDirectoryLock::Acquire(const std::string& runDirectory) {
    Release();
    const std::string folder = runDirectory + "/lora";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        errorCode_ = errno;
        return Outcome::Failed;
    }
    int32_t fd = open(LockFilePath(runDirectory).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        errorCode_ = errno;
        return Outcome::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        errorCode_ = errno;
        close(fd);
        return errorCode_ == EWOULDBLOCK ? Outcome::HeldByAnother : Outcome::Failed;
    }
    fd_ = fd;
    errorCode_ = 0;
    return Outcome::Taken;
}

void RunDirectoryLock::Release() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}
