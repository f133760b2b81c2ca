// A plan the time thread was held up past (a busy host, a paused process, a
// save: more than 999 ms late, too late for any hand-over) holds nothing
// afterwards: its air is given back and its record is planned again, so that
// the queue of a class B or class C device and of a class B or class C group
// moves on. The devices are serviced and the due entries handed over by the
// time thread's own tick and hooks, on a manual clock.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Device/DeviceMemoryList.h"
#include "Device/NetworkProfile.h"
#include "DownlinkTestSupport.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "Support/LogCapture.h"
#include "Database/NetworkStatistics.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

// Unix time 1700000000 s is 18 s into a 128 s beacon period.
constexpr uint64_t UnixUs = 1700000000000000ull;
constexpr uint64_t GatewayC = 0x2122232425262728ull;
// How late the time thread comes past a plan: beyond any hand-over.
constexpr uint64_t HeldUpPastMs = ScheduledTransmissionList::MaxLatenessMs + 500;

enum class Kind { ClassC, ClassB, ClassBGroup, ClassCGroup };

uint64_t EuiOfText(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    return std::stoull(hex, nullptr, 16);
}

// What the application was told of one device's records.
struct Told {
    // Per record id: the gateways whose frame carried it, and those named in
    // a "packet_drop" of it.
    std::map<int32_t, std::multiset<uint64_t>> sent;
    std::map<int32_t, std::multiset<uint64_t>> named;
    // The codes of the drops that name no record, not yet matched to one.
    std::vector<int> drops;
    // Each frame sent: gateway and txpk.
    std::vector<std::pair<uint64_t, Json::Value>> frames;
};

class MissedPlanTest : public DownlinkRoadTest {
protected:
    MissedPlanTest() : savedHooks_(Subsystems()) {
        Subsystems() = SubsystemHooks();
        Subsystems().serviceDevices = [](uint32_t count) { Devices().Service(count); };
        Subsystems().serviceDueDevices = [](uint64_t nowMs) { return Devices().ServiceDue(nowMs); };
        Subsystems().handOverDue = &HandOverToDevice;
        Subsystems().dropMissed = &DropMissedEntry;
        SetLoraKey("beaconInterval", 128);
        SetLoraKey("pingSlotFrequency", 869525000);
        SetLoraKey("pingSlotDatarate", 3);
        SetKey("test", "disableDutyCycle", true);
        ClassCAckTimeoutMs = 3000;
        clock.SetUnixUs(UnixUs);
        AddNetworkProfile(JsonObject({{"network_profile_id", "c"}, {"device_class", "C"}}));
    }
    ~MissedPlanTest() override { Subsystems() = savedHooks_; }

    // A gateway heard now at `address` (the fake forwarder's port).
    std::shared_ptr<Gateway> HeardGateway(uint64_t eui, const char* address) {
        sockaddr_in socketAddress = FakeForwarder::Loopback(forwarder.Port());
        inet_pton(AF_INET, address, &socketAddress.sin_addr);
        auto gateway = std::make_shared<Gateway>(eui, 2, &socketAddress);
        Gateways().AddOrReplace(gateway, true);
        gateway->SetLastSeenMs(MonotonicMs());
        return gateway;
    }

    // A device of `kind` served through `gateways`; a class B one with ping
    // slot periodicity `periodicity`.
    std::shared_ptr<Device> AddOfKind(Kind kind, uint32_t devAddr, const char* devEui, uint8_t periodicity,
                                      const std::vector<uint64_t>& gateways) {
        const bool group = kind == Kind::ClassBGroup || kind == Kind::ClassCGroup;
        auto device = AddDevice(group ? 0 : 1, devAddr, devEui);
        std::lock_guard<Device> guard(*device);
        device->SetDownlinkCounter(7);
        if (group) device->SetMulticastClass(kind == Kind::ClassBGroup ? 1 : 2);
        if (kind == Kind::ClassC) device->SetNetworkProfileId("c");
        if (kind == Kind::ClassB) device->session.is_class_b = 1;
        device->SetPingSlotPeriodicity(periodicity);
        if (!group)
            for (uint64_t eui : gateways) device->AddMulticastGateway(eui);
        return device;
    }

    static void RemoveDevice(uint32_t devAddr) {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(devAddr, false);
    }

    // One tick of the time thread now; then what the application was told
    // joins `told` (by DevEUI text) and the forwarder's datagrams are read.
    void Tick(std::map<std::string, Told>& told) {
        TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks_);
        while (forwarder.Receive(0)) {
        }
        for (const auto& event : TakeEvents()) {
            if (event->event != "packet_sent" && event->event != "packet_drop") continue;
            // packet_sent goes out under three topic keys; the DevEUI's is the one counted.
            if (event->eui.find('/') != std::string::npos) continue;
            const Json::Value body =
                ParseText(std::string(reinterpret_cast<const char*>(event->payload.data()), event->length));
            Told& device = told[event->eui];
            if (event->event == "packet_sent") {
                const uint64_t gateway = EuiOfText(body["gweui"].asString());
                device.sent[body["id"].asInt()].insert(gateway);
                device.frames.emplace_back(gateway, body);
            } else if (body.isMember("gweui")) {
                device.named[body["id"].asInt()].insert(EuiOfText(body["gweui"].asString()));
            } else {
                device.drops.push_back(body["code"].asInt());
            }
        }
    }

    // The device's plan held by its controller on an entry that no hand-over
    // will take any more: the queue head's due time, or a group's turn.
    static bool HoldsMissedPlan(const Device& device, uint64_t nowMs) {
        const DeviceTransmitController& controller = device.transmitController;
        if (controller.appQueue.empty()) return false;
        const Lora::FrameApplicationData& head = controller.appQueue.front();
        for (const ScheduledTransmission& entry : ScheduledTransmissions().LiveEntries(device.key)) {
            if (entry.dueTimeMs + ScheduledTransmissionList::MaxLatenessMs >= nowMs) continue;
            if (entry.dueTimeMs == head.windowTime || controller.IsGroupTurn(entry)) return true;
        }
        return false;
    }

    TimeThreadState ticks_;

private:
    SubsystemHooks savedHooks_;
};

// A record whose plan the time thread was held up past is planned again and
// sent: its entry's air is given back at once, whatever held the plan (a
// class C window, a ping slot, the answer to an uplink). A confirmed record
// still goes out once per attempt and is dropped after its last, as before.
TEST_F(MissedPlanTest, RecordWhosePlanWasMissedIsPlannedAgainAndSent) {
    struct Case {
        const char* name;
        Kind kind;
        bool confirmed;
        // Planned into the answer to an uplink of the device.
        bool answer;
    };
    const Case cases[] = {
        {"class C device", Kind::ClassC, false, false},
        {"class C device, confirmed record", Kind::ClassC, true, false},
        {"class C device, record in the answer to an uplink", Kind::ClassC, false, true},
        {"class B device", Kind::ClassB, false, false},
        {"class B device, confirmed record", Kind::ClassB, true, false},
        {"class B group", Kind::ClassBGroup, false, false},
    };
    HeardGateway(GatewayA, "127.0.0.1");
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, Told> told;
        auto device = AddOfKind(c.kind, TestDevAddr, TestDevEui, 2, {GatewayA});
        // Past the quiet second after the device's last uplink.
        clock.AdvanceMs(2000);
        ++id;
        QueueDownlink(*device, 2, "0102", c.confirmed, id, 1);
        if (c.answer) {
            Reception reception;
            reception.tmst = 20000000;
            Receive(Uplink(2), reception);
        }
        for (uint32_t tick = 0; tick < 1000 && Planned().empty(); ++tick) {
            Tick(told);
            clock.AdvanceMs(10);
        }
        const std::vector<ScheduledTransmission> planned = Planned();
        ASSERT_EQ(planned.size(), 1u);
        const ScheduledTransmission missed = planned.front();
        EXPECT_EQ(missed.window, c.answer ? 1u : (c.kind == Kind::ClassC ? 4u : 3u));

        clock.AdvanceMs(missed.dueTimeMs + HeldUpPastMs - MonotonicMs());
        Tick(told);
        EXPECT_TRUE(told[TestDevEui].sent.empty());
        // Another frame may take the air of the missed entry.
        EXPECT_TRUE(Gateways().Find(missed.gatewayEui)->IsSlotFree(missed.dueTimeMs + 1, missed.gatewayTime,
                                                                   missed.timeOnAirMs, missed.gpsTime));

        for (uint32_t tick = 0; tick < 6000 && !device->transmitController.appQueue.empty(); ++tick) {
            Tick(told);
            clock.AdvanceMs(10);
        }
        EXPECT_EQ(told[TestDevEui].sent[id].size(), 1u);
        EXPECT_TRUE(device->transmitController.appQueue.empty());
        EXPECT_EQ(told[TestDevEui].drops, c.confirmed ? std::vector<int>{102} : std::vector<int>{});
        RemoveDevice(TestDevAddr);
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
    }
}

// A class A device's record planned into the answer to an uplink that the
// time thread was held up past waits, as before, for the answer to the
// device's next uplink: nothing is planned for it in between.
TEST_F(MissedPlanTest, ClassARecordOfAMissedAnswerGoesInTheAnswerToTheNextUplink) {
    std::map<std::string, Told> told;
    auto device = AddDevice(1);
    device->SetDownlinkCounter(7);
    clock.AdvanceMs(2000);
    QueueDownlink(*device, 2, "0102", false, 1);
    Reception reception;
    reception.tmst = 20000000;
    Receive(Uplink(2), reception);
    const std::vector<ScheduledTransmission> planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    ASSERT_EQ(planned.front().window, 1u);
    clock.AdvanceMs(planned.front().dueTimeMs + HeldUpPastMs - MonotonicMs());
    bool plannedAgain = false;
    for (uint32_t tick = 0; tick < 1000; ++tick) {
        Tick(told);
        plannedAgain = plannedAgain || !Planned().empty();
        clock.AdvanceMs(10);
    }
    EXPECT_FALSE(plannedAgain);
    EXPECT_TRUE(told[TestDevEui].sent.empty());
    ASSERT_EQ(device->transmitController.appQueue.size(), 1u);

    reception.tmst += 1000 * (MonotonicMs() - planned.front().dueTimeMs);
    Receive(Uplink(3), reception);
    for (uint32_t tick = 0; tick < 300 && !device->transmitController.appQueue.empty(); ++tick) {
        Tick(told);
        clock.AdvanceMs(10);
    }
    EXPECT_EQ(told[TestDevEui].sent[1].size(), 1u);
    EXPECT_TRUE(device->transmitController.appQueue.empty());
    EXPECT_TRUE(told[TestDevEui].drops.empty());
}

// The answer to an uplink that reaches its hand-over only once its window's
// air time has come (the time thread held up, within the second in which it
// still finds the entry due, or past it) is not sent: the device no longer
// listens. An uplink that asked for the answer (confirmed) is said
// unanswered: a WARNING naming the device and its FCnt, and pkts_unanswered.
// One handed over just before its air time goes out; an unconfirmed uplink's
// empty answer is given up without a word.
TEST_F(MissedPlanTest, AnswerPastItsWindowIsNotSentAndAnUplinkThatAskedForItIsSaidUnanswered) {
    struct Case {
        const char* name;
        uint8_t mhdr;
        int64_t pastAirTimeMs;
        bool sent;
        bool said;
    };
    const Case cases[] = {
        {"confirmed, handed over 1 ms before its air time", 0x80, -1, true, false},
        {"confirmed, 1 ms past its air time", 0x80, 1, false, true},
        {"confirmed, found missed", 0x80, 600, false, true},
        {"unconfirmed, 1 ms past its air time", 0x40, 1, false, false},
    };
    HeardGateway(GatewayA, "127.0.0.1");
    uint32_t fcnt = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = AddDevice(fcnt - 1);
        device->SetDownlinkCounter(7);
        clock.AdvanceMs(2000);
        networkStatistics.Reset();
        Reception reception;
        reception.tmst = 20000000;
        Receive(Uplink(fcnt, c.mhdr), reception);
        const std::vector<ScheduledTransmission> planned = Planned();
        ASSERT_EQ(planned.size(), 1u);
        ASSERT_EQ(planned.front().window, 1u);
        LogCapture log;
        clock.AdvanceMs(static_cast<uint64_t>(static_cast<int64_t>(planned.front().dueTimeMs + NetworkLeadTimeMs) +
                                              c.pastAirTimeMs) -
                        MonotonicMs());
        TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks_);
        const std::optional<FakeForwarder::Downlink> downlink =
            forwarder.ReceiveDownlink(log.Contains("|UDP-TX|") ? 10000 : 0);
        EXPECT_EQ(downlink.has_value(), c.sent);
        if (downlink) {
            EXPECT_EQ(downlink->tmst, ConcentratorTime(reception.tmst + 1000000));
        }
        const std::string said = "ED:" + std::string(TestDevEui) + "|SCHED-FAIL|Uplink FCnt " + std::to_string(fcnt) +
                                 " not answered: its RX1 answer";
        EXPECT_EQ(log.Contains(said), c.said);
        EXPECT_EQ(networkStatistics.pkts_unanswered.load(), c.said ? 1u : 0u);
        TakeEvents();
        RemoveDevice(TestDevAddr);
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        ++fcnt;
    }
}

// Seeded traffic of four devices over two gateways: a class C device and a
// class B device (each sent unconfirmed and confirmed records, and making
// uplinks whose answers may carry a record), a class B group and a class C
// group. The time thread is held up now and then past planned entries
// (1 to 3 s beyond their due time) and, less often, at any moment. After
// every tick: no controller holds a plan on an entry no hand-over will take;
// a record that left its queue was told as a user expects (an unconfirmed
// record sent once; a confirmed one sent as often as its attempts allow and
// then dropped 102; a group's record sent by its ping slot or told for each
// gateway, or dropped whole 104), and no drop is told for a record still
// queued; every head leaves its queue within a bound; no two frames share a
// gateway's air. Once the traffic stops every queue empties.
TEST_F(MissedPlanTest, SeededTrafficWithStallsMovesEveryQueue) {
    constexpr uint32_t Seeds = 20;
    constexpr uint32_t TrafficTicks = 8000;
    constexpr uint64_t HeadBoundMs = 90000;
    struct Role {
        Kind kind;
        uint32_t devAddr;
        const char* devEui;
    };
    const Role roles[] = {{Kind::ClassC, 0x26000001, "00-80-00-00-00-00-bb-01"},
                          {Kind::ClassB, 0x26000002, "00-80-00-00-00-00-bb-02"},
                          {Kind::ClassBGroup, 0x26000003, "00-80-00-00-00-00-bb-03"},
                          {Kind::ClassCGroup, 0x26000004, "00-80-00-00-00-00-bb-04"}};
    struct SimDevice {
        Kind kind = Kind::ClassC;
        uint32_t devAddr = 0;
        const char* devEui = nullptr;
        std::shared_ptr<Device> device;
        uint32_t fcnt = 2;
        uint64_t lastUplinkMs = 0;
        int32_t head = 0;
        uint64_t headSinceMs = 0;
        // Records queued, by id: confirmed, and the attempts allowed.
        std::map<int32_t, uint8_t> attempts;
    };
    const uint64_t euis[] = {GatewayA, GatewayC};
    for (uint32_t seed = 1; seed <= Seeds; ++seed) {
        std::mt19937 random(seed);
        std::srand(seed);
        const auto chance = [&random](uint32_t in) { return random() % in == 0; };
        const auto between = [&random](uint64_t low, uint64_t high) { return low + random() % (high - low + 1); };

        // Both gateways report GPS time and a counter, so that every frame
        // is timed on its gateway's counter.
        const uint64_t startMs = MonotonicMs();
        const uint64_t counterAtStartUs[] = {between(3000000, 1000000000), between(3000000, 1000000000)};
        const auto counterAt = [&](size_t g, uint64_t atMs) {
            return ConcentratorTime(counterAtStartUs[g] + 1000 * (atMs - startMs));
        };
        std::vector<std::shared_ptr<Gateway>> gateways = {HeardGateway(GatewayA, "127.0.0.1"),
                                                          HeardGateway(GatewayC, "127.0.0.2")};
        const auto refresh = [&](size_t g) {
            gateways[g]->SetReceptionReferences(counterAt(g, MonotonicMs()), GpsMsNow(), MonotonicMs());
            gateways[g]->SetLastSeenMs(MonotonicMs());
        };
        refresh(0);
        refresh(1);
        const std::vector<uint64_t> both(std::begin(euis), std::end(euis));
        std::vector<SimDevice> sims;
        for (const Role& role : roles) {
            SimDevice sim;
            sim.kind = role.kind;
            sim.devAddr = role.devAddr;
            sim.devEui = role.devEui;
            sim.device = AddOfKind(role.kind, role.devAddr, role.devEui, static_cast<uint8_t>(between(0, 3)), both);
            sims.push_back(std::move(sim));
        }

        std::map<std::string, Told> told;
        ticks_ = TimeThreadState();
        int32_t nextId = 1000 * static_cast<int32_t>(seed);
        // Frames on each gateway's air, on its counter: start and end µs.
        std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> onAir;
        std::string problem;
        uint32_t stalls = 0;
        uint32_t tick = 0;
        const auto anyQueued = [&sims] {
            return std::any_of(sims.begin(), sims.end(),
                               [](const SimDevice& sim) { return !sim.device->transmitController.appQueue.empty(); });
        };
        for (; problem.empty() && (tick < TrafficTicks || (anyQueued() && tick < TrafficTicks + 12000)); ++tick) {
            const uint64_t now = MonotonicMs();
            const bool traffic = tick < TrafficTicks;
            if (chance(500)) refresh(between(0, 1));
            for (SimDevice& sim : sims) {
                if (!traffic) break;
                const bool unicast = sim.kind == Kind::ClassC || sim.kind == Kind::ClassB;
                if (sim.device->transmitController.appQueue.size() < 3 && chance(150)) {
                    const bool confirmed = unicast && chance(3);
                    const auto retries = static_cast<uint8_t>(between(0, 3));
                    QueueDownlink(*sim.device, 2, std::string(2 * between(1, 20), '7'), confirmed, ++nextId, retries);
                    sim.attempts[nextId] = confirmed ? std::max<uint8_t>(retries, 1) : 0;
                }
                if (unicast && now > sim.lastUplinkMs + 1200 && chance(400)) {
                    const size_t g = between(0, 1);
                    refresh(g);
                    Reception reception;
                    reception.gateway = euis[g];
                    reception.tmst = counterAt(g, now);
                    const uint8_t fctrl = sim.kind == Kind::ClassB ? 0x10 : 0;
                    Receive(Uplink(sim.fcnt++, 0x40, fctrl, "", -1, "", sim.devAddr), reception);
                    sim.lastUplinkMs = now;
                }
            }
            // Held up past the next planned entry, or at any moment.
            if (traffic && chance(250)) {
                uint64_t nextDueMs = UINT64_MAX;
                for (const SimDevice& sim : sims)
                    for (const ScheduledTransmission& entry : ScheduledTransmissions().LiveEntries(sim.devAddr))
                        if (entry.dueTimeMs > now) nextDueMs = std::min(nextDueMs, entry.dueTimeMs);
                if (nextDueMs != UINT64_MAX && nextDueMs - now < 6000) {
                    clock.AdvanceMs(nextDueMs - now + between(1000, 3000));
                    ++stalls;
                }
            } else if (traffic && chance(3000)) {
                clock.AdvanceMs(between(1000, 3000));
                ++stalls;
            }

            std::map<uint32_t, std::set<int32_t>> before;
            for (const SimDevice& sim : sims)
                for (const auto& record : sim.device->transmitController.appQueue)
                    before[sim.devAddr].insert(record.recordId);
            std::map<std::string, size_t> framesBefore;
            for (const SimDevice& sim : sims) framesBefore[sim.devEui] = told[sim.devEui].frames.size();
            Tick(told);
            const uint64_t tickMs = MonotonicMs();

            for (SimDevice& sim : sims) {
                Told& outcomes = told[sim.devEui];
                const std::string name = std::string(sim.devEui) + ": ";
                if (HoldsMissedPlan(*sim.device, tickMs)) problem = name + "a plan stays on a missed entry";
                // The frames of this tick on their gateway's air.
                for (size_t f = framesBefore[sim.devEui]; f < outcomes.frames.size(); ++f) {
                    const auto& [gateway, txpk] = outcomes.frames[f];
                    if (!txpk.isMember("tmst")) {
                        problem = name + "a frame not timed on its gateway's counter";
                        continue;
                    }
                    const std::string datr = txpk["datr"].asString();
                    const uint64_t start = txpk["tmst"].asUInt64();
                    const uint64_t end =
                        start + 1000 * TimeOnAirMs(static_cast<uint32_t>(std::stoul(datr.substr(2))), 125, 8,
                                                   static_cast<int32_t>(txpk["size"].asUInt()));
                    for (const auto& [otherStart, otherEnd] : onAir[gateway])
                        if (start < otherEnd && otherStart < end)
                            problem = name + "a frame shares the air of " + U64ToHex(gateway, 16, '-');
                    onAir[gateway].emplace_back(start, end);
                }
                std::set<int32_t> after;
                for (const auto& record : sim.device->transmitController.appQueue) after.insert(record.recordId);
                for (int32_t id : before[sim.devAddr]) {
                    if (after.count(id) != 0) continue;
                    const std::string record = name + "record " + std::to_string(id) + " ";
                    const size_t sent = outcomes.sent[id].size();
                    const auto takeDrop = [&outcomes](int code) {
                        auto drop = std::find(outcomes.drops.begin(), outcomes.drops.end(), code);
                        if (drop == outcomes.drops.end()) return false;
                        outcomes.drops.erase(drop);
                        return true;
                    };
                    const uint8_t attempts = sim.attempts[id];
                    if (sim.kind == Kind::ClassCGroup) {
                        std::multiset<uint64_t> all = outcomes.sent[id];
                        all.insert(outcomes.named[id].begin(), outcomes.named[id].end());
                        if (all.empty() ? !takeDrop(104) : all != std::multiset<uint64_t>(both.begin(), both.end()))
                            problem = record + "left without each gateway told once";
                    } else if (sim.kind == Kind::ClassBGroup) {
                        if (sent > 1 || (sent == 0 && !takeDrop(104))) problem = record + "left untold";
                    } else if (attempts == 0) {
                        if (sent != 1) problem = record + "left, sent " + std::to_string(sent) + " times";
                    } else if (sent == 0 || sent > attempts || !takeDrop(102)) {
                        problem = record + "left, sent " + std::to_string(sent) + " times of " +
                                  std::to_string(attempts) + " with no drop 102 or one too early";
                    }
                }
                if (!outcomes.drops.empty()) problem = name + "a drop told of a record still queued";
                const int32_t head =
                    sim.device->transmitController.appQueue.empty() ? 0 : sim.device->transmitController.appQueue.front().recordId;
                if (head != sim.head) {
                    sim.head = head;
                    sim.headSinceMs = tickMs;
                }
                if (head != 0 && tickMs - sim.headSinceMs > HeadBoundMs)
                    problem = name + "record " + std::to_string(head) + " at the head for " +
                              std::to_string(tickMs - sim.headSinceMs) + " ms";
            }
            clock.AdvanceMs(10);
        }
        if (problem.empty() && anyQueued()) problem = "the queues did not empty";
        if (!problem.empty()) {
            ADD_FAILURE() << "seed " << seed << ", tick " << tick << ": " << problem << " (" << stalls << " stalls)";
            return;
        }
        EXPECT_GT(stalls, 10u) << "seed " << seed;
        for (const SimDevice& sim : sims) RemoveDevice(sim.devAddr);
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
    }
}

}  // namespace
