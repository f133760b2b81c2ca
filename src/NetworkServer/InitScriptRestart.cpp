#include "NetworkServer/InitScriptRestart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "NetworkServer/RunDirectoryLock.h"
#include "NetworkServer/StartupConfiguration.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/BackgroundProgram.h"
#include "Utilities/PidFile.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

namespace {

const char* const InitScript = "/etc/init.d/nimbra";
// The kernel's name of this process's program file.
const char* const OwnProgram = "/proc/self/exe";
const char* const DeletedSuffix = " (deleted)";

// A script that fails ends "at once" within this.
constexpr uint64_t AtOnceMs = 5000;
// A new server the script starts in the background says that it waits
// within this of the script's end (or of its stop signal).
constexpr uint64_t SuccessorGraceMs = 5000;
// A script that still runs this long after its stop signal waits for this
// server to end before it starts the new one.
constexpr uint64_t StopWaitsAfterMs = 1000;
// A script that neither signalled this server nor started a new one in this
// long restarts nothing: the restart gives up.
constexpr uint64_t GiveUpAfterMs = 30000;
// How often the restart looks for a new server and a stop signal.
constexpr int32_t LookEveryMs = 50;
// The variable in which a restart's guard tells the program it starts what
// the script did.
const char* const GuardNoteVariable = "NIMBRA_RESTART_GUARD";
// The script's pid file in the run directory: the guard's start makes it
// name the server it started when it named this one, and a restart that
// leaves this server serving makes it name this one again.
const char* const PidFileName = "nimbra.pid";
// The program that runs and watches the script, beside this program's file.
const char* const WatcherProgramName = "nimbra-restart";
// A script watched without the watcher program, by a copy of this process,
// is watched until it ends however long that takes.
constexpr uint32_t WatchUntilItEndsMs = UINT32_MAX;
// A new server that took the run directory over says within this that it
// serves: its start-up checks are a look at its upstream port and the load
// of the database, well within the time a server waits for a stopping one.
constexpr uint64_t TakeOverWithinMs = 120000;
// The script's watcher, asked to stand guard, says within this that it
// stands: it makes one process and writes to a pipe.
constexpr uint32_t GuardAnswersWithinMs = 10000;

// How this program was started, kept for starting it again: written by
// PrepareRestarts before any thread starts, read only afterwards.
struct ProgramStart {
    bool kept = false;
    std::vector<std::string> arguments;
    // The note of the restart's guard that started this program, if one did.
    bool startedByGuard = false;
    std::string guardNote;
};

ProgramStart& ThisProgramStart() {
    static ProgramStart& start = *new ProgramStart();
    return start;
}

// The holder's state once a restart gave up: Serving, unless this server is
// stopping after all.
void AnnounceServingUnlessStopping() {
    RunDirectoryLock& lock = ServerRunDirectory();
    lock.Announce(RunDirectoryLock::HolderState::Serving);
    // A stop signal asks for the stop before it says Stopping: either the
    // flag is seen here or its Stopping comes after this Serving.
    if (StopFlag.load()) lock.Announce(RunDirectoryLock::HolderState::Stopping);
}

// The path of this process's program: after an update that replaced the
// file, the new one at the same path.
std::string OwnProgramPath() {
    char path[PATH_MAX];
    const ssize_t length = readlink(OwnProgram, path, sizeof path - 1);
    if (length <= 0) return OwnProgram;
    std::string text(path, static_cast<size_t>(length));
    const size_t suffix = std::strlen(DeletedSuffix);
    if (text.size() > suffix && text.compare(text.size() - suffix, suffix, DeletedSuffix) == 0)
        text.erase(text.size() - suffix);
    return text;
}

// Every descriptor above standard error closes at the exec: sockets and
// files that were opened without close-on-exec would otherwise hold the
// ports and the run directory the program takes again.
void CloseDescriptorsOnExec() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return;
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        if (descriptor > STDERR_FILENO && descriptor != own) fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
    closedir(folder);
}

// Runs this program again in place; returns only when the exec failed, with its errno.
int32_t ExecOwnProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    CloseDescriptorsOnExec();
    std::fflush(nullptr);
    execv(program.c_str(), argv.data());
    return errno;
}

// Saves the database while this server still serves, before a restart stops
// it: the server that follows loads the disk file, so the save is judged by
// whether the disk file then holds all the work copy holds. A save under way
// (the periodic one) is waited for, however long it takes. False, with
// SQLite's reason in `problem`, when the save failed (a full disk, say).
// Without a database there is nothing to save.
bool SavedForSuccessor(std::string& problem) {
    const SubsystemHooks& hooks = Subsystems();
    if (!hooks.saveDatabaseForSuccessor || hooks.saveDatabaseForSuccessor(false) == 0) return true;
    problem = hooks.databaseSaveProblem ? hooks.databaseSaveProblem() : std::string();
    if (problem.empty()) problem = "unknown reason";
    return false;
}

std::string PidFilePath() { return ResolvedRunDirectory() + "/" + PidFileName; }

// Makes the pid file at `path` name this server unless it does: the script
// of a restart that leaves this server serving may have made it name the
// new server it started, which ended with the script or was refused as a
// second one. False when it cannot be written (said in the log).
bool PidFileNamesThisServer(const std::string& path) {
    const pid_t self = getpid();
    const pid_t named = PidNamedIn(path);
    if (named == self) return true;
    const int32_t error = WritePidFile(path, self);
    if (error != 0) {
        LOG_WARNING("Restart: cannot make [%s] name this nimbra again: %s; a stop by it finds no nimbra", path.c_str(),
                    std::strerror(error));
        return false;
    }
    const std::string was = named == 0 ? "no process" : "process " + std::to_string(named);
    LOG_INFO("Restart: [%s] names this nimbra again (it named %s), so that the script's next stop by it finds it",
             path.c_str(), was.c_str());
    return true;
}

// The watcher program's path: beside this program's file.
std::string WatcherProgramPath() {
    const std::string program = OwnProgramPath();
    const size_t slash = program.rfind('/');
    return (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) + WatcherProgramName;
}

// What the script's watcher does once this server has ended for a script
// whose stop waits for it: start this program again unless a new server
// comes (RestartGuardDeadlines). Without the kept arguments (not the
// server's program) it can only watch.
ProgramGuard ScriptGuard() {
    ProgramGuard guard;
    guard.watcherProgram = WatcherProgramPath();
    guard.deadlines = RestartGuardDeadlines();
    guard.claimFiles = ServerRunDirectory().ClaimFiles();
    guard.noteVariable = GuardNoteVariable;
    guard.pidFile = PidFilePath();
    const ProgramStart& start = ThisProgramStart();
    if (!start.kept) return guard;
    guard.program.push_back(OwnProgramPath());
    guard.program.insert(guard.program.end(), start.arguments.begin(), start.arguments.end());
    return guard;
}

}  // namespace

std::string InitScriptPath() { return PlatformPaths::Resolve(InitScript); }

RestartStep RestartStepWhileServing(const RestartWatch& watch, uint64_t nowMs) {
    if (!watch.started) return RestartStep::GiveUp;
    if (watch.successorWaits) return RestartStep::Stop;
    if (watch.ended) {
        const uint64_t lastMs = watch.stopAsked ? std::max(watch.endedMs, watch.stopAskedMs) : watch.endedMs;
        if (nowMs - lastMs < SuccessorGraceMs) return RestartStep::Wait;
        return watch.stopAsked ? RestartStep::Stop : RestartStep::GiveUp;
    }
    if (watch.stopAsked) return nowMs - watch.stopAskedMs >= StopWaitsAfterMs ? RestartStep::Stop : RestartStep::Wait;
    return nowMs - watch.startedMs >= GiveUpAfterMs ? RestartStep::GiveUp : RestartStep::Wait;
}

TakeOverStep StepWhileTakingOver(RunDirectoryLock::Taker taker, uint64_t sinceFreedMs) {
    if (taker == RunDirectoryLock::Taker::Serving) return TakeOverStep::Serves;
    if (taker == RunDirectoryLock::Taker::Gone) return TakeOverStep::Ended;
    if (taker == RunDirectoryLock::Taker::Killed) return TakeOverStep::Killed;
    return sinceFreedMs >= TakeOverWithinMs ? TakeOverStep::Silent : TakeOverStep::Wait;
}

ClosedStep RestartStepAfterClosing(const RestartWatch& watch, uint64_t nowMs) {
    if (watch.successorWaits) return ClosedStep::Exit;
    if (!watch.ended) return ClosedStep::ExitGuarded;
    return nowMs - watch.endedMs >= SuccessorGraceMs ? ClosedStep::StartInPlace : ClosedStep::Wait;
}

GuardDeadlines RestartGuardDeadlines() {
    GuardDeadlines deadlines;
    // A new server may still come after the script's end; a script that
    // still runs hangs.
    deadlines.afterProgramEndedMs = SuccessorGraceMs;
    deadlines.whileProgramRunsMs = GiveUpAfterMs;
    return deadlines;
}

std::string RestartFailure(const RestartWatch& watch, const std::string& script, uint64_t nowMs) {
    const std::string cannot = "Cannot run [" + script + "]: ";
    if (!watch.started) return cannot + (watch.error > 0 ? std::strerror(watch.error) : "no process");
    if (watch.ended && watch.status != 0)
        return cannot + "its restart ended " + (watch.endedMs - watch.startedMs < AtOnceMs ? "at once " : "") +
               "with status " + std::to_string(watch.status);
    if (watch.ended) return "The restart of [" + script + "] ended and started no new nimbra";
    return "The restart of [" + script + "] still runs after " + std::to_string((nowMs - watch.startedMs) / 1000) +
           " s and started no new nimbra";
}

std::string RestartRefusedUnsaved(const std::string& problem) {
    return "Restart refused: the database could not be saved before the hand-over (" + problem +
           "), a new nimbra would load less than this one holds";
}

std::string RestartGuardReport(const GuardNote& note, const std::string& script) {
    // A script whose end the guard's second saw (the watcher was killed) has no known status.
    const std::string ended =
        note.status == UnknownStatus ? "ended" : "ended with status " + std::to_string(note.status);
    const std::string did =
        note.programEnded ? ended : "still ran " + std::to_string(note.ownerEndedAgoMs / 1000) + " s after its end";
    return "Restart: [" + script + "] stopped the old nimbra and " + did +
           ", starting no new one; its program was started again";
}

// One restart: the script, what was seen of it, and the decision. The
// watcher thread, then (after a Stop) the program entry, look; the callers
// wait for the decision. The mutex guards everything but `decided`.
class RestartHandOver {
public:
    enum class Decision { None, Stop, GiveUp, Refused, Interrupted };

    explicit RestartHandOver(bool interrupted) : script_(InitScriptPath()) {
        if (interrupted) {
            Decide(Decision::Interrupted, "The server stops: no restart");
            return;
        }
        pidFileNamedThis_ = PidNamedIn(PidFilePath()) == getpid();
        watch_.startedMs = MonotonicMs();
        program_ = WatchScript({script_, "restart"}, watchedByCopy_);
        // Without a watch the program could not be executed.
        if (program_->Descriptor() < 0) {
            watch_.started = false;
            watch_.error = program_->Finish(false).error;
        }
    }

    // The watcher thread: looks until the restart is decided.
    void Watch() {
        for (;;) {
            int32_t script = -1;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (decision_ != Decision::None) return;
                Look();
                if (StopFlag.load()) {
                    Decide(Decision::Interrupted, "The server stops before a new nimbra took over");
                    return;
                }
                const RestartStep step = RestartStepWhileServing(watch_, MonotonicMs());
                if (step == RestartStep::Stop) {
                    // Should the script's stop kill this process before it asks for the
                    // guard (its saves outlast the stop's wait), the watcher stands guard.
                    if (program_) program_->SayStopping();
                    break;
                }
                if (step == RestartStep::GiveUp) {
                    GiveUp();
                    return;
                }
                script = program_ ? program_->Descriptor() : -1;
            }
            WaitReadable({script, StopFlag.Descriptor()}, LookEveryMs);
        }
        // Outside the mutex: the save may wait for one under way, and other
        // callers join the restart meanwhile.
        std::string problem;
        const bool saved = SavedForSuccessor(problem);
        std::lock_guard<std::mutex> guard(mutex_);
        Look();
        if (saved)
            Stop();
        else
            RefuseUnsaved(problem);
    }

    // After the closing sequence, when this restart stopped the server.
    ClosedStep WaitAfterClosing() {
        for (;;) {
            int32_t script = -1;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                Look();
                const ClosedStep step = RestartStepAfterClosing(watch_, MonotonicMs());
                if (step != ClosedStep::Wait) return step;
                script = program_ ? program_->Descriptor() : -1;
            }
            WaitReadable({script}, LookEveryMs);
        }
    }

    bool Stopped() {
        std::lock_guard<std::mutex> guard(mutex_);
        return decision_ == Decision::Stop;
    }
    // After ExitGuarded: the script's watcher guards once this process ended.
    // Waits for its answer without the mutex: after the closing only the
    // program entry uses the watch.
    WatchedProgram::GuardAnswer StandGuard() {
        WatchedProgram* program = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            program = program_.get();
        }
        return program ? program->StandGuard(GuardAnswersWithinMs) : WatchedProgram::GuardAnswer::NoGuard;
    }
    // Whether the restart left this server serving (given up or refused)
    // and the pid file named this server when it began.
    bool ServedOnNamedByPidFile() {
        std::lock_guard<std::mutex> guard(mutex_);
        return pidFileNamedThis_ && (decision_ == Decision::GiveUp || decision_ == Decision::Refused);
    }
    bool PidFileNamedThis() {
        std::lock_guard<std::mutex> guard(mutex_);
        return pidFileNamedThis_;
    }
    void AnswerOnceServed(std::function<void(bool)> answer) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!told_) {
            answers_.push_back(std::move(answer));
            return;
        }
        const bool served = served_;
        guard.unlock();
        answer(served);
    }
    // Whether a server serves after this one, once known.
    void TellServed(bool served) {
        std::vector<std::function<void(bool)>> answers;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            told_ = true;
            served_ = served;
            answers.swap(answers_);
        }
        for (const std::function<void(bool)>& answer : answers) answer(served);
    }
    const std::string& Script() const { return script_; }
    Decision Result(std::string& why) {
        std::lock_guard<std::mutex> guard(mutex_);
        why = why_;
        return decision_;
    }
    int32_t Descriptor() const { return decided_.Descriptor(); }

private:
    // Starts the script, watched by the watcher program, or, when that
    // cannot be run, by a copy of this process, which a stop by program
    // file or name finds too and which cannot stand guard.
    static std::unique_ptr<WatchedProgram> WatchScript(const std::vector<std::string>& arguments, bool& byCopy) {
        const ProgramGuard guard = ScriptGuard();
        std::string interpreter;
        const int32_t problem = ProgramFileProblem(guard.watcherProgram, interpreter);
        byCopy = problem != 0;
        if (problem == 0) return std::make_unique<WatchedProgram>(arguments, guard);
        LOG_WARNING("Restart: cannot run [%s]: %s; the script is watched by a copy of nimbra, which a stop by "
                    "program file or name finds too, and should it stop nimbra and start none, nothing starts "
                    "nimbra again",
                    guard.watcherProgram.c_str(), std::strerror(problem));
        return std::make_unique<WatchedProgram>(arguments, WatchUntilItEndsMs);
    }

    // What the script, the stop signals and a new server say now. Caller
    // holds the mutex.
    void Look() {
        const uint64_t now = MonotonicMs();
        if (program_ && program_->Descriptor() >= 0 && WaitReadable({program_->Descriptor()}, 0)) {
            const WatchedStart seen = program_->Finish(false);
            if (seen.outcome == WatchedStart::Outcome::Ended) {
                watch_.ended = true;
                watch_.status = seen.status;
                watch_.endedMs = now;
            }
        }
        if (!watch_.stopAsked && StopFlag.Requested()) {
            watch_.stopAsked = true;
            watch_.stopAskedMs = now;
            LOG_INFO("Restart: stop signal held until a new nimbra is ready to take over");
        }
        watch_.successorWaits = ServerRunDirectory().SuccessorWaits();
    }

    // The server stops; stop requests stay held, as it stops anyway.
    void Stop() {
        if (watch_.successorWaits)
            LOG_INFO("Restart: a new nimbra waits to take over, stopping");
        else if (watch_.ended)
            LOG_WARNING("Restart: [%s] stopped this nimbra and started no new one, stopping to start again in place",
                        script_.c_str());
        else
            LOG_INFO("Restart: [%s] waits for this nimbra to end before it starts the new one, stopping",
                     script_.c_str());
        decision_ = Decision::Stop;
        StopFlag = true;
        decided_.Signal();
    }

    void GiveUp() {
        why_ = RestartFailure(watch_, script_, MonotonicMs());
        LOG_ERROR("%s; no new nimbra took over, serving on", why_.c_str());
        ServeOn();
    }

    // The save before a stop failed: a new server would load less than this
    // one holds, so this one serves on. Nothing of the script goes on: its
    // stop could still kill this server (a stop that ends in SIGKILL) and
    // its start start a server that loads less, so it ends with what it
    // started in its process group (a server it started waits for the run
    // directory and has loaded nothing). The stop signal the script sent
    // belongs to the restart refused and is dropped, once the script has
    // ended; a later one stops the server.
    void RefuseUnsaved(const std::string& problem) {
        why_ = RestartRefusedUnsaved(problem);
        LOG_ERROR("%s, serving on", why_.c_str());
        const bool running = program_ && program_->Descriptor() >= 0;
        if (running && program_->EndProgram())
            LOG_WARNING("Restart: [%s] was ended, with what it started, so that it neither stops this nimbra nor "
                        "starts one that loads less",
                        script_.c_str());
        else if (running && watchedByCopy_)
            LOG_WARNING("Restart: [%s] runs on: a copy of nimbra watches it and cannot end it; a stop it still "
                        "makes stops this nimbra",
                        script_.c_str());
        StopFlag.HoldRequests(true);
        ServeOn(Decision::Refused);
    }

    void ServeOn(Decision decision = Decision::GiveUp) {
        decision_ = decision;
        // A script that still runs is left alone, without a watcher.
        program_.reset();
        StopFlag.HoldRequests(false);
        AnnounceServingUnlessStopping();
        decided_.Signal();
    }

    void Decide(Decision decision, const std::string& why) {
        decision_ = decision;
        why_ = why;
        decided_.Signal();
    }

    std::mutex mutex_;
    std::string script_;
    std::unique_ptr<WatchedProgram> program_;
    // The script is watched by a copy of this process (no watcher program).
    bool watchedByCopy_ = false;
    // The pid file in the run directory named this server when the restart began.
    bool pidFileNamedThis_ = false;
    RestartWatch watch_;
    Decision decision_ = Decision::None;
    std::string why_;
    WakeEvent decided_;
    // Whether a server serves after this one (told_ once known), and who
    // waits to hear it.
    bool told_ = false;
    bool served_ = false;
    std::vector<std::function<void(bool)>> answers_;
};

namespace {

// The restart under way (decided or not) and the one that stopped the
// server; never destroyed, as detached watcher threads use them.
struct Restarts {
    std::mutex mutex;
    std::shared_ptr<RestartHandOver> current;
};

Restarts& ProcessRestarts() {
    static Restarts& restarts = *new Restarts();
    return restarts;
}

bool RestartUnderWayIs(const std::shared_ptr<RestartHandOver>& handOver) {
    Restarts& restarts = ProcessRestarts();
    std::lock_guard<std::mutex> guard(restarts.mutex);
    return restarts.current == handOver;
}

// After a restart that left this server serving (refused, or given up): the
// pid file that named it when the restart began names it again, so that the
// script's next stop by it finds the server that serves. Looked at until a
// new server the script started in a session of its own (a starter's
// --background, which writes the file before that server runs) has had the
// time to come, while this server serves and no later restart began.
void KeepPidFileNamingThisServer(const std::shared_ptr<RestartHandOver>& handOver) {
    if (!handOver->ServedOnNamedByPidFile()) return;
    const std::string path = PidFilePath();
    const uint64_t servedOnMs = MonotonicMs();
    while (MonotonicMs() - servedOnMs < SuccessorGraceMs && !StopFlag.load() && RestartUnderWayIs(handOver)) {
        if (!PidFileNamesThisServer(path)) return;
        WaitReadable({StopFlag.Descriptor()}, LookEveryMs);
    }
}

// Joins the restart under way or begins one; a server that is stopping (a
// restart stopped it, say) begins none. Caller holds the restarts' mutex.
std::shared_ptr<RestartHandOver> JoinOrBegin(Restarts& restarts) {
    std::string ignored;
    if (restarts.current && restarts.current->Result(ignored) == RestartHandOver::Decision::None) return restarts.current;
    // Before the script can signal this server or start a new one.
    StopFlag.HoldRequests(true);
    if (StopFlag.load()) {
        StopFlag.HoldRequests(false);
        return std::make_shared<RestartHandOver>(true);
    }
    ServerRunDirectory().Announce(RunDirectoryLock::HolderState::Stopping);
    restarts.current = std::make_shared<RestartHandOver>(false);
    std::thread([handOver = restarts.current] {
        handOver->Watch();
        KeepPidFileNamingThisServer(handOver);
    }).detach();
    return restarts.current;
}

}  // namespace

InitScriptRestart::InitScriptRestart() {
    Restarts& restarts = ProcessRestarts();
    std::lock_guard<std::mutex> guard(restarts.mutex);
    handOver_ = JoinOrBegin(restarts);
}

int32_t InitScriptRestart::Descriptor() const { return handOver_->Descriptor(); }

RestartResult InitScriptRestart::Finish(bool cutShort, std::string& why) {
    if (!cutShort) WaitReadable({handOver_->Descriptor()}, -1);
    switch (handOver_->Result(why)) {
        case RestartHandOver::Decision::Stop:
            return RestartResult::HandedOver;
        case RestartHandOver::Decision::Refused:
            return RestartResult::Refused;
        case RestartHandOver::Decision::None:
            why = "The server stops before a new nimbra took over";
            break;
        case RestartHandOver::Decision::GiveUp:
        case RestartHandOver::Decision::Interrupted:
            break;
    }
    return RestartResult::ServingOn;
}

void InitScriptRestart::AnswerOnceServed(std::function<void(bool served)> answer) {
    handOver_->AnswerOnceServed(std::move(answer));
}

RestartResult RestartThroughInitScript(std::string& why) {
    InitScriptRestart restart;
    WaitReadable({restart.Descriptor(), StopFlag.Descriptor()}, -1);
    return restart.Finish(true, why);
}

void PrepareRestarts(const std::vector<std::string>& arguments) {
    ProgramStart& start = ThisProgramStart();
    start.kept = true;
    start.arguments = arguments;
    const char* note = std::getenv(GuardNoteVariable);
    if (note == nullptr) return;
    start.startedByGuard = true;
    start.guardNote = note;
    // Not handed on: to the script of a later restart, or this program started again.
    unsetenv(GuardNoteVariable);
}

void LogStartedByRestartGuard() {
    const ProgramStart& start = ThisProgramStart();
    if (!start.startedByGuard) return;
    GuardNote note;
    if (ReadGuardNote(start.guardNote, note))
        LOG_ERROR("%s", RestartGuardReport(note, InitScriptPath()).c_str());
    else
        LOG_WARNING("%s is not a restart's note, ignored", GuardNoteVariable);
}

namespace {

enum class HandedOver { Serves, NoneServes, StartAgain };

// Frees the run directory for the new server that waits for it (this one's
// closing is done) and waits until that one says it serves, or that none
// does: it ended without serving (its upstream port held by another
// program, say), or said nothing of it in time; or it was killed before it
// served, and this one is to start again in place.
HandedOver HandRunDirectoryOver(const std::string& program) {
    const std::string directory = ResolvedRunDirectory();
    ServerRunDirectory().Release();
    const uint64_t freedMs = MonotonicMs();
    for (;;) {
        switch (StepWhileTakingOver(RunDirectoryLock::TakerOf(directory), MonotonicMs() - freedMs)) {
            case TakeOverStep::Wait:
                SleepMs(LookEveryMs);
                continue;
            case TakeOverStep::Serves:
                LOG_INFO("Restart: this nimbra ends, a new one takes over");
                return HandedOver::Serves;
            case TakeOverStep::Ended:
                LOG_ERROR("Restart: the new nimbra ended without serving (its log says why); no nimbra serves");
                return HandedOver::NoneServes;
            case TakeOverStep::Killed:
                LOG_ERROR("Restart: the new nimbra was killed before it served (for want of memory, say); starting "
                          "[%s] again in place",
                          program.c_str());
                return HandedOver::StartAgain;
            case TakeOverStep::Silent:
                LOG_ERROR("Restart: the new nimbra did not say within %u s that it serves; it may not",
                          static_cast<uint32_t>(TakeOverWithinMs / 1000));
                return HandedOver::NoneServes;
        }
    }
}

// The script, which still runs, starts the new server once this one has
// ended; its watcher stands guard to start this program again should it
// start none. False when no guard stands though one was to: the watcher was
// killed, or did not say in time that it stands. Nothing can then start
// this program again, and once this one has ended nobody can say so.
bool EndBeforeTheScriptStarts(RestartHandOver& handOver, const std::string& program) {
    const char* const script = handOver.Script().c_str();
    const WatchedProgram::GuardAnswer answer = handOver.StandGuard();
    switch (answer) {
        case WatchedProgram::GuardAnswer::Stands:
            LOG_INFO("Restart: this nimbra ends before [%s] starts the new one; should it start none, [%s] is "
                     "started again",
                     script, program.c_str());
            handOver.TellServed(true);
            return true;
        case WatchedProgram::GuardAnswer::NoGuard:
            // Watched by a copy of this process, said when the restart began.
            LOG_WARNING("Restart: this nimbra ends before [%s] starts the new one; nothing starts it again "
                        "should it start none",
                        script);
            handOver.TellServed(true);
            return true;
        case WatchedProgram::GuardAnswer::Gone:
        case WatchedProgram::GuardAnswer::Silent:
            break;
    }
    const std::string why = answer == WatchedProgram::GuardAnswer::Gone
                                ? "was killed"
                                : "did not say within " + std::to_string(GuardAnswersWithinMs / 1000) +
                                      " s that it stands";
    LOG_ERROR("Restart: no guard stands for [%s] (its watcher %s); this nimbra ends before [%s] starts the new "
              "one, and should it start none, nothing starts [%s] again",
              script, why.c_str(), script, program.c_str());
    handOver.TellServed(false);
    return false;
}

}  // namespace

bool FinishRestartAfterClosing(bool finalSaved, bool closedWhole) {
    std::shared_ptr<RestartHandOver> handOver;
    {
        Restarts& restarts = ProcessRestarts();
        std::lock_guard<std::mutex> guard(restarts.mutex);
        handOver = restarts.current;
    }
    if (!handOver || !handOver->Stopped()) return true;
    // The save before the stop succeeded; a server follows all the same.
    if (!finalSaved)
        LOG_ERROR("Restart: the final save failed after the save before the stop; the nimbra that follows loads "
                  "that save, what changed after it is lost");
    const std::string program = OwnProgramPath();
    switch (handOver->WaitAfterClosing()) {
        case ClosedStep::Exit:
        case ClosedStep::Wait: {
            // A process that still holds its database (threads left running)
            // keeps the run directory until it is gone, as before.
            const HandedOver handed = closedWhole ? HandRunDirectoryOver(program) : HandedOver::Serves;
            if (!closedWhole) LOG_INFO("Restart: this nimbra ends, a new one takes over");
            if (handed == HandedOver::StartAgain) break;
            handOver->TellServed(handed == HandedOver::Serves);
            return handed == HandedOver::Serves;
        }
        case ClosedStep::ExitGuarded:
            return EndBeforeTheScriptStarts(*handOver, program);
        case ClosedStep::StartInPlace:
            LOG_WARNING("Restart: no new nimbra came to take over, starting [%s] again in place", program.c_str());
            break;
    }
    // The same process runs on: a pid file that named it names it again.
    if (handOver->PidFileNamedThis()) PidFileNamesThisServer(PidFilePath());
    handOver->TellServed(true);
    const int32_t error = ExecOwnProgram(program, ThisProgramStart().arguments);
    LOG_ERROR("Cannot start [%s] again in place: %s", program.c_str(), std::strerror(error));
    return false;
}
