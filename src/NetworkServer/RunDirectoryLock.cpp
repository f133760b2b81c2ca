#include "NetworkServer/RunDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Utilities/ProcessEnd.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"

namespace {

// The holder's state, the lock file's first byte. A file without one of
// them (empty, as a server of an earlier version leaves it) says nothing.
constexpr char StartingMark = 'T';
constexpr char ServingMark = 'R';
constexpr char StoppingMark = 'S';
// How often a server waiting for a stopping holder tries the lock again.
constexpr uint32_t RetryMs = 50;

char MarkOf(RunDirectoryLock::HolderState state) {
    switch (state) {
        case RunDirectoryLock::HolderState::Starting:
            return StartingMark;
        case RunDirectoryLock::HolderState::Serving:
            return ServingMark;
        case RunDirectoryLock::HolderState::Stopping:
            break;
    }
    return StoppingMark;
}

enum class SaidState { Starting, Serving, Stopping, Nothing };

SaidState StateSaidIn(int32_t fd) {
    char mark = 0;
    if (pread(fd, &mark, 1, 0) != 1) return SaidState::Nothing;
    switch (mark) {
        case StartingMark:
            return SaidState::Starting;
        case ServingMark:
            return SaidState::Serving;
        case StoppingMark:
            return SaidState::Stopping;
        default:
            return SaidState::Nothing;
    }
}

// The holder's pid, the decimal text after its mark (0 when there is none:
// a server of an earlier version writes no pid).
int32_t HolderPidIn(int32_t fd) {
    char text[16] = {};
    const ssize_t count = pread(fd, text, sizeof text - 1, 1);
    int32_t pid = 0;
    for (ssize_t at = 0; at < count && text[at] >= '0' && text[at] <= '9' && pid < 100000000; ++at)
        pid = pid * 10 + (text[at] - '0');
    return pid;
}

// Whether the last holder of the free lock file `fd`, another process, ended
// without its closing, which says Stopping: its file still says it was
// starting or serving.
bool EndedWithoutClosing(int32_t fd) {
    const SaidState said = StateSaidIn(fd);
    return (said == SaidState::Starting || said == SaidState::Serving) && HolderPidIn(fd) != getpid();
}

int32_t OpenInFolder(const std::string& path) { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// Whether a server waits to take the folder over: it holds a shared lock on
// the successor file.
bool SuccessorSignShown(const std::string& runDirectory) {
    const int32_t fd = OpenInFolder(RunDirectoryLock::SuccessorFilePath(runDirectory));
    if (fd < 0) return false;
    const bool shown = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return shown;
}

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

RunDirectoryLock::Outcome RunDirectoryLock::AcquireOnceFree(const std::string& runDirectory, HolderWaits waits,
                                                            int32_t wakeDescriptor,
                                                            const std::function<void(WaitedHolder)>& waiting,
                                                            HolderState taken) {
    Release();
    previousHolder_ = 0;
    const uint64_t startMs = MonotonicMs();
    SuccessorSign sign(SuccessorFilePath(runDirectory));
    for (bool first = true;; first = false) {
        int32_t fd = -1;
        const Outcome outcome = TryLock(runDirectory, fd);
        if (outcome == Outcome::Taken) {
            fd_ = fd;
            directory_ = runDirectory;
            // The mark and this server's pid, in one write.
            const std::string said = MarkOf(taken) + std::to_string(getpid()) + "\n";
            (void)!pwrite(fd, said.data(), said.size(), 0);
            return outcome;
        }
        const SaidState said = outcome == Outcome::HeldByAnother ? StateSaidIn(fd) : SaidState::Serving;
        if (said == SaidState::Stopping) previousHolder_ = HolderPidIn(fd);
        if (fd >= 0) close(fd);
        if (said == SaidState::Serving || said == SaidState::Starting) return outcome;
        const bool stopping = said == SaidState::Stopping;
        const Outcome givenUp = stopping ? Outcome::HolderStillStopping : Outcome::HeldByAnother;
        if (MonotonicMs() - startMs >= (stopping ? waits.stoppingMs : waits.earlierVersionMs)) return givenUp;
        sign.Give();
        if (first && waiting) waiting(stopping ? WaitedHolder::Stopping : WaitedHolder::EarlierVersion);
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
    const char mark = MarkOf(state);
    (void)!pwrite(fd, &mark, 1, 0);
}

bool RunDirectoryLock::SuccessorWaits() const {
    if (fd_.load() < 0) return false;
    return SuccessorSignShown(directory_);
}

void RunDirectoryLock::AwaitPreviousHolderEnd(uint32_t waitMs) const {
    if (previousHolder_ <= 0 || previousHolder_ == getpid()) return;
    const uint64_t startMs = MonotonicMs();
    while (!ProcessHasEnded(previousHolder_) && MonotonicMs() - startMs < waitMs) SleepMs(RetryMs / 5);
}

RunDirectoryLock::Taker RunDirectoryLock::TakerOf(const std::string& runDirectory) {
    // The sign first: a waiting server shows it until it holds the folder,
    // so one that takes the folder between the two looks is still found.
    const bool waits = SuccessorSignShown(runDirectory);
    const int32_t fd = open(LockFilePath(runDirectory).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return waits ? Taker::Waiting : Taker::Gone;
    Taker taker;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        taker = waits ? Taker::Waiting : EndedWithoutClosing(fd) ? Taker::Killed : Taker::Gone;
    else
        taker = StateSaidIn(fd) == SaidState::Serving ? Taker::Serving : Taker::Starting;
    close(fd);
    return taker;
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
