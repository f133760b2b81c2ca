#pragma once
// A guard for a program whose owner may end before it. The program is
// watched by a process of its own program file (the watcher program,
// `nimbra-restart`), so that a stop that finds the owner by its program file
// or its name never finds the watcher. Once its owner asked it to and has
// ended, the watcher stays and follows a rule: leave as soon as another
// process claims the owner's files, or start a given program (the owner's,
// again) when none does in time. Asked to stand guard, the watcher makes a
// second guard, in a session of its own, which follows the same rule and
// acts only once the watcher has ended without saying it is done (killed),
// so that one process killed leaves the guard standing. The rule and every deadline are functions
// of what the watcher saw and when, on the monotonic clock, which the
// watcher reads at every look; nothing here counts steps. An owner that said
// it stops for the program and then ended without asking (killed before it
// could) counts as one that asked. This file holds
// the decisions and what owner and watcher tell each other; the watcher's
// process is src/Watcher.

#include <sys/types.h>

#include <cstdint>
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

// The guard's rule, once the owner has ended: leave when a claim file is
// held; start the program when none is `afterProgramEndedMs` after the
// watched program's end (and the owner's), or `whileProgramRunsMs` after the
// owner's end while the watched program still runs.
struct GuardDeadlines {
    uint64_t afterProgramEndedMs = 0;
    uint64_t whileProgramRunsMs = 0;
};
// The rule: a pure function of what was seen and the time now.
GuardStep GuardRuleStep(const GuardDeadlines& deadlines, const GuardWatch& watch, uint64_t nowMs);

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
GuardStep GuardStepAfterLook(GuardWatch& watch, const GuardLook& look, const GuardDeadlines& deadlines,
                             uint64_t nowMs);

// A watcher that can stand guard, as WatchedProgram starts it: once its
// owner asked it to stand guard (WatchedProgram::StandGuard) and has ended,
// at every look it sees whether the program ended and whether another
// process holds a lock on one of `claimFiles` (it tries the lock for an
// instant: a process that tries it in that instant finds it taken), and
// follows the rule of `deadlines`: Leave ends the watcher, StartProgram
// starts `program` (a path, not looked up on PATH, then the arguments) and
// ends the watcher. The program started runs in a session of its own, with
// standard input from /dev/null, the owner's standard output and error and
// the owner's environment (as it was when the watch began) with
// `noteVariable` set to the watch's note (GuardNote). When `pidFile` (may be
// empty) names the owner's pid, it is made to name the program started
// instead (written beside it and renamed over it).
struct ProgramGuard {
    // The watcher program's file; it must be one a start can execute
    // (ProgramFileProblem).
    std::string watcherProgram;
    GuardDeadlines deadlines;
    std::vector<std::string> claimFiles;
    std::vector<std::string> program;  // empty: the watcher never stands guard
    std::string noteVariable;
    std::string pidFile;
};

// What the owner tells the watcher program in its arguments: the guard, the
// owner's pid, the descriptors the watcher inherits (where it writes its
// WatchReports, and the read end of the command pipe) and the program it
// starts and watches.
struct WatcherOrders {
    ProgramGuard guard;
    pid_t owner = 0;
    int report = -1;
    int command = -1;
    std::vector<std::string> watched;
};
// The watcher program's arguments, its file first; every text is carried as
// it is (any byte but NUL).
std::vector<std::string> WatcherArguments(const WatcherOrders& orders);
// Reads them back (without the first); false, with what is wrong in
// `problem`, when they are not a watcher's orders.
bool ReadWatcherOrders(const std::vector<std::string>& arguments, WatcherOrders& orders, std::string& problem);

// The note a guard gives the program it starts: what it had seen when it
// started it (times as ms before that moment; `status` may be UnknownStatus).
struct GuardNote {
    bool programEnded = false;
    int32_t status = 0;
    uint64_t programEndedAgoMs = 0;
    uint64_t ownerEndedAgoMs = 0;
};
// The note of what a guard saw by `nowMs`.
std::string WriteGuardNote(const GuardWatch& watch, uint64_t nowMs);
// Reads a note's text; false (and `note` untouched) when it is no note.
bool ReadGuardNote(const std::string& text, GuardNote& note);

// The monotonic clock in ms, as watchers read it. Async-signal-safe.
uint64_t WatcherClockMs();
// A program's exit status from waitpid's `waitStatus`: 128 + the signal for
// one that a signal ended.
int32_t ExitStatusOf(int waitStatus);

// What the owner tells a watcher that may stand guard: to stand guard once it
// has ended; that it stops for what the program does (should it then end
// without asking, killed on the way, the watcher stands guard as if asked);
// or to end the watched program now, with what runs in its process group, and
// leave.
constexpr char StandGuardCommand = 'G';
constexpr char StoppingCommand = 'S';
constexpr char EndProgramCommand = 'E';

// The exit status of a program whose end was seen by a process that could
// not wait for it (the guard's second, once the watcher is gone).
constexpr int32_t UnknownStatus = -1;
