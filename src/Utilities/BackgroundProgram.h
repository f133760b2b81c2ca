#pragma once
// Starting a helper program in the background without a shell: the program
// is looked up on PATH and receives exactly the given arguments, each as one
// argument, so no character in them is read by a shell. The caller does not
// wait for the program; it is not the caller's child and needs no reaping.
// Neither the program nor the process that watches it holds any descriptor
// of the caller's but standard input, output and error (so no socket, lock
// or file of the caller's outlives it in them); nor does a program that a
// watcher standing guard starts. Thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/ProgramGuard.h"
#include "Utilities/WatchReport.h"

// `arguments[0]` is the program name. True when the program could be started
// from a new process (a name not found on PATH still gives true: the search
// happens in that process, as it would in a shell run in the background).
// False for an empty vector or when no process could be made.
bool StartBackgroundProgram(const std::vector<std::string>& arguments);

// What became of a program started by StartBackgroundProgramWatched.
struct WatchedStart {
    using Outcome = WatchOutcome;
    Outcome outcome = Outcome::NotStarted;
    int32_t error = -1;
    int32_t status = 0;
};

// As StartBackgroundProgram, but returns only once the program itself runs
// (or could not be executed: `error` then holds why, ENOENT or EACCES for
// example), and watches it for `watchMs` (on the monotonic clock) to
// learn whether it ends at once, as a script whose interpreter or first
// command is missing does. The watch ends
// early when the program ends or `wakeDescriptor` (-1: none) is readable.
// The program is never waited for beyond the watch and needs no reaping.
WatchedStart StartBackgroundProgramWatched(const std::vector<std::string>& arguments, uint32_t watchMs,
                                           int32_t wakeDescriptor);

// A program started as StartBackgroundProgramWatched starts it, whose watch
// the owner may wait for together with other events (poll Descriptor()).
// One thread at a time.
class WatchedProgram {
public:
    // Starts the program; returns once it runs or could not be executed.
    WatchedProgram(const std::vector<std::string>& arguments, uint32_t watchMs);
    // As above, watched until it ends (no time limit) by the watcher program
    // `guard.watcherProgram`, which starts it as the leader of a process group
    // of its own and can stand guard for the owner as `guard` says
    // (ProgramGuard.h); when that program cannot be executed, nothing starts
    // (NotStarted, with its exec's error).
    WatchedProgram(const std::vector<std::string>& arguments, const ProgramGuard& guard);
    // A watch still on is cut short, as Finish(true) does.
    ~WatchedProgram();
    WatchedProgram(const WatchedProgram&) = delete;
    WatchedProgram& operator=(const WatchedProgram&) = delete;

    // Readable once the watch is over; -1 while no watch is on (the program
    // did not start, or Finish was called).
    int32_t Descriptor() const { return report_; }
    // What became of the program. A watch still on is waited for, unless
    // `cutShort`: then, when it is not over yet, it ends at once and the
    // program counts as running. Later calls return the same. After
    // StandGuard the watcher is left alone: this only returns what was seen.
    WatchedStart Finish(bool cutShort);
    // What a watcher asked to stand guard answered.
    enum class GuardAnswer {
        Stands,   // the guard stands: the watcher and its second
        NoGuard,  // no watch is on, or the watcher has no guard
        Gone,     // the watcher is gone (killed) and stands no guard
        Silent,   // it did not say within the time given that it stands
    };
    // Asks the watcher to stand guard once this process has ended and waits
    // until it says it stands, for at most `answerMs` on the monotonic clock
    // (an end of the program it reports meanwhile is kept for Finish). Then
    // the owner ends without Finish, or with it: it leaves the watcher alone.
    GuardAnswer StandGuard(uint32_t answerMs);
    // Tells the watcher that this process stops for what the program does:
    // should it end before it asks for the guard (killed while it closes),
    // the watcher stands guard all the same. False when it cannot be told
    // (no watcher that may stand guard).
    bool SayStopping();
    // Ends the program at once (SIGKILL), with every process of the process
    // group it leads (what it started and did not move to a session of its
    // own), and returns once the watcher program has done so and left; the
    // watch is then over, as after Finish. False when it cannot: no watch is
    // on, it is not the watcher program's (a watch of the first constructor),
    // or the guard was asked for. A program that had ended is left as it is.
    bool EndProgram();

private:
    void Start(const std::vector<std::string>& arguments, uint32_t watchMs, const ProgramGuard* guard);

    WatchedStart result_;
    int32_t report_ = -1;
    int32_t child_ = -1;
    // The write end of the command pipe of a watcher that may stand guard:
    // it watches while this is open.
    int32_t command_ = -1;
    bool guardable_ = false;
    bool guarding_ = false;
    // The watcher closed the report pipe without a report: it was killed.
    bool watcherGone_ = false;
};

// Why the program file at `path` could not be executed, told without running
// it: 0 when it is a file that may be executed and, for a script (a first
// line "#!"), so may its interpreter; else the error its start would give
// (ENOENT, EACCES for a folder or a file without the right, ...), with
// `interpreter` naming the script's interpreter when that is what fails.
// For a program that is started later and must not fail then.
int32_t ProgramFileProblem(const std::string& path, std::string& interpreter);
