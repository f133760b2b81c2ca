#include "NetworkServer/RunDirectoryLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"

namespace {

using Outcome = RunDirectoryLock::Outcome;
using HolderState = RunDirectoryLock::HolderState;
using Clock = std::chrono::steady_clock;

// The waiting callback of a server that must not wait.
void Unwaited(RunDirectoryLock::WaitedHolder) { ADD_FAILURE() << "waited"; }

TEST(RunDirectoryLockTest, OneHolderPerRunDirectoryUntilItReleases) {
    TempDir run;
    RunDirectoryLock first;
    ASSERT_EQ(first.Acquire(run.Path()), Outcome::Taken);
    struct stat info {};
    ASSERT_EQ(stat((run.Path() + "/lora").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    RunDirectoryLock second;
    EXPECT_EQ(second.Acquire(run.Path()), Outcome::HeldByAnother);
    TempDir other;
    RunDirectoryLock elsewhere;
    EXPECT_EQ(elsewhere.Acquire(other.Path()), Outcome::Taken);

    first.Release();
    EXPECT_EQ(second.Acquire(run.Path()), Outcome::Taken);
    {
        RunDirectoryLock scoped;
        EXPECT_EQ(scoped.Acquire(other.Path()), Outcome::HeldByAnother);
    }
    elsewhere.Release();
    RunDirectoryLock after;
    EXPECT_EQ(after.Acquire(other.Path()), Outcome::Taken);
}

TEST(RunDirectoryLockTest, MissingRunDirectoryFailsWithItsErrno) {
    TempDir root;
    RunDirectoryLock lock;
    EXPECT_EQ(lock.Acquire(root.Path() + "/absent"), Outcome::Failed);
    EXPECT_EQ(lock.ErrorCode(), ENOENT);
}

// What a server started on a held folder makes of its holder: a serving one
// refuses it at once; one that is stopping, or one of an earlier version
// (its file says nothing), is waited for until it ends, and refuses it after
// all when it says Serving again (its restart failed), when it has not ended
// within the wait, or when the waiting server is told to stop.
TEST(RunDirectoryLockTest, AServerWaitsOnlyForAHolderThatIsStoppingOrSaysNothing) {
    enum class Says { Serving, Stopping, Nothing };
    enum class Then { Nothing, Ends, ServesAgain };
    struct Case {
        const char* name;
        Says says;
        Then then;  // what the holder does once the other server waits
        bool woken;
        Outcome outcome;
        bool waited;
    };
    const Case cases[] = {
        {"serving", Says::Serving, Then::Nothing, false, Outcome::HeldByAnother, false},
        {"stopping, then ends", Says::Stopping, Then::Ends, false, Outcome::Taken, true},
        {"stopping, then serving again", Says::Stopping, Then::ServesAgain, false, Outcome::HeldByAnother, true},
        {"stopping for longer than the wait", Says::Stopping, Then::Nothing, false, Outcome::HolderStillStopping,
         true},
        {"stopping while the waiting server stops", Says::Stopping, Then::Nothing, true,
         Outcome::HolderStillStopping, true},
        {"earlier version, then ends", Says::Nothing, Then::Ends, false, Outcome::Taken, true},
        {"earlier version for longer than the wait", Says::Nothing, Then::Nothing, false, Outcome::HeldByAnother,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        RunDirectoryLock holder;
        ASSERT_EQ(holder.Acquire(run.Path()), Outcome::Taken);
        if (c.says == Says::Stopping) holder.Announce(HolderState::Stopping);
        // A server of an earlier version leaves the file empty.
        if (c.says == Says::Nothing) {
            ASSERT_EQ(truncate(RunDirectoryLock::LockFilePath(run.Path()).c_str(), 0), 0);
        }
        std::promise<void> waiting;
        std::thread later([&holder, &c, begun = waiting.get_future()] {
            if (c.then == Then::Nothing || begun.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                return;
            if (c.then == Then::Ends) holder.Release();
            if (c.then == Then::ServesAgain) holder.Announce(HolderState::Serving);
        });
        WakeEvent stop;
        if (c.woken) stop.Signal();
        // A short wait only where it is to run out.
        const bool runsOut = c.says != Says::Serving && c.then == Then::Nothing && !c.woken;
        const uint32_t waitMs = runsOut ? 1000 : 60000;
        uint32_t waits = 0;
        RunDirectoryLock starting;
        // The wait's own clock: it counts whole milliseconds.
        const uint64_t startMs = MonotonicMs();
        EXPECT_EQ(starting.AcquireOnceFree(run.Path(), waitMs, stop.Descriptor(),
                                           [&waits, &waiting, &c](RunDirectoryLock::WaitedHolder holder) {
                                               EXPECT_EQ(holder, c.says == Says::Stopping
                                                                     ? RunDirectoryLock::WaitedHolder::Stopping
                                                                     : RunDirectoryLock::WaitedHolder::EarlierVersion);
                                               if (++waits == 1) waiting.set_value();
                                           }),
                  c.outcome);
        const uint64_t tookMs = MonotonicMs() - startMs;
        later.join();
        EXPECT_EQ(waits, c.waited ? 1u : 0u);
        if (runsOut) {
            EXPECT_GE(tookMs, waitMs);
        } else if (c.woken) {
            EXPECT_LT(tookMs, 30000u);
        }
        if (c.outcome != Outcome::Taken) continue;
        // The new holder says Serving: a third server is refused at once.
        RunDirectoryLock third;
        EXPECT_EQ(third.AcquireOnceFree(run.Path(), 60000, -1, Unwaited), Outcome::HeldByAnother);
    }
}

// Each kind of holder has a wait of its own: a server that stops (its final
// save on slow flash may take minutes) is waited for past the bound of one
// of an earlier version, which may never end.
TEST(RunDirectoryLockTest, AStoppingHolderIsWaitedForPastTheBoundOfAnEarlierVersion) {
    const RunDirectoryLock::HolderWaits waits{RunDirectoryLock::NoBound, 300};
    TempDir run;
    RunDirectoryLock holder;
    ASSERT_EQ(holder.Acquire(run.Path()), Outcome::Taken);
    ASSERT_EQ(truncate(RunDirectoryLock::LockFilePath(run.Path()).c_str(), 0), 0);
    RunDirectoryLock refused;
    EXPECT_EQ(refused.AcquireOnceFree(run.Path(), waits, -1, nullptr), Outcome::HeldByAnother);

    holder.Announce(HolderState::Stopping);
    RunDirectoryLock successor;
    std::future<Outcome> outcome =
        std::async(std::launch::async, [&] { return successor.AcquireOnceFree(run.Path(), waits, -1, nullptr); });
    // Three times the earlier version's bound, read from the clock.
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(900)), std::future_status::timeout);
    holder.Release();
    EXPECT_EQ(outcome.get(), Outcome::Taken);
}

// A holder sees a server that waits to take the folder over, for as long as
// it waits, however it ends; a server refused at once is no successor.
TEST(RunDirectoryLockTest, AHolderSeesTheServerThatWaitsToTakeOver) {
    TempDir run;
    RunDirectoryLock holder;
    EXPECT_FALSE(holder.SuccessorWaits());  // holds nothing
    ASSERT_EQ(holder.Acquire(run.Path()), Outcome::Taken);
    RunDirectoryLock refused;
    EXPECT_EQ(refused.AcquireOnceFree(run.Path(), 60000, -1, Unwaited), Outcome::HeldByAnother);
    EXPECT_FALSE(holder.SuccessorWaits());

    holder.Announce(HolderState::Stopping);
    for (const bool takesOver : {false, true}) {
        SCOPED_TRACE(takesOver ? "takes over" : "told to stop");
        WakeEvent stop;
        RunDirectoryLock successor;
        std::future<Outcome> outcome = std::async(std::launch::async, [&] {
            return successor.AcquireOnceFree(run.Path(), 60000, stop.Descriptor(), nullptr);
        });
        ASSERT_TRUE(WaitUntil([&] { return holder.SuccessorWaits(); }, std::chrono::seconds(30)));
        if (takesOver) {
            holder.Release();
            EXPECT_EQ(outcome.get(), Outcome::Taken);
            EXPECT_FALSE(successor.SuccessorWaits());
            return;
        }
        stop.Signal();
        EXPECT_EQ(outcome.get(), Outcome::HolderStillStopping);
        EXPECT_FALSE(holder.SuccessorWaits());
    }
}

// A holder that ended while it said Stopping (killed, say) leaves the mark in
// the file; the next server takes the folder at once and says Serving.
TEST(RunDirectoryLockTest, AMarkLeftByAnEndedHolderHoldsNothing) {
    TempDir run;
    {
        RunDirectoryLock ended;
        ASSERT_EQ(ended.Acquire(run.Path()), Outcome::Taken);
        ended.Announce(HolderState::Stopping);
    }
    RunDirectoryLock next;
    EXPECT_EQ(next.AcquireOnceFree(run.Path(), 60000, -1, Unwaited), Outcome::Taken);
    RunDirectoryLock third;
    EXPECT_EQ(third.AcquireOnceFree(run.Path(), 60000, -1, Unwaited), Outcome::HeldByAnother);
}

// A server that freed the folder for the one that waited for it sees that
// one wait, hold the folder while it starts (a third server is refused at
// once then, as by a serving one), serve, and end.
TEST(RunDirectoryLockTest, AHolderThatFreedTheFolderSeesTheServerThatTakesItOver) {
    using Taker = RunDirectoryLock::Taker;
    TempDir run;
    RunDirectoryLock holder;
    ASSERT_EQ(holder.Acquire(run.Path()), Outcome::Taken);
    holder.Announce(HolderState::Stopping);
    RunDirectoryLock successor;
    std::future<Outcome> taken = std::async(std::launch::async, [&] {
        return successor.AcquireOnceFree(run.Path(), 60000, -1, nullptr, HolderState::Starting);
    });
    ASSERT_TRUE(WaitUntil([&] { return holder.SuccessorWaits(); }, std::chrono::seconds(30)));

    holder.Release();
    // Until its next try the successor only waits.
    Taker seen = RunDirectoryLock::TakerOf(run.Path());
    EXPECT_TRUE(seen == Taker::Waiting || seen == Taker::Starting);
    ASSERT_EQ(taken.get(), Outcome::Taken);
    EXPECT_EQ(RunDirectoryLock::TakerOf(run.Path()), Taker::Starting);
    RunDirectoryLock third;
    EXPECT_EQ(third.AcquireOnceFree(run.Path(), 60000, -1, Unwaited), Outcome::HeldByAnother);
    successor.Announce(HolderState::Serving);
    EXPECT_EQ(RunDirectoryLock::TakerOf(run.Path()), Taker::Serving);
    successor.Release();
    EXPECT_EQ(RunDirectoryLock::TakerOf(run.Path()), Taker::Gone);
}

// A server that freed the folder sees how the one that took it over ended:
// through its closing, which says Stopping (Gone), or killed while it was
// starting or serving, its file still saying so (Killed). Each successor is
// a process of its own that takes the folder, says its state and ends.
TEST(RunDirectoryLockTest, AHolderThatFreedTheFolderTellsASuccessorKilledFromOneThatClosed) {
    using Taker = RunDirectoryLock::Taker;
    const struct {
        const char* name;
        HolderState last;
        Taker seen;
    } cases[] = {{"killed while starting", HolderState::Starting, Taker::Killed},
                 {"killed once serving", HolderState::Serving, Taker::Killed},
                 {"ended through its closing", HolderState::Stopping, Taker::Gone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        {
            RunDirectoryLock holder;
            ASSERT_EQ(holder.Acquire(run.Path()), Outcome::Taken);
            holder.Announce(HolderState::Stopping);
        }
        EXPECT_EQ(RunDirectoryLock::TakerOf(run.Path()), Taker::Gone) << "this process's own file";
        const pid_t successor = fork();
        if (successor == 0) {
            RunDirectoryLock taker;
            if (taker.AcquireOnceFree(run.Path(), 60000, -1, nullptr, HolderState::Starting) != Outcome::Taken)
                _exit(2);
            taker.Announce(c.last);
            _exit(0);
        }
        ASSERT_GT(successor, 0);
        int status = -1;
        ASSERT_EQ(waitpid(successor, &status, 0), successor);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(RunDirectoryLock::TakerOf(run.Path()), c.seen);
    }
}

// A server that took the folder over from a stopping one waits, once it
// says it serves, until that one has ended: it still answers its restart's
// senders from the command port after it freed the folder. The holder here
// is a process of its own that frees the folder and ends a moment later.
TEST(RunDirectoryLockTest, AServerThatTookOverWaitsUntilThePreviousHolderHasEnded) {
    TempDir run;
    int freed[2] = {-1, -1};
    ASSERT_EQ(pipe(freed), 0);
    const pid_t previous = fork();
    if (previous == 0) {
        RunDirectoryLock holder;
        if (holder.Acquire(run.Path()) != Outcome::Taken) _exit(2);
        holder.Announce(HolderState::Stopping);
        if (!WaitUntil([&] { return holder.SuccessorWaits(); }, std::chrono::seconds(30))) _exit(3);
        holder.Release();
        (void)!write(freed[1], "x", 1);
        usleep(1000000);
        _exit(0);
    }
    ASSERT_GT(previous, 0);
    close(freed[1]);
    RunDirectoryLock successor;
    // Until the holder has taken the folder, a try takes it at once: wait for its mark.
    const std::string lockFile = RunDirectoryLock::LockFilePath(run.Path());
    WaitUntil(
        [&] {
            std::ifstream in(lockFile);
            return in.get() == 'S';
        },
        std::chrono::seconds(30));
    ASSERT_EQ(successor.AcquireOnceFree(run.Path(), 60000, -1, nullptr, HolderState::Starting), Outcome::Taken);
    char byte = 0;
    ASSERT_EQ(read(freed[0], &byte, 1), 1);
    close(freed[0]);
    successor.AwaitPreviousHolderEnd(60000);
    int status = -1;
    EXPECT_EQ(waitpid(previous, &status, WNOHANG), previous) << "returned while the previous holder still ran";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Nobody held it before this one: no wait.
    RunDirectoryLock fresh;
    TempDir other;
    ASSERT_EQ(fresh.AcquireOnceFree(other.Path(), 60000, -1, Unwaited), Outcome::Taken);
    const Clock::time_point start = Clock::now();
    fresh.AwaitPreviousHolderEnd(60000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
