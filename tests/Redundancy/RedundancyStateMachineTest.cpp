// The state machine of one node driven directly, in its own time: rules
// that the pair's simulation measures rather than checks.

#include <gtest/gtest.h>

#include <vector>

#include "Redundancy/RedundancyStateMachine.h"

namespace {

using Type = RedundancyMessageType;

// A secondary that serves and whose polls go unanswered polls every answer
// time for one heartbeat interval, so that a lossy link lets one through
// soon; then every failover interval again (the primary may be gone).
TEST(RedundancyStateMachineTest, ServingSecondaryPollsEveryAnswerTimeForAHeartbeatIntervalWhileUnanswered) {
    struct Case {
        const char* what;
        RedundancyState serving;
        Type poll;
    };
    const Case cases[] = {
        {"failover", RedundancyState::SecondaryFailover, Type::FailoverNotice},
        {"forced failover", RedundancyState::SecondaryForcedFailover, Type::KeepFailover},
    };
    RedundancyTimings timings;
    timings.heartbeatMs = 20000;
    timings.failoverMs = 10000;
    timings.answerMs = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RedundancyStateMachine machine(RedundancyRole::Secondary, timings);
        machine.Start(0);
        machine.Enter(c.serving);
        std::vector<uint64_t> polls;
        for (uint64_t now = machine.NextWakeMs(); polls.size() < 12; now = machine.NextWakeMs()) {
            ASSERT_NE(now, UINT64_MAX);
            for (const RedundancyStep& step : machine.TimeReached(now))
                if (step.kind == RedundancyStep::Kind::Send && step.type == c.poll) polls.push_back(now);
        }
        // The first poll a failover interval after the start; nine more 2 s
        // apart, until a heartbeat interval has gone unanswered; then 10 s.
        const std::vector<uint64_t> expected{10000, 12000, 14000, 16000, 18000, 20000,
                                             22000, 24000, 26000, 28000, 38000, 48000};
        EXPECT_EQ(polls, expected);
        EXPECT_EQ(machine.State(), c.serving);
    }
}

// A relay of a forwarder's datagram that fails: a secondary on standby
// serves its forwarders itself (and owes its rows from then on); a node
// that serves, or a primary out of service, stays as it is.
TEST(RedundancyStateMachineTest, FailedRelayMakesOnlyAStandbySecondaryServe) {
    struct Case {
        RedundancyRole role;
        RedundancyState before;
        RedundancyState after;
        bool owesRows;
    };
    const Case cases[] = {
        {RedundancyRole::Secondary, RedundancyState::SecondaryInit, RedundancyState::SecondaryFailover, true},
        {RedundancyRole::Secondary, RedundancyState::SecondaryDefault, RedundancyState::SecondaryFailover, true},
        {RedundancyRole::Secondary, RedundancyState::SecondaryForcedFailover, RedundancyState::SecondaryForcedFailover,
         false},
        {RedundancyRole::Primary, RedundancyState::PrimaryDefault, RedundancyState::PrimaryDefault, false},
        {RedundancyRole::Primary, RedundancyState::PrimaryForcedFailover, RedundancyState::PrimaryForcedFailover,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.before));
        RedundancyStateMachine machine(c.role, RedundancyTimings{});
        machine.Start(0);
        machine.Enter(c.before);
        bool owes = false;
        for (const RedundancyStep& step : machine.RelayFailed(1000))
            if (step.kind == RedundancyStep::Kind::RememberOwedRows) owes = step.value != 0;
        EXPECT_EQ(machine.State(), c.after);
        EXPECT_EQ(owes, c.owesRows);
    }
}

// A primary that hands the service to the secondary (a heartbeat while a
// forced failover is asked, or a message of the secondary while one holds
// after the primary served again on its silence) stays out of service for
// the silence limit from then: the secondary's polls are due within it.
TEST(RedundancyStateMachineTest, PrimaryThatHandsTheServiceOverWaitsTheSilenceLimitFromThen) {
    struct Case {
        const char* what;
        // A heartbeat at 1000 hands the forced failover over first.
        bool forcedBefore;
        Type message;
    };
    const Case cases[] = {
        {"heartbeat of a forced failover asked", false, Type::Heartbeat},
        {"heartbeat during a forced failover", true, Type::Heartbeat},
        {"failover notice during a forced failover", true, Type::FailoverNotice},
        {"machine information request during a forced failover", true, Type::MachineInfoRequest},
        {"keep-failover poll during a forced failover", true, Type::KeepFailover},
    };
    RedundancyTimings timings;
    timings.heartbeatMs = 20000;
    timings.failoverMs = 10000;
    timings.answerMs = 2000;
    const uint64_t handedMs = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RedundancyStateMachine machine(RedundancyRole::Primary, timings);
        machine.Start(0);
        RedundancySteps ignored;
        machine.FailoverStart(ignored);
        if (c.forcedBefore) {
            machine.Received(Type::Heartbeat, 0, 1000);
            // Silent since: the primary serves again by itself.
            machine.TimeReached(handedMs - 1);
            ASSERT_TRUE(machine.IsServing());
        }
        machine.Received(c.message, 0, handedMs);
        ASSERT_EQ(machine.State(), RedundancyState::PrimaryForcedFailover);
        EXPECT_GE(machine.NextWakeMs(), handedMs + timings.SilenceLimitMs());
        machine.TimeReached(handedMs + timings.SilenceLimitMs() - 1);
        EXPECT_EQ(machine.State(), RedundancyState::PrimaryForcedFailover);
        machine.TimeReached(handedMs + timings.SilenceLimitMs());
        EXPECT_TRUE(machine.IsServing());
    }
}

}  // namespace
