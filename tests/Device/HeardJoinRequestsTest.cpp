// The registry of the gateways that heard each join request: which receptions
// it keeps, when a join's verdict set aside is said, and its bound.

#include <gtest/gtest.h>

#include "Database/NetworkStatistics.h"
#include "Device/DevNonceCache.h"
#include "Device/HeardJoinRequests.h"
#include "Lora/EUI.h"
#include "Lora/ReceivedFrame.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

constexpr uint64_t DevEui = 0x0080000000000F01ULL;
const std::string Lost = "|TOO-LATE|Join Accept made 7 ms after the request, no gateway free for its accept";

class HeardJoinRequestsTest : public ::testing::Test {
protected:
    HeardJoinRequestsTest() {
        ResetStartupValues();
        JoinNonceCache().Clear();
        networkStatistics.Reset();
    }
    ~HeardJoinRequestsTest() override { JoinNonceCache().Clear(); }

    // Request `number`'s copy through `gateway`, heard now.
    Lora::ReceivedFrame Copy(uint16_t number, uint64_t gateway, uint64_t tmst = 7000000) const {
        Lora::ReceivedFrame frame;
        frame.length = 23;
        frame.bytes[17] = static_cast<uint8_t>(number);
        frame.bytes[18] = static_cast<uint8_t>(number >> 8);
        frame.gatewayEui = gateway;
        frame.tmst = tmst;
        frame.receivedAtMs = MonotonicMs();
        return frame;
    }

    UnansweredJoin Verdict(uint16_t number) const {
        UnansweredJoin join;
        join.devEui = DevEui;
        join.devNonce = number;
        join.devAddr = 0x26000F01;
        join.made = "Join Accept made";
        join.sinceHeardMs = 7;
        return join;
    }

    // When a request heard now ends, with the default join-accept delay and lead time.
    uint64_t EndOfRequestHeardNow() const {
        return MonotonicMs() + JoinAcceptDelayMs + 1000 - NetworkLeadTimeMs + HeardJoinRequests::KeptAfterRx2Ms;
    }

    ManualClock clock;
    HeardJoinRequests heard;
};

// The first reception through each gateway, in the order they were read, and
// no more gateways than a device's table keeps.
TEST_F(HeardJoinRequestsTest, KeepsTheFirstReceptionOfEachGatewayUpToATablesWorth) {
    for (uint64_t gateway = 1; gateway <= DeviceTransmitController::GatewayCount + 2; ++gateway)
        heard.Add(Copy(1, gateway, 1000 * gateway));
    heard.Add(Copy(1, 1, 999999));
    heard.Add(Copy(2, 5));
    const std::vector<JoinReception> kept = heard.ReceptionsOf(Copy(1, 0));
    ASSERT_EQ(kept.size(), DeviceTransmitController::GatewayCount);
    for (size_t index = 0; index < kept.size(); ++index) {
        EXPECT_EQ(kept[index].radio.gatewayEui, index + 1);
        EXPECT_EQ(kept[index].radio.tmst, 1000 * (index + 1));
    }
    EXPECT_EQ(heard.ReceptionsOf(Copy(2, 0)).size(), 1u);
    EXPECT_TRUE(heard.ReceptionsOf(Copy(3, 0)).empty());
}

// A join's verdict waits while copies it has not tried came; once set aside
// (its DevNonce given back) it is said once when the request ends, unless a
// copy of the request was answered meanwhile.
TEST_F(HeardJoinRequestsTest, VerdictSetAsideIsSaidOnceWhenTheRequestEndsWithoutAnAnswer) {
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "a copy answered" : "none answered");
        clock.AdvanceMs(20000);
        networkStatistics.Reset();
        LogCapture log;
        const uint16_t number = answered ? 2 : 1;
        const uint64_t endMs = EndOfRequestHeardNow();
        heard.Add(Copy(number, 1));
        heard.Add(Copy(number, 2));
        const std::string devEui = Lora::EUI(DevEui).text;
        ASSERT_TRUE(JoinNonceCache().Record(devEui, number));
        EXPECT_EQ(heard.SetAsideUnanswered(Copy(number, 1), 1, Verdict(number)),
                  HeardJoinRequests::SetAside::NewerReceptions);
        EXPECT_TRUE(JoinNonceCache().IsDuplicate(devEui, number));
        EXPECT_EQ(heard.SetAsideUnanswered(Copy(number, 1), 2, Verdict(number)), HeardJoinRequests::SetAside::Kept);
        EXPECT_FALSE(JoinNonceCache().IsDuplicate(devEui, number));
        // A second join of the request that finds no room either keeps the first verdict.
        EXPECT_EQ(heard.SetAsideUnanswered(Copy(number, 2), 2, Verdict(number)), HeardJoinRequests::SetAside::Kept);
        EXPECT_EQ(answered && heard.Answered(Copy(number, 2), 0x26000F01), answered);

        heard.End(endMs - 1);
        EXPECT_EQ(heard.Size(), 1u);
        EXPECT_FALSE(log.Contains("|TOO-LATE|"));
        heard.End(endMs);
        EXPECT_EQ(heard.Size(), 0u);
        EXPECT_EQ(log.Count(Lost), answered ? 0u : 1u);
        EXPECT_EQ(networkStatistics.tx_joins_dropped.load(), answered ? 0u : 1u);
    }
}

// A join of a request no longer kept says its verdict itself; past the bound
// the oldest request ends early, its verdict said then, while a copy of a
// kept request ends none.
TEST_F(HeardJoinRequestsTest, PastItsBoundTheOldestRequestEndsEarlyAndItsVerdictIsSaid) {
    LogCapture log;
    EXPECT_EQ(heard.SetAsideUnanswered(Copy(0, 1), 0, Verdict(0)), HeardJoinRequests::SetAside::RequestNotKept);
    for (uint16_t number = 0; number < HeardJoinRequests::MaxRequests; ++number) heard.Add(Copy(number, 1));
    ASSERT_EQ(heard.SetAsideUnanswered(Copy(0, 1), 1, Verdict(0)), HeardJoinRequests::SetAside::Kept);
    heard.Add(Copy(0, 2));
    heard.Add(Copy(HeardJoinRequests::MaxRequests - 1, 2));
    EXPECT_EQ(heard.Size(), HeardJoinRequests::MaxRequests);
    EXPECT_FALSE(log.Contains("|TOO-LATE|"));

    heard.Add(Copy(HeardJoinRequests::MaxRequests, 1));
    EXPECT_EQ(heard.Size(), HeardJoinRequests::MaxRequests);
    EXPECT_TRUE(heard.ReceptionsOf(Copy(0, 0)).empty());
    EXPECT_EQ(heard.ReceptionsOf(Copy(1, 0)).size(), 1u);
    EXPECT_EQ(log.Count(Lost), 1u);
}

}  // namespace
