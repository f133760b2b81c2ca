// A class B group's frame keeps off the RX1 and RX2 windows of the devices
// in class B, any of which may be one of its members, within its first four
// ping slots after the record's first plan: a ping slot there is passed over
// when the frame is planned, and given up at its hand-over when an uplink
// heard since opened windows there; the record goes in a later slot, or,
// when none of those four is clear, in the one that meets the fewest.
// Seeded traffic through the time thread's own tick and hooks; the frames
// are judged as they reach the forwarder, against windows the test works out
// from the uplinks it sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Device/ClassAWindows.h"
#include "Device/DeviceMemoryList.h"
#include "Device/PingSlots.h"
#include "DownlinkTestSupport.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "Utilities/Clock.h"
#include "Utilities/HexCodec.h"
#include "Utilities/Time.h"

namespace {

// Unix time 1700000000 s; GPS time is Unix time less this (leap seconds counted).
constexpr uint64_t UnixUs = 1700000000000000ull;
constexpr uint64_t GpsLessUnixMs = 315964782000ull;
constexpr uint64_t BeaconPeriodMs = 128000;
constexpr uint64_t FirstPingSlotMs = 2122;
constexpr uint64_t PingSlotMs = 30;
// The shortest frame a device may take in a window: an empty data frame.
constexpr int32_t EmptyFrameBytes = 13;
// A ping-slot frame is handed over this long before its slot.
constexpr uint64_t HandOverLeadMs = 1502;
constexpr size_t KeepOffSlots = 4;

TEST(ClassAWindowsTest, CopyOfAnUplinkBelongsToItsExchangeAndALaterUplinkOpensAnother) {
    ClassAWindows windows;
    windows.NoteUplink(1000, 4000);
    EXPECT_TRUE(windows.Meets(3999, 4100));
    EXPECT_FALSE(windows.Meets(4000, 4100));
    EXPECT_FALSE(windows.Meets(900, 1000));
    // A copy through another gateway, heard 200 ms later.
    windows.NoteUplink(1200, 4200);
    EXPECT_TRUE(windows.Meets(900, 1001));
    EXPECT_TRUE(windows.Meets(4100, 4300));
    // The next uplink, after the exchange.
    windows.NoteUplink(9000, 12000);
    EXPECT_FALSE(windows.Meets(4100, 4300));
    EXPECT_TRUE(windows.Meets(8000, 9001));
}

class ClassBGroupBesideUplinksTest : public DownlinkRoadTest {
protected:
    ClassBGroupBesideUplinksTest() : savedHooks_(Subsystems()) {
        SetLoraKey("beaconInterval", 128);
        SetLoraKey("pingSlotFrequency", 869525000);
        SetLoraKey("pingSlotDatarate", 3);
        Subsystems() = SubsystemHooks();
        Subsystems().handOverDue = &HandOverToDevice;
        Subsystems().dropMissed = &DropMissedEntry;
    }
    ~ClassBGroupBesideUplinksTest() override { Subsystems() = savedHooks_; }

    void Prepare(Device& device) {
        std::lock_guard<Device> guard(device);
        device.transmitController.PrepareDownlink();
    }

    // When a frame timed at GPS millisecond `gpsMs` goes on the air, on the
    // monotonic clock.
    static uint64_t MonotonicOfGps(uint64_t gpsMs) {
        const timespec unix = Clock::Realtime();
        const uint64_t unixMs =
            static_cast<uint64_t>(unix.tv_sec) * 1000 + static_cast<uint64_t>(unix.tv_nsec) / 1000000;
        return MonotonicMs() + gpsMs - (unixMs - GpsLessUnixMs);
    }

    // The starts (monotonic ms) of the first `count` ping slots of the group
    // at `devAddr` with `periodicity` that a plan at `planMs` may take.
    static std::vector<uint64_t> SlotsAfter(uint64_t planMs, uint32_t devAddr, uint8_t periodicity, size_t count) {
        PingSlotTiming timing;
        EXPECT_TRUE(ComputePingSlotTiming(BeaconPeriodMs / 1000, periodicity, timing));
        const uint64_t gpsPlanMs = planMs - MonotonicOfGps(0);
        std::vector<uint64_t> starts;
        for (uint64_t beaconMs = gpsPlanMs - gpsPlanMs % BeaconPeriodMs; starts.size() < count;
             beaconMs += BeaconPeriodMs) {
            const uint32_t offset = PingOffset(static_cast<uint32_t>(beaconMs / 1000), devAddr, timing.pingPeriod);
            for (uint32_t j = 0; j < timing.pingNb && starts.size() < count; ++j) {
                const uint64_t slotGpsMs = beaconMs + FirstPingSlotMs + PingSlotMs * (offset + j * timing.pingPeriod);
                if (slotGpsMs > gpsPlanMs + HandOverLeadMs) starts.push_back(MonotonicOfGps(slotGpsMs));
            }
        }
        return starts;
    }

private:
    SubsystemHooks savedHooks_;
};

// A member's window: from its opening to the end of the shortest frame it
// may take there, at its datarate; heard: when the uplink reached the server.
struct Window {
    std::string what;
    uint64_t heardMs;
    uint64_t opensMs;
    uint64_t endsMs;
};

// Whether a frame on the air from `fromMs` to `toMs` meets `window`, heard by `heardByMs`.
bool Meets(const Window& window, uint64_t heardByMs, uint64_t fromMs, uint64_t toMs) {
    return window.heardMs <= heardByMs && fromMs < window.endsMs && window.opensMs < toMs;
}

// Two to five devices in class B (RX1 delay 1 to 3 s, uplinks at SF7 to
// SF9, RX2 at SF12) send an uplink every 20 s on average; the group (periodicity 0
// to 2: a slot every 0.96 to 3.84 s) gets records of 1 to 20 bytes. After
// every tick: a group frame that reached the forwarder is in one of the
// group's ping slots and on the air outside every window of the uplinks
// heard before it was handed over; no record is dropped and none waits
// longer than the bound. Once the traffic stops every record has gone out.
TEST_F(ClassBGroupBesideUplinksTest, SeededGroupFramesKeepOffTheWindowsOfEveryDeviceInClassB) {
    constexpr uint32_t Seeds = 24;
    constexpr uint32_t TrafficTicks = 6000;
    constexpr uint64_t RecordBoundMs = 40000;
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    ASSERT_TRUE(gateway);
    for (uint32_t seed = 1; seed <= Seeds; ++seed) {
        std::mt19937 random(seed);
        std::srand(seed);
        const auto chance = [&random](uint32_t in) { return random() % in == 0; };
        const auto between = [&random](uint64_t low, uint64_t high) { return low + random() % (high - low + 1); };
        clock.AdvanceMs(30000);
        // Anywhere in a beacon period, on a 4 ms GPS step or not.
        clock.SetUnixUs(UnixUs + between(0, BeaconPeriodMs * 1000 - 1));
        gateway->SetLastSeenMs(MonotonicMs());

        auto group = AddDevice(0);
        group->SetMulticastClass(1);
        const auto periodicity = static_cast<uint8_t>(between(0, 2));
        group->SetPingSlotPeriodicity(periodicity);
        struct Member {
            std::shared_ptr<Device> device;
            uint32_t fcnt;
        };
        std::vector<Member> members;
        const size_t memberCount = between(2, 5);
        for (size_t m = 0; m < memberCount; ++m) {
            const uint32_t devAddr = 0x26011000u + static_cast<uint32_t>(m);
            auto device = AddDevice(1, devAddr, U64ToHex(0x0080000000001100ull + m, 16, '-').c_str());
            device->session.rx1_delay = static_cast<uint8_t>(between(1, 3));
            members.push_back({device, 2});
        }

        std::vector<Window> windows;
        // Each uplink's exchange: a device in class B opens no ping slot from
        // its uplink until its RX2 is over.
        std::vector<Window> exchanges;
        // The air of every frame on the gateway, and the group frames found
        // in windows of uplinks heard before their hand-over: judged once
        // every frame is known.
        struct Air {
            uint64_t startMs;
            uint64_t endMs;
        };
        std::vector<Air> aired;
        struct Suspect {
            Air air;
            uint64_t firstPlanMs;
            std::string what;
        };
        std::vector<Suspect> suspects;
        std::map<int32_t, uint64_t> waiting;  // record id: when queued
        int32_t nextId = 1000 * static_cast<int32_t>(seed);
        size_t framesSent = 0;
        TimeThreadState ticks;
        std::string problem;
        const auto goesOn = [&](uint32_t tick) {
            return problem.empty() && (tick < TrafficTicks || (!waiting.empty() && tick < 3 * TrafficTicks));
        };
        for (uint32_t tick = 0; goesOn(tick); ++tick) {
            const bool traffic = tick < TrafficTicks;
            for (Member& member : members) {
                if (!traffic || !chance(2000)) continue;
                Reception reception;
                reception.tmst = (MonotonicMs() * 1000) & 0xFFFFFFFFu;
                reception.spreadingFactor = static_cast<int32_t>(between(7, 9));
                const uint32_t devAddr = member.device->key;
                const std::string uplink = Uplink(member.fcnt++, 0x40, 0x10, "", -1, "", devAddr);
                const uint64_t heardMs = MonotonicMs();
                // The RX1 delay the device has when it sends (its first uplink's
                // session start may set another for the next ones).
                const uint64_t rx1Ms = heardMs + 1000 * static_cast<uint64_t>(member.device->session.rx1_delay);
                Receive(uplink, reception);
                const std::string what = "uplink of " + U64ToHex(devAddr, 8) + " heard at " + std::to_string(heardMs);
                windows.push_back({"RX1 of the " + what, heardMs, rx1Ms,
                                   rx1Ms + TimeOnAirMs(static_cast<uint32_t>(reception.spreadingFactor), 125, 8,
                                                       EmptyFrameBytes)});
                windows.push_back({"RX2 of the " + what, heardMs, rx1Ms + 1000,
                                   rx1Ms + 1000 + TimeOnAirMs(12, 125, 8, EmptyFrameBytes)});
                exchanges.push_back({what, heardMs, heardMs, windows.back().endsMs});
            }
            if (traffic && group->transmitController.appQueue.size() < 3 && chance(300)) {
                QueueDownlink(*group, 2, std::string(2 * between(1, 20), '7'), false, ++nextId);
                waiting[nextId] = MonotonicMs();
            }
            Prepare(*group);
            const uint64_t firstPlanMs =
                group->transmitController.appQueue.empty() ? 0 : group->transmitController.appQueue.front().firstPlanMs;
            TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks);
            const uint64_t handedOverMs = MonotonicMs();

            while (const auto datagram = forwarder.Receive(0)) {
                const Json::Value txpk = ParseText(std::string(datagram->begin() + 4, datagram->end()))["txpk"];
                const std::string frame = FrameHex(std::string(datagram->begin() + 4, datagram->end()));
                const std::string datr = txpk["datr"].asString();
                const uint64_t airtime = TimeOnAirMs(static_cast<uint32_t>(std::stoul(datr.substr(2))), 125, 8,
                                                     static_cast<int32_t>(txpk["size"].asUInt()));
                // DevAddr, little-endian after the MHDR.
                if (frame.substr(2, 8) != "F17DBE49") {
                    // An answer, timed on the counter the uplinks were stamped with.
                    const auto aheadUs = static_cast<int32_t>(static_cast<uint32_t>(txpk["tmst"].asUInt64()) -
                                                              static_cast<uint32_t>(MonotonicMs() * 1000));
                    const uint64_t startMs = MonotonicMs() + aheadUs / 1000;
                    aired.push_back({startMs, startMs + airtime});
                    continue;
                }
                ++framesSent;
                const uint64_t gpsMs = txpk["tmms"].asUInt64();
                const uint64_t slotMs = gpsMs % BeaconPeriodMs;
                const bool inPingSlot = slotMs >= FirstPingSlotMs && (slotMs - FirstPingSlotMs) % PingSlotMs == 0;
                if (txpk["twnd"].asUInt() != 3 || !inPingSlot) {
                    problem = "group frame outside a ping slot: " + txpk.toStyledString();
                    break;
                }
                const uint64_t startMs = MonotonicOfGps(gpsMs);
                const uint64_t endMs = startMs + airtime;
                aired.push_back({startMs, endMs});
                for (const Window& window : windows) {
                    if (Meets(window, handedOverMs, startMs, endMs))
                        suspects.push_back({{startMs, endMs}, firstPlanMs,
                                            "group frame handed over at " + std::to_string(handedOverMs) +
                                                " on the air " + std::to_string(startMs) + "-" +
                                                std::to_string(endMs) + " in " + window.what + " (" +
                                                std::to_string(window.opensMs) + "-" +
                                                std::to_string(window.endsMs) + ")"});
                }
            }
            for (const auto& event : TakeEvents()) {
                if (event->eui != TestDevEui) continue;
                const std::string body(reinterpret_cast<const char*>(event->payload.data()),
                                       static_cast<size_t>(event->length));
                if (event->event == "packet_drop") problem = "record dropped: " + body;
                if (event->event == "packet_sent") waiting.erase(ParseText(body)["id"].asInt());
            }
            for (const auto& [id, queuedMs] : waiting) {
                if (MonotonicMs() - queuedMs > RecordBoundMs)
                    problem = "record " + std::to_string(id) + " waiting for " +
                              std::to_string(MonotonicMs() - queuedMs) + " ms";
            }
            clock.AdvanceMs(10);
        }
        if (problem.empty() && !waiting.empty()) problem = std::to_string(waiting.size()) + " records never sent";
        // A group frame in windows only when none of its keep-off slots was
        // clear of the exchanges heard before that slot's hand-over and of
        // the gateway's other frames.
        for (const Suspect& suspect : suspects) {
            for (uint64_t slot : SlotsAfter(suspect.firstPlanMs, group->key, periodicity, KeepOffSlots)) {
                const uint64_t slotEnd = slot + (suspect.air.endMs - suspect.air.startMs);
                const bool clear =
                    std::none_of(exchanges.begin(), exchanges.end(),
                                 [&](const Window& exchange) { return Meets(exchange, slot - HandOverLeadMs, slot, slotEnd); }) &&
                    std::none_of(aired.begin(), aired.end(), [&](const Air& air) {
                        return air.startMs != suspect.air.startMs && slot < air.endMs && air.startMs < slotEnd;
                    });
                // Another slot than its own (the test's slot times round to the ms).
                const bool another = slot + 5 < suspect.air.startMs || slot > suspect.air.startMs + 5;
                if (problem.empty() && another && clear)
                    problem = suspect.what + ", though its slot at " + std::to_string(slot) + " was clear";
            }
        }
        if (!problem.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << problem << " (periodicity " << static_cast<int>(periodicity)
                          << ", " << memberCount << " devices in class B, " << framesSent << " group frames sent)";
            return;
        }
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            Devices().Remove(TestDevAddr, false);
            for (const Member& member : members) Devices().Remove(member.device->key, false);
        }
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
    }
}

// A group's frame given up at the hand-overs of its keep-off slots still goes
// within them: the last slot of the keep-off, clear when the frame was
// planned into it and in a member's windows by its hand-over, carries it
// (its start, read through a GPS clock of 4 ms steps, may come out a few ms
// before the keep-off's end at that plan). Periodicity 2: slots S0 to S3 every
// 3.84 s. A member's uplink 2.5 s before each slot puts its windows there
// after the frame was planned into it: S0, S1 and S2 are given up at their
// hand-overs, S3 is the last. Each case makes the first plan at another
// millisecond, so that the plans read the GPS clock at every step phase.
TEST_F(ClassBGroupBesideUplinksTest, GroupFrameGivenUpAtItsHandOversStillGoesWithinItsKeepOff) {
    constexpr uint8_t Periodicity = 2;
    constexpr uint64_t SlotSpacingMs = 3840;
    constexpr uint64_t UplinkBeforeSlotMs = 2500;
    clock.SetUnixUs(UnixUs);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    ASSERT_TRUE(gateway);
    int32_t id = 0;
    uint32_t fcnt = 2;
    for (uint64_t beforeMs = 3500; beforeMs < 3520; ++beforeMs) {
        SCOPED_TRACE("first plan " + std::to_string(beforeMs) + " ms before S0's hand-over");
        auto group = AddDevice(0);
        group->SetMulticastClass(1);
        group->SetPingSlotPeriodicity(Periodicity);
        auto member = AddDevice(1, 0x26011000u, "00-80-00-00-00-00-11-00");
        // Away from the beacon, whose reserved time would part the slots.
        uint64_t s0 = SlotsAfter(MonotonicMs() + 2 * beforeMs, group->key, Periodicity, 1)[0];
        while ((s0 - MonotonicOfGps(0)) % BeaconPeriodMs > BeaconPeriodMs - 30000)
            s0 = SlotsAfter(s0 + 40000, group->key, Periodicity, 1)[0];
        const uint64_t planMs = s0 - HandOverLeadMs - beforeMs;
        clock.AdvanceMs(planMs - MonotonicMs());
        gateway->SetLastSeenMs(MonotonicMs());
        const std::vector<uint64_t> slots = SlotsAfter(planMs, group->key, Periodicity, KeepOffSlots);
        ASSERT_EQ(slots[0], s0);
        ASSERT_EQ(slots[3], s0 + 3 * SlotSpacingMs);
        QueueDownlink(*group, 2, "0102", false, ++id);
        Prepare(*group);
        size_t nextUplink = 0;
        TimeThreadState ticks;
        uint64_t sentMs = 0;
        for (uint64_t waited = 0; waited < 30000 && sentMs == 0; waited += 10) {
            if (nextUplink < slots.size() && MonotonicMs() >= slots[nextUplink] - UplinkBeforeSlotMs) {
                Reception reception;
                reception.tmst = (MonotonicMs() * 1000) & 0xFFFFFFFFu;
                Receive(Uplink(fcnt++, 0x40, 0x10, "", -1, "", member->key), reception);
                ++nextUplink;
            }
            Prepare(*group);
            TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks);
            while (const auto datagram = forwarder.Receive(0)) {
                const Json::Value txpk = ParseText(std::string(datagram->begin() + 4, datagram->end()))["txpk"];
                if (FrameHex(std::string(datagram->begin() + 4, datagram->end())).substr(2, 8) == "F17DBE49")
                    sentMs = MonotonicOfGps(txpk["tmms"].asUInt64());
            }
            clock.AdvanceMs(10);
        }
        ASSERT_NE(sentMs, 0u) << "no group frame";
        EXPECT_LE(sentMs, slots[3] + 5) << "on the air past its keep-off's last slot at " << slots[3];
        EXPECT_GE(sentMs + 5, slots[3]) << "in S3, the slot its plan took";
        TakeEvents();
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            Devices().Remove(TestDevAddr, false);
            Devices().Remove(member->key, false);
        }
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        clock.AdvanceMs(10000);
    }
}

// A group frame is placed on the air through its gateway's time
// references. When the gateway's counter was last set by a reception without
// GPS time, whose datagram took 300 ms on its way (the references no longer
// paired), the frame timed on that counter goes on the air up to that much
// earlier than the server places it: a slot it placed just after a member's
// RX2 was in it. At the hand-over the frame counts as starting as early as
// the references allow, so it is given up there and goes in a later slot.
TEST_F(ClassBGroupBesideUplinksTest, GroupFrameOnAnUnpairedCounterKeepsOffTheWindowItMayStartIn) {
    constexpr uint64_t BackhaulMs = 300;
    clock.SetUnixUs(UnixUs);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    ASSERT_TRUE(gateway);
    gateway->SetLastSeenMs(MonotonicMs());
    // The gateway's counter as it runs (a monotonic ms as counter µs).
    const uint64_t counterOriginMs = MonotonicMs();
    const auto counterAt = [counterOriginMs](uint64_t ms) {
        return ConcentratorTime(10000000 + 1000 * (ms - counterOriginMs));
    };
    const uint64_t gpsNowMs = MonotonicMs() - MonotonicOfGps(0);
    gateway->SetReceptionReferences(counterAt(MonotonicMs()), gpsNowMs, MonotonicMs());
    clock.AdvanceMs(1000);
    gateway->SetCounterReference(counterAt(MonotonicMs() - BackhaulMs), MonotonicMs());

    auto group = AddDevice(0);
    group->SetMulticastClass(1);
    group->SetPingSlotPeriodicity(0);
    auto member = AddDevice(1, 0x26011000u, "00-80-00-00-00-00-11-00");
    // A slot S whose placement ends the member's RX2 100 ms before it.
    const std::vector<uint64_t> slots = SlotsAfter(MonotonicMs() + 3255 + 1600, group->key, 0, 2);
    const uint64_t slot = slots[0];
    const uint64_t heardMs = slot - 3255;
    clock.AdvanceMs(heardMs - MonotonicMs());
    Reception reception;
    reception.gateway = GatewayB;
    Receive(Uplink(2, 0x40, 0x10, "", -1, "", member->key), reception);
    const uint64_t rx2OpensMs = heardMs + 2000;
    const uint64_t rx2EndsMs = rx2OpensMs + TimeOnAirMs(12, 125, 8, EmptyFrameBytes);
    ASSERT_EQ(rx2EndsMs, slot - 100);

    clock.AdvanceMs(100);
    QueueDownlink(*group, 2, "0102", false, 1);
    Prepare(*group);
    const std::vector<ScheduledTransmission> planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    ASSERT_EQ(planned[0].gpsTime, 0) << "timed on the gateway's counter";

    TimeThreadState ticks;
    for (uint64_t waited = 0; waited < 6000; waited += 10) {
        Prepare(*group);
        TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks);
        if (const auto datagram = forwarder.Receive(0)) {
            const Json::Value txpk = ParseText(std::string(datagram->begin() + 4, datagram->end()))["txpk"];
            // When the gateway sends it: its counter time, on the counter as it runs.
            const auto aheadUs = static_cast<int32_t>(static_cast<uint32_t>(txpk["tmst"].asUInt64()) -
                                                      static_cast<uint32_t>(counterAt(MonotonicMs())));
            const uint64_t startMs = MonotonicMs() + aheadUs / 1000;
            EXPECT_FALSE(startMs < rx2EndsMs && rx2OpensMs < startMs + 200)
                << "group frame on the air at " << startMs << ", in the member's RX2 " << rx2OpensMs << "-"
                << rx2EndsMs;
            EXPECT_GT(startMs, slot) << "in a later slot";
            return;
        }
        clock.AdvanceMs(10);
    }
    ADD_FAILURE() << "no group frame";
}

}  // namespace
