#include "Utilities/ProgramGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

extern char** environ;

namespace {

// The watcher looks this often whether the program ended and whether a claim
// file is held; the owner's end wakes it at once.
constexpr int LookEveryMs = 20;
// Room for the note's four numbers.
constexpr size_t NoteBytes = 64;
// Room for a pid file's text.
constexpr size_t PidFileBytes = 32;

void SetDisposition(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

// Appends `value` in decimal at `at`, up to `end`; returns where it ended.
// Async-signal-safe.
char* AppendNumber(char* at, char* end, uint64_t value) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && at < end) *at++ = digits[--count];
    return at;
}

// Whether another process holds a lock on one of `files`. The file is
// opened for reading only: the owner's signal handlers, still installed in
// the watcher, write to descriptor numbers it had, which this one may reuse.
bool ClaimedByAnother(const char* const* files) {
    for (; *files != nullptr; ++files) {
        const int descriptor = open(*files, O_RDONLY | O_CLOEXEC);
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

}  // namespace

uint64_t WatcherClockMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000U + static_cast<uint64_t>(now.tv_nsec) / 1000000U;
}

int32_t ExitStatusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

GuardStep GuardStepAfterLook(GuardWatch& watch, const GuardLook& look, GuardRule rule, uint64_t nowMs) {
    if (look.programEnded && !watch.programEnded) {
        watch.programEnded = true;
        watch.status = look.status;
        watch.programEndedMs = nowMs;
    }
    if (look.ownerEnded && !watch.ownerEnded) {
        if (!look.asked) return GuardStep::Leave;
        watch.ownerEnded = true;
        watch.ownerEndedMs = nowMs;
    }
    if (!watch.ownerEnded || nowMs - watch.ownerEndedMs < OwnerLocksReleasedMs) return GuardStep::Wait;
    watch.claimed = look.claimed;
    return rule(watch, nowMs);
}

bool ReadGuardNote(const std::string& text, GuardNote& note) {
    std::istringstream fields(text);
    uint32_t ended = 2;
    int32_t status = -1;
    uint64_t programEndedAgoMs = 0;
    uint64_t ownerEndedAgoMs = 0;
    std::string rest;
    if (!(fields >> ended >> status >> programEndedAgoMs >> ownerEndedAgoMs) || ended > 1 || status < 0 ||
        (fields >> rest))
        return false;
    note.programEnded = ended == 1;
    note.status = status;
    note.programEndedAgoMs = programEndedAgoMs;
    note.ownerEndedAgoMs = ownerEndedAgoMs;
    return true;
}

// Pointers into memory that the watcher's copy keeps.
struct GuardPlan::Storage {
    GuardRule rule = nullptr;
    int command = -1;
    pid_t owner = 0;
    std::vector<const char*> claimFiles;  // ends with a null
    std::vector<std::string> programTexts;
    std::vector<char*> argv;
    std::vector<char*> envp;
    // The note variable's entry of `envp`: its name and "=", then room for
    // the note.
    std::vector<char> note;
    size_t noteStart = 0;
    std::string watcherName;  // empty: the owner's
    std::string pidFile;      // empty: none
    std::string pidFileNew;
    uint64_t (*clock)() = nullptr;

    // The note of what the guard saw, as ReadGuardNote reads it.
    void WriteNote(const GuardWatch& watch, uint64_t nowMs) {
        char* at = note.data() + noteStart;
        char* const end = note.data() + note.size() - 1;
        at = AppendNumber(at, end, watch.programEnded ? 1 : 0);
        if (at < end) *at++ = ' ';
        at = AppendNumber(at, end, static_cast<uint64_t>(watch.status < 0 ? 0 : watch.status));
        if (at < end) *at++ = ' ';
        at = AppendNumber(at, end, watch.programEnded ? nowMs - watch.programEndedMs : 0);
        if (at < end) *at++ = ' ';
        at = AppendNumber(at, end, nowMs - watch.ownerEndedMs);
        *at = '\0';
    }

    // Whether the pid file names the owner.
    bool PidFileNamesOwner() const {
        const int descriptor = open(pidFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return false;
        char text[PidFileBytes];
        const ssize_t count = read(descriptor, text, sizeof text);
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
    void RenamePidFile(pid_t started) const {
        if (pidFile.empty() || !PidFileNamesOwner()) return;
        char text[PidFileBytes];
        char* at = AppendNumber(text, text + sizeof text - 1, static_cast<uint64_t>(started));
        *at++ = '\n';
        const int descriptor = open(pidFileNew.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0) return;
        const bool written = write(descriptor, text, static_cast<size_t>(at - text)) == at - text;
        close(descriptor);
        if (!written || rename(pidFileNew.c_str(), pidFile.c_str()) != 0) unlink(pidFileNew.c_str());
    }

    // Starts the guard's program in a session of its own, as a daemon is
    // started; the guard does not wait for it.
    void StartProgram(const GuardWatch& watch, uint64_t nowMs) {
        WriteNote(watch, nowMs);
        if (fork() != 0) return;
        // Before the program runs, so that a stop by the pid file finds it.
        RenamePidFile(getpid());
        setsid();
        SetDisposition(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int input = open("/dev/null", O_RDONLY);
        if (input > STDIN_FILENO) {
            dup2(input, STDIN_FILENO);
            close(input);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
};

GuardPlan::GuardPlan(const ProgramGuard& guard, int command) : storage_(std::make_unique<Storage>()) {
    Storage& plan = *storage_;
    plan.rule = guard.rule;
    plan.command = command;
    plan.owner = getpid();
    for (const std::string& file : guard.claimFiles) plan.claimFiles.push_back(file.c_str());
    plan.claimFiles.push_back(nullptr);
    plan.programTexts = guard.program;
    for (std::string& text : plan.programTexts) plan.argv.push_back(&text[0]);
    plan.argv.push_back(nullptr);
    // The owner's environment without an earlier note, then the note.
    const std::string prefix = guard.noteVariable + "=";
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) plan.envp.push_back(*entry);
    plan.note.assign(prefix.begin(), prefix.end());
    plan.note.resize(prefix.size() + NoteBytes, '\0');
    plan.noteStart = prefix.size();
    plan.envp.push_back(plan.note.data());
    plan.envp.push_back(nullptr);
    plan.watcherName = guard.watcherName;
    plan.pidFile = guard.pidFile;
    plan.pidFileNew = guard.pidFile + ".new";
    plan.clock = guard.clock != nullptr ? guard.clock : &WatcherClockMs;
}

GuardPlan::~GuardPlan() = default;

int GuardPlan::Command() const { return storage_->command; }

void GuardPlan::WatchAndGuard(pid_t program, int report, void (*reportEnded)(int report, int32_t status)) const {
    Storage& plan = *storage_;
    if (!plan.watcherName.empty()) prctl(PR_SET_NAME, plan.watcherName.c_str(), 0, 0, 0);
    // A report written after the owner's end must not end the watcher.
    SetDisposition(SIGPIPE, SIG_IGN);
    GuardWatch watch;
    GuardLook look;
    int command = plan.command;
    for (;;) {
        const uint64_t nowMs = plan.clock();
        int status = 0;
        look.programEnded = false;
        if (!watch.programEnded && waitpid(program, &status, WNOHANG) == program) {
            look.programEnded = true;
            look.status = ExitStatusOf(status);
            reportEnded(report, look.status);
        }
        ReadCommands(command, look.asked, look.ownerEnded);
        look.claimed = look.ownerEnded && ClaimedByAnother(plan.claimFiles.data());
        const GuardStep step = GuardStepAfterLook(watch, look, plan.rule, nowMs);
        if (step == GuardStep::StartProgram) plan.StartProgram(watch, nowMs);
        if (step != GuardStep::Wait) _exit(0);
        AwaitNextLook(command);
    }
}
