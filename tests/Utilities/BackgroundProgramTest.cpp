// Helper programs started in the background without a shell.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/BackgroundProgram.h"
#include "Utilities/ProcessEnd.h"
#include "Utilities/ProgramGuard.h"
#include "Utilities/WakeEvent.h"

namespace {

std::string Content(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The error that kept `arguments` from being executed: 0 when it ran, -1
// when there was nothing to run or no process.
int32_t ExecError(const std::vector<std::string>& arguments) {
    return StartBackgroundProgramWatched(arguments, 0, -1).error;
}

// The bound of every wait here for what a started program does.
constexpr auto ProgramActsWithin = std::chrono::seconds(30);
constexpr auto PollStep = std::chrono::milliseconds(50);

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

bool WaitForFile(const std::string& path) {
    return WaitUntil([&] { return FileExists(path); }, ProgramActsWithin, PollStep);
}

bool WaitForContent(const std::string& path, const std::string& expected) {
    return WaitUntil([&] { return Content(path) == expected; }, ProgramActsWithin, PollStep);
}

TEST(BackgroundProgramTest, EachArgumentArrivesAsItIsAndNoShellReadsIt) {
    TempDir folder;
    const std::string out = folder.File("arguments");
    const std::string marker = folder.File("ran");
    const std::string script = "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out + "'";
    const std::string hostile[] = {"'; touch " + marker + "; '", "$(touch " + marker + ")", "`touch " + marker + "`",
                                   "a\ntouch " + marker, "x | touch " + marker, "&& touch " + marker};
    std::vector<std::string> arguments{"sh", "-c", script, "sh"};
    std::string expected;
    for (const std::string& argument : hostile) {
        arguments.push_back(argument);
        expected += "[" + argument + "]";
    }
    ASSERT_TRUE(StartBackgroundProgram(arguments));
    EXPECT_TRUE(WaitForContent(out, expected));
    EXPECT_FALSE(std::ifstream(marker).good());
}

// The program waits for the test (at most a minute), so the start can only
// have returned without waiting for it, however busy the machine.
TEST(BackgroundProgramTest, ReturnsWithoutWaitingForTheProgram) {
    TempDir folder;
    const std::string go = folder.File("go");
    const std::string done = folder.File("done");
    ASSERT_TRUE(StartBackgroundProgram(
        {"sh", "-c", "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
                     "echo x > '" + done + "'"}));
    EXPECT_FALSE(std::ifstream(done).good());
    folder.Write("go", "");
    EXPECT_TRUE(WaitForContent(done, "x\n"));
}

TEST(BackgroundProgramTest, EmptyArgumentListStartsNothing) { EXPECT_FALSE(StartBackgroundProgram({})); }

// A watched start tells a program that ran from one that could not start.
TEST(BackgroundProgramTest, WatchedStartReportsWhyAProgramDidNotStart) {
    TempDir folder;
    const std::string done = folder.File("done");
    EXPECT_EQ(ExecError({"sh", "-c", "echo x > '" + done + "'"}), 0);
    EXPECT_TRUE(WaitForContent(done, "x\n"));

    const std::string script = folder.Write("script", "#!/bin/sh\nexit 0\n");
    chmod(script.c_str(), 0644);
    EXPECT_EQ(ExecError({script}), EACCES);
    EXPECT_EQ(ExecError({folder.File("absent")}), ENOENT);
    const std::string broken = folder.Write("broken", "#!/absent/interpreter\n");
    chmod(broken.c_str(), 0755);
    EXPECT_EQ(ExecError({broken}), ENOENT);
    EXPECT_EQ(ExecError({}), -1);
}

// The watched form tells a program that ended at once, and how, from one
// that runs on, which it leaves running after its watch or once woken.
TEST(BackgroundProgramTest, WatchedStartTellsAProgramThatEndsAtOnceFromOneThatRunsOn) {
    TempDir folder;
    const std::string missingProgram = folder.Write("env-missing", "#!/usr/bin/env nimbra-absent-program\n");
    chmod(missingProgram.c_str(), 0755);
    const std::string missingScript = folder.Write("sh-missing", "#!/bin/sh " + folder.File("absent") + "\n");
    chmod(missingScript.c_str(), 0755);
    using Outcome = WatchedStart::Outcome;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Outcome outcome;
        int32_t error;
        int32_t status;  // -1: a failure, whichever the shell gives
    };
    const Case cases[] = {
        {"succeeded", {"sh", "-c", "exit 0"}, Outcome::Ended, 0, 0},
        {"failed", {"sh", "-c", "exit 3"}, Outcome::Ended, 0, 3},
        {"killed", {"sh", "-c", "kill -9 $$"}, Outcome::Ended, 0, 128 + 9},
        {"interpreter's program missing", {missingProgram}, Outcome::Ended, 0, 127},
        {"interpreter's script missing", {missingScript}, Outcome::Ended, 0, -1},
        {"absent", {folder.File("absent")}, Outcome::NotStarted, ENOENT, 0},
        {"a folder", {folder.Path()}, Outcome::NotStarted, EACCES, 0},
        {"nothing", {}, Outcome::NotStarted, -1, 0},
    };
    for (const Case& c : cases) {
        // A watch long enough for the slowest machine: each of these ends at once.
        const WatchedStart start = StartBackgroundProgramWatched(c.arguments, 60000, -1);
        EXPECT_EQ(start.outcome, c.outcome) << c.name;
        EXPECT_EQ(start.error, c.outcome == Outcome::NotStarted ? c.error : 0) << c.name;
        if (c.outcome != Outcome::Ended) continue;
        if (c.status < 0)
            EXPECT_NE(start.status, 0) << c.name;
        else
            EXPECT_EQ(start.status, c.status) << c.name;
    }

    // A program that waits for the test (at most a minute, so that it ends
    // even when the test does not get to release it): the watch ends, or a
    // wake-up cuts it short, and the program runs on.
    const std::string go = folder.File("go");
    const std::string waiting =
        "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; echo x > '";
    WatchedStart start = StartBackgroundProgramWatched({"sh", "-c", waiting + folder.File("watched") + "'"}, 300, -1);
    EXPECT_EQ(start.outcome, Outcome::Running);
    WakeEvent wake;
    wake.Signal();
    start = StartBackgroundProgramWatched({"sh", "-c", waiting + folder.File("woken") + "'"}, 600000, wake.Descriptor());
    EXPECT_EQ(start.outcome, Outcome::Running);
    folder.Write("go", "");
    EXPECT_TRUE(WaitForContent(folder.File("watched"), "x\n"));
    EXPECT_TRUE(WaitForContent(folder.File("woken"), "x\n"));
}

// The owner of a watched program waits for the watch with other events: its
// descriptor becomes readable once the program has ended, and what the watch
// saw is kept even when the owner then ends the watch at once; one ended
// while the program still runs leaves it running.
TEST(BackgroundProgramTest, WatchedProgramTellsItsOwnerWhenTheWatchIsOver) {
    WatchedProgram failed({"sh", "-c", "exit 3"}, 600000);
    ASSERT_GE(failed.Descriptor(), 0);
    ASSERT_TRUE(WaitReadable({failed.Descriptor()}, 60000));
    WatchedStart start = failed.Finish(true);
    EXPECT_EQ(start.outcome, WatchedStart::Outcome::Ended);
    EXPECT_EQ(start.status, 3);
    EXPECT_EQ(failed.Descriptor(), -1);

    TempDir folder;
    const std::string go = folder.File("go");
    WatchedProgram waiting({"sh", "-c", "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                        "i=$((i+1)); done; echo x > '" + folder.File("ran") + "'"},
                           600000);
    ASSERT_GE(waiting.Descriptor(), 0);
    EXPECT_FALSE(WaitReadable({waiting.Descriptor()}, 100));
    EXPECT_EQ(waiting.Finish(true).outcome, WatchedStart::Outcome::Running);
    folder.Write("go", "");
    EXPECT_TRUE(WaitForContent(folder.File("ran"), "x\n"));

    WatchedProgram absent({folder.File("absent")}, 600000);
    EXPECT_EQ(absent.Descriptor(), -1);
    EXPECT_EQ(absent.Finish(false).error, ENOENT);
}

// A lock the caller holds (on a descriptor without close-on-exec, the worst
// case) is free once the caller closes it, while the program and its watch
// still run: neither holds a copy of the descriptor.
TEST(BackgroundProgramTest, NeitherTheProgramNorItsWatchHoldsTheCallersDescriptors) {
    TempDir folder;
    const std::string lockFile = folder.File("lock");
    const int held = open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string started = folder.File("started");
    WatchedProgram program({"sh", "-c", "touch '" + started + "'; sleep 2"}, 30000);
    ASSERT_GE(program.Descriptor(), 0);
    ASSERT_TRUE(WaitForFile(started));
    close(held);
    const int other = open(lockFile.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "a copy of the descriptor keeps the lock";
    close(other);
    EXPECT_FALSE(WaitReadable({program.Descriptor()}, 0));  // the watch still runs
}

// The restart's watcher program, beside this test program as beside nimbra.
std::string WatcherProgram() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
    return self.substr(0, self.rfind('/') + 1) + "nimbra-restart";
}

// How an owner (a server that restarts through a script) ends.
enum class OwnerEnd {
    AsksForTheGuard,     // asks the watcher to stand guard, then ends
    EndsSilently,        // ends without a word (lets the watcher go)
    SaysItStopsThenDies,  // says it stops for the program, then is killed before it asks
    SaysItStopsThenEndsTheProgram,  // says it stops, then ends the program (a refused restart)
};

// An owner that ends: a child process that sets a variable of its
// environment, locks `lockFile` (unless empty) on a descriptor without
// close-on-exec, starts `arguments` watched with `guard`, tells the watcher
// what `how` says, and ends. True when it asked for the guard and was heard.
// `ownerPid` (may be null) receives the owner's pid; `endedMs` (may be null)
// the monotonic time at which it ended.
bool OwnerThatEnds(const std::vector<std::string>& arguments, const ProgramGuard& guard, OwnerEnd how,
                   const std::string& lockFile = std::string(), pid_t* ownerPid = nullptr,
                   uint64_t* endedMs = nullptr) {
    uint64_t* shared = static_cast<uint64_t*>(
        mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return false;
    const pid_t owner = fork();
    if (ownerPid != nullptr) *ownerPid = owner;
    if (owner == 0) {
        if (!lockFile.empty() && flock(open(lockFile.c_str(), O_RDWR | O_CREAT, 0600), LOCK_EX) != 0) _exit(2);
        setenv("GUARD_TEST_KEPT", "kept", 1);
        setenv("GUARD_TEST_NOTE", "an earlier note", 1);
        WatchedProgram program(arguments, guard);
        bool heard = false;
        if (how == OwnerEnd::AsksForTheGuard) heard = program.StandGuard(30000) == WatchedProgram::GuardAnswer::Stands;
        if (how == OwnerEnd::SaysItStopsThenDies || how == OwnerEnd::SaysItStopsThenEndsTheProgram)
            program.SayStopping();
        if (how == OwnerEnd::SaysItStopsThenEndsTheProgram) program.EndProgram();
        *shared = WatcherClockMs();
        if (how == OwnerEnd::SaysItStopsThenDies) kill(getpid(), SIGKILL);
        _exit(heard ? 0 : 1);
    }
    int status = 0;
    const bool heard =
        owner > 0 && waitpid(owner, &status, 0) == owner && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (endedMs != nullptr) *endedMs = *shared;
    munmap(shared, sizeof(uint64_t));
    return heard;
}

// The watcher is a program file of its own (a stop that finds the owner by
// its program file or name does not find it). Asked to stand guard, it
// starts its program once its owner has ended and nothing holds a claim
// file: exactly the arguments, in a session of its own, standard input from
// /dev/null, the owner's environment with the note in place of an earlier
// one. It leaves when a claim file is held (a shared lock, as a server
// waiting to take over holds it), and starts nothing for an owner that did
// not ask. Neither it nor what it starts holds its owner's descriptors.
TEST(X86OnlyProgramWatcherTest, StandingGuardStartsItsProgramOnlyWhenNothingClaimedTheFiles) {
    TempDir folder;
    const std::string claim = folder.Write("claim", "");
    const std::string report = folder.File("started");
    ProgramGuard guard;
    guard.watcherProgram = WatcherProgram();
    // Start as soon as the program has ended (and the owner's locks are released).
    guard.deadlines = GuardDeadlines{0, 600000};
    const std::string ownerLock = folder.File("owner-lock");
    // The owner's own lock, released only as its process ends, is no claim.
    guard.claimFiles = {folder.File("absent"), claim, ownerLock};
    guard.program = {"/bin/sh", "-c",
                     "echo $$ > '" + folder.File("started-pid") + "'; "
                     "{ echo \"$1|$GUARD_TEST_KEPT|$GUARD_TEST_NOTE|$(readlink /proc/$$/fd/0)\"; "
                     "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader; } > '" + report +
                         ".new'; "
                     "mv '" + report + ".new' '" + report + "'",
                     "sh", "one argument"};
    guard.noteVariable = "GUARD_TEST_NOTE";
    guard.pidFile = folder.File("pid");
    const std::string watcher = folder.File("watcher");
    const std::string seeWatcher = "{ cat /proc/$PPID/comm; readlink /proc/$PPID/exe; } > '" +
                                   watcher + ".new'; mv '" + watcher + ".new' '" + watcher + "'";
    const std::vector<std::string> watched{"sh", "-c", seeWatcher};

    const std::string go = folder.File("go");
    const std::vector<std::string> waiting{
        "sh", "-c",
        seeWatcher + "; i=0; while [ ! -e '" + go + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"};
    pid_t owner = 0;
    ASSERT_TRUE(OwnerThatEnds(waiting, guard, OwnerEnd::AsksForTheGuard, ownerLock, &owner));
    folder.Write("pid", std::to_string(owner) + "\n");
    // Its name and program file are its own.
    ASSERT_TRUE(WaitForContent(watcher, "nimbra-restart\n" + guard.watcherProgram + "\n")) << Content(watcher);
    const int other = open(ownerLock.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the watcher keeps a copy of its owner's descriptor";
    close(other);
    EXPECT_FALSE(std::ifstream(report).good()) << "started while the program still runs";
    folder.Write("go", "");
    WaitForFile(report);
    const std::string started = Content(report);
    const size_t note = started.find('|', started.find('|') + 1) + 1;
    EXPECT_EQ(started.substr(0, note), "one argument|kept|") << started;
    GuardNote read;
    EXPECT_TRUE(ReadGuardNote(started.substr(note, started.find('|', note) - note), read)) << started;
    EXPECT_TRUE(read.programEnded);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(started.substr(started.find('|', note)), "|/dev/null\nleader\n");
    // The pid file that named the owner names the program started.
    EXPECT_EQ(Content(guard.pidFile), Content(folder.File("started-pid")));
    EXPECT_FALSE(std::ifstream(guard.pidFile + ".new").good());

    std::remove(report.c_str());
    const int held = open(claim.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    ASSERT_TRUE(OwnerThatEnds(watched, guard, OwnerEnd::AsksForTheGuard));
    // Held past the time in which a claim may be the owner's own.
    std::this_thread::sleep_for(std::chrono::milliseconds(OwnerLocksReleasedMs + 1000));
    close(held);
    EXPECT_FALSE(OwnerThatEnds(watched, guard, OwnerEnd::EndsSilently));
    // Measures an absence: a watcher that wrongly starts the program does so within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(std::ifstream(report).good()) << "started though a claim was held, or not asked to";
}

// The watcher takes its deadline from the monotonic clock, from the owner's
// end: the program it starts runs no earlier than that.
TEST(X86OnlyProgramWatcherTest, StandingGuardStartsNoEarlierThanItsDeadline) {
    TempDir folder;
    const std::string started = folder.File("started");
    const std::string go = folder.File("go");
    ProgramGuard guard;
    guard.watcherProgram = WatcherProgram();
    guard.deadlines = GuardDeadlines{600000, 4000};
    // /proc/uptime: the boot-time clock, the monotonic one on a machine that does not sleep.
    guard.program = {"/bin/sh", "-c", "cut -d' ' -f1 /proc/uptime > '" + started + ".new'; mv '" + started +
                                          ".new' '" + started + "'"};
    guard.noteVariable = "GUARD_TEST_NOTE";
    const std::string gone = folder.File("gone");
    const std::vector<std::string> waiting{"sh", "-c",
                                           "i=0; while [ ! -e '" + go +
                                               "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; touch '" +
                                               gone + "'"};
    uint64_t ownerEndedMs = 0;
    ASSERT_TRUE(OwnerThatEnds(waiting, guard, OwnerEnd::AsksForTheGuard, std::string(), nullptr, &ownerEndedMs));
    WaitForFile(started);
    folder.Write("go", "");
    // The watched program ends before its folder goes.
    WaitForFile(gone);
    const std::string uptime = Content(started);
    ASSERT_FALSE(uptime.empty()) << "not started within 30 s";
    timespec boot{};
    timespec monotonic{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    const double sleptS = static_cast<double>(boot.tv_sec - monotonic.tv_sec) +
                          static_cast<double>(boot.tv_nsec - monotonic.tv_nsec) / 1e9;
    const double startedMs = (std::stod(uptime) - sleptS) * 1000.0;
    // /proc/uptime shows hundredths of a second, cut.
    EXPECT_GE(startedMs + 10.0, static_cast<double>(ownerEndedMs + 4000)) << uptime;
}

// An owner that said it stops for the program (a server that stops for its
// restart script) and is then killed before it asks for the guard (the
// script's stop kills it during its saves) is guarded as if it had asked: the
// program is started once the script has ended and nothing claims the
// files. One that ends without a word, or that said it stops and then ended
// the program (a refused restart), is not.
TEST(X86OnlyProgramWatcherTest, AnOwnerKilledAfterItSaidItStopsIsGuardedAsIfItAsked) {
    const struct {
        OwnerEnd how;
        bool started;
    } cases[] = {{OwnerEnd::SaysItStopsThenDies, true},
                 {OwnerEnd::EndsSilently, false},
                 {OwnerEnd::SaysItStopsThenEndsTheProgram, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        TempDir folder;
        const std::string started = folder.File("started");
        ProgramGuard guard;
        guard.watcherProgram = WatcherProgram();
        guard.deadlines = GuardDeadlines{0, 600000};
        guard.program = {"/bin/sh", "-c", "touch '" + started + "'"};
        guard.noteVariable = "GUARD_TEST_NOTE";
        OwnerThatEnds({"sh", "-c", "exit 0"}, guard, c.how);
        if (c.started) {
            WaitForFile(started);
            EXPECT_TRUE(std::ifstream(started).good()) << "not started within the wait";
        } else {
            // Measures an absence: a watcher that wrongly starts the program
            // does so once the owner's locks count as released.
            std::this_thread::sleep_for(std::chrono::milliseconds(OwnerLocksReleasedMs + 1000));
            EXPECT_FALSE(std::ifstream(started).good()) << "started for an owner that did not ask";
        }
    }
}

bool WaitUntilEnded(pid_t pid) { return WaitUntil([pid] { return ProcessHasEnded(pid); }, ProgramActsWithin, PollStep); }

pid_t PidIn(const std::string& path) {
    WaitUntil([&] { return !Content(path).empty(); }, ProgramActsWithin, PollStep);
    return static_cast<pid_t>(std::atol(Content(path).c_str()));
}

// Asked by its owner, the watcher ends the program at once with what the
// program started in the process group it leads (a stop of an init script
// that would still kill), and returns once it has: the watch is over. A
// program that left the group (a daemon's session) runs on.
TEST(X86OnlyProgramWatcherTest, EndingTheProgramEndsWhatItStartedInItsGroup) {
    TempDir folder;
    ProgramGuard guard;
    guard.watcherProgram = WatcherProgram();
    // The daemon says its pid once it has left the group.
    const std::string script = "sleep 60 & echo $! > '" + folder.File("child") + "'; setsid sh -c 'echo $$ > \"" +
                               folder.File("daemon") + "\"; exec sleep 60' & echo $$ > '" + folder.File("self") +
                               "'; wait";
    WatchedProgram program({"sh", "-c", script}, guard);
    ASSERT_GE(program.Descriptor(), 0);
    const pid_t self = PidIn(folder.File("self"));
    const pid_t child = PidIn(folder.File("child"));
    const pid_t daemon = PidIn(folder.File("daemon"));
    ASSERT_GT(self, 0);
    ASSERT_GT(child, 0);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(program.EndProgram());
    EXPECT_TRUE(ProcessHasEnded(self));
    const WatchedStart ended = program.Finish(false);
    EXPECT_EQ(ended.outcome, WatchedStart::Outcome::Ended);
    EXPECT_EQ(ended.status, 128 + 9);
    EXPECT_EQ(program.Descriptor(), -1);
    EXPECT_FALSE(program.EndProgram());
    EXPECT_TRUE(WaitUntilEnded(child));
    EXPECT_FALSE(ProcessHasEnded(daemon));
    kill(daemon, SIGKILL);

    // Not for a program watched by a copy of the caller, nor once a guard was asked for.
    WatchedProgram copied({"sh", "-c", "sleep 1"}, 600000);
    EXPECT_FALSE(copied.EndProgram());
    copied.Finish(true);
}

// The watcher, asked to stand guard, makes a second guard in a session of
// its own: killed (SIGKILL) while it stands, the watcher leaves the guard to
// the second, which starts the program once the watched one has ended and
// nothing claimed the files, saying that the end's status is unknown (it
// could not wait for a process that was not its own).
TEST(X86OnlyProgramWatcherTest, SecondGuardStandsInForAKilledWatcher) {
    TempDir folder;
    const std::string report = folder.File("started");
    ProgramGuard guard;
    guard.watcherProgram = WatcherProgram();
    guard.deadlines = GuardDeadlines{0, 600000};
    guard.claimFiles = {folder.File("claim")};
    guard.program = {"/bin/sh", "-c", "echo \"$GUARD_TEST_NOTE\" > '" + report + ".new'; mv '" + report + ".new' '" +
                                          report + "'"};
    guard.noteVariable = "GUARD_TEST_NOTE";
    const std::string go = folder.File("go");
    const std::vector<std::string> waiting{
        "sh", "-c",
        "echo $PPID > '" + folder.File("watcher") + "'; i=0; while [ ! -e '" + go +
            "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"};
    ASSERT_TRUE(OwnerThatEnds(waiting, guard, OwnerEnd::AsksForTheGuard));
    const pid_t watcher = PidIn(folder.File("watcher"));
    ASSERT_GT(watcher, 0);
    // The second guard is the watcher's other child.
    pid_t second = 0;
    WaitUntil(
        [&] {
            std::istringstream children(
                Content("/proc/" + std::to_string(watcher) + "/task/" + std::to_string(watcher) + "/children"));
            for (pid_t child = 0; children >> child;)
                if (Content("/proc/" + std::to_string(child) + "/comm") == "nimbra-restart\n") second = child;
            return second != 0;
        },
        ProgramActsWithin, PollStep);
    ASSERT_GT(second, 0);
    ASSERT_EQ(kill(watcher, SIGKILL), 0);
    ASSERT_TRUE(WaitUntilEnded(watcher));
    EXPECT_FALSE(std::ifstream(report).good()) << "started while the program still runs";
    folder.Write("go", "");
    WaitForFile(report);
    GuardNote note;
    ASSERT_TRUE(ReadGuardNote(Content(report).substr(0, Content(report).find('\n')), note)) << Content(report);
    EXPECT_TRUE(note.programEnded);
    EXPECT_EQ(note.status, UnknownStatus);
    EXPECT_TRUE(WaitUntilEnded(second)) << "the second guard stays after it started the program";
}

// The kernel's state line and wait channel of `pid`, for a failure message.
std::string StateOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream status(Content(proc + "/status"));
    std::string line;
    std::string state = "(gone)";
    while (std::getline(status, line))
        if (line.rfind("State:", 0) == 0) state = line;
    return std::to_string(pid) + " " + state + " wchan " + Content(proc + "/wchan");
}

// Reaps the child `pid` once it ends, waiting at most twice the time a
// program is given to act.
bool ReapWithin(pid_t pid, int& status) {
    return WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 2 * ProgramActsWithin, PollStep);
}

// Fails the case with what holds the owner and its watcher, and ends both.
void FailAndEnd(pid_t owner, pid_t watcher) {
    ADD_FAILURE() << "owner " << StateOf(owner) << "; watcher " << StateOf(watcher);
    kill(owner, SIGKILL);
    kill(watcher, SIGKILL);
    int status = 0;
    waitpid(owner, &status, 0);
}

// The bytes waiting in the watcher's command pipe: its owner asked once
// there is one (the descriptor is in the watcher's arguments).
int32_t CommandsWaiting(pid_t watcher) {
    const std::string arguments = Content("/proc/" + std::to_string(watcher) + "/cmdline");
    const std::string option = std::string("--command=");
    const size_t at = arguments.find(option);
    if (at == std::string::npos) return -1;
    const std::string pipe = "/proc/" + std::to_string(watcher) + "/fd/" +
                             std::to_string(std::atoi(arguments.c_str() + at + option.size()));
    const int descriptor = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    if (descriptor < 0) return -1;
    int waiting = -1;
    ioctl(descriptor, FIONREAD, &waiting);
    close(descriptor);
    return waiting;
}

// Asked to stand guard, the watcher says that it stands, once it has made
// its second guard, and its owner ends only then. An owner whose watcher was
// killed, before it was asked or stopped once asked, hears that it is gone;
// one whose watcher says nothing (stopped) hears so once its time is up.
TEST(X86OnlyProgramWatcherTest, OwnerHearsWhetherItsGuardStands) {
    enum class Done { Nothing, KilledBeforeAsked, StoppedKilledOnceAsked, Stopped };
    struct Case {
        const char* name;
        Done done;
        WatchedProgram::GuardAnswer answer;
    };
    const Case cases[] = {
        {"watcher left alone", Done::Nothing, WatchedProgram::GuardAnswer::Stands},
        {"watcher killed before it was asked", Done::KilledBeforeAsked, WatchedProgram::GuardAnswer::Gone},
        {"watcher stopped, killed once asked", Done::StoppedKilledOnceAsked, WatchedProgram::GuardAnswer::Gone},
        {"watcher stopped", Done::Stopped, WatchedProgram::GuardAnswer::Silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        ProgramGuard guard;
        guard.watcherProgram = WatcherProgram();
        guard.deadlines = GuardDeadlines{0, 600000};
        guard.program = {"/bin/true"};
        const std::string go = folder.File("go");
        const std::string ask = folder.File("ask");
        const std::vector<std::string> waiting{
            "sh", "-c",
            "echo $$ > '" + folder.File("script") + "'; echo $PPID > '" + folder.File("watcher") +
                "'; i=0; while [ ! -e '" + go + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"};
        // The owner says when its watcher has reported the script running
        // (the script may run before that report), asks once told to, and
        // ends with what it heard.
        const pid_t owner = fork();
        if (owner == 0) {
            WatchedProgram program(waiting, guard);
            folder.Write("watched", "");
            WaitForFile(ask);
            _exit(static_cast<int>(program.StandGuard(c.done == Done::Stopped ? 500 : 30000)));
        }
        ASSERT_GT(owner, 0);
        const pid_t watcher = PidIn(folder.File("watcher"));
        ASSERT_GT(watcher, 0);
        // Stopped or killed before its first report, the watcher would leave
        // the owner without a watched program, not without a guard.
        if (!WaitForFile(folder.File("watched"))) return FailAndEnd(owner, watcher);
        if (c.done == Done::KilledBeforeAsked) {
            ASSERT_EQ(kill(watcher, SIGKILL), 0);
            ASSERT_TRUE(WaitUntilEnded(watcher));
        }
        if (c.done == Done::StoppedKilledOnceAsked || c.done == Done::Stopped) {
            ASSERT_EQ(kill(watcher, SIGSTOP), 0);
        }
        folder.Write("ask", "");
        if (c.done == Done::StoppedKilledOnceAsked) {
            WaitUntil([watcher] { return CommandsWaiting(watcher) > 0; }, ProgramActsWithin, PollStep);
            EXPECT_GT(CommandsWaiting(watcher), 0);
            kill(watcher, SIGKILL);
        }
        int status = 0;
        if (!ReapWithin(owner, status)) return FailAndEnd(owner, watcher);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.answer));
        // Nothing is left to hold the test's output: the stopped watcher is
        // killed, the script ends, and a guard that stands starts its
        // program and leaves.
        if (c.done == Done::Stopped) kill(watcher, SIGKILL);
        const pid_t script = PidIn(folder.File("script"));
        folder.Write("go", "");
        EXPECT_TRUE(WaitUntilEnded(script));
        EXPECT_TRUE(WaitUntilEnded(watcher));
    }
}

TEST(BackgroundProgramTest, ProgramFileProblemIsWhatItsExecWouldReport) {
    TempDir folder;
    const std::string data = folder.Write("data", "no program\n");
    chmod(data.c_str(), 0644);
    struct Case {
        const char* name;
        std::string content;  // empty: no file
        mode_t mode;
        int32_t error;
        std::string interpreter;
    };
    const Case cases[] = {
        {"script", "#!/bin/sh\nexit 0\n", 0755, 0, ""},
        {"spaced", "#!  /bin/sh -e\nexit 0\n", 0755, 0, ""},
        {"plain", "exit 0\n", 0755, 0, ""},
        {"unexecutable", "#!/bin/sh\nexit 0\n", 0644, EACCES, ""},
        {"absent", "", 0, ENOENT, ""},
        {"lost", "#!/absent/interpreter -x\n", 0755, ENOENT, "/absent/interpreter"},
        {"bare", "#!  \nexit 0\n", 0755, 0, ""},  // the shell runs what exec refuses
        {"data interpreter", "#!" + data + "\n", 0755, EACCES, data},
    };
    for (const Case& c : cases) {
        std::string path = folder.File(c.name);
        if (!c.content.empty()) {
            path = folder.Write(c.name, c.content);
            chmod(path.c_str(), c.mode);
        }
        std::string interpreter = "stale";
        EXPECT_EQ(ProgramFileProblem(path, interpreter), c.error) << c.name;
        EXPECT_EQ(interpreter, c.interpreter) << c.name;
        EXPECT_EQ(ExecError({path}), c.error) << c.name;
    }
    // A folder may be searched, but exec refuses it.
    std::string interpreter = "stale";
    EXPECT_EQ(ProgramFileProblem(folder.Path(), interpreter), EACCES);
    EXPECT_EQ(interpreter, "");
    EXPECT_EQ(ExecError({folder.Path()}), EACCES);
}

}  // namespace
