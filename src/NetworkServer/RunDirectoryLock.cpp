#include "NetworkServer/RunDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"

namespace {

// The holder's state, the lock file's first byte. A file without either
// (empty, as a server of an earlier version leaves it) says nothing.
constexpr char ServingMark = 'R';
constexpr char StoppingMark = 'S';
// How often a server waiting for a stopping holder tries the lock again.
constexpr uint32_t RetryMs = 50;

enum class SaidState { Serving, Stopping, Nothing };

SaidState StateSaidIn(int32_t fd) {
    char mark = 0;
    if (pread(fd, &mark, 1, 0) != 1) return SaidState::Nothing;
    if (mark == ServingMark) return SaidState::Serving;
    return mark == StoppingMark ? SaidState::Stopping : SaidState::Nothing;
}

int32_t OpenInFolder(const std::string& path) { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// A waiting server's sign to the holder: a shared lock on the successor file,
// taken once the holder's probe does not hold it at that moment.
class SuccessorSign {
public:
    explicit SuccessorSign(std::string path) : path_(std::move(path)) {}
    ~SuccessorSign() {
        if (fd_ >= 0) close(fd_);
    }
    SuccessorSign(const SuccessorSign&) = delete;
    SuccessorSign& operator=(const SuccessorSign&) = delete;

    void Give() {
        if (shown_) return;
        if (fd_ < 0) fd_ = OpenInFolder(path_);
        shown_ = fd_ >= 0 && flock(fd_, LOCK_SH | LOCK_NB) == 0;
    }

private:
    std::string path_;
    int32_t fd_ = -1;
    bool shown_ = false;
};

}  // namespace

RunDirectoryLock::~RunDirectoryLock() { Release(); }

std::string RunDirectoryLock::LockFilePath(const std::string& runDirectory) {
    return runDirectory + "/lora/nimbra.db.lock";
}

std::string RunDirectoryLock::SuccessorFilePath(const std::string& runDirectory) {
    return runDirectory + "/lora/nimbra.db.successor";
}

RunDirectoryLock::Outcome RunDirectoryLock::TryLock(const std::string& runDirectory, int32_t& fd) {
    fd = -1;
    const std::string folder = runDirectory + "/lora";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        errorCode_ = errno;
        return Outcome::Failed;
    }
    fd = OpenInFolder(LockFilePath(runDirectory));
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
                                                            const std::function<void(WaitedHolder)>& waiting) {
    Release();
    const uint64_t startMs = MonotonicMs();
    SuccessorSign sign(SuccessorFilePath(runDirectory));
    for (bool first = true;; first = false) {
        int32_t fd = -1;
        const Outcome outcome = TryLock(runDirectory, fd);
        if (outcome == Outcome::Taken) {
            fd_ = fd;
            directory_ = runDirectory;
            Announce(HolderState::Serving);
            return outcome;
        }
        const SaidState said = outcome == Outcome::HeldByAnother ? StateSaidIn(fd) : SaidState::Serving;
        if (fd >= 0) close(fd);
        if (said == SaidState::Serving) return outcome;
        const Outcome givenUp = said == SaidState::Stopping ? Outcome::HolderStillStopping : Outcome::HeldByAnother;
        if (MonotonicMs() - startMs >= waitMs) return givenUp;
        sign.Give();
        if (first && waiting) waiting(said == SaidState::Stopping ? WaitedHolder::Stopping : WaitedHolder::EarlierVersion);
        if (WaitReadable({wakeDescriptor}, static_cast<int32_t>(RetryMs))) return givenUp;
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

bool RunDirectoryLock::SuccessorWaits() const {
    if (fd_.load() < 0) return false;
    const int32_t fd = OpenInFolder(SuccessorFilePath(directory_));
    if (fd < 0) return false;
    const bool waits = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return waits;
}

std::vector<std::string> RunDirectoryLock::ClaimFiles() const {
    if (fd_.load() < 0) return {};
    return {LockFilePath(directory_), SuccessorFilePath(directory_)};
}

namespace {

// Made before main, so that a signal handler never makes it.
RunDirectoryLock& serverRunDirectory = *new RunDirectoryLock();

}  // namespace

RunDirectoryLock& ServerRunDirectory() { return serverRunDirectory; }
