// The guard's steps: what a watcher does after each look, by the times of
// its looks, without a real clock.

#include "Utilities/ProgramGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The deadlines of these tests: leave when a claim file is held, else start
// the program 5 s after the owner's end.
const GuardDeadlines FiveSecondsAfterTheOwner{5000, 5000};

struct Look {
    uint64_t atMs;
    GuardLook seen;
    GuardStep step;
};

GuardLook Seen(bool asked, bool ownerEnded, bool claimed = false) {
    GuardLook look;
    look.asked = asked;
    look.ownerEnded = ownerEnded;
    look.claimed = claimed;
    return look;
}

}  // namespace

// A deadline is the time between looks on the clock, not their number: many
// quick looks do not bring it closer, and one look after a long stall (a busy
// machine) reaches it. An owner that ended without asking is left at once; a
// claim seen after its end makes the watcher leave, once the owner's own
// locks are surely released.
TEST(ProgramGuardTest, StepsFollowTheTimesOfTheLooksNotTheirNumber) {
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    const GuardLook asked = Seen(true, false);
    const GuardLook ended = Seen(true, true);
    std::vector<Look> quick{{1000, ended, GuardStep::Wait}};
    for (uint64_t at = 1001; at < 1400; ++at) quick.push_back({at, ended, GuardStep::Wait});
    quick.push_back({5999, ended, GuardStep::Wait});
    quick.push_back({6000, ended, GuardStep::StartProgram});
    const Case cases[] = {
        {"owner ends without asking", {{0, Seen(false, false), GuardStep::Wait}, {100, Seen(false, true), GuardStep::Leave}}},
        {"owner still runs, however long", {{0, asked, GuardStep::Wait}, {900000, asked, GuardStep::Wait}}},
        {"400 looks in 400 ms", quick},
        {"one look after a stall",
         {{0, asked, GuardStep::Wait}, {1000, ended, GuardStep::Wait}, {7000, ended, GuardStep::StartProgram}}},
        {"a claim while the owner's locks may still be its own, then one after",
         {{1000, Seen(true, true, true), GuardStep::Wait}, {2999, Seen(true, true, true), GuardStep::Wait},
          {3000, Seen(true, true, true), GuardStep::Leave}}},
        {"the rule is asked only once the owner's locks are released",
         {{1000, ended, GuardStep::Wait}, {2999, ended, GuardStep::Wait}, {3000, ended, GuardStep::Wait}}},
        {"the owner's lock released as it ended",
         {{1000, Seen(true, true, true), GuardStep::Wait}, {1020, ended, GuardStep::Wait},
          {6000, ended, GuardStep::StartProgram}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardWatch watch;
        for (const Look& look : c.looks) {
            SCOPED_TRACE(look.atMs);
            EXPECT_EQ(GuardStepAfterLook(watch, look.seen, FiveSecondsAfterTheOwner, look.atMs), look.step);
        }
    }
}

// The program's end and the owner's are taken at the time of the look that
// saw them, once; the program's exit status is kept.
TEST(ProgramGuardTest, EndsAreTakenAtTheLookThatSawThem) {
    GuardWatch watch;
    GuardLook look = Seen(true, false);
    look.programEnded = true;
    look.status = 127;
    EXPECT_EQ(GuardStepAfterLook(watch, look, FiveSecondsAfterTheOwner, 300), GuardStep::Wait);
    look.programEnded = false;
    look.ownerEnded = true;
    EXPECT_EQ(GuardStepAfterLook(watch, look, FiveSecondsAfterTheOwner, 2000), GuardStep::Wait);
    EXPECT_EQ(GuardStepAfterLook(watch, look, FiveSecondsAfterTheOwner, 4000), GuardStep::Wait);
    EXPECT_TRUE(watch.programEnded);
    EXPECT_EQ(watch.status, 127);
    EXPECT_EQ(watch.programEndedMs, 300U);
    EXPECT_TRUE(watch.ownerEnded);
    EXPECT_EQ(watch.ownerEndedMs, 2000U);
}

// The watcher's orders cross an exec as arguments: every text comes back as
// it was, whatever bytes it holds (an option's name, "--", "=", blanks,
// quotes, an empty text); what is not a watcher's orders is refused.
TEST(ProgramGuardTest, WatcherOrdersComeBackAsTheyWere) {
    WatcherOrders orders;
    orders.guard.watcherProgram = "/opt/nimbra/nimbra-restart";
    orders.guard.deadlines = GuardDeadlines{5000, 30000};
    orders.guard.claimFiles = {"/var/run/nimbra.db.lock", "/tmp/a b=c", "--start=x"};
    orders.guard.program = {"/usr/bin/nimbra", "-c", "--", "", "it's \"quoted\"", "--claim=y"};
    orders.guard.noteVariable = "NIMBRA_RESTART_GUARD";
    orders.guard.pidFile = "/var/run/nimbra.pid";
    orders.owner = 4321;
    orders.report = 7;
    orders.command = 9;
    orders.watched = {"/etc/init.d/nimbra", "restart", "--", "--owner=1"};
    const std::vector<std::string> arguments = WatcherArguments(orders);
    ASSERT_EQ(arguments.front(), orders.guard.watcherProgram);
    WatcherOrders read;
    std::string problem;
    ASSERT_TRUE(ReadWatcherOrders({arguments.begin() + 1, arguments.end()}, read, problem)) << problem;
    EXPECT_EQ(read.guard.deadlines.afterProgramEndedMs, 5000U);
    EXPECT_EQ(read.guard.deadlines.whileProgramRunsMs, 30000U);
    EXPECT_EQ(read.guard.claimFiles, orders.guard.claimFiles);
    EXPECT_EQ(read.guard.program, orders.guard.program);
    EXPECT_EQ(read.guard.noteVariable, orders.guard.noteVariable);
    EXPECT_EQ(read.guard.pidFile, orders.guard.pidFile);
    EXPECT_EQ(read.owner, 4321);
    EXPECT_EQ(read.report, 7);
    EXPECT_EQ(read.command, 9);
    EXPECT_EQ(read.watched, orders.watched);

    const std::vector<std::string> whole(arguments.begin() + 1, arguments.end());
    const std::vector<std::vector<std::string>> refused{
        {},
        {"--owner=1", "--report=3", "--command=4", "--"},            // nothing to watch
        {"--owner=1", "--report=3", "--command=4", "sh"},            // no "--"
        {"--report=3", "--command=4", "--", "sh"},                   // no owner
        {"--owner=0", "--report=3", "--command=4", "--", "sh"},      // no pid
        {"--owner=1", "--report=-3", "--command=4", "--", "sh"},     // not a descriptor
        {"--owner=1", "--report=3", "--command=4x", "--", "sh"},     // not a number
        {"--owner=1", "--report=3", "--command=99999999999", "--", "sh"},
        {"--owner=1", "--report=3", "--command=4", "--after-program-ended-ms=99999999999999999999", "--", "sh"},
        {"--owner=1", "--report=3", "--command=4", "--note-variable=A=B", "--", "sh"},
        {"--owner=1", "--report=3", "--command=4", "--unknown=1", "--", "sh"},
    };
    for (const std::vector<std::string>& arguments : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_FALSE(ReadWatcherOrders(arguments, read, problem));
        EXPECT_FALSE(problem.empty());
    }
}
