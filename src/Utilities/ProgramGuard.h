#pragma once
// A guard for a program whose owner may end before it: the process that
// watches the program (a copy of the owner, made by WatchedProgram) stays
// after its owner's end when asked to, and follows a rule: leave as soon as
// another process claims the owner's files, or start a given program (the
// owner's, again) when none does in time. The rule and every deadline are
// functions of what the watcher saw and when, on the monotonic clock, which
// the watcher reads at every look; nothing here counts steps. The watcher is
// a copy of a threaded process, so its loop makes only async-signal-safe
// calls and allocates nothing: what it needs is made ready before the fork
// (GuardPlan).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the watcher of a program that stands guard for its owner has seen;
// times in ms on the monotonic clock.
struct GuardWatch {
    bool programEnded = false;  // with exit status `status` at `programEndedMs`
    int32_t status = 0;
    uint64_t programEndedMs = 0;
    bool ownerEnded = false;  // the owner's process ended at `ownerEndedMs`
    uint64_t ownerEndedMs = 0;
    bool claimed = false;  // another process holds a lock on one of the guard's claim files
};
enum class GuardStep { Wait, Leave, StartProgram };
// A guard's rule: a pure function of what was seen and the time now.
using GuardRule = GuardStep (*)(const GuardWatch& watch, uint64_t nowMs);

// What one look of the watcher found at `nowMs`.
struct GuardLook {
    bool programEnded = false;  // the program was found ended, with exit status `status`
    int32_t status = 0;
    bool ownerEnded = false;  // the owner's end of the command pipe closed
    bool asked = false;       // the owner asked for a guard (at this look or before)
    bool claimed = false;     // a claim file was found held (looked at only once the owner ended)
};
// The owner's end of the command pipe closes while it exits, before the
// kernel has released its locks (its threads still end): the rule is asked
// only from this long after, so that no lock of the owner's is taken for a
// claim.
constexpr uint64_t OwnerLocksReleasedMs = 2000;
// Adds a look to `watch` and says what the watcher does: Wait (look again),
// Leave (also for an owner that ended without asking), or StartProgram (then
// leave). Pure: the same looks at the same times give the same steps.
GuardStep GuardStepAfterLook(GuardWatch& watch, const GuardLook& look, GuardRule rule, uint64_t nowMs);

// What a watcher does once its owner asked it to stand guard
// (WatchedProgram::StandGuard) and has ended: at every look it sees whether
// the program ended and whether another process holds a lock on one of
// `claimFiles` (it tries the lock for an instant: a process that tries it in
// that instant finds it taken), and follows `rule`: Leave ends the watcher,
// StartProgram starts `program` (a path, not looked up on PATH, then the
// arguments) and ends the watcher. The program started runs in a session of
// its own, with standard input from /dev/null, the owner's standard output
// and error and the owner's environment (as it was when the watch began)
// with `noteVariable` set to the watch's note (GuardNote). When `pidFile`
// (may be empty) names the owner's pid, it is made to name the program
// started instead (written beside it and renamed over it).
struct ProgramGuard {
    GuardRule rule = nullptr;
    std::vector<std::string> claimFiles;
    std::vector<std::string> program;  // empty: the watcher never stands guard
    std::string noteVariable;
    // The watcher's process name (up to 15 bytes), so that it is not taken
    // for its owner, whose copy it is; empty: the owner's.
    std::string watcherName;
    std::string pidFile;
    // The clock of the watcher's looks (ms); null: WatcherClockMs. It runs
    // in the watcher: async-signal-safe.
    uint64_t (*clock)() = nullptr;
};

// The note a guard gives the program it starts: what it had seen when it
// started it (times as ms before that moment).
struct GuardNote {
    bool programEnded = false;
    int32_t status = 0;
    uint64_t programEndedAgoMs = 0;
    uint64_t ownerEndedAgoMs = 0;
};
// Reads a note's text; false (and `note` untouched) when it is no note.
bool ReadGuardNote(const std::string& text, GuardNote& note);

// A guard made ready before the fork of its watcher: the watcher's copy
// keeps this memory, so the watcher allocates nothing. `command` is the read
// end of the owner's command pipe; the owner is the process that builds it. The owner's side: built and destroyed by
// the caller, one thread.
class GuardPlan {
public:
    GuardPlan(const ProgramGuard& guard, int command);
    ~GuardPlan();
    GuardPlan(const GuardPlan&) = delete;
    GuardPlan& operator=(const GuardPlan&) = delete;

    int Command() const;

    // The watcher: watches `program` (its child) and calls
    // `reportEnded(report, status)` when it ends; once the owner asked it to
    // stand guard and has ended, follows the guard. Ends the process when
    // the owner ended without asking, or as the guard says.
    [[noreturn]] void WatchAndGuard(pid_t program, int report, void (*reportEnded)(int report, int32_t status)) const;

private:
    struct Storage;
    std::unique_ptr<Storage> storage_;
};

// The monotonic clock in ms, as watchers read it. Async-signal-safe.
uint64_t WatcherClockMs();
// A program's exit status from waitpid's `waitStatus`: 128 + the signal for
// one that a signal ended.
int32_t ExitStatusOf(int waitStatus);

// What the owner asks of a watcher that may stand guard.
constexpr char StandGuardCommand = 'G';
