#include "NetworkServer/RunDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"

namespace {

// The holder's state, the lock file's first byte. A file without it (empty,
// as a server of an earlier version leaves it) says serving.
constexpr char ServingMark = 'R';
constexpr char StoppingMark = 'S';
// How often a server waiting for a stopping holder tries the lock again.
constexpr uint32_t RetryMs = 50;

RunDirectoryLock::HolderState StateSaidIn(int32_t fd) {
    char mark = 0;
    const ssize_t count = pread(fd, &mark, 1, 0);
    return count == 1 && mark == StoppingMark ? RunDirectoryLock::HolderState::Stopping
                                              : RunDirectoryLock::HolderState::Serving;
}

}  // namespace

RunDirectoryLock::~RunDirectoryLock() { Release(); }

std::string RunDirectoryLock::LockFilePath(const std::string& runDirectory) {
    return runDirectory + "/lora/nimbra.db.lock";
}

RunDirectoryLock::Outcome RunDirectoryLock::TryLock(const std::string& runDirectory, int32_t& fd) {
    fd = -1;
    const std::string folder = runDirectory + "/lora";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        errorCode_ = errno;
        return Outcome::Failed;
    }
    fd = open(LockFilePath(runDirectory).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        errorCode_ = errno;
        return Outcome::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        errorCode_ = errno;
        return errorCode_ == EWOULDBLOCK ? Outcome::HeldByAnother : Outcome::Failed;
    }
    errorCode_ = 0;
    return Outcome::Taken;
}

RunDirectoryLock::Outcome RunDirectoryLock::Acquire(const std::string& runDirectory) {
    return AcquireOnceFree(runDirectory, 0, -1, nullptr);
}

RunDirectoryLock::Outcome RunDirectoryLock::AcquireOnceFree(const std::string& runDirectory, uint32_t waitMs,
                                                            int32_t wakeDescriptor,
                                                            const std::function<void()>& waiting) {
    Release();
    const uint64_t startMs = MonotonicMs();
    for (bool first = true;; first = false) {
        int32_t fd = -1;
        const Outcome outcome = TryLock(runDirectory, fd);
        if (outcome == Outcome::Taken) {
            fd_ = fd;
            Announce(HolderState::Serving);
            return outcome;
        }
        const bool stopping = outcome == Outcome::HeldByAnother && StateSaidIn(fd) == HolderState::Stopping;
        if (fd >= 0) close(fd);
        if (!stopping) return outcome;
        if (MonotonicMs() - startMs >= waitMs) return Outcome::HolderStillStopping;
        if (first && waiting) waiting();
        if (WaitReadable({wakeDescriptor}, static_cast<int32_t>(RetryMs))) return Outcome::HolderStillStopping;
    }
}

void RunDirectoryLock::Release() {
    const int32_t fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
}

void RunDirectoryLock::Announce(HolderState state) {
    const int32_t fd = fd_.load();
    if (fd < 0) return;
    const char mark = state == HolderState::Stopping ? StoppingMark : ServingMark;
    (void)!pwrite(fd, &mark, 1, 0);
}

namespace {

// Made before main, so that a signal handler never makes it.
RunDirectoryLock& serverRunDirectory = *new RunDirectoryLock();

}  // namespace

RunDirectoryLock& ServerRunDirectory() { return serverRunDirectory; }
