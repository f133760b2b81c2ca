#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Gateway/Gateway.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "PlanFixture.h"
#include "Utilities/Configuration.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

uint64_t NextEui() {
    static uint64_t next = 0x00800000d0000100ULL;
    return next++;
}

constexpr uint32_t Band1Hz = 868100000;  // EU868 band 1, 1 %
constexpr uint32_t Band2Hz = 869525000;  // EU868 band 2, 10 %
constexpr uint64_t Now = 1000000;
constexpr uint64_t Wrap = 1ull << 32;  // the concentrator counter's

class GatewayTransmitTest : public ::testing::Test {
protected:
    explicit GatewayTransmitTest(const char* lora = R"({"frequencyBand":"EU868"})") : plan(lora) {}
    ~GatewayTransmitTest() override { TxPowerLimit = 14; }

    static void DisableDutyCycle(bool disabled) {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument()["test"]["disableDutyCycle"] = disabled;
    }
    // Books a transmission of `gateway` directly on the list.
    static void Book(const Gateway& gateway, uint64_t dueTimeMs, int32_t timeOnAirMs, uint8_t displaceable,
                     uint64_t gatewayTime = 0, uint8_t gpsTime = 0, uint32_t devAddr = 0x11) {
        ScheduleTransmission(ScheduledTransmissions(), devAddr, gateway.Eui(), dueTimeMs, gatewayTime, 1, timeOnAirMs,
                             displaceable, gpsTime);
    }
    static std::vector<ScheduledTransmission> Booked(const Gateway& gateway) {
        std::vector<ScheduledTransmission> entries;
        for (const ScheduledTransmission& entry : ScheduledTransmissions().Snapshot())
            if (entry.gatewayEui == gateway.Eui()) entries.push_back(entry);
        return entries;
    }
    // Earns `seconds` of air time: the first refresh only starts the clock.
    void Earn(Gateway& gateway, uint64_t seconds) {
        gateway.RefreshDutyCycle();
        clock.AdvanceMs(seconds * 1000);
        gateway.RefreshDutyCycle();
    }

    ManualClock clock{Now};
    PlanFixture plan;
    LogCapture log;
};

TEST_F(GatewayTransmitTest, DueTimeInThePastIsRefusedAndNowIsAdmitted) {
    DisableDutyCycle(true);
    Gateway gateway(NextEui(), 2, nullptr);
    EXPECT_FALSE(gateway.CheckTransmission(Now - 1, 0, 50, Band1Hz, 0));
    EXPECT_TRUE(log.Contains("Attempt to schedule downlink in the past"));
    log.Clear();
    EXPECT_TRUE(gateway.CheckTransmission(Now, 0, 50, Band1Hz, 0));
    EXPECT_FALSE(log.Contains("Attempt to schedule downlink in the past"));
}

TEST_F(GatewayTransmitTest, BudgetOfTheBandGatesTheTransmission) {
    Gateway gateway(NextEui(), 2, nullptr);
    EXPECT_FALSE(gateway.CheckTransmission(Now + 100, 0, 1, Band2Hz, 0)) << "every budget starts empty";
    DisableDutyCycle(true);
    EXPECT_TRUE(gateway.CheckTransmission(Now + 100, 0, 1, Band2Hz, 0)) << "the switch turns the budget test off";
    DisableDutyCycle(false);

    Earn(gateway, 1);  // band 2 earns 100 ms, band 1 10 ms
    EXPECT_EQ(gateway.BandBudgetMs(2), 100u);
    EXPECT_EQ(gateway.BandBudgetMs(1), 10u);
    EXPECT_TRUE(gateway.CheckTransmission(Now + 2000, 0, 100, Band2Hz, 0));
    EXPECT_FALSE(gateway.CheckTransmission(Now + 2000, 0, 101, Band2Hz, 0));
    EXPECT_FALSE(gateway.CheckTransmission(Now + 2000, 0, 11, Band1Hz, 0));

    gateway.UpdateDutyCycleBand(869.525, 60);
    EXPECT_EQ(gateway.BandBudgetMs(2), 40u);
    EXPECT_TRUE(log.Contains("Update DC Band: 2 Duration: 60 time-on-air available: 40 ms"));
    gateway.UpdateDutyCycleBand(869.525, 60);
    EXPECT_EQ(gateway.BandBudgetMs(2), 0u) << "a charge never takes the budget below 0";
    EXPECT_EQ(gateway.BandBudgetMs(1), 10u);
}

TEST_F(GatewayTransmitTest, LowPowerCapMakesBandThreeFree) {
    Gateway gateway(NextEui(), 2, nullptr);
    Earn(gateway, 10);  // band 3 (1 %) earns 100 ms
    TxPowerLimit = 7;
    gateway.UpdateDutyCycleBand(869.8, 30);
    EXPECT_EQ(gateway.BandBudgetMs(3), 100u);
    EXPECT_TRUE(log.Contains("Using Low Power Variable Duty Band, no restriction"));
    TxPowerLimit = 8;
    gateway.UpdateDutyCycleBand(869.8, 30);
    EXPECT_EQ(gateway.BandBudgetMs(3), 70u);
}

TEST_F(GatewayTransmitTest, RefreshDutyCyclesOfTheListRefillsEveryGateway) {
    const uint64_t eui = NextEui();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1700);
    Gateways().UpdateGatewayInfo(eui, 2, &address);
    Gateways().RefreshDutyCycles();
    clock.AdvanceMs(3000);
    Gateways().RefreshDutyCycles();
    EXPECT_EQ(Gateways().Find(eui)->BandBudgetMs(2), 300u);
}

TEST_F(GatewayTransmitTest, OverlapRules) {
    DisableDutyCycle(true);
    struct Booking {
        uint64_t dueTimeMs;
        int32_t timeOnAirMs;
        uint8_t displaceable;
        uint64_t gatewayTime;
        uint8_t gpsTime;
    };
    struct Case {
        const char* name;
        Booking booked;
        uint64_t dueTimeMs;
        int32_t timeOnAirMs;
        uint64_t gatewayTime;
        uint8_t displaceable;
        bool admitted;
        bool displaced;
    };
    const uint64_t d = Now + 1000;
    const std::vector<Case> cases = {
        {"ends touch", {d, 100, 0, 0, 0}, d + 100, 50, 0, 0, false, false},
        {"one ms apart", {d, 100, 0, 0, 0}, d + 101, 50, 0, 0, true, false},
        {"new ends where booked starts", {d, 100, 0, 0, 0}, d - 50, 50, 0, 0, false, false},
        {"firm displaces displaceable", {d, 100, 1, 0, 0}, d + 20, 50, 0, 0, true, true},
        {"displaceable refused by displaceable", {d, 100, 1, 0, 0}, d + 20, 50, 0, 1, false, false},
        {"displaceable refused by firm", {d, 100, 0, 0, 0}, d + 20, 50, 0, 1, false, false},
        {"displaced entry still holds its due time", {d, 0, 0, 0, 0}, d - 50, 50, 0, 0, false, false},
        {"gateway times overlap", {d, 100, 0, 5000000, 0}, d + 500, 50, 5050000, 0, false, false},
        {"gateway times overlap but GPS time", {d, 100, 0, 5000000, 1}, d + 500, 50, 5050000, 0, true, false},
        {"gateway times apart", {d, 100, 0, 5000000, 0}, d + 500, 50, 5100001, 0, true, false},
        {"no gateway time on the new one", {d, 100, 0, 5000000, 0}, d + 500, 50, 0, 0, true, false},
        // With both on the counter only the air times count, not the hand-overs.
        {"hand-overs overlap, air times apart", {d, 100, 0, 5000000, 0}, d + 20, 50, 5200000, 0, true, false},
        {"hand-overs overlap, booked on GPS time", {d, 100, 0, 5000000, 1}, d + 20, 50, 5200000, 0, false, false},
        // The counter wraps at 2^32: times on both sides of the wrap are
        // compared on its circle.
        {"400 ms from 2^32 - 100 ms, 50 ms from 100 ms", {d, 400, 0, Wrap - 100000, 0}, d + 3000, 50, 100000, 0, false,
         false},
        {"50 ms from 2^32 - 100 ms, 50 ms from 100 ms", {d, 50, 0, Wrap - 100000, 0}, d + 3000, 50, 100000, 0, true,
         false},
        {"50 ms from 2^32 - 10 ms, booked 100 ms from 20 ms", {d, 100, 0, 20000, 0}, d + 3000, 50, Wrap - 10000, 0,
         false, false},
        {"50 ms from 2^32 - 80 ms, booked 100 ms from 20 ms", {d, 100, 0, 20000, 0}, d + 3000, 50, Wrap - 80000, 0,
         true, false},
    };
    for (const Case& c : cases) {
        Gateway gateway(NextEui(), 2, nullptr);
        Gateway other(NextEui(), 2, nullptr);
        Book(gateway, c.booked.dueTimeMs, c.booked.timeOnAirMs, c.booked.displaceable, c.booked.gatewayTime,
             c.booked.gpsTime);
        Book(other, c.dueTimeMs, c.timeOnAirMs, 0, c.gatewayTime);
        EXPECT_EQ(gateway.CheckTransmission(c.dueTimeMs, c.gatewayTime, c.timeOnAirMs, Band1Hz, c.displaceable),
                  c.admitted)
            << c.name;
        const ScheduledTransmission booked = Booked(gateway).at(0);
        EXPECT_EQ(booked.devAddr == 0, c.displaced) << c.name;
        if (c.displaced) {
            EXPECT_EQ(booked.timeOnAirMs, 0) << c.name;
        }
    }
}

TEST_F(GatewayTransmitTest, CheckStopsAtTheFirstFirmConflictAfterDisplacing) {
    DisableDutyCycle(true);
    Gateway gateway(NextEui(), 2, nullptr);
    const uint64_t d = Now + 1000;
    Book(gateway, d, 100, 1, 0, 0, 0x21);
    Book(gateway, d + 60, 100, 1, 0, 0, 0x22);
    EXPECT_TRUE(gateway.CheckTransmission(d + 50, 0, 20, Band1Hz, 0));
    for (const ScheduledTransmission& entry : Booked(gateway)) EXPECT_EQ(entry.devAddr, 0u);

    Gateway mixed(NextEui(), 2, nullptr);
    Book(mixed, d, 100, 1, 0, 0, 0x31);
    Book(mixed, d + 10, 100, 0, 0, 0, 0x32);
    EXPECT_FALSE(mixed.CheckTransmission(d + 50, 0, 20, Band1Hz, 0));
    const std::vector<ScheduledTransmission> entries = Booked(mixed);
    EXPECT_EQ(entries[0].devAddr, 0u) << "displaced before the firm entry was met";
    EXPECT_EQ(entries[1].devAddr, 0x32u);
}

// A frame the time thread handed to its device is with the forwarder: a
// booking that gives way before its hand-over keeps its air after it, and a
// frame the device did not send gives its air back.
TEST_F(GatewayTransmitTest, FrameHandedOverKeepsItsAirAgainstEveryLaterCheck) {
    DisableDutyCycle(true);
    enum class State { Booked, HandedOver, HandedOverNotSent };
    struct Case {
        const char* name;
        uint8_t displaceable;
        State state;
        bool free;      // for a firm frame over it, in both tests
        bool keepsAir;  // the booking afterwards
    };
    const Case cases[] = {
        {"booked, gives way", 1, State::Booked, true, false},
        {"booked, firm", 0, State::Booked, false, true},
        {"handed over, gave way while booked", 1, State::HandedOver, false, true},
        {"handed over, firm", 0, State::HandedOver, false, true},
        {"handed over, not sent", 1, State::HandedOverNotSent, true, false},
        {"handed over, firm, not sent", 0, State::HandedOverNotSent, true, false},
    };
    ScheduledTransmissionList& list = ScheduledTransmissions();
    for (const Case& c : cases) {
        for (const bool atHandOver : {false, true}) {
            const std::string name = std::string(c.name) + (atHandOver ? ", test at the hand-over" : ", new booking");
            Gateway gateway(NextEui(), 2, nullptr);
            // 16 bytes of MAC answer at SF12: 1.16 s from the hand-over.
            Book(gateway, Now, 1160, c.displaceable, 0, 0, 0x41);
            if (c.state != State::Booked) {
                std::optional<ScheduledTransmissionList::DueEntry> handed;
                for (const ScheduledTransmissionList::DueEntry& due : list.FindAllDue(Now))
                    if (due.values.gatewayEui == gateway.Eui()) handed = due;
                ASSERT_TRUE(handed && list.Claim(handed->handle)) << name;
                if (c.state == State::HandedOverNotSent) list.Release(handed->handle);
            }
            const uint64_t due = Now + 500;
            const bool free = atHandOver ? gateway.IsSlotFree(due, 0, 100)
                                         : gateway.CheckTransmission(due, 0, 100, Band1Hz, 0);
            EXPECT_EQ(free, c.free) << name;
            bool holdsAir = false;
            for (const ScheduledTransmission& entry : Booked(gateway)) holdsAir |= entry.timeOnAirMs != 0;
            EXPECT_EQ(holdsAir, c.keepsAir) << name;
        }
    }
}

// With gateway times on both sides the counter alone decides, as the gateway
// sends by it: due times lead the air by a different margin in each window.
TEST_F(GatewayTransmitTest, SlotFreeTestSkipsItsOwnEntryAndComparesOnTheCounterWhenBothHaveIt) {
    const uint64_t d = Now + 1000;
    struct Case {
        const char* name;
        uint64_t bookedDue;
        uint64_t bookedGatewayTime;
        uint8_t bookedDisplaceable;
        uint64_t gatewayTime;
        bool free;
        bool displaced;
    };
    const std::vector<Case> cases = {
        {"own due time skipped", d, 0, 0, 0, true, false},
        {"server overlap, firm", d + 30, 0, 0, 0, false, false},
        {"server overlap, displaceable", d + 30, 0, 1, 0, true, true},
        {"server overlap only, both gateway times", d + 30, 9000000, 0, 1000000, true, false},
        {"both overlap", d + 30, 1030000, 0, 1000000, false, false},
        {"server apart, counter overlap", d + 200, 1030000, 0, 1000000, false, false},
        {"server apart, counter overlap, displaceable", d + 200, 1030000, 1, 1000000, true, true},
        {"both apart", d + 200, 1200000, 0, 1000000, true, false},
    };
    for (const Case& c : cases) {
        Gateway gateway(NextEui(), 2, nullptr);
        Book(gateway, c.bookedDue, 100, c.bookedDisplaceable, c.bookedGatewayTime);
        EXPECT_EQ(gateway.IsSlotFree(d, c.gatewayTime, 100), c.free) << c.name;
        EXPECT_EQ(Booked(gateway).at(0).devAddr == 0, c.displaced) << c.name;
    }
}

// A booking whose air time is over on the server clock can still lie ahead
// on the gateway's: the two clocks are mapped onto each other only roughly.
TEST_F(GatewayTransmitTest, BookingOverOnTheServerClockStillConflictsOnTheGatewayClock) {
    DisableDutyCycle(true);
    Gateway checked(NextEui(), 2, nullptr);
    Book(checked, Now - 200, 100, 0, 5000000);
    EXPECT_FALSE(checked.CheckTransmission(Now + 500, 5050000, 50, Band1Hz, 0));
    EXPECT_TRUE(checked.CheckTransmission(Now + 500, 5100001, 50, Band1Hz, 0));

    Gateway slot(NextEui(), 2, nullptr);
    Book(slot, Now - 60, 50, 0, 1000000);
    EXPECT_FALSE(slot.IsSlotFree(Now - 20, 1020000, 100));
    EXPECT_TRUE(slot.IsSlotFree(Now - 20, 1050001, 100));
}

// A gateway whose uplinks carry no GPS time: ping slots are timed in GPS
// time, answers and class C frames on its counter, frames after a forwarder
// restart at once. Each kind is handed over ahead of its air by its own
// margin; the slot tests compare the air, both ways round, and in the test
// at the hand-over too.
TEST_F(GatewayTransmitTest, AirTimesAreComparedWhicheverWayEachFrameIsTimed) {
    DisableDutyCycle(true);
    enum class Timing { Counter, Gps, AtOnce };
    struct Kind {
        const char* name;
        uint64_t leadMs;  // hand-over before the air
        Timing timing;
    };
    const Kind answer{"answer on the counter", 500, Timing::Counter};
    const Kind pingSlot{"ping slot in GPS time", 1502, Timing::Gps};
    const Kind classC{"class C on the counter", 1500, Timing::Counter};
    const Kind atOnce{"frame sent at once", 0, Timing::AtOnce};
    struct Case {
        Kind booked;
        int64_t bookedAirMs;  // from s, 150 ms long
        Kind frame;
        int64_t airMs;  // 40 ms long
        bool free;
        // The gateway's counter is paired with GPS time by its receptions;
        // else it is known only through the arrival of its last uplink, which
        // came up to the backhaul allowance (the network lead time, 500 ms)
        // after that uplink's air: a counter time may then start that much
        // before the server places it.
        bool paired = false;
    };
    const uint64_t s = Now + 5000;
    const Case cases[] = {
        {pingSlot, 0, answer, -20, false},
        {pingSlot, 0, answer, -41, true},
        {pingSlot, 0, answer, -1000, true},  // handed over with the slot
        {answer, 0, pingSlot, 30, false},
        {answer, 0, pingSlot, 1000, true},
        {atOnce, 0, answer, 100, false},
        {atOnce, 0, answer, 520, true, true},  // handed over while the frame is on the air
        {pingSlot, 0, atOnce, 50, false},
        {pingSlot, 0, atOnce, -1400, true},
        {classC, 0, pingSlot, 10, false},
        {classC, 0, pingSlot, 151, true},
        {classC, 0, answer, 149, false},
        // The backhaul: seen apart on the server's clock, maybe together on the air.
        {pingSlot, 0, answer, 151, false},
        {pingSlot, 0, answer, 650, false},
        {pingSlot, 0, answer, 651, true},
        {pingSlot, 0, answer, 151, true, true},
        {answer, 0, pingSlot, -500, false},
        {answer, 0, pingSlot, -541, true},
        {answer, 0, pingSlot, -300, true, true},
        {atOnce, 0, classC, 520, false},
        {classC, 0, atOnce, -300, false},
        {classC, 0, atOnce, -300, true, true},
    };
    const uint64_t counterAtNow = 20000000;
    const uint64_t gpsAtNow = GpsMsNow();
    for (const Case& c : cases) {
        const std::string name = std::string(c.frame.name) + " at " + std::to_string(c.airMs) + " ms beside " +
                                 c.booked.name + (c.paired ? ", counter paired with GPS time" : "");
        Gateway gateway(NextEui(), 2, nullptr);
        if (c.paired) {
            gateway.SetReceptionReferences(counterAtNow, gpsAtNow, Now);
        } else {
            gateway.SetCounterReference(counterAtNow, Now);
        }
        struct Timed {
            uint64_t dueTimeMs, gatewayTime;
            uint8_t gpsTime;
        };
        const auto timed = [&](const Kind& kind, int64_t airMs) {
            const uint64_t air = s + airMs;
            switch (kind.timing) {
                case Timing::Counter:
                    return Timed{air - kind.leadMs, counterAtNow + 1000 * (air - Now), 0};
                case Timing::Gps:
                    return Timed{air - kind.leadMs, gpsAtNow + (air - Now), 1};
                case Timing::AtOnce:
                    break;
            }
            return Timed{air, 0, 0};
        };
        const Timed booked = timed(c.booked, c.bookedAirMs);
        const Timed frame = timed(c.frame, c.airMs);
        // Admitted first, as every booking of the server is.
        ASSERT_TRUE(gateway.CheckTransmission(booked.dueTimeMs, booked.gatewayTime, 150, Band1Hz, 0, booked.gpsTime))
            << name;
        Book(gateway, booked.dueTimeMs, 150, 0, booked.gatewayTime, booked.gpsTime);
        EXPECT_EQ(gateway.CheckTransmission(frame.dueTimeMs, frame.gatewayTime, 40, Band1Hz, 0, frame.gpsTime),
                  c.free)
            << name;
        Book(gateway, frame.dueTimeMs, 40, 0, frame.gatewayTime, frame.gpsTime);
        EXPECT_EQ(gateway.IsSlotFree(frame.dueTimeMs, frame.gatewayTime, 40, frame.gpsTime), c.free) << name;
    }
}

TEST_F(GatewayTransmitTest, ConcentratorTimeFollowsTheCounterReferenceBothWays) {
    Gateway gateway(NextEui(), 2, nullptr);
    EXPECT_EQ(gateway.ConcentratorTimeAt(Now + 500), 0u) << "no reference";
    gateway.SetCounterReference(3000000, Now);
    struct Case {
        uint64_t atMs;
        uint64_t expected;
    };
    // Before the counter's start it is read as the counter shows it then,
    // just before its wrap.
    for (const Case& c : {Case{Now, 3000000}, Case{Now + 2500, 5500000}, Case{Now - 1000, 2000000},
                          Case{Now - 3000, 0}, Case{Now - 5000, 4294967296u - 2000000}}) {
        EXPECT_EQ(gateway.ConcentratorTimeAt(c.atMs), c.expected) << c.atMs;
    }
}

// A reception that gave both references pairs the counter with GPS time on
// the gateway itself: the time of a moment (a beacon) is read through it,
// however late the reception reached the server. A later reception without
// GPS time (another frame of the same datagram, with the same arrival too)
// ends the pairing: its counter is read through its arrival.
TEST_F(GatewayTransmitTest, ConcentratorTimeOfAReceptionWithGpsTimeIgnoresItsDelay) {
    const uint64_t gpsNowMs = GpsMsNow();
    struct Case {
        const char* name;
        std::function<void(Gateway&)> receive;
        uint64_t expected;  // at Now + 2000
    };
    // The reception with GPS time was 80 ms old when it arrived: its tmms lies 80 ms back.
    const Case cases[] = {
        {"one reception", [&](Gateway& g) { g.SetReceptionReferences(3000000, gpsNowMs - 80, Now); }, 5080000},
        {"a later reception of the same arrival without GPS time",
         [&](Gateway& g) {
             g.SetReceptionReferences(1000000, gpsNowMs - 2080, Now);
             g.SetCounterReference(3000000, Now);
         },
         5000000},
        {"GPS time set apart",
         [&](Gateway& g) {
             g.SetCounterReference(3000000, Now);
             g.SetGpsReference(gpsNowMs - 80, Now);
         },
         5000000},
    };
    for (const Case& c : cases) {
        Gateway gateway(NextEui(), 2, nullptr);
        c.receive(gateway);
        EXPECT_EQ(gateway.ConcentratorTimeAt(Now + 2000), c.expected) << c.name;
    }
}

class GatewayTransmitWithoutDutyCycleTest : public GatewayTransmitTest {
protected:
    GatewayTransmitWithoutDutyCycleTest() : GatewayTransmitTest(R"({"frequencyBand":"AS923"})") {}
};

TEST_F(GatewayTransmitWithoutDutyCycleTest, PlanWithoutDutyCycleNeitherChecksNorChargesNorRefreshes) {
    Gateway gateway(NextEui(), 2, nullptr);
    EXPECT_TRUE(gateway.CheckTransmission(Now + 100, 0, 500, 923200000, 0));
    Earn(gateway, 10);
    EXPECT_EQ(gateway.BandBudgetMs(0), 0u);
    gateway.UpdateDutyCycleBand(923.2, 100);
    EXPECT_FALSE(log.Contains("Update DC Band"));
}

}  // namespace
