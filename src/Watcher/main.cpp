// nimbra-restart: the process that runs and watches the init script of a
// restart for nimbra and, when asked, stands guard after nimbra's end
// (Utilities/ProgramGuard.h). nimbra starts it with its orders in the
// arguments; it is a program file of its own so that a stop that finds
// nimbra by its program file or name (start-stop-daemon --exec, killall,
// pidof) does not find it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Utilities/ProgramGuard.h"
#include "Utilities/WatchReport.h"

namespace {

// The watcher looks this often whether the program ended and whether a claim
// file is held; the owner's end wakes it at once.
constexpr int LookEveryMs = 20;
// Room for a pid file's text.
constexpr size_t PidFileBytes = 32;

void SetDisposition(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

std::vector<char*> ArgumentVector(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    return argv;
}

// Whether another process holds a lock on one of `files`.
bool ClaimedByAnother(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) continue;
        const bool held = flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(descriptor);
        if (held) return true;
    }
    return false;
}

// Reads what the owner sent: `asked` once it asked for a guard; `ended` once
// its end of the pipe is closed (it ended, or let the watcher go).
void ReadCommands(int& command, bool& asked, bool& ended) {
    pollfd waiting{command, POLLIN, 0};
    while (command >= 0 && poll(&waiting, 1, 0) > 0) {
        char byte = 0;
        const ssize_t count = read(command, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count == 1) {
            asked = asked || byte == StandGuardCommand;
            continue;
        }
        close(command);
        command = -1;
        ended = true;
    }
}

// Sleeps until the next look, or until the owner's end of the command pipe
// says something (while it is open).
void AwaitNextLook(int command) {
    pollfd waiting{command, POLLIN, 0};
    poll(&waiting, command >= 0 ? 1 : 0, LookEveryMs);
}

// Whether the pid file names `owner`.
bool PidFileNames(const std::string& pidFile, pid_t owner) {
    const int descriptor = open(pidFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    char text[PidFileBytes];
    const ssize_t count = ReadWhole(descriptor, text, sizeof text);
    close(descriptor);
    uint64_t pid = 0;
    ssize_t at = 0;
    while (at < count && (text[at] == ' ' || text[at] == '\t')) ++at;
    const ssize_t digits = at;
    while (at < count && text[at] >= '0' && text[at] <= '9' && pid <= 0xFFFFFFFFU)
        pid = pid * 10U + static_cast<uint64_t>(text[at++] - '0');
    const bool ends = at == count || text[at] == '\n' || text[at] == ' ';
    return at > digits && ends && pid == static_cast<uint64_t>(owner);
}

// A pid file that named the owner names `started` instead (the owner has
// ended, so a file naming it was its own).
void RenamePidFile(const std::string& pidFile, pid_t owner, pid_t started) {
    if (pidFile.empty() || !PidFileNames(pidFile, owner)) return;
    const std::string text = std::to_string(started) + "\n";
    const std::string written = pidFile + ".new";
    const int descriptor = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    const bool whole = write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(descriptor);
    if (!whole || rename(written.c_str(), pidFile.c_str()) != 0) unlink(written.c_str());
}

// Starts the guard's program in a session of its own, as a daemon is
// started; the watcher does not wait for it.
void StartGuardedProgram(WatcherOrders& orders, const GuardWatch& watch, uint64_t nowMs) {
    ProgramGuard& guard = orders.guard;
    if (!guard.noteVariable.empty()) setenv(guard.noteVariable.c_str(), WriteGuardNote(watch, nowMs).c_str(), 1);
    std::vector<char*> argv = ArgumentVector(guard.program);
    if (fork() != 0) return;
    // Before the program runs, so that a stop by the pid file finds it.
    RenamePidFile(guard.pidFile, orders.owner, getpid());
    setsid();
    SetDisposition(SIGPIPE, SIG_DFL);
    const int input = open("/dev/null", O_RDONLY);
    if (input > STDIN_FILENO) {
        dup2(input, STDIN_FILENO);
        close(input);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

// Watches `program` and reports its end; once the owner asked for a guard
// and has ended, follows the guard. Returns when the watcher leaves.
void WatchAndGuard(WatcherOrders& orders, pid_t program) {
    GuardWatch watch;
    GuardLook look;
    int command = orders.command;
    for (;;) {
        const uint64_t nowMs = WatcherClockMs();
        int status = 0;
        look.programEnded = false;
        if (!watch.programEnded && waitpid(program, &status, WNOHANG) == program) {
            look.programEnded = true;
            look.status = ExitStatusOf(status);
            WriteReport(orders.report, WatchReport{WatchOutcome::Ended, 0, look.status});
        }
        ReadCommands(command, look.asked, look.ownerEnded);
        look.claimed = look.ownerEnded && ClaimedByAnother(orders.guard.claimFiles);
        const GuardStep step = GuardStepAfterLook(watch, look, orders.guard.deadlines, nowMs);
        if (step == GuardStep::StartProgram && !orders.guard.program.empty())
            StartGuardedProgram(orders, watch, nowMs);
        if (step != GuardStep::Wait) return;
        AwaitNextLook(command);
    }
}

}  // namespace

int main(int argc, char** argv) {
    WatcherOrders orders;
    std::string problem;
    if (!ReadWatcherOrders(std::vector<std::string>(argv + 1, argv + argc), orders, problem)) {
        std::fprintf(stderr, "nimbra-restart: %s (nimbra starts it for a restart)\n", problem.c_str());
        return 2;
    }
    // Neither the watched program nor the guard's holds the owner's pipes.
    fcntl(orders.report, F_SETFD, FD_CLOEXEC);
    fcntl(orders.command, F_SETFD, FD_CLOEXEC);
    int execResult[2] = {-1, -1};
    if (pipe2(execResult, O_CLOEXEC) != 0) {
        WriteReport(orders.report, WatchReport{WatchOutcome::NotStarted, -1, 0});
        return 0;
    }
    std::vector<char*> watched = ArgumentVector(orders.watched);
    const pid_t program = StartAndReport(watched.data(), execResult, orders.report);
    if (program <= 0) return 0;
    // A report written after the owner's end must not end the watcher (the
    // program started with the disposition the watcher had from the owner).
    SetDisposition(SIGPIPE, SIG_IGN);
    WatchAndGuard(orders, program);
    return 0;
}
