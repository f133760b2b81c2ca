// A class C multicast group's record goes out from each gateway of the group
// in turn. A turn whose air is taken (the group's own frame still on it, the
// time thread too late for it) waits for the air on its own gateway; a
// gateway that cannot carry the record is told as "packet_drop" 104 naming
// it; none is passed over in silence, and the group's queue moves on. The
// due entries are handed over by the time thread's own tick and hooks.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Device/DeviceMemoryList.h"
#include "DownlinkTestSupport.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

constexpr uint64_t GatewayC = 0x2122232425262728ull;
constexpr uint64_t GatewayD = 0x3132333435363738ull;
// A long payload at DR0 (46 bytes): about 2.5 s on the air.
const std::string LongPayload(92, 'a');

// What the application was told of the group's records: per record id, the
// gateways whose turn sent it and those named in a drop; how many whole
// records were dropped (no gateway named).
struct Told {
    std::map<int32_t, std::multiset<uint64_t>> sent;
    std::map<int32_t, std::multiset<uint64_t>> dropped;
    size_t wholeDrops = 0;
    // Each frame sent: its record, gateway, FCnt and txpk.
    struct Frame {
        int32_t id;
        uint64_t gateway;
        uint32_t fcnt;
        Json::Value txpk;
    };
    std::vector<Frame> frames;

    // The gateways told anything of record `id`.
    std::multiset<uint64_t> Outcomes(int32_t id) const {
        std::multiset<uint64_t> all;
        if (sent.count(id) != 0) all.insert(sent.at(id).begin(), sent.at(id).end());
        if (dropped.count(id) != 0) all.insert(dropped.at(id).begin(), dropped.at(id).end());
        return all;
    }
};

uint64_t EuiOfText(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    return std::stoull(hex, nullptr, 16);
}

class GroupTurnsTest : public DownlinkRoadTest {
protected:
    GroupTurnsTest() : savedHooks_(Subsystems()) {
        Subsystems() = SubsystemHooks();
        Subsystems().handOverDue = &HandOverToDevice;
        Subsystems().dropMissed = &DropMissedEntry;
    }
    ~GroupTurnsTest() override { Subsystems() = savedHooks_; }

    // A gateway heard now at `address`, its counter reading `counterUs`
    // (none: it sends at once).
    std::shared_ptr<Gateway> HeardGateway(uint64_t eui, const char* address, uint64_t counterUs = 20000000) {
        sockaddr_in socketAddress = FakeForwarder::Loopback(forwarder.Port());
        inet_pton(AF_INET, address, &socketAddress.sin_addr);
        auto gateway = std::make_shared<Gateway>(eui, 2, &socketAddress);
        Gateways().AddOrReplace(gateway, true);
        gateway->SetLastSeenMs(MonotonicMs());
        if (counterUs != 0) gateway->SetCounterReference(counterUs, MonotonicMs());
        return gateway;
    }

    std::shared_ptr<Device> AddGroup() {
        auto group = AddDevice(0);
        group->SetMulticastClass(2);
        return group;
    }

    void Prepare(Device& device) {
        std::lock_guard<Device> guard(device);
        device.transmitController.PrepareDownlink();
    }

    // One tick of the time thread now: due entries handed over, missed ones
    // handed on; then what the application was told joins `told`.
    void Tick(Told& told) {
        TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks_);
        Listen(told);
    }

    // The group serviced and the time thread ticking every 10 ms for `ms`.
    void Run(Device& group, uint64_t ms, Told& told) {
        for (uint64_t passed = 0; passed < ms; passed += 10) {
            Prepare(group);
            Tick(told);
            clock.AdvanceMs(10);
        }
    }

    void Listen(Told& told) {
        for (const auto& event : TakeEvents()) {
            if (event->eui != TestDevEui || (event->event != "packet_sent" && event->event != "packet_drop")) continue;
            const Json::Value body =
                ParseText(std::string(reinterpret_cast<const char*>(event->payload.data()), event->length));
            if (event->event == "packet_sent") {
                const int32_t id = body["id"].asInt();
                const uint64_t gateway = EuiOfText(body["gweui"].asString());
                told.sent[id].insert(gateway);
                told.frames.push_back({id, gateway, body["seqn"].asUInt(), body});
            } else if (event->event == "packet_drop") {
                EXPECT_EQ(body["code"].asInt(), 104) << body;
                if (body.isMember("gweui")) {
                    told.dropped[body["id"].asInt()].insert(EuiOfText(body["gweui"].asString()));
                } else {
                    ++told.wholeDrops;
                }
            }
        }
    }

    // Books air on `gateway` for another device, as its own plan would:
    // only where the gateway admits it.
    static bool BookOtherFrame(Gateway& gateway, uint64_t dueMs, uint64_t gatewayTime, int32_t airtimeMs) {
        constexpr uint32_t OtherDevAddr = 0x7E000001;
        const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
        if (!gateway.CheckTransmission(dueMs, gatewayTime, airtimeMs, 869525000, 0)) return false;
        ScheduleTransmission(ScheduledTransmissions(), OtherDevAddr, gateway.Eui(), dueMs, gatewayTime,
                             Lora::WindowRx2ClassC, airtimeMs, 0, 0);
        return true;
    }

    static std::string Text(const std::multiset<uint64_t>& gateways) {
        std::ostringstream text;
        for (uint64_t eui : gateways) text << " " << U64ToHex(eui, 16, '-');
        return text.str();
    }

    TimeThreadState ticks_;

private:
    SubsystemHooks savedHooks_;
};

// A turn whose gateway's air is taken by the group's own frame when it is
// handed over (a reference that moved since the plan) is planned again on
// that gateway once the frame has left the air; the record's other turn
// carries it meanwhile. With no room left for it, the gateway is told
// dropped by name. Either way the record leaves the queue and the next one
// goes out.
TEST_F(GroupTurnsTest, TurnWhoseAirIsTakenWaitsForItOrIsToldDroppedByName) {
    struct Case {
        const char* name;
        uint64_t onTheAirMs;  // the group's frame, from the first turn's hand-over
        std::multiset<uint64_t> sent;
        std::multiset<uint64_t> dropped;
    };
    const Case cases[] = {
        {"frame leaves the air after the first turn starts", 2000, {GatewayA, GatewayC}, {}},
        {"frame on the air for a minute", 60000, {}, {GatewayA, GatewayC}},
    };
    auto local = HeardGateway(GatewayA, "127.0.0.1");
    auto remote = HeardGateway(GatewayC, "127.0.0.2");
    auto group = AddGroup();
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Told told;
        ++id;
        QueueDownlink(*group, 2, "0102", false, id);
        Prepare(*group);
        const auto planned = Planned();
        ASSERT_EQ(planned.size(), 2u);
        {
            std::lock_guard<Device> guard(*group);
            FrameAirTime& last = group->transmitController.lastFrame;
            last.handOverMs = last.startMs = MonotonicMs();
            last.endMs = planned[0].dueTimeMs + c.onTheAirMs;
            last.onCounter = false;
        }
        Run(*group, 15000, told);
        EXPECT_EQ(told.sent[id], c.sent) << Text(told.sent[id]);
        EXPECT_EQ(told.dropped[id], c.dropped) << Text(told.dropped[id]);
        EXPECT_TRUE(group->transmitController.appQueue.empty());
        std::set<uint32_t> fcnts;
        for (const auto& frame : told.frames) fcnts.insert(frame.fcnt);
        EXPECT_LE(fcnts.size(), 1u) << "one frame per record";
    }
    // The queue moves on: the next record goes out from both gateways.
    group->transmitController.lastFrame = FrameAirTime();
    Told told;
    QueueDownlink(*group, 3, "03", false, ++id);
    Run(*group, 15000, told);
    EXPECT_EQ(told.sent[id], (std::multiset<uint64_t>{GatewayA, GatewayC}));
    EXPECT_TRUE(told.dropped.empty());
}

// A group over three gateways whose records each last about as long as the
// longest frame: a record's last turn is handed over after the next record
// may be planned, so the next record is planned while the group's frame is
// still on the air. Its turns come after that frame has left the air, by
// the spacing of the group's turns; every gateway sends every record, also
// on a busy machine whose clock moves between any two readings of a plan,
// where the last gateway's turn fits only right after the one before it.
TEST_F(GroupTurnsTest, NextRecordIsPlannedBehindTheGroupsFrameStillOnTheAir) {
    struct Case {
        const char* name;
        uint64_t readingStepUpToUs;
    };
    const Case cases[] = {
        {"clock still between ticks", 0},
        {"clock moving up to 2 ms at every reading", 2000},
        {"clock moving up to 20 ms at every reading", 20000},
    };
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto local = HeardGateway(GatewayA, "127.0.0.1");
        auto second = HeardGateway(GatewayC, "127.0.0.2");
        auto third = HeardGateway(GatewayD, "127.0.0.3");
        auto group = AddGroup();
        const int32_t firstId = id + 1;
        for (int k = 0; k < 6; ++k) QueueDownlink(*group, 2, LongPayload, false, ++id);
        clock.MoveOnEveryReading(static_cast<uint64_t>(firstId), c.readingStepUpToUs);
        Told told;
        // Air times as the server puts them, taken at each hand-over.
        std::vector<FrameAirTime> onAir;
        for (uint64_t passed = 0; passed < 120000 && !group->transmitController.appQueue.empty(); passed += 10) {
            Prepare(*group);
            const size_t before = told.frames.size();
            Tick(told);
            if (told.frames.size() != before) onAir.push_back(group->transmitController.lastFrame);
            clock.AdvanceMs(10);
        }
        clock.MoveOnEveryReading(0, 0);
        for (int32_t record = firstId; record <= id; ++record)
            EXPECT_EQ(told.sent[record], (std::multiset<uint64_t>{GatewayA, GatewayC, GatewayD}))
                << "record " << record;
        EXPECT_TRUE(told.dropped.empty());
        ASSERT_EQ(onAir.size(), told.frames.size());
        for (size_t later = 1; later < onAir.size(); ++later) {
            for (size_t earlier = 0; earlier < later; ++earlier) {
                if (told.frames[earlier].fcnt == told.frames[later].fcnt) continue;
                EXPECT_GE(onAir[later].startMs, onAir[earlier].endMs + 250)
                    << "FCnt " << told.frames[later].fcnt << " after FCnt " << told.frames[earlier].fcnt;
            }
        }
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

// A turn whose air is taken at its hand-over is planned again where its
// gateway follows the record's later turns, as their air stands then: the
// last turn's gateway heard since its plan, its reference now putting that
// turn 20 ms later, the turn planned again still keeps the spacing after it
// and is sent.
TEST_F(GroupTurnsTest, TurnPlannedAgainFollowsALaterTurnWhoseGatewayReferenceMovedSinceItsPlan) {
    auto first = HeardGateway(GatewayA, "127.0.0.2");
    auto second = HeardGateway(GatewayC, "127.0.0.3");
    auto third = HeardGateway(GatewayD, "127.0.0.4");
    auto group = AddGroup();
    QueueDownlink(*group, 2, LongPayload, false, 1);
    Prepare(*group);
    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 3u);
    const auto firstTurn = std::min_element(planned.begin(), planned.end(), [](const auto& a, const auto& b) {
        return a.dueTimeMs < b.dueTimeMs;
    });
    ASSERT_EQ(firstTurn->gatewayEui, GatewayA);
    {
        // The group's frame before still on the air at the first turn.
        std::lock_guard<Device> guard(*group);
        FrameAirTime& last = group->transmitController.lastFrame;
        last.handOverMs = last.startMs = MonotonicMs();
        last.endMs = firstTurn->dueTimeMs + 2000;
        last.onCounter = false;
    }
    const Gateway::TimeReference reference = third->CounterReference();
    third->SetCounterReference(ConcentratorTime(reference.value - 20000), reference.arrivalMs);
    Told told;
    Run(*group, 20000, told);
    EXPECT_EQ(told.sent[1], (std::multiset<uint64_t>{GatewayA, GatewayC, GatewayD})) << Text(told.sent[1]);
    EXPECT_TRUE(told.dropped.empty()) << Text(told.dropped[1]);
    EXPECT_TRUE(group->transmitController.appQueue.empty());
}

// A group over three gateways, the first of them in the group's order booked
// solid seconds ahead, as join accepts back to back keep it: its turn, if it
// finds one, lies seconds out. The free gateways' turns go where their own
// air is free, before it, whether they send at once (heard through PULL_DATA
// only) or at a counter time (heard with uplinks), also when a free gateway's
// air is taken where a turn after the booked one would go. Every record goes
// out from both free gateways, none is told dropped there, each gateway sends
// the records in FCnt order, frames of different FCnt follow one another on
// the air, and the queue ends.
TEST_F(GroupTurnsTest, FreeGatewaysCarryEveryRecordBesideOneBookedSolid) {
    struct Case {
        const char* name;
        uint64_t freeCounterUs;  // 0: heard through PULL_DATA only
        bool freeAirTakenLate;   // a free gateway's air taken 5-8 s out
    };
    const Case cases[] = {
        {"free gateways heard through PULL_DATA only", 0, false},
        {"free gateways heard with uplinks", 20000000, false},
        {"free gateways heard with uplinks, one busy 5-8 s out", 20000000, true},
    };
    constexpr uint64_t BookedSolidAheadMs = 5000;
    constexpr uint64_t RunBoundMs = 60000;
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        // GatewayA comes first in the group's order.
        auto booked = HeardGateway(GatewayA, "127.0.0.2");
        auto second = HeardGateway(GatewayC, "127.0.0.3", c.freeCounterUs);
        auto third = HeardGateway(GatewayD, "127.0.0.4", c.freeCounterUs);
        auto group = AddGroup();
        const auto keepBookedSolid = [&booked] {
            for (uint64_t aheadMs = 10; aheadMs < BookedSolidAheadMs; aheadMs += 100)
                BookOtherFrame(*booked, MonotonicMs() + aheadMs, 0, 100);
        };
        keepBookedSolid();
        if (c.freeAirTakenLate) {
            ASSERT_TRUE(BookOtherFrame(*second, MonotonicMs() + 5000, 0, 3000));
        }
        const int32_t firstId = id + 1;
        for (int k = 0; k < 4; ++k) QueueDownlink(*group, 2, "0102", false, ++id);
        Told told;
        std::vector<FrameAirTime> onAir;
        for (uint64_t passed = 0; passed < RunBoundMs && !group->transmitController.appQueue.empty();
             passed += 10) {
            keepBookedSolid();
            Prepare(*group);
            const size_t before = told.frames.size();
            Tick(told);
            if (told.frames.size() != before) onAir.push_back(group->transmitController.lastFrame);
            clock.AdvanceMs(10);
        }
        EXPECT_TRUE(group->transmitController.appQueue.empty());
        for (int32_t record = firstId; record <= id; ++record) {
            EXPECT_EQ(told.sent[record].count(GatewayC), 1u) << "record " << record;
            EXPECT_EQ(told.sent[record].count(GatewayD), 1u) << "record " << record;
            EXPECT_EQ(told.dropped[record].count(GatewayC) + told.dropped[record].count(GatewayD), 0u)
                << "record " << record;
            EXPECT_EQ(told.Outcomes(record).count(GatewayA), 1u) << "record " << record;
        }
        EXPECT_EQ(told.wholeDrops, 0u);
        std::map<uint64_t, uint32_t> lastFcnt;
        for (const Told::Frame& frame : told.frames) {
            if (lastFcnt.count(frame.gateway) != 0) {
                EXPECT_GT(frame.fcnt, lastFcnt[frame.gateway]) << U64ToHex(frame.gateway, 16, '-');
            }
            lastFcnt[frame.gateway] = frame.fcnt;
        }
        ASSERT_EQ(onAir.size(), told.frames.size());
        for (size_t later = 1; later < onAir.size(); ++later) {
            for (size_t earlier = 0; earlier < later; ++earlier) {
                if (told.frames[earlier].fcnt == told.frames[later].fcnt) continue;
                EXPECT_GE(onAir[later].startMs, onAir[earlier].endMs)
                    << "FCnt " << told.frames[later].fcnt << " after FCnt " << told.frames[earlier].fcnt;
            }
        }
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

// Every way a gateway of the group's plan can fail its turn ends in one
// answer for that gateway: the record sent from it (its turn planned again),
// or "packet_drop" 104 naming it and the record; the other gateway sends the
// record, and the queue moves on.
TEST_F(GroupTurnsTest, GatewayThatCannotCarryARecordIsToldByName) {
    struct Case {
        const char* name;
        std::function<void(Gateway& remote)> beforePlan;
        std::function<void(Gateway& remote)> afterPlan;
        bool remoteSends;
    };
    const auto nothing = [](Gateway&) {};
    const Case cases[] = {
        {"its air booked solid at the plan",
         [](Gateway& remote) { ASSERT_TRUE(BookOtherFrame(remote, MonotonicMs() + 10, 0, 20000)); }, nothing,
         false},
        {"its downlink address gone at the hand-over", nothing,
         [](Gateway& remote) { remote.SetDownlinkAddress(sockaddr_in{}); }, false},
        {"its duty-cycle budget spent at the hand-over",
         [this](Gateway&) {
             SetKey("test", "disableDutyCycle", false);
             for (const uint64_t eui : {GatewayA, GatewayC}) Gateways().Find(eui)->RefreshDutyCycle();
             clock.AdvanceMs(200000);
             for (const uint64_t eui : {GatewayA, GatewayC}) Gateways().Find(eui)->RefreshDutyCycle();
         },
         [](Gateway& remote) { remote.UpdateDutyCycleBand(869.525, 60000); }, false},
        {"the time thread held up past its turn", nothing,
         [this](Gateway&) {
             const auto planned = Planned();
             const uint64_t last = std::max(planned[0].dueTimeMs, planned[1].dueTimeMs);
             clock.AdvanceMs(last + 1500 - MonotonicMs());
         },
         true},
    };
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetKey("test", "disableDutyCycle", true);
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        auto local = HeardGateway(GatewayA, "127.0.0.1");
        auto remote = HeardGateway(GatewayC, "127.0.0.2");
        auto group = AddGroup();
        Told told;
        c.beforePlan(*remote);
        QueueDownlink(*group, 2, "0102", false, ++id);
        Prepare(*group);
        Listen(told);
        ASSERT_FALSE(Planned().empty());
        c.afterPlan(*remote);
        Run(*group, 15000, told);
        EXPECT_EQ(told.sent[id].count(GatewayA), 1u);
        EXPECT_EQ(told.sent[id].count(GatewayC), c.remoteSends ? 1u : 0u);
        EXPECT_EQ(told.dropped[id], c.remoteSends ? std::multiset<uint64_t>{} : std::multiset<uint64_t>{GatewayC});
        EXPECT_EQ(told.wholeDrops, 0u);
        EXPECT_TRUE(group->transmitController.appQueue.empty());
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

// Seeded traffic of a class C group over three gateways (one on this
// machine), checked after every tick of the time thread. Records of 1 to 51
// bytes are queued at random, so that records follow one another while the
// group's last frame is still on the air; other devices' frames book the
// air of the gateways (one gateway of most seeds stays free, one is now and
// then booked solid for seconds); each gateway's counter reference moves by
// up to the seed's backhaul delay, as late uplinks move it, so that a turn
// planned clear of the air may find it taken at its hand-over; the time
// thread is held up now and then past due turns; in the seeds with a
// backhaul delay the clock moves up to 2 ms at every reading, as on a busy
// machine; the counters wrap in some seeds. After every tick: a record that left the queue was told sent or
// dropped for each gateway, once (or dropped whole when no gateway could
// take it), and is one frame; the free gateway is never told dropped; the
// head leaves the queue within a bound; frames of different FCnt reach the
// air one after the other (within the references' error). Once the traffic
// stops the queue empties.
TEST_F(GroupTurnsTest, SeededTrafficTellsEveryGatewayOfEveryRecordAndTheQueueMoves) {
    ClassCAckTimeoutMs = 3000;
    constexpr uint32_t Seeds = 40;
    constexpr uint32_t TrafficTicks = 6000;
    constexpr uint64_t HeadBoundMs = 60000;
    const uint64_t euis[] = {GatewayA, GatewayC, GatewayD};
    const char* const addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (uint32_t seed = 1; seed <= Seeds; ++seed) {
        std::mt19937 random(seed);
        std::srand(seed);
        const auto chance = [&random](uint32_t in) { return random() % in == 0; };
        const auto between = [&random](uint64_t low, uint64_t high) { return low + random() % (high - low + 1); };

        // The gateways as they are: each counter's start, and how late the
        // server's reference of it may be.
        struct SimGateway {
            uint64_t eui;
            std::shared_ptr<Gateway> gateway;
            uint64_t counterAtStartUs;
            bool counter;
        };
        const uint64_t startMs = MonotonicMs();
        const uint64_t backhaulMs = seed % 3 == 0 ? 0 : between(100, 300);
        clock.MoveOnEveryReading(seed, backhaulMs != 0 ? 2000 : 0);
        const size_t freeGateway = seed % 4 == 0 ? 3 : between(0, 2);
        const size_t solidGateway = seed % 2 == 0 ? (freeGateway + 1) % 3 : 3;
        std::vector<SimGateway> gateways;
        for (size_t g = 0; g < 3; ++g) {
            const bool counter = g != 0 || seed % 5 != 0;
            const uint64_t counterAtStartUs = seed % 2 == 0 ? ConcentratorCounterSpan - between(1, 60) * 1000000
                                                             : between(3000000, 1000000000);
            gateways.push_back({euis[g], HeardGateway(euis[g], addresses[g], counter ? counterAtStartUs : 0),
                                counterAtStartUs, counter});
        }
        const auto trueCounter = [&](const SimGateway& g, uint64_t atMs) {
            return ConcentratorTime(g.counterAtStartUs + 1000 * (atMs - startMs));
        };
        // The moment a txpk sent to `g` at `sentMs` goes on the air, as the gateway sends it.
        const auto trueAirStart = [&](const SimGateway& g, uint64_t sentMs, const Json::Value& txpk) {
            if (!txpk.isMember("tmst")) return sentMs;
            const auto ahead = static_cast<int32_t>(static_cast<uint32_t>(txpk["tmst"].asUInt64()) -
                                                    static_cast<uint32_t>(trueCounter(g, sentMs)));
            return ahead > 0 ? sentMs + static_cast<uint64_t>(ahead) / 1000 : sentMs;
        };
        auto group = AddGroup();
        DeviceTransmitController& controller = group->transmitController;
        Told told;
        ticks_ = TimeThreadState();
        int32_t nextId = 1000 * static_cast<int32_t>(seed);
        std::map<int32_t, uint64_t> queued;  // records in the queue, by id: when queued
        uint64_t headSinceMs = 0;
        int32_t head = 0;
        size_t wholeDrops = 0;
        struct OnAir {
            uint32_t fcnt;
            uint64_t startMs, endMs;
        };
        std::vector<OnAir> onAir;
        std::string problem;
        for (uint32_t tick = 0; problem.empty() && (tick < TrafficTicks || (!controller.appQueue.empty() &&
                                                                              tick < TrafficTicks + 12000));
             ++tick) {
            const uint64_t now = MonotonicMs();
            const bool traffic = tick < TrafficTicks;
            if (traffic && controller.appQueue.size() < 3 && chance(120)) {
                const std::string payload(2 * between(1, 51), '5');
                QueueDownlink(*group, 2, payload, false, ++nextId);
                queued[nextId] = now;
            }
            for (size_t g = 0; g < gateways.size(); ++g) {
                SimGateway& sim = gateways[g];
                if (sim.counter && chance(200)) {
                    const uint64_t late = between(0, backhaulMs);
                    sim.gateway->SetCounterReference(trueCounter(sim, now - late), now);
                }
                if (!traffic || g == freeGateway) continue;
                if (g == solidGateway && chance(1000)) {
                    BookOtherFrame(*sim.gateway, now + 500, 0, static_cast<int32_t>(between(4000, 9000)));
                } else if (chance(60)) {
                    const uint64_t dueMs = now + between(500, 6000);
                    const uint64_t time = sim.counter ? DeviceTransmitController::CounterTimeAfter(
                                                            *sim.gateway, dueMs - now + 1500)
                                                      : 0;
                    BookOtherFrame(*sim.gateway, dueMs, time, static_cast<int32_t>(between(100, 2500)));
                }
            }
            if (traffic && chance(1500)) clock.AdvanceMs(between(1000, 2500));

            std::set<int32_t> before;
            for (const auto& record : controller.appQueue) before.insert(record.recordId);
            const size_t framesBefore = told.frames.size();
            Prepare(*group);
            Tick(told);
            const uint64_t sentMs = MonotonicMs();

            // Each frame on the air after every frame of a lower FCnt.
            for (size_t f = framesBefore; f < told.frames.size() && problem.empty(); ++f) {
                const Told::Frame& frame = told.frames[f];
                const SimGateway& sim = *std::find_if(gateways.begin(), gateways.end(),
                                                      [&](const SimGateway& g) { return g.eui == frame.gateway; });
                const std::string datr = frame.txpk["datr"].asString();
                const uint64_t start = trueAirStart(sim, sentMs, frame.txpk);
                const uint64_t end = start + TimeOnAirMs(static_cast<uint32_t>(std::stoul(datr.substr(2))), 125, 8,
                                                         static_cast<int32_t>(frame.txpk["size"].asUInt()));
                for (const OnAir& other : onAir) {
                    if (other.fcnt != frame.fcnt && start + 2 * backhaulMs < other.endMs)
                        problem = "FCnt " + std::to_string(frame.fcnt) + " on the air at " +
                                  std::to_string(start - startMs) + " before FCnt " + std::to_string(other.fcnt) +
                                  " left it at " + std::to_string(other.endMs - startMs);
                }
                onAir.push_back({frame.fcnt, start, end});
            }
            for (const auto& [id, gatewaysSent] : told.sent) {
                for (uint64_t eui : gatewaysSent)
                    if (told.Outcomes(id).count(eui) != 1)
                        problem = "record " + std::to_string(id) + " told twice for" + Text({eui});
            }
            if (freeGateway < 3) {
                for (const auto& [id, dropped] : told.dropped)
                    if (dropped.count(euis[freeGateway]) != 0)
                        problem = "record " + std::to_string(id) + " told dropped at the free gateway";
            }
            // The records that left the queue in this tick.
            std::set<int32_t> after;
            for (const auto& record : controller.appQueue) after.insert(record.recordId);
            for (int32_t id : before) {
                if (after.count(id) != 0) continue;
                queued.erase(id);
                const std::multiset<uint64_t> outcomes = told.Outcomes(id);
                if (outcomes.empty()) {
                    if (told.wholeDrops == wholeDrops) problem = "record " + std::to_string(id) + " left untold";
                    wholeDrops = told.wholeDrops;
                } else if (outcomes != std::multiset<uint64_t>(std::begin(euis), std::end(euis))) {
                    problem = "record " + std::to_string(id) + " left, told for" + Text(outcomes);
                }
                std::set<uint32_t> fcnts;
                for (const Told::Frame& frame : told.frames)
                    if (frame.id == id) fcnts.insert(frame.fcnt);
                if (fcnts.size() > 1) problem = "record " + std::to_string(id) + " went out in several frames";
            }
            const int32_t nowHead = controller.appQueue.empty() ? 0 : controller.appQueue.front().recordId;
            if (nowHead != head) {
                head = nowHead;
                headSinceMs = sentMs;
            }
            if (head != 0 && sentMs - headSinceMs > HeadBoundMs)
                problem = "record " + std::to_string(head) + " at the head for " + std::to_string(sentMs - headSinceMs) + " ms";
            clock.AdvanceMs(10);
        }
        clock.MoveOnEveryReading(0, 0);
        if (problem.empty() && !controller.appQueue.empty()) problem = "the queue did not empty";
        if (!problem.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << problem << " (backhaul " << backhaulMs << " ms, free "
                          << freeGateway << ", solid " << solidGateway << ")";
            return;
        }
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
    }
}

}  // namespace
