#include "Utilities/BackgroundProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/WakeEvent.h"
#include "Utilities/WatchReport.h"

extern char** environ;

namespace {

// Exit status of the intermediate child when it could not make the program's process.
constexpr int NoProcessStatus = 255;
// Bytes of a script's first line that exec reads for its interpreter.
constexpr size_t ScriptHeadBytes = 256;
// The intermediate child looks this often whether a watched program ended.
constexpr int WatchStepMs = 20;

// How the intermediate child follows the program it starts: not at all
// (no exec-result pipe), or until it was executed and then watched for a
// while (`report` is the write end of the caller's pipe).
// `descriptorLimit`: the caller's limit on descriptor numbers.
struct Follow {
    const int* execResult = nullptr;
    int report = -1;
    uint32_t watchMs = 0;
    int descriptorLimit = 0;
};

// Descriptor numbers scanned at most where the kernel cannot close a range.
constexpr int DescriptorScanLimit = 65536;

// The limit on descriptor numbers, read before the fork.
int DescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(DescriptorScanLimit))
        return DescriptorScanLimit;
    return static_cast<int>(limit.rlim_cur);
}

// Closes the descriptors `from` to `to`; `last` says that `to` is the limit.
void CloseRange(int from, int to, bool last) {
    if (from > to) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(from), last ? ~0U : static_cast<unsigned>(to), 0U) == 0)
        return;
#else
    (void)last;
#endif
    for (int descriptor = from; descriptor <= to; ++descriptor) close(descriptor);
}

// Closes every descriptor above standard error but the ones in `keep`
// (ascending, -1 for none): the intermediate child and the program hold
// nothing of the caller's (its sockets, its run-directory lock) however long
// they run. Async-signal-safe.
void CloseAllBut(const int (&keep)[3], int limit) {
    int from = STDERR_FILENO + 1;
    for (int kept : keep) {
        if (kept < from) continue;
        CloseRange(from, kept - 1, false);
        from = kept + 1;
    }
    CloseRange(from, limit - 1, true);
}

// Looks every step whether the program ended, until `watchMs` have passed on
// the monotonic clock.
WatchReport Watch(pid_t program, uint32_t watchMs) {
    const uint64_t endMs = WatcherClockMs() + watchMs;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(program, &status, WNOHANG);
        if (ended == program) return WatchReport{WatchOutcome::Ended, 0, ExitStatusOf(status)};
        const uint64_t nowMs = WatcherClockMs();
        if (nowMs >= endMs) return WatchReport{WatchOutcome::Running, 0, 0};
        poll(nullptr, 0, static_cast<int>(std::min<uint64_t>(WatchStepMs, endMs - nowMs)));
    }
}

// The intermediate child: starts the program and ends, so that the program
// runs on without a parent that must wait for it, or, watching it, reports
// whether it runs and what the watch saw. Only calls that are safe between
// fork and exec in a threaded process.
[[noreturn]] void StartProgram(char* const* argv, const Follow& follow) {
    int keep[3] = {-1, -1, follow.report};
    if (follow.execResult != nullptr) {
        keep[0] = follow.execResult[0];
        keep[1] = follow.execResult[1];
    }
    std::sort(std::begin(keep), std::end(keep));
    CloseAllBut(keep, follow.descriptorLimit);
    if (follow.execResult == nullptr) {
        const pid_t program = fork();
        if (program == 0) {
            execvp(argv[0], argv);
            _exit(127);
        }
        _exit(program < 0 ? NoProcessStatus : 0);
    }
    const pid_t program = StartAndReport(argv, follow.execResult, follow.report);
    if (program > 0) WriteReport(follow.report, Watch(program, follow.watchMs));
    _exit(0);
}

// The intermediate child of a guarded watch becomes the watcher program
// (`argv`, its orders), which starts and watches the program; when it
// cannot be executed, it reports that nothing started.
[[noreturn]] void StartWatcher(char* const* argv, int report, int command, int descriptorLimit) {
    int keep[3] = {-1, std::min(report, command), std::max(report, command)};
    CloseAllBut(keep, descriptorLimit);
    // The watcher inherits the two pipes; it keeps them from what it starts.
    fcntl(report, F_SETFD, 0);
    fcntl(command, F_SETFD, 0);
    execve(argv[0], argv, environ);
    WriteReport(report, WatchReport{WatchOutcome::NotStarted, errno, 0});
    _exit(127);
}

// argv for execvp, built before the fork: between fork and exec only
// async-signal-safe calls are allowed in a threaded process.
std::vector<char*> ArgumentVector(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Waits for the intermediate child; its exit status, or -1.
int32_t Reap(pid_t child) {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == NoProcessStatus) return -1;
    return WEXITSTATUS(status);
}

// 0, or the intermediate child's status; -1 when no child could be made.
int32_t Start(const std::vector<std::string>& arguments) {
    std::vector<char*> argv = ArgumentVector(arguments);
    Follow follow;
    follow.descriptorLimit = DescriptorLimit();
    const pid_t child = fork();
    if (child == 0) StartProgram(argv.data(), follow);
    return child > 0 ? Reap(child) : -1;
}

void CloseBoth(const int* ends) {
    close(ends[0]);
    close(ends[1]);
}

// The next report of the intermediate child; `missing` when it ended without it.
WatchReport NextReport(int report, const WatchReport& missing) {
    WatchReport received = missing;
    if (ReadWhole(report, &received, sizeof received) != static_cast<ssize_t>(sizeof received)) return missing;
    return received;
}

// False when `wake` became readable before `report`.
bool ReportFirst(int report, int32_t wake) {
    pollfd waiting[2] = {{report, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready;
    do {
        ready = poll(waiting, wake >= 0 ? 2 : 1, -1);
    } while (ready < 0 && errno == EINTR);
    return !(ready > 0 && waiting[0].revents == 0);
}

// Writes one command to the watcher. A watcher that is gone (killed: its end
// of the pipe is closed) gives false, not the SIGPIPE that would end this
// process: the signal is blocked for this thread while it writes, and the
// one the write raised is taken.
bool WriteCommand(int32_t command, char what) {
    sigset_t brokenPipe;
    sigset_t before;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &before);
    ssize_t written;
    do {
        written = write(command, &what, 1);
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE) {
        const timespec none{0, 0};
        sigtimedwait(&brokenPipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written == 1;
}

}  // namespace

bool StartBackgroundProgram(const std::vector<std::string>& arguments) {
    return !arguments.empty() && Start(arguments) == 0;
}

WatchedProgram::WatchedProgram(const std::vector<std::string>& arguments, uint32_t watchMs) {
    Start(arguments, watchMs, nullptr);
}

WatchedProgram::WatchedProgram(const std::vector<std::string>& arguments, const ProgramGuard& guard) {
    Start(arguments, 0, &guard);
}

void WatchedProgram::Start(const std::vector<std::string>& arguments, uint32_t watchMs, const ProgramGuard* guard) {
    if (arguments.empty()) return;
    int report[2] = {-1, -1};
    // A copy of this process learns through `execResult` whether the program
    // was executed; a watcher program learns that itself, and hears its
    // owner through `command`.
    int execResult[2] = {-1, -1};
    int command[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) return;
    if (pipe2(guard != nullptr ? command : execResult, O_CLOEXEC) != 0) {
        CloseBoth(report);
        return;
    }
    WatcherOrders orders;
    if (guard != nullptr) {
        orders.guard = *guard;
        orders.owner = getpid();
        orders.report = report[1];
        orders.command = command[0];
        orders.watched = arguments;
    }
    const std::vector<std::string> started = guard != nullptr ? WatcherArguments(orders) : arguments;
    std::vector<char*> argv = ArgumentVector(started);
    const int descriptorLimit = DescriptorLimit();
    Follow follow;
    follow.execResult = execResult;
    follow.report = report[1];
    follow.watchMs = watchMs;
    follow.descriptorLimit = descriptorLimit;
    const pid_t child = fork();
    if (child == 0) {
        if (guard != nullptr) StartWatcher(argv.data(), report[1], command[0], descriptorLimit);
        StartProgram(argv.data(), follow);
    }
    close(report[1]);
    if (guard != nullptr)
        close(command[0]);
    else
        CloseBoth(execResult);
    const WatchReport noProcess{WatchOutcome::NotStarted, -1, 0};
    const WatchReport first = child > 0 ? NextReport(report[0], noProcess) : noProcess;
    result_.outcome = first.outcome;
    result_.error = first.error;
    result_.status = first.status;
    if (first.outcome == WatchOutcome::Running) {
        child_ = child;
        report_ = report[0];
        // The watcher watches while this end is open; without a program to
        // start it can only watch.
        if (guard != nullptr) command_ = command[1];
        guardable_ = guard != nullptr && !guard->program.empty();
        return;
    }
    close(report[0]);
    if (guard != nullptr) close(command[1]);
    if (child > 0) Reap(child);
}

WatchedProgram::~WatchedProgram() { Finish(true); }

WatchedStart WatchedProgram::Finish(bool cutShort) {
    if (report_ < 0 || guarding_) return result_;
    const WatchReport running{WatchOutcome::Running, 0, 0};
    if (cutShort && !WaitReadable({report_}, 0)) {
        // Cut short, the program runs on alone: ending the intermediate
        // child leaves it to the system.
        kill(child_, SIGKILL);
    } else {
        WatchReport watched = running;
        // A watcher program that closes the pipe without a report was killed.
        if (ReadWhole(report_, &watched, sizeof watched) != static_cast<ssize_t>(sizeof watched)) {
            watched = running;
            watcherGone_ = command_ >= 0;
        }
        result_.outcome = watched.outcome;
        result_.error = watched.error;
        result_.status = watched.status;
    }
    // A watcher that may stand guard ends once let go.
    if (command_ >= 0) close(command_);
    command_ = -1;
    close(report_);
    report_ = -1;
    Reap(child_);
    child_ = -1;
    return result_;
}

WatchedProgram::GuardAnswer WatchedProgram::StandGuard(uint32_t answerMs) {
    if (guarding_) return GuardAnswer::Stands;
    if (watcherGone_) return GuardAnswer::Gone;
    if (report_ < 0 || !guardable_) return GuardAnswer::NoGuard;
    const uint64_t askedMs = WatcherClockMs();
    if (!WriteCommand(command_, StandGuardCommand)) return GuardAnswer::Gone;
    for (;;) {
        const uint64_t waitedMs = WatcherClockMs() - askedMs;
        if (waitedMs >= answerMs || !WaitReadable({report_}, static_cast<int32_t>(answerMs - waitedMs)))
            return GuardAnswer::Silent;
        WatchReport said{WatchOutcome::NotStarted, 0, 0};
        if (ReadWhole(report_, &said, sizeof said) != static_cast<ssize_t>(sizeof said)) {
            watcherGone_ = true;
            return GuardAnswer::Gone;
        }
        if (said.outcome == WatchOutcome::Guarding) break;
        result_.outcome = said.outcome;
        result_.error = said.error;
        result_.status = said.status;
    }
    // The watcher now belongs to the guard; its end of the command pipe
    // closes with this process.
    guarding_ = true;
    close(report_);
    report_ = -1;
    return GuardAnswer::Stands;
}

bool WatchedProgram::SayStopping() {
    return report_ >= 0 && guardable_ && !guarding_ && WriteCommand(command_, StoppingCommand);
}

bool WatchedProgram::EndProgram() {
    if (report_ < 0 || command_ < 0 || guarding_) return false;
    const bool told = WriteCommand(command_, EndProgramCommand);
    // The watcher reports the end and leaves (or, gone already, closed the report).
    Finish(false);
    return told;
}

WatchedStart StartBackgroundProgramWatched(const std::vector<std::string>& arguments, uint32_t watchMs,
                                           int32_t wakeDescriptor) {
    WatchedProgram program(arguments, watchMs);
    const int32_t watch = program.Descriptor();
    const bool cutShort = watch >= 0 && !ReportFirst(watch, wakeDescriptor);
    return program.Finish(cutShort);
}

int32_t ProgramFileProblem(const std::string& path, std::string& interpreter) {
    interpreter.clear();
    if (::access(path.c_str(), X_OK) != 0) return errno;
    struct stat file;
    // Exec refuses anything but a file, a folder included.
    if (::stat(path.c_str(), &file) == 0 && !S_ISREG(file.st_mode)) return EACCES;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An executable that cannot be read here is left to exec.
    if (descriptor < 0) return 0;
    char head[ScriptHeadBytes];
    const ssize_t count = ReadWhole(descriptor, head, sizeof head);
    ::close(descriptor);
    if (count < 2 || head[0] != '#' || head[1] != '!') return 0;
    // As exec reads it: blanks, then the interpreter's path up to a blank or the line end.
    const std::string line(head + 2, static_cast<size_t>(count) - 2);
    const size_t start = line.find_first_not_of(" \t");
    // Without an interpreter exec refuses the file and the search hands it to the shell.
    if (start == std::string::npos || line[start] == '\n') return 0;
    interpreter = line.substr(start, line.find_first_of(" \t\n", start) - start);
    if (::access(interpreter.c_str(), X_OK) != 0) return errno;
    interpreter.clear();
    return 0;
}
