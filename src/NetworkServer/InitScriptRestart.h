#pragma once
// Restarting the server through the gateway's init script, as the monitor
// and the console's "orrin restart" do, so that one server serves after it
// whatever the shape of the script's restart. This server hands over: from
// the script's start on, the run directory says Stopping (a server the
// script starts waits for this one and says that it waits:
// RunDirectoryLock::SuccessorWaits) and a stop signal, the script's stop, is
// only recorded (StopSignal::HoldRequests). It serves on until one of these
// (RestartStepWhileServing):
//  - a new server waits to take over: it stops, and the new one takes the
//    run directory after its final save;
//  - the script signalled it and still runs a second later: its stop waits
//    for this server to end before its start, so it stops; the process that
//    watches the script (the program nimbra-restart, beside this one's file,
//    so that a stop by program file or name does not find it) stays after
//    it as the script's guard (RestartGuardDeadlines): when no new server
//    holds the run directory or waits for it 5 s after the script's end, or
//    30 s after this server's end while the script still runs, it starts
//    this program
//    again (same path, arguments and environment), which says so in its log
//    (LogStartedByRestartGuard); a pid file "<run directory>/nimbra.pid"
//    that named this server then names the one started. This server ends
//    only once the watcher said that it stands guard; when it is gone
//    (killed) or silent, nothing could start this program again: ERROR,
//    "orrin restart" answers ERROR, status 1;
//  - the script signalled it, ended, and no new server came within 5 s (a
//    pid-file starter refused to start while this one still ran, or the
//    start failed): it stops and starts again in place, the same process
//    running its program anew (FinishRestartAfterClosing);
//  - otherwise, when the script could not run, ended without signalling it
//    and no new server came within 5 s (whatever its exit status), or still
//    runs after 30 s without either: it gives up, says Serving again, logs
//    an ERROR and serves on.
// Serving on or starting again in place, it makes the pid file
// "<run directory>/nimbra.pid", when that named this server as the restart
// began, name it again: the script's start may have made it name a new
// server that then ended (with the script, refused, or failing at once).
// Before a stop it decides on takes effect, it saves the database while it
// still serves (after a save under way, which it waits for): when that save
// does not leave the disk file holding all the work copy holds (a full
// disk), a new server would load less than this one holds, so it refuses the
// restart, ends the script with what the script started in its process
// group (its stop could still kill this server, its start start one that
// loads less), drops the script's stop signal, says Serving again, logs an
// ERROR and serves on. A stop it decides on is the ordinary closing
// sequence, with the final save before the run directory is free; should
// that final save fail too (the disk filled in the moment between), the
// server ends with status 1 and the one that follows loads the save made
// just before the stop. Handing over to a new server that waits, it frees
// the run directory once closed and ends only once that one says it serves
// (its start-up checks passed), or says that none serves (ERROR, status 1);
// should that one be killed before it serves (the kernel's OOM killer, as the
// old one and the new one's load share the memory), this one starts again in
// place, with its memory given back by the exec.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetworkServer/RunDirectoryLock.h"
#include "Utilities/BackgroundProgram.h"

// The init script's path (under the platform root).
std::string InitScriptPath();

// What a restart has seen of its script, of stop signals and of a new
// server; times on the monotonic clock (ms).
struct RestartWatch {
    uint64_t startedMs = 0;
    bool started = true;  // false: the script could not be run (`error`: errno, or -1)
    int32_t error = 0;
    bool ended = false;  // the script ended with exit status `status` at `endedMs`
    int32_t status = 0;
    uint64_t endedMs = 0;
    bool stopAsked = false;  // a stop signal came at `stopAskedMs`
    uint64_t stopAskedMs = 0;
    bool successorWaits = false;
};

enum class RestartStep { Wait, Stop, GiveUp };
// While this server serves: wait, stop (a new server takes over, or this one
// starts again in place after its closing), or give up and serve on.
RestartStep RestartStepWhileServing(const RestartWatch& watch, uint64_t nowMs);

enum class ClosedStep { Wait, Exit, ExitGuarded, StartInPlace };
// Once this server has closed after a Stop: end (a new server waits to take
// over), end with the script's watcher standing guard (the script, still
// running, starts the new server once this one has ended), or start again in
// place (the script ended and no new server came).
ClosedStep RestartStepAfterClosing(const RestartWatch& watch, uint64_t nowMs);

// The deadlines of the script's guard, once this server has ended after
// ExitGuarded (GuardRuleStep; times on the monotonic clock, read at each of
// the guard's looks): it leaves as soon as a server holds the run directory
// or waits for it, and starts this program again when none does 5 s after
// the script's end (and this server's), or 30 s after this server's end
// while the script still runs.
GuardDeadlines RestartGuardDeadlines();

// Why a restart gave up (RestartStepWhileServing gave GiveUp).
std::string RestartFailure(const RestartWatch& watch, const std::string& script, uint64_t nowMs);

// Why a restart that was to stop this server was refused: the save before
// the stop failed for `problem`.
std::string RestartRefusedUnsaved(const std::string& problem);

// What the script did, as told to the program its guard started again.
std::string RestartGuardReport(const GuardNote& note, const std::string& script);

class RestartHandOver;

// What a restart came to for its callers.
enum class RestartResult {
    HandedOver,  // this server stops: a new one takes over, or it starts again in place
    ServingOn,   // the restart gave up (its script restarted nothing), or the server stopped otherwise
    Refused,     // the save before the stop failed: serving on; a later restart may find room
};

// Once this server has handed its run directory to a new one that waited
// for it: wait, or the new one serves, ended without serving (through its
// closing, which says why), was killed before it served (this one then
// starts again in place), or said nothing of it for 120 s.
enum class TakeOverStep { Wait, Serves, Ended, Killed, Silent };
TakeOverStep StepWhileTakingOver(RunDirectoryLock::Taker taker, uint64_t sinceFreedMs);

// One caller's share in the restart under way: the first one begins it
// (starts "<init script> restart" without a shell and watches it on a thread
// of its own), later ones join it until it is decided. Any thread; one
// object per thread.
class InitScriptRestart {
public:
    InitScriptRestart();
    InitScriptRestart(const InitScriptRestart&) = delete;
    InitScriptRestart& operator=(const InitScriptRestart&) = delete;

    // Readable once the restart is decided.
    int32_t Descriptor() const;
    // HandedOver when a new server takes over: this one stops (the stop flag
    // is set before the decision is told) and ends, or starts again in place.
    // Otherwise, with the reason in `why`, this one serves on, or the server
    // stopped otherwise (a "quit") before the restart was decided. Waits for
    // the decision unless `cutShort`.
    RestartResult Finish(bool cutShort, std::string& why);
    // After HandedOver: `answer` is called once it is known whether a server
    // serves after this one, with true when one does: for a new server that
    // waited to take over, once it says it serves or that none does, after
    // this server's closing (on the main thread, FinishRestartAfterClosing);
    // otherwise then too, at once. Called at once when that is known already.
    void AnswerOnceServed(std::function<void(bool served)> answer);

private:
    std::shared_ptr<RestartHandOver> handOver_;
};

// An InitScriptRestart waited for. Blocks its caller until it is decided.
RestartResult RestartThroughInitScript(std::string& why);

// Called by the program entry once, before any thread starts: keeps the
// program's `arguments` (without the program's name) for starting it again,
// and takes out of the environment what a restart's guard that started this
// program noted (LogStartedByRestartGuard says it).
void PrepareRestarts(const std::vector<std::string>& arguments);
// Logs, once logging is set up, the ERROR of a restart whose guard started
// this program: what the script did, and that the program was started again.
void LogStartedByRestartGuard();

// Called by the program entry after the closing sequence (`finalSaved`: its
// final save succeeded; `closedWhole`: its threads ended and its database is
// closed, so a new server may take the run directory while this process
// still runs). After a restart that stopped this server: waits while the
// script may still start a new server, then returns (the program ends; the
// script's guard stands when the script still runs; a new server that
// waited is handed the run directory first and waited for until it serves)
// or runs this program again in place with the kept arguments and the same
// environment, the run directory freed by the exec (also after a new server
// that waited was killed before it served). Returns false when the new server
// ended without serving or said nothing of it, or the exec failed (said in
// the log).
bool FinishRestartAfterClosing(bool finalSaved, bool closedWhole);
