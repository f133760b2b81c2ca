// Helper programs started in the background without a shell.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/TempDir.h"
#include "Utilities/BackgroundProgram.h"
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

bool WaitForContent(const std::string& path, const std::string& expected) {
    for (int i = 0; i < 600; ++i) {
        if (Content(path) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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

// Found without running the file: what its exec would say.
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
    for (int i = 0; i < 600 && !std::ifstream(started).good(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::ifstream(started).good());
    close(held);
    const int other = open(lockFile.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "a copy of the descriptor keeps the lock";
    close(other);
    EXPECT_FALSE(WaitReadable({program.Descriptor()}, 0));  // the watch still runs
}

// The rule of the guard tests: once the owner and the program have ended,
// leave when a claim file is held, else start the program.
GuardStep StartUnlessClaimed(const GuardWatch& watch, uint64_t) {
    if (!watch.ownerEnded || !watch.programEnded) return GuardStep::Wait;
    return watch.claimed ? GuardStep::Leave : GuardStep::StartProgram;
}

// An owner that ends: a child process that sets a variable of its
// environment, locks `lockFile` (unless empty) on a descriptor without
// close-on-exec, starts `arguments` watched with `guard`, asks the watcher to
// stand guard when `stand`, and ends. True when it asked and was heard.
// `ownerPid` (may be null) receives the owner's pid.
bool OwnerThatEnds(const std::vector<std::string>& arguments, const ProgramGuard& guard, bool stand,
                   const std::string& lockFile = std::string(), pid_t* ownerPid = nullptr) {
    const pid_t owner = fork();
    if (ownerPid != nullptr) *ownerPid = owner;
    if (owner == 0) {
        if (!lockFile.empty() && flock(open(lockFile.c_str(), O_RDWR | O_CREAT, 0600), LOCK_EX) != 0) _exit(2);
        setenv("GUARD_TEST_KEPT", "kept", 1);
        setenv("GUARD_TEST_NOTE", "an earlier note", 1);
        WatchedProgram program(arguments, guard);
        _exit(stand && program.StandGuard() ? 0 : 1);
    }
    int status = 0;
    return owner > 0 && waitpid(owner, &status, 0) == owner && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A watcher asked to stand guard starts its program once its owner has ended
// and nothing holds a claim file: exactly the arguments, in a session of its
// own, standard input from /dev/null, the owner's environment with the note
// in place of an earlier one. It leaves when a claim file is held (a shared
// lock, as a server waiting to take over holds it), and starts nothing for
// an owner that did not ask. The watcher names itself and, standing guard,
// holds none of its owner's descriptors.
TEST(BackgroundProgramTest, WatcherStandingGuardStartsItsProgramOnlyWhenNothingClaimedTheFiles) {
    TempDir folder;
    const std::string claim = folder.Write("claim", "");
    const std::string report = folder.File("started");
    ProgramGuard guard;
    guard.rule = &StartUnlessClaimed;
    const std::string ownerLock = folder.File("owner-lock");
    // The owner's own lock, released only as its process ends, is no claim.
    guard.claimFiles = {folder.File("absent"), claim, ownerLock};
    guard.program = {"/bin/sh", "-c",
                     "echo $$ > '" + folder.File("started-pid") + "'; "
                     "{ echo \"$1|$GUARD_TEST_KEPT|$GUARD_TEST_NOTE|$(readlink /proc/$$/fd/0)\"; "
                     "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader; } > '" + report + ".new'; "
                     "mv '" + report + ".new' '" + report + "'",
                     "sh", "one argument"};
    guard.noteVariable = "GUARD_TEST_NOTE";
    guard.watcherName = "test-watcher";
    guard.pidFile = folder.File("pid");
    const std::vector<std::string> watched{"sh", "-c", "cat /proc/$PPID/comm > '" + folder.File("watcher") + "'"};

    const std::string go = folder.File("go");
    const std::vector<std::string> waiting{
        "sh", "-c",
        "cat /proc/$PPID/comm > '" + folder.File("watcher") + "'; i=0; while [ ! -e '" + go +
            "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"};
    pid_t owner = 0;
    ASSERT_TRUE(OwnerThatEnds(waiting, guard, true, ownerLock, &owner));
    folder.Write("pid", std::to_string(owner) + "\n");
    ASSERT_TRUE(WaitForContent(folder.File("watcher"), "test-watcher\n"));
    const int other = open(ownerLock.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the watcher keeps a copy of its owner's descriptor";
    close(other);
    EXPECT_FALSE(std::ifstream(report).good()) << "started while the program still runs";
    folder.Write("go", "");
    for (int i = 0; i < 600 && !std::ifstream(report).good(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    ASSERT_TRUE(OwnerThatEnds(watched, guard, true));
    // Held past the time in which a claim may be the owner's own.
    std::this_thread::sleep_for(std::chrono::milliseconds(OwnerLocksReleasedMs + 1000));
    close(held);
    EXPECT_FALSE(OwnerThatEnds(watched, guard, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(std::ifstream(report).good()) << "started though a claim was held, or not asked to";
}

// Shared with the watchers of the clock test (copies of this process): the
// time of their clock, how often they read it and how often their rule ran.
struct SharedClock {
    std::atomic<uint32_t> nowMs{0};
    std::atomic<uint32_t> reads{0};
    std::atomic<uint32_t> ruleRuns{0};
};
SharedClock* sharedClock = nullptr;

uint64_t SharedClockMs() {
    sharedClock->reads.fetch_add(1);
    return sharedClock->nowMs.load();
}

// Waits (at most 30 s) until `counter` has reached `count`.
bool Reaches(const std::atomic<uint32_t>& counter, uint32_t count) {
    for (int i = 0; i < 600 && counter.load() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return counter.load() >= count;
}

GuardStep StartThirtySecondsAfterTheOwner(const GuardWatch& watch, uint64_t nowMs) {
    sharedClock->ruleRuns.fetch_add(1);
    return nowMs - watch.ownerEndedMs >= 30000 ? GuardStep::StartProgram : GuardStep::Wait;
}

// The watcher standing guard takes its deadline from its clock: with the
// clock held, nothing starts however many looks pass; moved to 30 s after
// the owner's end, the program starts at the next looks.
TEST(BackgroundProgramTest, WatcherStandingGuardReadsItsDeadlinesFromItsClock) {
    void* memory = mmap(nullptr, sizeof(SharedClock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    sharedClock = new (memory) SharedClock();
    sharedClock->nowMs = 1000;
    TempDir folder;
    const std::string started = folder.File("started");
    ProgramGuard guard;
    guard.rule = &StartThirtySecondsAfterTheOwner;
    guard.clock = &SharedClockMs;
    guard.program = {"/bin/sh", "-c", "echo started > '" + started + "'"};
    guard.noteVariable = "GUARD_TEST_NOTE";
    ASSERT_TRUE(OwnerThatEnds({"true"}, guard, true));
    // Two looks after the owner's end: the one that saw it read 1000 ms.
    ASSERT_TRUE(Reaches(sharedClock->reads, sharedClock->reads.load() + 2));
    ASSERT_TRUE(Reaches(sharedClock->reads, sharedClock->reads.load() + 100));
    EXPECT_EQ(sharedClock->ruleRuns.load(), 0U) << "the rule ran while the owner's locks may be its own";
    sharedClock->nowMs = 30999;
    ASSERT_TRUE(Reaches(sharedClock->ruleRuns, 10));
    EXPECT_FALSE(std::ifstream(started).good()) << "started before its deadline";
    sharedClock->nowMs = 31000;
    // Looks come every 20 ms; ten seconds is far beyond the next one.
    bool startedInTime = false;
    for (int i = 0; i < 200 && !startedInTime; ++i) {
        startedInTime = Content(started) == "started\n";
        if (!startedInTime) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(startedInTime);
    munmap(memory, sizeof(SharedClock));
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
