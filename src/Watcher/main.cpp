// nimbra-restart: the process that runs and watches the init script of a
// restart for nimbra and, when asked, stands guard after nimbra's end
// (Utilities/ProgramGuard.h), with a second guard that stands in should it
// be killed; or, when nimbra refuses the restart, ends the script with what
// it started in its process group. nimbra starts it with its orders in the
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
#include <cstring>
#include <string>
#include <vector>

#include "Utilities/PidFile.h"
#include "Utilities/ProcessEnd.h"
#include "Utilities/ProgramGuard.h"
#include "Utilities/WatchReport.h"

namespace {

// The watcher looks this often whether the program ended and whether a claim
// file is held; the owner's end wakes it at once.
constexpr int LookEveryMs = 20;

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

// What the owner sent: `asked` once it asked for a guard, `stopping` once it
// said it stops for the program, `end` once it asked to end the program;
// `ended` once its end of the pipe is closed (it ended, or let the watcher
// go).
struct OwnerSaid {
    bool asked = false;
    bool stopping = false;
    bool end = false;
    bool ended = false;
    // Whether it counts as having asked for a guard: it asked, or it ended
    // without a word after it said it stops (killed before it could ask).
    bool Guarded() const { return asked || (stopping && ended && !end); }
};

void ReadCommands(int& command, OwnerSaid& said) {
    pollfd waiting{command, POLLIN, 0};
    while (command >= 0 && poll(&waiting, 1, 0) > 0) {
        char byte = 0;
        const ssize_t count = read(command, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count == 1) {
            said.asked = said.asked || byte == StandGuardCommand;
            said.stopping = said.stopping || byte == StoppingCommand;
            said.end = said.end || byte == EndProgramCommand;
            continue;
        }
        close(command);
        command = -1;
        said.ended = true;
    }
}

// Sleeps until the next look, or until one of `descriptors` (-1: none) says
// something.
void AwaitNextLook(int first, int second = -1) {
    pollfd waiting[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    poll(waiting, 2, LookEveryMs);
}

// A pid file that named the owner names `started` instead (the owner has
// ended, so a file naming it was its own).
void RenamePidFile(const std::string& pidFile, pid_t owner, pid_t started) {
    if (!pidFile.empty() && PidNamedIn(pidFile) == owner) WritePidFile(pidFile, started);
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

// Ends the program and what runs in its process group at once (the owner
// refused what the program was to do: nothing of it may go on), reports its
// end and returns. A program already reaped was reported; its group is left,
// as its id may be another's by now.
void EndProgram(const WatcherOrders& orders, pid_t program, bool reaped) {
    if (reaped) return;
    kill(-program, SIGKILL);
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    WriteReport(orders.report, WatchReport{WatchOutcome::Ended, 0, ExitStatusOf(status)});
}

// What the watcher tells its second guard, two bytes at a time: the program
// ended (with its status), or the watcher is done (it left or started the
// program). The second guard stands in when the pipe closes without Done.
constexpr char ProgramEndedNews = 'P';
constexpr char DoneNews = 'D';

void Tell(int second, char what, int32_t status) {
    if (second < 0) return;
    const char news[2] = {what, static_cast<char>(status & 0xFF)};
    (void)!write(second, news, sizeof news);
}

bool Readable(int descriptor) {
    pollfd waiting{descriptor, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
}

// The second guard: a copy of the watcher made when the owner asked for a
// guard, in a session of its own. It follows the guard's rule on what it sees
// itself and what the watcher tells it, and acts only once the watcher has
// ended without saying it is done. Never returns.
[[noreturn]] void StandIn(WatcherOrders& orders, pid_t program, GuardWatch watch, OwnerSaid said, int command,
                          int watcher) {
    setsid();
    // Only the watcher reports to the owner.
    close(orders.report);
    GuardLook look;
    look.asked = true;
    bool watcherGone = false;
    for (;;) {
        const uint64_t nowMs = WatcherClockMs();
        look.programEnded = false;
        char news[2];
        while (!watcherGone && Readable(watcher)) {
            const ssize_t count = ReadWhole(watcher, news, sizeof news);
            if (count == static_cast<ssize_t>(sizeof news) && news[0] == DoneNews) _exit(0);
            if (count == static_cast<ssize_t>(sizeof news) && news[0] == ProgramEndedNews) {
                look.programEnded = true;
                look.status = static_cast<unsigned char>(news[1]);
                continue;
            }
            watcherGone = true;
        }
        if (watcherGone && !watch.programEnded && !look.programEnded && ProcessHasEnded(program)) {
            look.programEnded = true;
            look.status = UnknownStatus;
        }
        ReadCommands(command, said);
        look.ownerEnded = said.ended;
        // Not while the watcher looks: each would take the other's instant
        // on a claim file's lock for a server's claim.
        look.claimed = watcherGone && look.ownerEnded && ClaimedByAnother(orders.guard.claimFiles);
        const GuardStep step = GuardStepAfterLook(watch, look, orders.guard.deadlines, nowMs);
        if (watcherGone && step == GuardStep::StartProgram && !orders.guard.program.empty())
            StartGuardedProgram(orders, watch, nowMs);
        if (watcherGone && step != GuardStep::Wait) _exit(0);
        AwaitNextLook(command, watcherGone ? -1 : watcher);
    }
}

// Makes the second guard, which starts from what the watcher has seen; the
// descriptor the watcher tells it through, or -1 when it could not be made.
int StartSecondGuard(WatcherOrders& orders, pid_t program, const GuardWatch& watch, const OwnerSaid& said,
                     int command) {
    int news[2] = {-1, -1};
    if (pipe2(news, O_CLOEXEC) != 0) return -1;
    const pid_t second = fork();
    if (second == 0) {
        close(news[1]);
        StandIn(orders, program, watch, said, command, news[0]);
    }
    close(news[0]);
    if (second > 0) return news[1];
    close(news[1]);
    return -1;
}

// Watches `program` and reports its end; once the owner asked for a guard
// and has ended, follows the guard. Ends the program when the owner asks.
// Returns when the watcher leaves.
void WatchAndGuard(WatcherOrders& orders, pid_t program) {
    GuardWatch watch;
    GuardLook look;
    OwnerSaid said;
    int command = orders.command;
    int second = -1;
    for (;;) {
        const uint64_t nowMs = WatcherClockMs();
        int status = 0;
        look.programEnded = false;
        if (!watch.programEnded && waitpid(program, &status, WNOHANG) == program) {
            look.programEnded = true;
            look.status = ExitStatusOf(status);
            WriteReport(orders.report, WatchReport{WatchOutcome::Ended, 0, look.status});
            Tell(second, ProgramEndedNews, look.status);
        }
        ReadCommands(command, said);
        if (said.end && !said.asked) {
            EndProgram(orders, program, watch.programEnded || look.programEnded);
            return;
        }
        const bool newlyAsked = said.Guarded() && !look.asked;
        look.asked = said.Guarded();
        look.ownerEnded = said.ended;
        look.claimed = look.ownerEnded && ClaimedByAnother(orders.guard.claimFiles);
        const GuardStep step = GuardStepAfterLook(watch, look, orders.guard.deadlines, nowMs);
        if (step == GuardStep::StartProgram && !orders.guard.program.empty())
            StartGuardedProgram(orders, watch, nowMs);
        if (step != GuardStep::Wait) {
            Tell(second, DoneNews, 0);
            return;
        }
        if (newlyAsked) {
            if (!orders.guard.program.empty()) second = StartSecondGuard(orders, program, watch, said, command);
            // The owner ends once it has heard this (one that ended hears nothing).
            if (!said.ended) WriteReport(orders.report, WatchReport{WatchOutcome::Guarding, 0, 0});
        }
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
    // The program leads a group of its own, so that what it starts ends with it when the owner asks.
    const pid_t program = StartAndReport(watched.data(), execResult, orders.report, true);
    if (program <= 0) return 0;
    // A report written after the owner's end must not end the watcher (the
    // program started with the disposition the watcher had from the owner).
    SetDisposition(SIGPIPE, SIG_IGN);
    WatchAndGuard(orders, program);
    return 0;
}
