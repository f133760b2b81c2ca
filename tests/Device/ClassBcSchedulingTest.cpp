// Downlinks the server starts itself: class B ping slots, class C windows,
// class C multicast over several gateways, retries, back-off and the drop
// after the last retry. The due entries are handed over as the time thread
// does and reach the fake forwarder as PULL_RESP.
//
// Ping offsets were computed with Python (`cryptography`): the first two
// bytes, little-endian, of AES-128 under the zero key of
// pack('<II', beaconTime, 0x49be7df1) + bytes(8), modulo pingPeriod.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "Database/NetworkStatistics.h"
#include "Device/ApplicationDownlinks.h"
#include "Device/DeviceMemoryList.h"
#include "Device/NetworkProfile.h"
#include "Device/PingSlots.h"
#include "DownlinkTestSupport.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

// Unix time 1700000000 s is GPS second 1384035218: 18 s into the beacon
// period that starts at GPS second 1384035200 (interval 128 s).
constexpr uint64_t UnixUs = 1700000000000000ull;
constexpr uint64_t BeaconGpsS = 1384035200ull;
constexpr uint64_t GatewayC = 0x2122232425262728ull;

class ClassBcSchedulingTest : public DownlinkRoadTest {
protected:
    ClassBcSchedulingTest() {
        SetLoraKey("beaconInterval", 128);
        SetLoraKey("pingSlotFrequency", 869525000);
        SetLoraKey("pingSlotDatarate", 3);
    }

    // A device with a session, heard by gateway A, its last uplink answered.
    std::shared_ptr<Device> AddHeardDevice(uint32_t upCounter = 1, uint32_t devAddr = TestDevAddr,
                                           const char* devEui = TestDevEui) {
        auto device = AddDevice(upCounter, devAddr, devEui);
        device->SetDownlinkCounter(7);
        device->AddMulticastGateway(GatewayA);
        return device;
    }

    std::shared_ptr<Device> AddClassCDevice(uint32_t upCounter = 1, uint32_t devAddr = TestDevAddr,
                                            const char* devEui = TestDevEui) {
        if (!NetworkProfiles().Find("c")) AddNetworkProfile(JsonObject({{"network_profile_id", "c"}, {"device_class", "C"}}));
        auto device = AddHeardDevice(upCounter, devAddr, devEui);
        device->SetNetworkProfileId("c");
        return device;
    }

    void Prepare(Device& device) {
        std::lock_guard<Device> guard(device);
        device.transmitController.PrepareDownlink();
    }

    // One 10 ms step of the time thread: the device serviced, every due entry
    // handed over; the window of each frame that carried FPort `portHex`
    // joins `windows`.
    void Step(Device& device, const std::string& portHex, std::vector<uint32_t>& windows) {
        Prepare(device);
        while (ScheduledTransmissions().FindDue(MonotonicMs())) DeliverNext(0);
        while (auto datagram = forwarder.Receive(0)) {
            const std::string body(datagram->begin() + 4, datagram->end());
            const std::string frame = FrameHex(body);
            const size_t foptsLength = std::stoul(frame.substr(10, 2), nullptr, 16) & 0x0Fu;
            if (frame.size() > 2 * (12 + foptsLength) && frame.substr(16 + 2 * foptsLength, 2) == portHex)
                windows.push_back(ParseText(body)["txpk"]["twnd"].asUInt());
        }
        Wait(10);
    }

    // The services of a time thread that sleeps until the device's posted
    // timer: one look per 10 ms tick for `ticks` ticks (or until the queue
    // empties), due entries handed over. Every service that planned,
    // retried or dropped (an action) must come when the timer was due; idle
    // looks are ticks at which the timer was due and the service did nothing.
    struct TimerLooks {
        uint32_t actions = 0;
        uint32_t idle = 0;
    };
    TimerLooks ServeByTheTimer(Device& device, uint32_t ticks, const std::string& name, bool untilEmpty) {
        TimerLooks looks;
        const DeviceTransmitController& controller = device.transmitController;
        for (uint32_t tick = 0; tick < ticks && !(untilEmpty && controller.appQueue.empty()); ++tick) {
            const uint64_t now = MonotonicMs();
            const uint64_t dueMs = device.timerDueMs.load();
            const uint64_t lastAttempt = controller.lastAttemptMs;
            const size_t queued = controller.appQueue.size();
            Prepare(device);
            const bool due = dueMs != 0 && dueMs <= now;
            if (controller.lastAttemptMs != lastAttempt || controller.appQueue.size() != queued) {
                ++looks.actions;
                EXPECT_TRUE(due) << name << " at tick " << tick;
            } else if (due) {
                ++looks.idle;
            }
            while (ScheduledTransmissions().FindDue(MonotonicMs())) DeliverNext(0);
            while (forwarder.Receive(0)) {
            }
            Wait(10);
        }
        return looks;
    }

    void RemoveDevice() {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }

    std::shared_ptr<Gateway> AddGateway(uint64_t eui, const char* address) {
        sockaddr_in socketAddress = FakeForwarder::Loopback(forwarder.Port());
        inet_pton(AF_INET, address, &socketAddress.sin_addr);
        auto gateway = std::make_shared<Gateway>(eui, 2, &socketAddress);
        Gateways().AddOrReplace(gateway, true);
        return gateway;
    }
};

TEST(PingSlotsTest, TimingOfEachPeriodicityAndTheCasesWithoutSlots) {
    struct Case {
        uint32_t interval;
        uint8_t periodicity;
        bool valid;
        uint32_t pingNb, pingPeriod;
    };
    const Case cases[] = {
        {128, 0, true, 128, 32}, {128, 7, true, 1, 4096}, {128, 3, true, 16, 256},
        {0, 7, false, 0, 0},     {5, 7, false, 0, 0},     {128, 8, false, 0, 0},
        // Too short for one slot per ping: 4 s hold no period of 128 slots.
        {6, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        PingSlotTiming timing;
        EXPECT_EQ(ComputePingSlotTiming(c.interval, c.periodicity, timing), c.valid) << c.interval << "/" << +c.periodicity;
        if (!c.valid) continue;
        EXPECT_EQ(timing.pingNb, c.pingNb);
        EXPECT_EQ(timing.pingPeriod, c.pingPeriod);
    }
    // R16 43594 and 34454 for the beacons at GPS seconds 1384035200 and 1384035328.
    EXPECT_EQ(PingOffset(1384035200u, TestDevAddr, 4096), 2634u);
    EXPECT_EQ(PingOffset(1384035328u, TestDevAddr, 4096), 1686u);
    EXPECT_EQ(PingOffset(1384035200u, TestDevAddr, 32), 43594u % 32);
}

TEST_F(ClassBcSchedulingTest, PingSlotIsPlannedInGpsTimeWithoutGatewayReferences) {
    struct Case {
        uint64_t unixUs;
        uint64_t slotMs;  // from the current beacon
    };
    const Case cases[] = {
        // Slot 2634 of this period: 2122 + 30 * 2634 ms after the beacon.
        {UnixUs, 81142},
        // 98 s into the period that slot has gone; the next period's slot 1686.
        {UnixUs + 80000000, 128000 + 2122 + 30 * 1686},
    };
    for (const Case& c : cases) {
        auto device = AddHeardDevice();
        device->session.is_class_b = 1;
        device->SetPingSlotPeriodicity(7);
        QueueDownlink(*device, 2, "0102");
        clock.SetUnixUs(c.unixUs);
        const uint64_t sinceBeaconMs = (c.unixUs / 1000000 - 315964782 - BeaconGpsS) * 1000;
        const uint64_t now = MonotonicMs();
        networkStatistics.pkts_ping_slot = 0;
        Prepare(*device);
        const auto planned = Planned();
        ASSERT_EQ(planned.size(), 1u);
        EXPECT_EQ(planned[0].window, 3);
        EXPECT_EQ(planned[0].gpsTime, 1);
        EXPECT_EQ(planned[0].gatewayTime, BeaconGpsS * 1000 + c.slotMs);
        // Handed over three lead times and 2 ms before the slot.
        EXPECT_EQ(planned[0].dueTimeMs, now + c.slotMs - sinceBeaconMs - 1502);
        EXPECT_EQ(planned[0].displaceable, 0);
        EXPECT_EQ(networkStatistics.pkts_ping_slot.load(), 1u);
        EXPECT_EQ(device->transmitController.appQueue.front().windowTime, planned[0].dueTimeMs);

        // Sent with tmms; a ping slot carries no MAC commands.
        device->transmitController.deviceStatus.SetPending();
        ASSERT_TRUE(DeliverNext(200000));
        const Json::Value txpk = ParseText(NextPullResp())["txpk"];
        EXPECT_EQ(txpk["tmms"].asUInt64(), BeaconGpsS * 1000 + c.slotMs);
        EXPECT_FALSE(txpk.isMember("tmst"));
        EXPECT_EQ(txpk["twnd"].asUInt(), 3u);
        EXPECT_EQ(txpk["size"].asUInt(), 15u);  // header, FPort, 2 bytes, MIC
        EXPECT_TRUE(device->transmitController.deviceStatus.IsPending());
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

TEST_F(ClassBcSchedulingTest, PingSlotIsPlannedInConcentratorTimeWithBothReferences) {
    auto device = AddHeardDevice();
    device->session.is_class_b = 1;
    device->SetPingSlotPeriodicity(7);
    QueueDownlink(*device, 2, "0102");
    clock.SetUnixUs(UnixUs);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    gateway->SetGpsReference((BeaconGpsS + 18) * 1000, MonotonicMs());
    gateway->SetCounterReference(4290000000u, MonotonicMs());
    Prepare(*device);
    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].gpsTime, 0);
    // 63.142 s after the references, past the counter's wrap at 2^32.
    EXPECT_EQ(planned[0].gatewayTime, 4290000000ull + 63142000ull - 4294967296ull);
    ASSERT_TRUE(DeliverNext(200000));
    EXPECT_EQ(ParseText(NextPullResp())["txpk"]["tmst"].asUInt64(), 58174704u);
}

// A gateway whose uplinks carry no GPS time gets its ping-slot frames in GPS
// time and its answers on its counter; a ping slot is handed over 1502 ms
// before its air, an answer 500 ms. The answers are tested against the
// slot's air, not its hand-over: one whose RX1 would start 10 ms before the
// slot's air takes RX2; one whose RX1 is handed over with the slot but is
// off the air before it keeps RX1 (its RX2 would be on the slot's air). All
// three frames are handed to the gateway.
TEST_F(ClassBcSchedulingTest, AnswersOnAGatewayWithoutGpsTimeKeepOffThePingSlotsAir) {
    SetLoraKey("rx2Datarate", 3);
    clock.SetUnixUs(UnixUs);
    const uint64_t start = MonotonicMs();
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    gateway->SetCounterReference(20000000, start);
    auto classB = AddHeardDevice();
    classB->session.is_class_b = 1;
    classB->SetPingSlotPeriodicity(7);
    QueueDownlink(*classB, 2, "0102");
    Prepare(*classB);
    const auto slot = Planned();
    ASSERT_EQ(slot.size(), 1u);
    ASSERT_EQ(slot[0].gpsTime, 1);
    const uint64_t slotAirMs = slot[0].dueTimeMs + 1502;

    struct Case {
        uint32_t devAddr;
        const char* devEui;
        uint64_t rx1AirMs;
        uint8_t window;
    };
    const Case cases[] = {
        {0x49be7df3, "00-80-00-00-00-00-aa-03", slotAirMs - 1000, 1},
        {0x49be7df4, "00-80-00-00-00-00-aa-04", slotAirMs - 10, 2},
    };
    for (const Case& c : cases) AddHeardDevice(1, c.devAddr, c.devEui);
    for (const Case& c : cases) {
        Wait(c.rx1AirMs - 1000 - MonotonicMs());
        Reception reception;
        reception.tmst = 20000000 + 1000 * (MonotonicMs() - start);
        Receive(Uplink(2, 0x80, 0, "", -1, "", c.devAddr), reception);
        const auto answer = Planned(c.devAddr);
        ASSERT_EQ(answer.size(), 1u) << c.devEui;
        EXPECT_EQ(answer[0].window, c.window) << c.devEui;
    }
    for (int frames = 0; frames < 3; ++frames) {
        ASSERT_TRUE(DeliverNext(3000)) << frames;
        EXPECT_FALSE(NextPullResp().empty()) << frames;
    }
}

// A ping slot's frame never reaches the device while it listens in its RX1
// or RX2 window after an uplink (RX1 3 s after it here). A slot planned once
// the uplink's answer went out is passed over when the RX2 window holds it;
// a slot planned before an uplink whose answer found no window is given up
// at its hand-over when either window holds its air. Both go in the next
// period's slot; a slot clear of the windows keeps its frame.
TEST_F(ClassBcSchedulingTest, PingSlotFrameKeepsOffTheDevicesReceiveWindows) {
    struct Case {
        const char* name;
        bool plannedBeforeUplink;
        uint64_t uplinkBeforeSlotMs;
        bool slotKept;
    };
    const Case cases[] = {
        {"planned after the answer, slot in RX2", false, 4100, false},
        {"planned after the answer, slot clear of RX2", false, 8000, true},
        {"planned before the uplink, slot in RX1", true, 3050, false},
        {"planned before the uplink, slot in RX2", true, 4100, false},
        {"planned before the uplink, slot clear of RX2", true, 8000, true},
        // The windows are over before the slot's air, not before its hand-over.
        {"planned before the uplink, windows over before the slot", true, 5600, true},
    };
    // Periodicity 7: slot 2634 of the period at UnixUs, 18 s into it; then
    // slot 1686 of the next.
    constexpr uint64_t SlotMs = 2122 + 30 * 2634;
    constexpr uint64_t NextSlotMs = 128000 + 2122 + 30 * 1686;
    constexpr uint64_t SlotAheadMs = 10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetKey("test", "disableRxWindow1", c.plannedBeforeUplink);
        SetKey("test", "disableRxWindow2", c.plannedBeforeUplink);
        auto device = AddHeardDevice();
        device->session.is_class_b = 1;
        device->session.rx1_delay = 3;
        device->SetPingSlotPeriodicity(7);
        clock.SetUnixUs(UnixUs + (SlotMs - 18000 - SlotAheadMs) * 1000);
        const uint64_t slotAirMs = MonotonicMs() + SlotAheadMs;
        if (c.plannedBeforeUplink) {
            QueueDownlink(*device, 2, "0102");
            Prepare(*device);
            ASSERT_EQ(Planned().size(), 1u);
            ASSERT_EQ(Planned()[0].gatewayTime, BeaconGpsS * 1000 + SlotMs);
        }
        Wait(slotAirMs - c.uplinkBeforeSlotMs - MonotonicMs());
        // Its FCtrl's class B bit set: the device stays class B.
        Receive(Uplink(2, 0x40, 0x10));
        if (!c.plannedBeforeUplink) {
            // The uplink's answer goes by with nothing to carry; the record
            // comes after it.
            ASSERT_TRUE(DeliverNext());
            EXPECT_TRUE(NextPullResp(100).empty());
            QueueDownlink(*device, 2, "0102");
            Prepare(*device);
            ASSERT_EQ(Planned().size(), 1u);
            if (!c.slotKept) {
                EXPECT_EQ(Planned()[0].gatewayTime, BeaconGpsS * 1000 + NextSlotMs);
                RemoveDevice();
                continue;
            }
        }
        ASSERT_TRUE(DeliverNext(SlotAheadMs));
        const std::string sent = NextPullResp(100);
        if (c.slotKept) {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(ParseText(sent)["txpk"]["tmms"].asUInt64(), BeaconGpsS * 1000 + SlotMs);
        } else {
            EXPECT_TRUE(sent.empty());
            ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
            Prepare(*device);
            ASSERT_EQ(Planned().size(), 1u);
            EXPECT_EQ(Planned()[0].gatewayTime, BeaconGpsS * 1000 + NextSlotMs);
        }
        RemoveDevice();
    }
}

TEST_F(ClassBcSchedulingTest, WithoutBeaconsOrWithABadPeriodicityThereIsNoPingSlot) {
    struct Case {
        uint32_t interval;
        uint8_t periodicity;
    };
    for (const Case& c : {Case{0, 7}, Case{5, 7}, Case{128, 9}}) {
        SetLoraKey("beaconInterval", c.interval);
        auto device = AddHeardDevice();
        device->session.is_class_b = 1;
        device->SetPingSlotPeriodicity(c.periodicity);
        QueueDownlink(*device, 2, "0102");
        Prepare(*device);
        EXPECT_TRUE(Planned().empty()) << c.interval;
        EXPECT_EQ(device->transmitController.retryBackoffMs, 2000u) << c.interval;
        EXPECT_EQ(device->transmitController.appQueue.size(), 1u);
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

TEST_F(ClassBcSchedulingTest, PingSlotSizeAndBookingFollowTheDatarateTheDeviceAccepted) {
    // The configuration says DR3 (115 bytes of payload); the device took DR0 (51).
    struct Case {
        size_t payloadLength;
        bool planned;
    };
    for (const Case& c : {Case{60, false}, Case{20, true}}) {
        auto device = AddHeardDevice();
        device->session.is_class_b = 1;
        device->SetPingSlotPeriodicity(7);
        device->SetPingSlotDatarate(0);
        QueueDownlink(*device, 2, std::string(2 * c.payloadLength, 'a'));
        QueueDownlink(*device, 3, "01");
        clock.SetUnixUs(UnixUs);
        TakeEvents();
        Prepare(*device);
        const auto planned = Planned();
        ASSERT_EQ(planned.size(), c.planned ? 1u : 0u) << c.payloadLength;
        if (c.planned) {
            EXPECT_EQ(planned[0].timeOnAirMs, static_cast<int32_t>(AirtimeWithPaddingMs(12, 20 + 13, 125)));
            ASSERT_TRUE(DeliverNext(200000));
            const Json::Value txpk = ParseText(NextPullResp())["txpk"];
            EXPECT_EQ(txpk["datr"].asString(), "SF12BW125");
            EXPECT_EQ(txpk["size"].asUInt(), 20u + 13u);
        } else {
            EXPECT_EQ(Payloads(TakeEvents(), "packet_drop"),
                      std::vector<std::string>{
                          "{\"code\":103,\"message\":\"Downlink payload too long for datarate\",\"id\":0}"});
            ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
        }
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
    }
}

TEST_F(ClassBcSchedulingTest, ClassCDownlinkUsesRx2OneSecondAheadOrGoesOutImmediately) {
    for (const bool counterReference : {true, false}) {
        auto device = AddClassCDevice();
        QueueDownlink(*device, 2, "0102");
        const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
        gateway->ResetTimeReferences(MonotonicMs());
        if (counterReference) gateway->SetCounterReference(10000000, MonotonicMs());
        const uint64_t now = MonotonicMs();
        Prepare(*device);
        const auto planned = Planned();
        ASSERT_EQ(planned.size(), 1u);
        EXPECT_EQ(planned[0].window, 4);
        EXPECT_EQ(planned[0].dueTimeMs, now + 1000);
        // Told to send 1000 ms after the due time plus the 500 ms lead.
        EXPECT_EQ(planned[0].gatewayTime, counterReference ? 12500000u : 0u);
        ASSERT_TRUE(DeliverNext());
        const Json::Value txpk = ParseText(NextPullResp())["txpk"];
        EXPECT_EQ(txpk["twnd"].asUInt(), 4u);
        EXPECT_NEAR(txpk["freq"].asDouble(), 869.525, 0.0001);
        EXPECT_EQ(txpk["datr"].asString(), "SF12BW125");
        if (counterReference) {
            EXPECT_EQ(txpk["tmst"].asUInt64(), 12500000u);
        } else {
            EXPECT_TRUE(txpk["imme"].asBool());
            EXPECT_FALSE(txpk.isMember("tmst"));
        }
        EXPECT_TRUE(device->transmitController.appQueue.empty());
        Wait(5000);
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

// Bookings on both sides of the concentrator counter's wrap at 2^32, each
// made by its own road: a class A answer from an uplink's tmst, a class C
// downlink from the gateway's counter estimate, a beacon from the counter
// reference (ConcentratorTimeAt, as the beacon thread books it). The second
// booking leaves RX1, or moves to the next class C offset, exactly when the
// two air times meet on the counter, and no two bookings overlap there.
TEST_F(ClassBcSchedulingTest, BookingsAcrossTheCounterWrapFindEveryOverlap) {
    enum class Kind { ClassA, ClassC, Beacon };
    struct Case {
        const char* name;
        Kind first;
        int64_t firstAt;  // counter microseconds from the wrap
        Kind second;      // class A or class C
        int64_t secondAt;
        bool overlap;
    };
    const Case cases[] = {
        {"class C planned before the wrap, class A after it", Kind::ClassC, 1000000, Kind::ClassA, 1010000, true},
        {"beacon reserved before the wrap, class A after it", Kind::Beacon, 1000000, Kind::ClassA, 1100000, true},
        {"class A across the wrap, class C just after it", Kind::ClassA, -50000, Kind::ClassC, 20000, true},
        {"class A before the wrap, class C after it", Kind::ClassA, -1000000, Kind::ClassC, 1000000, false},
        {"beacon before the wrap, class A after it", Kind::Beacon, -1000000, Kind::ClassA, 10000, false},
    };
    constexpr uint32_t ClassCAddr = 0x49be7df2;
    constexpr int64_t ClassCDelayUs = 2500000;  // the first offset, the lead time and 1 s
    constexpr int64_t BeaconAheadUs = 3000000;
    constexpr int32_t BeaconAirMs = 152;
    auto counter = [](int64_t fromWrap) { return ConcentratorTime(ConcentratorCounterSpan + fromWrap); };
    auto classA = AddHeardDevice();
    auto classC = AddClassCDevice(1, ClassCAddr, "00-80-00-00-00-00-aa-02");
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    uint32_t fcnt = 2;
    uint64_t startMs = 0;

    auto book = [&](Kind kind, int64_t at) {
        if (kind == Kind::ClassA) {
            Reception reception;
            reception.tmst = counter(at - 1000000);
            Receive(Uplink(fcnt++, 0x80), reception);  // confirmed: a firm answer
            std::lock_guard<Device> guard(*classA);
            classA->rxWindowPending = false;
        } else if (kind == Kind::ClassC) {
            gateway->SetCounterReference(counter(at - ClassCDelayUs), MonotonicMs());
            QueueDownlink(*classC, 2, "0102");
            Prepare(*classC);
        } else {
            gateway->SetCounterReference(counter(at - BeaconAheadUs), MonotonicMs());
            const uint64_t due = MonotonicMs() + BeaconAheadUs / 1000;
            ScheduleTransmission(ScheduledTransmissions(), ScheduledTransmissionList::BeaconDevAddr, GatewayA, due,
                                 gateway->ConcentratorTimeAt(due), 0, BeaconAirMs, 0, 0);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.AdvanceMs(20000);
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        classC->transmitController.appQueue.clear();
        startMs = MonotonicMs();
        book(c.first, c.firstAt);
        book(c.second, c.secondAt);

        if (c.second == Kind::ClassA) {
            std::vector<ScheduledTransmission> rx1;
            for (const ScheduledTransmission& entry : Planned(TestDevAddr))
                if (entry.window == 1) rx1.push_back(entry);
            ASSERT_EQ(rx1.size(), c.overlap ? 0u : 1u);
            if (!c.overlap) {
                EXPECT_EQ(rx1[0].gatewayTime, counter(c.secondAt));
            }
        } else {
            const std::vector<ScheduledTransmission> planned = Planned(ClassCAddr);
            ASSERT_EQ(planned.size(), 1u);
            // An overlap moves the plan 250 ms on, clear of the class A air.
            const int64_t moved = c.overlap ? 250 : 0;
            EXPECT_EQ(planned[0].dueTimeMs, startMs + 1000 + static_cast<uint64_t>(moved));
            EXPECT_EQ(planned[0].gatewayTime, counter(c.secondAt + 1000 * moved));
        }
        const std::vector<ScheduledTransmission> booked = ScheduledTransmissions().Snapshot();
        for (size_t i = 0; i < booked.size(); ++i) {
            for (size_t j = i + 1; j < booked.size(); ++j) {
                const ScheduledTransmission& a = booked[i];
                const ScheduledTransmission& b = booked[j];
                if (!ScheduledTransmissionList::OnCounter(a) || !ScheduledTransmissionList::OnCounter(b)) continue;
                EXPECT_FALSE(ConcentratorIntervalsIntersect(a.gatewayTime, 1000 * static_cast<uint64_t>(a.timeOnAirMs),
                                                            b.gatewayTime, 1000 * static_cast<uint64_t>(b.timeOnAirMs)))
                    << a.gatewayTime << " and " << b.gatewayTime;
            }
        }
    }
}

TEST_F(ClassBcSchedulingTest, ConfirmedClassCDownlinkIsRetriedThenDroppedAfterItsRetries) {
    // A class C time-out below the jitter's reach must not wrap.
    for (const int64_t timeoutMs : {int64_t{5000}, int64_t{0}}) {
        ClassCAckTimeoutMs = timeoutMs;
        std::srand(7);
        auto device = AddClassCDevice();
        QueueDownlink(*device, 2, "0102", true, 0, 3);
        TakeEvents();
        networkStatistics.pkts_dropped = 0;
        uint32_t plans = 0;
        uint32_t rounds = 0;
        // Each round waits longer than the back-off and the time-out with any jitter.
        for (; rounds < 10 && !device->transmitController.appQueue.empty(); ++rounds) {
            Prepare(*device);
            if (!Planned().empty() && DeliverNext()) {
                ++plans;
                EXPECT_EQ(FrameHex(NextPullResp()).substr(0, 2), "A0");
            }
            Wait(7000);
            while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
            }
        }
        EXPECT_EQ(plans, 3u) << timeoutMs;
        EXPECT_EQ(rounds, 4u) << timeoutMs;
        EXPECT_TRUE(device->transmitController.appQueue.empty()) << timeoutMs;
        EXPECT_EQ(device->transmitController.attempts, 0);
        EXPECT_EQ(device->transmitController.heldFrame.length, 0);
        EXPECT_EQ(networkStatistics.pkts_dropped.load(), 1u);
        const auto events = TakeEvents();
        EXPECT_EQ(Payloads(events, "packet_drop"),
                  std::vector<std::string>{"{\"code\":102,\"message\":\"Max retries exceeded for packet\"}"});
        EXPECT_TRUE(Payloads(events, "cleared").empty());
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

// A confirmed record that first rides a class A answer (queued between an
// uplink and the hand-over of its RX1 answer) counts that frame as its first
// attempt: it is on the air as often as a record whose first frame is its
// own class C plan, max(ack_retries, 1) times, and then dropped.
TEST_F(ClassBcSchedulingTest, ConfirmedRecordIsOnTheAirAsOftenWhicheverWindowCarriesItFirst) {
    ClassCAckTimeoutMs = 3000;
    for (const uint8_t retries : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        for (const bool answerFirst : {false, true}) {
            SCOPED_TRACE(std::string(answerFirst ? "RX1 first" : "class C first") + ", ack_retries " +
                         std::to_string(retries));
            std::srand(5);
            auto device = AddClassCDevice();
            // Past the quiet second after the device's last uplink.
            Wait(2000);
            if (answerFirst) Receive(Uplink(2));
            QueueDownlink(*device, 2, "0102", true, 0, retries);
            TakeEvents();
            std::vector<uint32_t> windows;
            for (uint32_t tick = 0; tick < 20000 && !device->transmitController.appQueue.empty(); ++tick)
                Step(*device, "02", windows);
            ASSERT_FALSE(windows.empty());
            EXPECT_EQ(windows.front(), answerFirst ? 1u : 4u);
            EXPECT_EQ(windows.size(), std::max<size_t>(retries, 1));
            EXPECT_TRUE(device->transmitController.appQueue.empty());
            EXPECT_EQ(Payloads(TakeEvents(), "packet_drop").size(), 1u);
            RemoveDevice();
        }
    }
}

// A class A device's confirmed record goes in the answer to each uplink
// that does not acknowledge it, one attempt a frame as in class B and C:
// max(ack_retries, 1) frames, then the next uplink without ACK drops it and
// its answer no longer carries it; late copies of an uplink count for nothing.
TEST_F(ClassBcSchedulingTest, ConfirmedClassARecordGoesOutAsOftenAsItsAttemptsAllow) {
    for (const uint8_t retries : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
        SCOPED_TRACE("ack_retries " + std::to_string(retries));
        auto device = AddHeardDevice();
        QueueDownlink(*device, 2, "0102", true, 0, retries);
        TakeEvents();
        std::vector<uint32_t> windows;
        uint32_t uplinks = 0;
        for (uint32_t fcnt = 2; fcnt < 10 && !device->transmitController.appQueue.empty(); ++fcnt) {
            Wait(2500);
            Reception reception;
            reception.tmst = 5000000 + 2500000 * fcnt;
            Receive(Uplink(fcnt), reception);
            ++uplinks;
            for (uint32_t tick = 0; tick < 300; ++tick) Step(*device, "02", windows);
            // A copy of the uplink that another gateway passes on after the
            // answer left is no uplink after it: it leaves the record queued.
            Reception lateCopy;
            lateCopy.gateway = GatewayB;
            lateCopy.tmst = reception.tmst + 700;
            Receive(Uplink(fcnt), lateCopy);
        }
        EXPECT_EQ(windows, std::vector<uint32_t>(std::max<size_t>(retries, 1), 1u));
        EXPECT_EQ(uplinks, windows.size() + 1);
        EXPECT_TRUE(device->transmitController.appQueue.empty());
        EXPECT_EQ(device->transmitController.attempts, 0);
        EXPECT_EQ(Payloads(TakeEvents(), "packet_drop"),
                  std::vector<std::string>{"{\"code\":102,\"message\":\"Max retries exceeded for packet\"}"});
        RemoveDevice();
        Wait(5000);
    }
}

// A queue the application clears leaves no attempts behind: the next
// confirmed record goes out as often as its own retries allow.
TEST_F(ClassBcSchedulingTest, ClearedQueueLeavesTheNextRecordAllItsAttempts) {
    ClassCAckTimeoutMs = 3000;
    std::srand(5);
    auto device = AddClassCDevice();
    QueueDownlink(*device, 2, "0102", true, 0, 3);
    std::vector<uint32_t> first;
    for (uint32_t tick = 0; tick < 20000 && first.size() < 2; ++tick) Step(*device, "02", first);
    ASSERT_EQ(first.size(), 2u);
    {
        std::lock_guard<Device> guard(*device);
        device->ClearQueue();
    }
    QueueDownlink(*device, 3, "03", true, 0, 2);
    std::vector<uint32_t> next;
    for (uint32_t tick = 0; tick < 20000 && !device->transmitController.appQueue.empty(); ++tick)
        Step(*device, "03", next);
    EXPECT_EQ(next.size(), 2u);
}

// However a planned record leaves the queue, its plan leaves its gateways:
// no booking is left that would carry nothing and hold the air from other
// frames. Cleared from the console (`queue delete` with the DevEUI alone) or
// on the MQTT "clear" topic, deleted by its id (`queue delete` with an id),
// also behind a join accept at the head, made room for by a join accept, or
// acknowledged; a group's record on each of its gateways.
TEST_F(ClassBcSchedulingTest, EveryWayARecordLeavesTheQueueWithdrawsItsPlan) {
    const uint16_t queueSize = DeviceQueueSize;
    struct Case {
        const char* name;
        bool group;
        std::function<void(Device&)> leave;
    };
    const auto joinAccept = [] {
        Lora::FrameApplicationData accept;
        accept.isJoinAccept = 1;
        accept.length = 17;
        return accept;
    };
    const Case cases[] = {
        {"queue cleared", false, [](Device& device) { device.ClearQueue(); }},
        {"queue cleared on MQTT", false,
         [](Device& device) { DispatchAppMessage("lora/" + device.session.deveui.text + "/clear", ""); }},
        {"deleted by its id", false, [](Device& device) { device.RemoveQueuedDownlink(41); }},
        {"deleted by its id behind a join accept", false,
         [&](Device& device) {
             device.transmitController.QueueApplicationData(joinAccept());
             device.RemoveQueuedDownlink(41);
         }},
        {"made room for by a join accept", false,
         [&](Device& device) {
             DeviceQueueSize = 1;
             device.transmitController.QueueApplicationData(joinAccept());
         }},
        {"acknowledged", false,
         [](Device& device) {
             device.transmitController.heldFrame.Assign(reinterpret_cast<const uint8_t*>("\xa0\x01"), 2);
             device.transmitController.LoraAcknowledgeReceived();
         }},
        {"group's queue cleared", true, [](Device& device) { device.ClearQueue(); }},
        {"device deleted", false, [this](Device&) { RemoveDevice(); }},
        {"group deleted", true, [this](Device&) { RemoveDevice(); }},
    };
    for (const auto& gateway : {AddGateway(GatewayA, "127.0.0.1"), AddGateway(GatewayC, "127.0.0.2")}) {
        gateway->SetLastSeenMs(MonotonicMs());
        gateway->SetCounterReference(20000000, MonotonicMs());
    }
    for (const Case& c : cases) {
        DeviceQueueSize = queueSize;
        auto device = c.group ? AddDevice(0) : AddClassCDevice();
        if (c.group) device->SetMulticastClass(2);
        QueueDownlink(*device, 2, "0102", true, 41);
        Prepare(*device);
        const auto planned = Planned();
        ASSERT_EQ(planned.size(), c.group ? 2u : 1u) << c.name;
        {
            std::lock_guard<Device> guard(*device);
            c.leave(*device);
        }
        EXPECT_TRUE(Planned().empty()) << c.name;
        for (const ScheduledTransmission& booking : planned) {
            const GatewayMemoryList::Pointer gateway = Gateways().Find(booking.gatewayEui);
            EXPECT_TRUE(gateway->CheckTransmission(booking.dueTimeMs, booking.gatewayTime, booking.timeOnAirMs,
                                                   869525000, 0))
                << c.name << ": the air is free again";
        }
        RemoveDevice();
        Wait(10000);
    }
    DeviceQueueSize = queueSize;
}

// An uplink within a second of the one before gets no answer, and holds up
// no class C downlink: a record queued after it is planned at once.
TEST_F(ClassBcSchedulingTest, UplinkWithinTheQuietSecondHoldsUpNoClassCDownlink) {
    auto device = AddClassCDevice();
    Wait(2000);
    Receive(Uplink(2));
    ASSERT_TRUE(DeliverNext());
    Receive(Uplink(3));
    EXPECT_TRUE(Planned().empty());
    QueueDownlink(*device, 2, "0102");
    Prepare(*device);
    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].window, Lora::WindowRx2ClassC);
}

// The time thread sleeps until a device's posted timer: a service every
// 10 ms must never find work to do before it, and the timer must not bring
// the thread round long before the work (at most the retry jitter's second).
TEST_F(ClassBcSchedulingTest, PostedTimerComesNoLaterThanTheWorkOfTheService) {
    struct Case {
        const char* name;
        bool classC;
        bool reachable;   // a gateway heard the device: plans succeed
        uint8_t ackRetries;
        uint32_t attempts;  // of the head, before the run; above 0 its last plan stands
        uint32_t actions;   // plans, failed plans and drops expected in 40 s
    };
    const Case cases[] = {
        {"confirmed class C: first plan, two retries, drop", true, true, 3, 0, 4},
        {"confirmed class C without retries: one plan, drop", true, true, 0, 0, 2},
        {"class C without a gateway: failed plans with growing back-off", true, false, 3, 0, 4},
        {"class A out of retries: nothing timed, its next uplink drops it", false, true, 3, 3, 0},
    };
    ClassCAckTimeoutMs = 5000;
    for (const Case& c : cases) {
        std::srand(11);
        auto device = c.classC ? AddClassCDevice() : AddHeardDevice();
        if (!c.reachable) device->transmitController.bestGateway.entries[0] = DeviceTransmitController::GatewayReception();
        QueueDownlink(*device, 2, "0102", true, 0, c.ackRetries);
        {
            std::lock_guard<Device> guard(*device);
            device->transmitController.attempts = static_cast<uint8_t>(c.attempts);
            if (c.attempts != 0) device->transmitController.appQueue.front().windowTime = MonotonicMs();
        }
        const TimerLooks looks = ServeByTheTimer(*device, 4000, c.name, false);
        EXPECT_EQ(looks.actions, c.actions) << c.name;
        EXPECT_LE(looks.idle, looks.actions * 100) << c.name;
        // Once the record is dropped nothing is timed: the thread sleeps to its second again.
        if (c.reachable) {
            EXPECT_EQ(device->timerDueMs.load(), 0u) << c.name;
        }
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

// A retry is timed from a second before the hand-over of a plan put further
// ahead than a class C plan normally is; the device's timer falls due then
// too, at the tick the service retries, not earlier: a time thread woken
// early serves the device every tick for nothing until then. The same for
// the first plan and the drop after the last attempt.
TEST_F(ClassBcSchedulingTest, TimerFallsDueAtTheTickOfThePlanTheRetryAndTheDrop) {
    struct Case {
        const char* name;
        bool classB;
    };
    const Case cases[] = {
        {"confirmed class C record planned 4.7 s ahead behind another frame", false},
        {"confirmed class B record in a ping slot a minute ahead", true},
    };
    ClassCAckTimeoutMs = 3000;
    SetLoraKey("rx2Datarate", 3);
    for (const Case& c : cases) {
        std::srand(11);
        clock.SetUnixUs(UnixUs);
        auto device = c.classB ? AddHeardDevice() : AddClassCDevice();
        if (c.classB) {
            device->session.is_class_b = 1;
            device->SetPingSlotPeriodicity(7);
        } else {
            // Another device's frame holds gateway A's air for the next 4.2 s.
            ScheduleTransmission(ScheduledTransmissions(), 0x26000001, GatewayA, MonotonicMs() + 500, 0,
                                 Lora::WindowRx2ClassC, 4200, 0, 0);
        }
        QueueDownlink(*device, 2, "0102", true, 0, 2);
        const TimerLooks looks = ServeByTheTimer(*device, 30000, c.name, true);
        EXPECT_EQ(looks.actions, 3u) << c.name << ": the plan, the retry and the drop";
        EXPECT_EQ(looks.idle, 0u) << c.name;
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }
}

TEST_F(ClassBcSchedulingTest, FailedSchedulingsDoubleTheBackOffUpTo16Seconds) {
    auto device = AddClassCDevice();
    device->transmitController.bestGateway.entries[0] = DeviceTransmitController::GatewayReception();
    QueueDownlink(*device, 2, "0102");
    std::vector<uint32_t> backOffs;
    for (uint32_t step = 0; step < 1000 && backOffs.size() < 6; ++step) {
        const uint64_t lastAttempt = device->transmitController.lastAttemptMs;
        const uint32_t backOff = device->transmitController.retryBackoffMs;
        Prepare(*device);
        if (device->transmitController.lastAttemptMs != lastAttempt) backOffs.push_back(backOff);
        Wait(250);
    }
    EXPECT_EQ(backOffs, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 16000}));
    EXPECT_TRUE(Planned().empty());
}

TEST_F(ClassBcSchedulingTest, DroppingAHeadTooLongForTheDatarateIsNoAttempt) {
    auto device = AddClassCDevice();
    // RX2 at DR0 holds 51 bytes of payload.
    QueueDownlink(*device, 2, std::string(2 * 60, 'a'));
    QueueDownlink(*device, 3, "0102");
    TakeEvents();
    Prepare(*device);
    EXPECT_EQ(Payloads(TakeEvents(), "packet_drop").size(), 1u);
    EXPECT_EQ(device->transmitController.retryBackoffMs, 1000u);
    EXPECT_EQ(device->transmitController.lastAttemptMs, 0u);
    // The next record is planned at the next look, not a back-off later.
    Wait(10);
    Prepare(*device);
    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(device->transmitController.appQueue.front().port, 3);
}

// A class B device's record too long for the answer windows of an uplink at
// SF12 but carried by its ping slots (DR3) waits for no datarate: however
// long it waits for a ping slot (a gateway booked solid), it is not dropped
// as too long, and goes in its slot.
TEST_F(ClassBcSchedulingTest, RecordItsPingSlotsCarryIsNotDroppedAsTooLongForItsAnswers) {
    auto device = AddHeardDevice();
    device->SetPingSlotPeriodicity(7);
    clock.SetUnixUs(UnixUs);
    QueueDownlink(*device, 2, std::string(2 * 100, 'a'));
    Reception reception;
    reception.spreadingFactor = 12;
    Wait(4000);
    Receive(Uplink(2, 0x40, 0x10), reception);
    ASSERT_NE(device->transmitController.appQueue.front().tooLongSince, 0u);
    DeliverNext();
    EXPECT_TRUE(NextPullResp(100).empty()) << "the answer has nothing to carry";
    TakeEvents();

    Wait(DeviceTransmitController::TooLongRecordWaitMs());
    Prepare(*device);
    EXPECT_TRUE(Payloads(TakeEvents(), "packet_drop").empty());
    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].window, Lora::WindowPingSlot);
    ASSERT_TRUE(DeliverNext(200000));
    EXPECT_EQ(ParseText(NextPullResp())["txpk"]["size"].asUInt(), 100u + 13u);
}

// A busy gateway puts a confirmed record's plan further ahead than its
// time-out: the record is not planned again before that plan is carried out,
// which would leave the first plan holding the air and put the next one later
// still. Its retry comes a time-out after a second before the frame's
// hand-over, as after a plan one second ahead.
TEST_F(ClassBcSchedulingTest, PlanFurtherAheadThanTheTimeOutIsCarriedOutBeforeAnyRetry) {
    ClassCAckTimeoutMs = 3000;
    SetLoraKey("rx2Datarate", 3);
    std::srand(11);
    auto device = AddClassCDevice();
    // Another device's frame holds gateway A's air for the next 4.2 s.
    ScheduleTransmission(ScheduledTransmissions(), 0x26000001, GatewayA, MonotonicMs() + 500, 0,
                         Lora::WindowRx2ClassC, 4200, 0, 0);
    QueueDownlink(*device, 2, "0102", true, 0, 2);
    std::vector<uint64_t> plans;
    std::vector<uint64_t> frames;
    for (uint32_t tick = 0; tick < 3000 && frames.size() < 2; ++tick) {
        const uint64_t lastAttempt = device->transmitController.lastAttemptMs;
        Prepare(*device);
        if (device->transmitController.lastAttemptMs != lastAttempt) plans.push_back(MonotonicMs());
        while (ScheduledTransmissions().FindDue(MonotonicMs())) DeliverNext(0);
        while (auto datagram = forwarder.Receive(0)) {
            if (datagram->size() > 4) frames.push_back(MonotonicMs());
        }
        Wait(10);
    }
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_LT(plans[0], frames[0]);
    EXPECT_GT(plans[1], frames[0]);
    // The time-out is 3 s, its jitter up to 0.5 s.
    EXPECT_GE(plans[1] + 1000 - frames[0], 2500u);
}

// Retries wait their time-out plus a jitter drawn once per attempt; drawn at
// every look the wait would end at the first low draw, near the low edge.
TEST_F(ClassBcSchedulingTest, RetryJitterIsDrawnOncePerAttempt) {
    ClassCAckTimeoutMs = 8000;
    std::srand(3);
    auto device = AddClassCDevice();
    QueueDownlink(*device, 2, "0102", true, 0, 25);
    std::vector<uint64_t> plans;
    for (uint32_t tick = 0; tick < 25000 && plans.size() < 25; ++tick) {
        const uint64_t lastAttempt = device->transmitController.lastAttemptMs;
        Prepare(*device);
        if (device->transmitController.lastAttemptMs != lastAttempt) plans.push_back(MonotonicMs());
        if (!Planned().empty()) DeliverNext();
        Wait(10);
    }
    ASSERT_EQ(plans.size(), 25u);
    uint64_t total = 0;
    uint64_t longest = 0;
    for (size_t i = 1; i < plans.size(); ++i) {
        const uint64_t spacing = plans[i] - plans[i - 1];
        EXPECT_GE(spacing, 7500u);
        EXPECT_LE(spacing, 8510u);
        total += spacing;
        longest = std::max(longest, spacing);
    }
    EXPECT_NEAR(static_cast<double>(total) / (plans.size() - 1), 8000.0, 150.0);
    EXPECT_GT(longest, 8250u);
}

TEST_F(ClassBcSchedulingTest, RecordOnTheAirWaitsForItsAckThroughTheFramesBetween) {
    ClassCAckTimeoutMs = 8000;
    auto device = AddClassCDevice();
    Json::Value request = JsonObject({{"deveui", TestDevEui}, {"data", "AQI="}, {"data_size", 2}, {"port", 2},
                                      {"ack", true}});
    int64_t rowId = 0;
    ASSERT_TRUE(QueueApplicationDownlink(device, request, rowId));
    const std::string rowQuery = "SELECT count(*) FROM downlink_queue WHERE id = " + std::to_string(rowId) + ";";
    Prepare(*device);
    ASSERT_TRUE(DeliverNext());
    EXPECT_EQ(FrameHex(NextPullResp()).substr(0, 2), "A0");
    TakeEvents();

    // An uplink without ACK, with a LinkCheckReq: the answer carries the
    // LinkCheckAns alone and says more is pending; the record is neither
    // sent again nor given up.
    Wait(2000);
    Receive(Uplink(2, 0x40, 0, "02"));
    ASSERT_TRUE(DeliverNext());
    const std::string answer = FrameHex(NextPullResp());
    EXPECT_EQ(answer.substr(0, 2), "60");
    const unsigned long fctrl = std::stoul(answer.substr(10, 2), nullptr, 16);
    EXPECT_NE(fctrl & 0x10u, 0u);  // FPending
    EXPECT_EQ(answer.substr(16, 6), "021101");
    EXPECT_EQ(answer.size(), 2u * (12 + (fctrl & 0x0Fu)));  // no FPort
    auto events = TakeEvents();
    const auto sent = Payloads(events, "packet_sent", TestDevEui);
    ASSERT_EQ(sent.size(), 1u);
    const Json::Value event = ParseText(sent[0]);
    EXPECT_EQ(event["port"].asUInt(), 0u);
    EXPECT_EQ(event["id"].asInt(), 0);
    std::string fopts = answer.substr(16, 2 * (fctrl & 0x0Fu));
    for (char& c : fopts) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(event["opts"].asString(), fopts);
    EXPECT_TRUE(Payloads(events, "cleared").empty());
    Prepare(*device);
    EXPECT_TRUE(Planned().empty());
    ASSERT_EQ(device->transmitController.appQueue.size(), 1u);

    // The ACK ends it, its row with it.
    Wait(2000);
    Receive(Uplink(3, 0x40, 0x20));
    events = TakeEvents();
    EXPECT_EQ(Payloads(events, "packet_ack").size(), 1u);
    EXPECT_EQ(Payloads(events, "cleared").size(), 1u);
    EXPECT_TRUE(device->transmitController.appQueue.empty());
    EXPECT_EQ(Rows(rowQuery), std::vector<std::string>{"0"});
}

// An answer that does not carry the record on the air was booked before MAC
// commands fell due: at its hand-over a firm frame booked just after its
// booked air keeps that air, so the answer goes with what its own air holds
// and the other commands wait for the next frame.
TEST_F(ClassBcSchedulingTest, AnswerWithoutTheRecordKeepsToItsBookedAirAtItsHandOver) {
    ClassCAckTimeoutMs = 8000;
    auto device = AddClassCDevice();
    Json::Value request = JsonObject({{"deveui", TestDevEui}, {"data", "AQ=="}, {"data_size", 1}, {"port", 2},
                                      {"ack", true}});
    int64_t rowId = 0;
    ASSERT_TRUE(QueueApplicationDownlink(device, request, rowId));
    Prepare(*device);
    ASSERT_TRUE(DeliverNext());
    ASSERT_FALSE(NextPullResp().empty());

    Wait(2000);
    Reception reception;
    reception.spreadingFactor = 12;
    reception.tmst = 40000000;
    Receive(Uplink(2), reception);
    std::vector<ScheduledTransmission> booked;
    for (const ScheduledTransmission& entry : ScheduledTransmissions().LiveEntries(device->key))
        if (entry.window == Lora::WindowRx1) booked.push_back(entry);
    ASSERT_EQ(booked.size(), 1u);
    const ScheduledTransmission answer = booked.front();
    {
        std::lock_guard<Device> guard(*device);
        device->transmitController.dutyCycle.SetPending();
        device->transmitController.rxTimingSetup.SetPending();
        device->transmitController.deviceStatus.SetPending();
    }
    const auto after = static_cast<uint64_t>(answer.timeOnAirMs + 10);
    ScheduleTransmission(ScheduledTransmissions(), 0x77, GatewayA, answer.dueTimeMs + after,
                         ConcentratorTime(answer.gatewayTime + 1000 * after), Lora::WindowRx1, 500, 0, 0);
    ASSERT_TRUE(DeliverNext());
    const std::string sent = NextPullResp(300);
    ASSERT_FALSE(sent.empty()) << "the answer goes in its own air";
    const Json::Value txpk = ParseText(sent)["txpk"];
    EXPECT_LE(AirtimeWithPaddingMs(12, txpk["size"].asUInt(), 125), static_cast<uint64_t>(answer.timeOnAirMs))
        << "the answer would share the air of the frame booked after it";
    {
        std::lock_guard<Device> guard(*device);
        const DeviceTransmitController& controller = device->transmitController;
        EXPECT_TRUE(controller.dutyCycle.IsPending() || controller.rxTimingSetup.IsPending() ||
                    controller.deviceStatus.IsPending())
            << "what the air does not hold waits";
    }
    ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
    EXPECT_NE(device->transmitController.appQueue.front().airEndTime, 0u) << "the record keeps its attempt";
}

// An ACK of the record's first frame that comes after its retry was planned,
// with an answer without the record sent in between (so that no frame of it
// is held), still ends it: its row goes, the retry's plan with it, and no
// frame goes out for it again.
TEST_F(ClassBcSchedulingTest, AckOfAnEarlierAttemptEndsTheRecordAfterItsRetryWasPlanned) {
    ClassCAckTimeoutMs = 3000;
    std::srand(7);
    auto device = AddClassCDevice();
    Json::Value request = JsonObject({{"deveui", TestDevEui}, {"data", "AQI="}, {"data_size", 2}, {"port", 2},
                                      {"ack", true}, {"ack_retries", 3}});
    int64_t rowId = 0;
    ASSERT_TRUE(QueueApplicationDownlink(device, request, rowId));
    const std::string rowQuery = "SELECT count(*) FROM downlink_queue WHERE id = " + std::to_string(rowId) + ";";
    Wait(2000);
    Prepare(*device);
    ASSERT_TRUE(DeliverNext());
    EXPECT_EQ(FrameHex(NextPullResp()).substr(0, 2), "A0");

    // A confirmed uplink sent before the frame reached the device: its
    // answer carries the ACK alone.
    Receive(Uplink(2, 0x80));
    ASSERT_TRUE(DeliverNext());
    EXPECT_EQ(FrameHex(NextPullResp()).substr(0, 2), "60");
    for (uint32_t tick = 0; tick < 1000 && Planned().empty(); ++tick) {
        Wait(10);
        Prepare(*device);
    }
    ASSERT_EQ(Planned().size(), 1u) << "the retry is planned";
    TakeEvents();

    Receive(Uplink(3, 0x40, 0x20));
    const auto events = TakeEvents();
    EXPECT_EQ(Payloads(events, "packet_ack"),
              std::vector<std::string>{"{\"seqn\":" + std::to_string(device->GetDownlinkCounter()) +
                                       ", \"id\": " + std::to_string(rowId) + "}"});
    EXPECT_TRUE(device->transmitController.appQueue.empty());
    EXPECT_EQ(Rows(rowQuery), std::vector<std::string>{"0"});
    for (const ScheduledTransmission& planned : Planned()) EXPECT_NE(planned.window, Lora::WindowRx2ClassC);
}

TEST_F(ClassBcSchedulingTest, DeviceWithoutUplinkGetsNoPlan) {
    auto device = AddClassCDevice(0);
    QueueDownlink(*device, 2, "0102");
    Prepare(*device);
    EXPECT_TRUE(Planned().empty());
    EXPECT_EQ(device->transmitController.lastAttemptMs, 0u);
}

TEST_F(ClassBcSchedulingTest, MulticastIsSpacedAcrossGatewaysAndUsesTheLocalForwarderOnce) {
    auto groupA = AddGateway(GatewayA, "127.0.0.1");
    auto groupB = AddGateway(GatewayB, "127.0.0.1");
    auto groupC = AddGateway(GatewayC, "127.0.0.2");
    for (const auto& gateway : {groupA, groupB, groupC}) {
        gateway->SetLastSeenMs(MonotonicMs());
        gateway->SetCounterReference(20000000, MonotonicMs());
    }
    auto device = AddDevice(0);
    device->SetMulticastClass(2);
    device->AddMulticastGateway(GatewayA);
    device->AddMulticastGateway(GatewayB);
    device->AddMulticastGateway(GatewayC);
    QueueDownlink(*device, 2, "0102");
    const uint64_t now = MonotonicMs();
    Prepare(*device);

    // Gateway B shares the local forwarder with A and is passed over.
    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_EQ(planned[0].gatewayEui, GatewayA);
    EXPECT_EQ(planned[1].gatewayEui, GatewayC);
    const int32_t airtime = planned[0].timeOnAirMs;
    ASSERT_GT(airtime, 0);
    EXPECT_EQ(planned[0].dueTimeMs, now + 750);
    EXPECT_EQ(planned[0].gatewayTime, 20000000u + 1000u * (750 + 500 + 1000));
    EXPECT_EQ(planned[1].dueTimeMs, planned[0].dueTimeMs + airtime + 250);
    EXPECT_EQ(planned[1].gatewayTime, planned[0].gatewayTime + 1000u * (airtime + 250));
    EXPECT_EQ(device->transmitController.appQueue.front().multicastPending, 2);

    // The record stays until its last gateway has sent it.
    TakeEvents();
    ASSERT_TRUE(DeliverNext());
    EXPECT_EQ(ParseText(NextPullResp())["txpk"]["tmst"].asUInt64(), planned[0].gatewayTime);
    ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
    EXPECT_EQ(device->transmitController.appQueue.front().multicastPending, 1);
    ASSERT_TRUE(DeliverNext());
    EXPECT_TRUE(device->transmitController.appQueue.empty());
    EXPECT_EQ(Payloads(TakeEvents(), "cleared").size(), 1u);
}

// A group's frame is timed on its gateway's counter, though the group's
// table holds no reception of its own: a class A answer handed over just
// after it (due 500 ms before its air, where a class C or multicast frame is
// due 1.5 s before) but on the air long before it does not keep it from its
// slot.
TEST_F(ClassBcSchedulingTest, GroupFrameKeepsItsSlotBesideAnAnswerDueAtTheSameTimeButEarlierOnTheAir) {
    SetLoraKey("rx2Datarate", 3);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    gateway->SetLastSeenMs(MonotonicMs());
    gateway->SetCounterReference(20000000, MonotonicMs());
    auto heard = AddHeardDevice(1);
    auto group = AddDevice(0, 0x49be7df3, "00-80-00-00-00-00-aa-03");
    group->SetMulticastClass(2);
    // Past the quiet second after the device's last uplink.
    Wait(2000);
    gateway->SetCounterReference(20000000, MonotonicMs());
    QueueDownlink(*group, 2, "0102");
    const uint64_t planMs = MonotonicMs();
    Prepare(*group);
    const auto planned = Planned(0x49be7df3);
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].dueTimeMs, planMs + 750);

    // A confirmed uplink 300 ms later: its RX1 answer is handed over 50 ms
    // after the group's frame and leaves the air 800 ms before it.
    Wait(300);
    Reception reception;
    reception.tmst = 20000000 + 300000;
    Receive(Uplink(2, 0x80), reception);
    const auto answers = Planned();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].window, 1u);
    ASSERT_TRUE(DeliverNext());
    const Json::Value txpk = ParseText(NextPullResp())["txpk"];
    EXPECT_EQ(txpk["twnd"].asUInt(), 4u);
    EXPECT_EQ(txpk["tmst"].asUInt64(), planned[0].gatewayTime);
}

// A gateway's slot for a group's frame is searched on its counter, where
// the gateway sends: a beacon booked there when the first try would be on
// the air (though its due time, the start of its air, lies far from the
// try's hand-over) moves the frame to the next offset, and the next gateway
// follows it.
TEST_F(ClassBcSchedulingTest, GroupFrameSlotIsSearchedOnEachGatewaysCounter) {
    SetLoraKey("rx2Datarate", 3);
    auto local = AddGateway(GatewayA, "127.0.0.1");
    auto remote = AddGateway(GatewayC, "127.0.0.2");
    for (const auto& gateway : {local, remote}) {
        gateway->SetLastSeenMs(MonotonicMs());
        gateway->SetCounterReference(20000000, MonotonicMs());
    }
    auto group = AddDevice(0);
    group->SetMulticastClass(2);
    const uint64_t planMs = MonotonicMs();
    // The first try (750 ms) goes on the air 2250 ms from now.
    const uint64_t beaconMs = planMs + 2250;
    ScheduleTransmission(ScheduledTransmissions(), ScheduledTransmissionList::BeaconDevAddr, GatewayA, beaconMs,
                         local->ConcentratorTimeAt(beaconMs), 0, 152, 0, 0);
    QueueDownlink(*group, 2, "0102");
    Prepare(*group);

    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_EQ(planned[0].gatewayEui, GatewayA);
    EXPECT_EQ(planned[0].dueTimeMs, planMs + 1000);
    EXPECT_EQ(planned[0].gatewayTime, 20000000u + 1000u * (1000 + 500 + 1000));
    EXPECT_EQ(planned[1].gatewayEui, GatewayC);
    EXPECT_EQ(planned[1].dueTimeMs, planned[0].dueTimeMs + planned[0].timeOnAirMs + 250);
}

// A class C plan whose record an earlier class A answer carried (and so
// sent, or began an attempt of) gives its gateway's air time back: no
// booking is left that would carry nothing and keep other frames, the
// device's own included, from that air.
TEST_F(ClassBcSchedulingTest, ClassCPlanOfARecordAnAnswerCarriedGivesItsAirBack) {
    SetLoraKey("rx2Datarate", 3);
    ClassCAckTimeoutMs = 8000;
    auto device = AddClassCDevice();
    uint32_t fcnt = 2;
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "confirmed record" : "unconfirmed record");
        Wait(2000);
        QueueDownlink(*device, 2, "0102", confirmed);
        Prepare(*device);
        ASSERT_EQ(Planned().size(), 1u);
        ASSERT_EQ(Planned()[0].window, 4u);
        // An uplink 200 ms later: its RX1 answer falls due before the class C
        // hand-over and carries the record.
        Wait(200);
        Receive(Uplink(fcnt++));
        ASSERT_TRUE(DeliverNext());
        const std::string frame = FrameHex(NextPullResp());
        const size_t foptsLength = std::stoul(frame.substr(10, 2), nullptr, 16) & 0x0Fu;
        ASSERT_GT(frame.size(), 2 * (13 + foptsLength));
        EXPECT_EQ(frame.substr(16 + 2 * foptsLength, 2), "02");
        EXPECT_TRUE(Planned().empty());
        EXPECT_FALSE(DeliverNext(3000));
        device->transmitController.appQueue.clear();
    }
}

// An empty answer to an unconfirmed uplink is displaceable: when a firmer
// booking takes its air, no answer is pending any more and the device's
// class C downlinks go on at once, not at its next answered uplink.
TEST_F(ClassBcSchedulingTest, DisplacedAnswerLeavesNoAnswerPending) {
    auto device = AddClassCDevice();
    Wait(2000);
    Receive(Uplink(2));
    const auto answers = Planned();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].displaceable, 1);
    ASSERT_TRUE(device->rxWindowPending);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    ASSERT_TRUE(gateway->CheckTransmission(answers[0].dueTimeMs, answers[0].gatewayTime, answers[0].timeOnAirMs,
                                           869525000, 0));
    ASSERT_TRUE(Planned().empty());

    QueueDownlink(*device, 2, "0102");
    {
        std::lock_guard<Device> guard(*device);
        EXPECT_NE(device->transmitController.NextTimerMs(), 0u);
    }
    Prepare(*device);
    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].window, 4u);
}

TEST_F(ClassBcSchedulingTest, StoredConfirmedRecordOfAGroupGoesOutUnconfirmedAndLeaves) {
    AddGateway(GatewayA, "127.0.0.1")->SetLastSeenMs(MonotonicMs());
    auto device = AddDevice(0);
    device->SetMulticastClass(2);
    device->AddMulticastGateway(GatewayA);
    QueueDownlink(*device, 2, "0102", true);
    QueueDownlink(*device, 3, "03");
    for (const char* port : {"02", "03"}) {
        Prepare(*device);
        ASSERT_TRUE(DeliverNext()) << port;
        const std::string frame = FrameHex(NextPullResp());
        EXPECT_EQ(frame.substr(0, 2), "60") << port;
        EXPECT_EQ(frame.substr(16, 2), port);
        Wait(10000);
    }
    EXPECT_TRUE(device->transmitController.appQueue.empty());
}

// A group is carried by every gateway heard since start-up, also one heard
// after the group was made; each gets its own time, a gateway without
// counter reference sends at once. A listed gateway not heard since start-up
// carries nothing.
TEST_F(ClassBcSchedulingTest, MulticastGoesOnEveryHeardGatewayAtItsOwnTime) {
    auto local = AddGateway(GatewayA, "127.0.0.1");
    auto remote = AddGateway(GatewayC, "127.0.0.2");
    auto unheard = AddGateway(0x3132333435363738ull, "127.0.0.3");
    local->SetLastSeenMs(MonotonicMs());
    auto device = AddDevice(0);
    device->SetMulticastClass(2);
    device->AddMulticastGateway(GatewayA);
    // Heard after the group was made.
    remote->SetLastSeenMs(MonotonicMs());
    remote->SetCounterReference(20000000, MonotonicMs());
    QueueDownlink(*device, 2, "0102");
    Prepare(*device);

    const auto planned = Planned();
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_EQ(planned[0].gatewayEui, GatewayA);
    EXPECT_EQ(planned[0].gatewayTime, 0u);
    EXPECT_EQ(planned[1].gatewayEui, GatewayC);
    EXPECT_NE(planned[1].gatewayTime, 0u);
    // Gateway A has no counter reference: it sends at once, not at gateway C's time.
    ASSERT_TRUE(DeliverNext());
    const Json::Value txpk = ParseText(NextPullResp())["txpk"];
    EXPECT_TRUE(txpk["imme"].asBool());
    EXPECT_FALSE(txpk.isMember("tmst"));
    EXPECT_EQ(device->transmitController.bestGateway.Find(unheard->key), nullptr);
}

// A class B group's record goes in one ping slot of one of its gateways and
// leaves the queue once sent; one whose slot finds the group's frame still on
// the air when it is handed over is planned again, with no drop told.
TEST_F(ClassBcSchedulingTest, ClassBGroupRecordGoesInOnePingSlotOrIsPlannedAgain) {
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    ASSERT_TRUE(gateway);
    gateway->SetLastSeenMs(MonotonicMs());
    auto group = AddDevice(0);
    group->SetMulticastClass(1);
    group->SetPingSlotPeriodicity(7);
    QueueDownlink(*group, 2, "0102", false, 1);
    QueueDownlink(*group, 3, "03", false, 2);
    clock.SetUnixUs(UnixUs);
    TakeEvents();
    Prepare(*group);
    auto planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].window, 3u);
    ASSERT_TRUE(DeliverNext(200000));
    EXPECT_EQ(ParseText(NextPullResp())["txpk"]["twnd"].asUInt(), 3u);
    ASSERT_EQ(group->transmitController.appQueue.size(), 1u);
    EXPECT_EQ(Payloads(TakeEvents(), "packet_sent", TestDevEui).size(), 1u);

    Wait(20000);
    Prepare(*group);
    planned = Planned();
    ASSERT_EQ(planned.size(), 1u);
    {
        std::lock_guard<Device> guard(*group);
        FrameAirTime& last = group->transmitController.lastFrame;
        last.handOverMs = last.startMs = MonotonicMs();
        last.endMs = planned[0].dueTimeMs + 60000;
        last.onCounter = false;
    }
    ASSERT_TRUE(DeliverNext(200000));
    EXPECT_FALSE(forwarder.Receive(0).has_value());
    ASSERT_EQ(group->transmitController.appQueue.size(), 1u);
    EXPECT_EQ(group->transmitController.appQueue.front().windowTime, 0u) << "planned again";
    EXPECT_TRUE(Payloads(TakeEvents(), "packet_drop").empty());
}

// The group's table holds ten gateways: an eleventh heard gateway waits
// until a gateway of the table can carry nothing (deleted from the list),
// whose entry it then takes; so does one that is not heard since start-up.
TEST_F(ClassBcSchedulingTest, GroupLearnsHeardGatewaysWithinItsTenEntries) {
    std::vector<uint64_t> euis;
    std::vector<std::shared_ptr<Gateway>> gateways;
    for (uint64_t number = 1; number <= 12; ++number) {
        euis.push_back(0x4000000000000000ull + number);
        gateways.push_back(AddGateway(euis.back(), ("127.0.1." + std::to_string(number)).c_str()));
    }
    auto heard = [&](size_t index) { gateways[index]->SetLastSeenMs(MonotonicMs()); };
    auto device = AddDevice(0);
    device->SetMulticastClass(2);
    auto held = [&]() {
        std::vector<uint64_t> table;
        for (const auto& entry : device->transmitController.bestGateway.entries) table.push_back(entry.gatewayEui);
        return table;
    };
    auto plan = [&]() {
        std::lock_guard<Device> guard(*device);
        device->transmitController.bestGateway.AddHeardGateways();
    };
    for (size_t index = 0; index < 11; ++index) heard(index);
    plan();
    EXPECT_EQ(held(), std::vector<uint64_t>(euis.begin(), euis.begin() + 10));

    // Gateway 3 leaves the list; gateway 11 takes its entry.
    Gateways().Remove(euis[2]);
    plan();
    std::vector<uint64_t> expected(euis.begin(), euis.begin() + 10);
    expected[2] = euis[10];
    EXPECT_EQ(held(), expected);

    // A gateway loaded from the database and not heard since start-up gives
    // way too: gateway 12 is heard, gateway 5 is listed anew, unheard.
    heard(11);
    Gateways().Remove(euis[4]);
    AddGateway(euis[4], "127.0.1.5");
    plan();
    expected[4] = euis[11];
    EXPECT_EQ(held(), expected);
}

// A group record that no gateway can carry waits for one for the group's
// time-out from its first plan, then leaves the queue and the database with
// "packet_drop" 104; the time thread wakes for it.
TEST_F(ClassBcSchedulingTest, GroupRecordNoGatewayCanCarryIsDroppedAfterItsTimeOut) {
    ClassCAckTimeoutMs = 4000;
    auto device = AddDevice(0);
    device->SetMulticastClass(2);
    QueueDownlink(*device, 2, "0102");
    QueueDownlink(*device, 3, "03");
    const uint64_t firstPlan = MonotonicMs();
    Prepare(*device);
    EXPECT_TRUE(Planned().empty());
    EXPECT_EQ(device->transmitController.NextTimerMs(), firstPlan + 4001);
    TakeEvents();
    while (MonotonicMs() < firstPlan + 4000) {
        Wait(250);
        Prepare(*device);
        ASSERT_EQ(device->transmitController.appQueue.size(), 2u) << MonotonicMs() - firstPlan;
    }
    Wait(1);
    Prepare(*device);
    ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
    EXPECT_EQ(device->transmitController.appQueue.front().port, 3);
    EXPECT_EQ(Payloads(TakeEvents(), "packet_drop"),
              std::vector<std::string>{"{\"code\":104,\"message\":\"No gateway could carry packet\"}"});

    // The next record gets its own time-out, and a gateway heard within it
    // carries it.
    Wait(2000);
    Prepare(*device);
    AddGateway(GatewayA, "127.0.0.1")->SetLastSeenMs(MonotonicMs());
    for (uint32_t tick = 0; tick < 2000 && Planned().empty(); ++tick) {
        Wait(10);
        Prepare(*device);
    }
    ASSERT_EQ(Planned().size(), 1u);
    ASSERT_TRUE(DeliverNext());
    EXPECT_EQ(FrameHex(NextPullResp()).substr(16, 2), "03");
    EXPECT_TRUE(Payloads(TakeEvents(), "packet_drop").empty());
}

}  // namespace
