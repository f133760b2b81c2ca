#include "NetworkServer/InitScriptRestart.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the restart saw, relative to the script's start at 1000 ms.
struct Seen {
    bool started = true;
    int64_t endedAfterMs = -1;  // -1: still runs
    int32_t status = 0;
    int64_t stopAfterMs = -1;  // -1: no stop signal
    bool successorWaits = false;
};

RestartWatch WatchOf(const Seen& seen) {
    RestartWatch watch;
    watch.startedMs = 1000;
    watch.started = seen.started;
    watch.error = seen.started ? 0 : 2;
    watch.ended = seen.endedAfterMs >= 0;
    watch.endedMs = watch.ended ? 1000 + static_cast<uint64_t>(seen.endedAfterMs) : 0;
    watch.status = seen.status;
    watch.stopAsked = seen.stopAfterMs >= 0;
    watch.stopAskedMs = watch.stopAsked ? 1000 + static_cast<uint64_t>(seen.stopAfterMs) : 0;
    watch.successorWaits = seen.successorWaits;
    return watch;
}

// The server serves until a new one is ready (or the script's stop waits for
// it to end, or its restart stopped it and started nothing: then it starts
// again in place after its closing); with neither a stop nor a new server it
// gives up and serves on.
TEST(InitScriptRestartTest, ServerServesOnUntilANewOneIsReadyOrTheScriptStoppedIt) {
    struct Case {
        const char* name;
        Seen seen;
        uint64_t nowAfterMs;
        RestartStep step;
    };
    const Case cases[] = {
        {"script could not run", {false, -1, 0, -1, false}, 0, RestartStep::GiveUp},
        {"just started", {true, -1, 0, -1, false}, 100, RestartStep::Wait},
        {"a new server waits", {true, -1, 0, -1, true}, 100, RestartStep::Stop},
        {"a new server waits, started first, script ended", {true, 50, 0, -1, true}, 100, RestartStep::Stop},
        {"stop signal, script runs on", {true, -1, 0, 50, false}, 1049, RestartStep::Wait},
        {"stop signal, script still runs a second later: its stop waits", {true, -1, 0, 50, false}, 1050,
         RestartStep::Stop},
        {"stop signal, script ended: a new server may still come", {true, 60, 0, 50, false}, 5059,
         RestartStep::Wait},
        {"stop signal, script ended with 0, no new server", {true, 60, 0, 50, false}, 5060, RestartStep::Stop},
        {"stop signal, start refused (status 1), no new server", {true, 60, 1, 50, false}, 5060,
         RestartStep::Stop},
        {"stop signal after the script ended", {true, 60, 0, 3000, false}, 7999, RestartStep::Wait},
        {"ended with 0 without a stop: a new server may still come", {true, 60, 0, -1, false}, 5059,
         RestartStep::Wait},
        {"ended with 0 without a stop, no new server", {true, 60, 0, -1, false}, 5060, RestartStep::GiveUp},
        {"ended at once with a failure, no stop: a new server may still come", {true, 60, 127, -1, false}, 5059,
         RestartStep::Wait},
        {"ended at once with a failure, no stop, no new server", {true, 60, 127, -1, false}, 5060,
         RestartStep::GiveUp},
        {"runs without a stop or a new server", {true, -1, 0, -1, false}, 29999, RestartStep::Wait},
        {"hangs", {true, -1, 0, -1, false}, 30000, RestartStep::GiveUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestartStepWhileServing(WatchOf(c.seen), 1000 + c.nowAfterMs), c.step);
    }
}

// After its closing, the server ends when a new one waits, or with the
// script's watcher standing guard when the script still runs (its stop waits
// for this one to end, its start follows); otherwise it gives a new server
// 5 s from the script's end and then starts again in place.
TEST(InitScriptRestartTest, AfterClosingTheServerEndsOrStartsAgainInPlace) {
    struct Case {
        const char* name;
        Seen seen;
        uint64_t nowAfterMs;
        ClosedStep step;
    };
    const Case cases[] = {
        {"a new server waits", {true, 60, 0, 50, true}, 100, ClosedStep::Exit},
        {"the script still runs", {true, -1, 0, 50, false}, 3000, ClosedStep::ExitGuarded},
        {"a new server waits, the script still runs", {true, -1, 0, 50, true}, 3000, ClosedStep::Exit},
        {"the script ended during the closing", {true, 2000, 1, 50, false}, 6999, ClosedStep::Wait},
        {"no new server 5 s after the script's end", {true, 2000, 1, 50, false}, 7000, ClosedStep::StartInPlace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestartStepAfterClosing(WatchOf(c.seen), 1000 + c.nowAfterMs), c.step);
    }
}

// Having freed its run directory for the new server that waited for it, the
// server ends once that one says it serves (its start-up checks passed), and
// says that none serves when it ended without (its upstream port held by
// another program, say) or said nothing of it for 120 s; it starts again in
// place when that one was killed before it served.
TEST(InitScriptRestartTest, HandedOverServerWaitsUntilTheNewOneServesOrEnded) {
    using Taker = RunDirectoryLock::Taker;
    struct Case {
        const char* name;
        Taker taker;
        uint64_t sinceFreedMs;
        TakeOverStep step;
    };
    const Case cases[] = {
        {"still waits for the run directory", Taker::Waiting, 100, TakeOverStep::Wait},
        {"starting", Taker::Starting, 119999, TakeOverStep::Wait},
        {"serves", Taker::Serving, 50, TakeOverStep::Serves},
        {"serves late", Taker::Serving, 200000, TakeOverStep::Serves},
        {"ended without serving", Taker::Gone, 50, TakeOverStep::Ended},
        {"killed before it served", Taker::Killed, 50, TakeOverStep::Killed},
        {"holds the run directory and says nothing", Taker::Starting, 120000, TakeOverStep::Silent},
        {"never took the run directory", Taker::Waiting, 120000, TakeOverStep::Silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StepWhileTakingOver(c.taker, c.sinceFreedMs), c.step);
    }
}

// Once the server has ended for a script whose stop waits for it, the
// script's guard leaves as soon as a new server holds the run directory or
// waits for it; it starts the program again when none did 5 s after the
// script's end (and the server's), or 30 s after the server's end while the
// script still runs.
TEST(InitScriptRestartTest, GuardStartsTheProgramAgainOnlyWhenNoNewServerCame) {
    struct Case {
        const char* name;
        bool ownerEnded;
        int64_t programEndedAtMs;  // -1: still runs
        bool claimed;
        uint64_t nowMs;
        GuardStep step;
    };
    // The server ends at 1000 ms.
    const Case cases[] = {
        {"the server still closes", false, 500, false, 60000, GuardStep::Wait},
        {"a new server holds or waits for the run directory", true, -1, true, 1020, GuardStep::Leave},
        {"a new server came after the script's end", true, 2000, true, 6999, GuardStep::Leave},
        {"the script still runs", true, -1, false, 30999, GuardStep::Wait},
        {"the script hangs 30 s after the server's end", true, -1, false, 31000, GuardStep::StartProgram},
        {"the script ended: a new server may still come", true, 2000, false, 6999, GuardStep::Wait},
        {"the script ended 5 s ago, no new server", true, 2000, false, 7000, GuardStep::StartProgram},
        {"the script ended before the server: 5 s from the server's end", true, 500, false, 5999, GuardStep::Wait},
        {"the script ended before the server, no new server", true, 500, false, 6000, GuardStep::StartProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardWatch watch;
        watch.ownerEnded = c.ownerEnded;
        watch.ownerEndedMs = c.ownerEnded ? 1000 : 0;
        watch.programEnded = c.programEndedAtMs >= 0;
        watch.programEndedMs = watch.programEnded ? static_cast<uint64_t>(c.programEndedAtMs) : 0;
        watch.status = 1;
        watch.claimed = c.claimed;
        EXPECT_EQ(GuardRuleStep(RestartGuardDeadlines(), watch, c.nowMs), c.step);
    }
}

// The program started again says what the script did, from the guard's note.
TEST(InitScriptRestartTest, ProgramStartedAgainSaysWhatTheScriptDid) {
    struct Case {
        const char* note;
        const char* said;  // null: no note
    };
    const Case cases[] = {
        {"1 127 5020 7310",
         "Restart: [/etc/init.d/nimbra] stopped the old nimbra and ended with status 127, starting no new one; "
         "its program was started again"},
        {"1 0 5000 5000",
         "Restart: [/etc/init.d/nimbra] stopped the old nimbra and ended with status 0, starting no new one; "
         "its program was started again"},
        {"0 0 0 30000",
         "Restart: [/etc/init.d/nimbra] stopped the old nimbra and still ran 30 s after its end, starting no new "
         "one; its program was started again"},
        // The guard's second saw the end (the watcher was killed): no status.
        {"1 -1 5000 5000",
         "Restart: [/etc/init.d/nimbra] stopped the old nimbra and ended, starting no new one; its program was "
         "started again"},
        {"", nullptr},
        {"1 127 5020", nullptr},
        {"2 0 0 0", nullptr},
        {"1 -3 0 0", nullptr},
        {"1 0 0 0 9", nullptr},
        {"x 0 0 0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        GuardNote note;
        ASSERT_EQ(ReadGuardNote(c.note, note), c.said != nullptr);
        if (c.said != nullptr) {
            EXPECT_EQ(RestartGuardReport(note, "/etc/init.d/nimbra"), c.said);
        }
    }
}

TEST(InitScriptRestartTest, FailureSaysWhatTheScriptDid) {
    struct Case {
        Seen seen;
        uint64_t nowAfterMs;
        const char* why;
    };
    const Case cases[] = {
        {{false, -1, 0, -1, false}, 0, "Cannot run [/etc/init.d/nimbra]: No such file or directory"},
        {{true, 60, 127, -1, false}, 60, "Cannot run [/etc/init.d/nimbra]: its restart ended at once with status 127"},
        {{true, 6000, 3, -1, false}, 6000, "Cannot run [/etc/init.d/nimbra]: its restart ended with status 3"},
        {{true, 60, 0, -1, false}, 5060, "The restart of [/etc/init.d/nimbra] ended and started no new nimbra"},
        {{true, -1, 0, -1, false}, 30000,
         "The restart of [/etc/init.d/nimbra] still runs after 30 s and started no new nimbra"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RestartFailure(WatchOf(c.seen), "/etc/init.d/nimbra", 1000 + c.nowAfterMs), c.why);
}

}  // namespace
