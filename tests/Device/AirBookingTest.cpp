// Bookings of one gateway's air made at the same moment by several devices:
// each device is answered on a thread of its own, as the server's receive
// threads do when their uplinks come in one after the other within a
// millisecond. A booking is its checks and its insertion as one step, so two
// answers never share the air; and an answer goes on the air in the window
// it booked, or not at all.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Device/DeviceMemoryList.h"
#include "DownlinkTestSupport.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/Security.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "Support/FakeForwarder.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/Time.h"

namespace {

constexpr uint8_t ConfirmedUp = 0x80;
constexpr uint32_t DeviceCount = 4;
constexpr uint32_t Rounds = 300;

uint32_t DevAddrOf(uint32_t device) { return 0x26010100u + device; }
std::string DevEuiOf(uint32_t device) { return "00-11-22-33-44-55-66-7" + std::to_string(device); }

// Two bookings of one gateway whose air (on its counter) overlaps.
bool ShareTheAir(const ScheduledTransmission& a, const ScheduledTransmission& b) {
    const uint64_t aEnd = a.gatewayTime + 1000 * static_cast<uint64_t>(a.timeOnAirMs);
    const uint64_t bEnd = b.gatewayTime + 1000 * static_cast<uint64_t>(b.timeOnAirMs);
    return a.gatewayTime < bEnd && b.gatewayTime < aEnd;
}

class AirBookingTest : public DownlinkRoadTest {
protected:
    // One frame put on gateway A's air: its DevAddr, FPort and counter times.
    struct AirFrame {
        uint32_t devAddr = 0;
        uint8_t port = 0;
        uint64_t startUs = 0;
        uint64_t endUs = 0;
    };

    // Lets `ms` pass in 10 ms ticks, handing every due entry over as the
    // time thread does; what reaches the forwarder joins `onAir`.
    void HandOverFor(uint64_t ms, std::vector<AirFrame>& onAir) {
        for (uint64_t waited = 0; waited < ms; waited += 10) {
            while (auto due = ScheduledTransmissions().FindDue(MonotonicMs())) HandOverToDevice(*due);
            while (auto datagram = forwarder.Receive(0)) {
                if (datagram->size() > 4) onAir.push_back(OnAir(std::string(datagram->begin() + 4, datagram->end())));
            }
            Wait(10);
        }
    }

    static AirFrame OnAir(const std::string& body) {
        const Json::Value txpk = ParseText(body)["txpk"];
        uint8_t bytes[256] = {};
        const uint16_t length = Base64Decode(txpk["data"].asCString(), bytes, sizeof bytes);
        AirFrame frame;
        frame.devAddr = bytes[1] | (bytes[2] << 8) | (bytes[3] << 16) | (static_cast<uint32_t>(bytes[4]) << 24);
        const uint8_t foptsLength = bytes[5] & 0x0F;
        if (length > 12 + foptsLength) frame.port = bytes[8 + foptsLength];
        frame.startUs = txpk["tmst"].asUInt64();
        const std::string datr = txpk["datr"].asString();
        const auto spreadingFactor = static_cast<uint32_t>(std::stoul(datr.substr(2)));
        frame.endUs = frame.startUs + 1000 * TimeOnAirMs(spreadingFactor, 0, 8, length);
        return frame;
    }
};

TEST_F(AirBookingTest, AnswersPlannedAtOnceForSeveralDevicesNeverShareAGatewaysAir) {
    std::vector<std::shared_ptr<Device>> devices;
    for (uint32_t d = 0; d < DeviceCount; ++d) devices.push_back(AddDevice(1, DevAddrOf(d), DevEuiOf(d).c_str()));
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    ASSERT_TRUE(gateway);

    uint64_t counter = 20000000;
    for (uint32_t round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Past the last round's windows and the quiet second after an uplink.
        Wait(4000);
        counter += 4000000;
        gateway->SetCounterReference(counter, MonotonicMs());
        Reception reception;
        reception.tmst = counter;

        std::vector<std::string> uplinks;
        for (uint32_t d = 0; d < DeviceCount; ++d)
            uplinks.push_back(Uplink(round + 2, ConfirmedUp, 0, "", -1, "", DevAddrOf(d)));
        std::atomic<uint32_t> ready{0};
        std::vector<std::thread> threads;
        for (uint32_t d = 0; d < DeviceCount; ++d) {
            threads.emplace_back([&, d] {
                ready.fetch_add(1);
                while (ready.load() < DeviceCount) std::this_thread::yield();
                Receive(uplinks[d], reception);
            });
        }
        for (std::thread& thread : threads) thread.join();

        std::vector<ScheduledTransmission> booked;
        for (uint32_t d = 0; d < DeviceCount; ++d) {
            for (const ScheduledTransmission& entry : Planned(DevAddrOf(d))) {
                if (entry.dueTimeMs > MonotonicMs() && entry.gatewayEui == GatewayA) booked.push_back(entry);
            }
        }
        // One answer in RX1, one in RX2; the other devices' ACKs are dropped.
        ASSERT_EQ(booked.size(), 2u);
        for (size_t i = 0; i < booked.size(); ++i) {
            for (size_t j = i + 1; j < booked.size(); ++j) {
                ASSERT_FALSE(ShareTheAir(booked[i], booked[j]))
                    << "devices " << std::hex << booked[i].devAddr << " and " << booked[j].devAddr
                    << " both booked in window " << std::dec << static_cast<int>(booked[i].window);
            }
        }
        TakeEvents();
    }
}

// The answer to an uplink goes on the air in the window booked for it, or
// not at all. A newer uplink of the device that came through the same
// gateway before the answer's hand-over opens windows the answer did not
// book, here held by another device's answer: the answer is given up and its
// record goes in the answer to the device's next uplink. A newer uplink
// through another gateway leaves the booked window as it is; so does a copy
// of the uplink, also one the gateway timed otherwise (a later datagram,
// another board), which is answered at the copy's time as it always was.
TEST_F(AirBookingTest, AnswerGoesOnTheAirInItsBookedWindowOrNotAtAll) {
    struct Case {
        const char* name;
        // The device's second uplink: a newer one (else a copy of the first),
        // heard by `gateway`; through gateway A `afterUs` after the first on
        // its counter, in the form `jsonVersion` on `board` (the first on
        // board 0).
        bool newer;
        uint64_t gateway;
        uint64_t afterUs;
        uint8_t jsonVersion;
        uint8_t board;
        // When the record goes on the air, after the first uplink.
        uint64_t sentAfterUs;
    };
    const Case cases[] = {
        {"newer uplink through the same gateway", true, GatewayA, 300000, 1, 0, 4000000},
        {"copy of the uplink through the same gateway", false, GatewayA, 0, 1, 0, 1000000},
        {"copy of the uplink timed 3 us later by the same gateway", false, GatewayA, 3, 1, 0, 1000003},
        {"copy of the uplink from another board, its counter 1200 us on", false, GatewayA, 1200, 2, 1, 1001200},
        {"newer uplink through another gateway", true, GatewayB, 0, 1, 0, 1000000},
    };
    auto device = AddDevice(1, DevAddrOf(0), DevEuiOf(0).c_str());
    AddDevice(1, DevAddrOf(1), DevEuiOf(1).c_str());
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    ASSERT_TRUE(gateway);
    uint32_t fcnt = 2;
    uint32_t otherFcnt = 2;
    uint64_t counter = 20000000;
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Past the last case's windows and the quiet second after an uplink.
        Wait(4000);
        counter += 4000000;
        gateway->SetCounterReference(counter, MonotonicMs());
        QueueDownlink(*device, 2, "0102", false, ++id);
        Reception first;
        first.tmst = counter;
        first.jsonVersion = c.jsonVersion;
        Receive(Uplink(fcnt, 0x40, 0, "", -1, "", DevAddrOf(0)), first);
        const std::vector<ScheduledTransmission> planned = Planned(DevAddrOf(0));
        ASSERT_EQ(planned.size(), 1u);
        ASSERT_EQ(planned.front().gatewayTime, ConcentratorTime(counter + 1000000));

        // Within the quiet second after the first: no answer of its own.
        Wait(300);
        Reception second;
        second.gateway = c.gateway;
        second.tmst = c.gateway == GatewayA ? counter + c.afterUs : 5000000;
        second.jsonVersion = c.jsonVersion;
        second.board = c.board;
        Receive(Uplink(c.newer ? ++fcnt : fcnt, 0x40, 0, "", -1, "", DevAddrOf(0)), second);
        // Another device's answer holds the RX1 of a second uplink through gateway A.
        Reception other;
        other.tmst = counter + 300000;
        Receive(Uplink(otherFcnt++, ConfirmedUp, 0, "", -1, "", DevAddrOf(1)), other);

        std::vector<AirFrame> onAir;
        HandOverFor(2700, onAir);
        Reception next;
        next.tmst = counter + 3000000;
        Receive(Uplink(++fcnt, 0x40, 0, "", -1, "", DevAddrOf(0)), next);
        HandOverFor(2000, onAir);
        ++fcnt;

        std::vector<uint64_t> recordSentAtUs;
        for (const AirFrame& frame : onAir)
            if (frame.devAddr == DevAddrOf(0) && frame.port == 2) recordSentAtUs.push_back(frame.startUs);
        const uint64_t expectedUs = ConcentratorTime(counter + c.sentAfterUs);
        EXPECT_EQ(recordSentAtUs, std::vector<uint64_t>{expectedUs});
        EXPECT_TRUE(device->transmitController.appQueue.empty());
        for (size_t i = 0; i < onAir.size(); ++i) {
            for (size_t j = i + 1; j < onAir.size(); ++j) {
                EXPECT_FALSE(onAir[i].startUs < onAir[j].endUs && onAir[j].startUs < onAir[i].endUs)
                    << std::hex << onAir[i].devAddr << " and " << onAir[j].devAddr << " share the air at "
                    << std::dec << onAir[j].startUs;
            }
        }
        TakeEvents();
    }
}

// A record queued after a bare answer was planned and before its hand-over
// goes in that answer only as far as the air on its gateway allows. Two
// devices at SF12 on one gateway, each with a confirmed uplink: the first
// device's bare ACK (1,205 ms booked in RX1) is filled with a record of 30
// or 45 bytes (2.2 or 2.7 s on the air). The second device's answer booked
// before the hand-over, in RX2 right after the bare ACK's air, keeps its air:
// the ACK goes alone and the record waits for the device's next window. One
// planned after the hand-over finds the air the grown frame takes, and goes
// in RX2 after it.
TEST_F(AirBookingTest, RecordPutInABareAnswerTakesOnlyTheAirItsGatewayGivesIt) {
    struct Case {
        const char* name;
        size_t recordBytes;
        // The second device's uplink, on the gateway's counter after the
        // first's; before the first answer's hand-over (500 ms) or after it.
        uint64_t secondAfterUs;
        bool recordInFirstAnswer;
    };
    const Case cases[] = {
        {"second booked before the hand-over, 30 bytes", 30, 400000, false},
        {"second booked before the hand-over, 45 bytes", 45, 400000, false},
        {"second planned after the hand-over, 30 bytes", 30, 1250000, true},
        {"second planned after the hand-over, 45 bytes", 45, 1750000, true},
    };
    auto first = AddDevice(1, DevAddrOf(0), DevEuiOf(0).c_str());
    AddDevice(1, DevAddrOf(1), DevEuiOf(1).c_str());
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    ASSERT_TRUE(gateway);
    uint32_t fcnt = 2;
    uint64_t counter = 20000000;
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wait(6000);
        counter += 6000000;
        gateway->SetCounterReference(counter, MonotonicMs());
        Reception sf12;
        sf12.spreadingFactor = 12;
        sf12.tmst = counter;
        Receive(Uplink(fcnt, ConfirmedUp, 0, "", -1, "", DevAddrOf(0)), sf12);
        ASSERT_EQ(Planned(DevAddrOf(0)).size(), 1u);
        QueueDownlink(*first, 2, std::string(2 * c.recordBytes, '5'), false, ++id);

        Reception second = sf12;
        second.tmst = counter + c.secondAfterUs;
        std::vector<AirFrame> onAir;
        HandOverFor(c.secondAfterUs / 1000, onAir);
        gateway->SetCounterReference(second.tmst, MonotonicMs());
        Receive(Uplink(fcnt, ConfirmedUp, 0, "", -1, "", DevAddrOf(1)), second);
        HandOverFor(6000, onAir);
        ++fcnt;

        ASSERT_EQ(onAir.size(), 2u) << "both answers go";
        const AirFrame& answer = onAir[0].devAddr == DevAddrOf(0) ? onAir[0] : onAir[1];
        const AirFrame& other = onAir[0].devAddr == DevAddrOf(0) ? onAir[1] : onAir[0];
        EXPECT_EQ(answer.startUs, ConcentratorTime(counter + 1000000));
        EXPECT_EQ(answer.port == 2, c.recordInFirstAnswer);
        EXPECT_EQ(other.startUs, ConcentratorTime(second.tmst + 2000000)) << "the second answer in RX2";
        EXPECT_FALSE(answer.startUs < other.endUs && other.startUs < answer.endUs)
            << "the answers share the air at " << other.startUs;
        EXPECT_EQ(first->transmitController.appQueue.empty(), c.recordInFirstAnswer);
        {
            std::lock_guard<Device> guard(*first);
            first->transmitController.ClearQueue();
        }
        TakeEvents();
    }
}

// Seeded traffic of four class A devices behind two gateways, through the
// time thread's own tick: uplinks at SF7 to SF12, some confirmed, heard by
// one gateway or both, and records of 0 to 45 bytes queued at any moment
// around the answers' plans and hand-overs. After every tick: no two frames
// share a gateway's air, each device takes each frame (its MIC, its FCnt
// above the last), and a confirmed uplink was acknowledged or told dropped
// before the device's next; in the end every record was told sent or
// dropped.
TEST_F(AirBookingTest, SeededRecordsQueuedAroundHandOversKeepEveryGatewaysAirToOneFrame) {
    constexpr uint32_t Seeds = 24;
    constexpr uint32_t DeviceTotal = 4;
    constexpr uint32_t TrafficTicks = 6000;
    constexpr uint32_t DrainTicks = 6000;
    const SubsystemHooks savedHooks = Subsystems();
    Subsystems() = SubsystemHooks();
    Subsystems().handOverDue = &HandOverToDevice;
    Subsystems().dropMissed = &DropMissedEntry;
    FakeForwarder forwarderB(GatewayB);
    const sockaddr_in addressB = FakeForwarder::Loopback(forwarderB.Port());
    Gateways().AddOrReplace(std::make_shared<Gateway>(GatewayB, 2, &addressB), true);
    const Lora::CypherKey nwkSKey{std::string(TestNwkSKey)};

    for (uint32_t seed = 1; seed <= Seeds; ++seed) {
        std::mt19937 random(seed);
        const auto chance = [&random](uint32_t in) { return random() % in == 0; };
        const auto between = [&random](uint64_t low, uint64_t high) { return low + random() % (high - low + 1); };
        Wait(10000);
        const uint64_t originMs = MonotonicMs();
        const uint64_t originUs = 10000000ull * seed;
        const auto counterNow = [&] { return ConcentratorTime(originUs + 1000 * (MonotonicMs() - originMs)); };
        for (uint64_t eui : {GatewayA, GatewayB}) Gateways().Find(eui)->SetCounterReference(counterNow(), MonotonicMs());

        struct SimDevice {
            std::shared_ptr<Device> device;
            uint32_t fcnt = 2;
            uint64_t nextUplinkMs = 0;
            uint32_t lastDownFcnt = 0;
            bool ackOwed = false;
            // A record queued then, around the plan and hand-over of an answer.
            uint64_t recordAtMs = 0;
            // The last uplink was confirmed, and no frame acknowledged it nor
            // event said it could not be.
            bool ackAwaited = false;
        };
        std::vector<SimDevice> devices;
        for (uint32_t d = 0; d < DeviceTotal; ++d) {
            SimDevice sim;
            sim.device = AddDevice(1, DevAddrOf(d), DevEuiOf(d).c_str());
            sim.nextUplinkMs = MonotonicMs() + between(1100, 4000);
            devices.push_back(sim);
        }
        std::map<std::pair<uint64_t, uint32_t>, std::pair<uint64_t, uint64_t>> aired;  // (gateway, start): end
        std::map<int32_t, std::string> waiting;                                     // record id: its device
        int32_t nextId = 0;
        std::string problem;
        TimeThreadState ticks;

        const auto takeFrames = [&](FakeForwarder& forwarder, uint64_t eui) {
            while (const auto datagram = forwarder.Receive(0)) {
                if (datagram->size() <= 4) continue;
                const Json::Value txpk = ParseText(std::string(datagram->begin() + 4, datagram->end()))["txpk"];
                uint8_t bytes[256] = {};
                const uint16_t length = Base64Decode(txpk["data"].asCString(), bytes, sizeof bytes);
                const uint64_t startUs = txpk["tmst"].asUInt64();
                const auto sf = static_cast<uint32_t>(std::stoul(txpk["datr"].asString().substr(2)));
                const uint64_t endUs = startUs + 1000 * TimeOnAirMs(sf, 125, 8, length);
                for (const auto& [key, frame] : aired) {
                    if (key.first == eui && startUs < frame.second && frame.first < endUs)
                        problem = "two frames share the air of gateway " + U64ToHex(eui, 16, '-') + ": " +
                                  std::to_string(frame.first) + "-" + std::to_string(frame.second) + " and " +
                                  std::to_string(startUs) + "-" + std::to_string(endUs);
                }
                aired[{eui, static_cast<uint32_t>(aired.size())}] = {startUs, endUs};
                const uint32_t devAddr = ReadU32LittleEndian(bytes + 1);
                for (SimDevice& sim : devices) {
                    if (sim.device->key != devAddr || length < 12) continue;
                    const uint32_t fcnt = ReadU16LittleEndian(bytes + 6);
                    uint8_t mic[4];
                    ComputeDataMic(bytes, length - 4u, nwkSKey, devAddr, false, fcnt, mic);
                    if (std::memcmp(mic, bytes + length - 4, 4) != 0) problem = "MIC refused by the device";
                    if (sim.lastDownFcnt != 0 && fcnt <= sim.lastDownFcnt)
                        problem = "FCnt " + std::to_string(fcnt) + " after " + std::to_string(sim.lastDownFcnt);
                    sim.lastDownFcnt = fcnt;
                    if ((bytes[0] >> 5) == 5) sim.ackOwed = true;
                    if ((bytes[5] & 0x20) != 0) sim.ackAwaited = false;
                }
            }
        };

        for (uint32_t tick = 0; problem.empty() && tick < TrafficTicks + DrainTicks; ++tick) {
            const bool traffic = tick < TrafficTicks;
            if (!traffic && waiting.empty()) break;
            for (SimDevice& sim : devices) {
                if (MonotonicMs() >= sim.nextUplinkMs) {
                    const int32_t sf = traffic ? static_cast<int32_t>(chance(2) ? 12 : between(7, 11)) : 7;
                    if (sim.ackAwaited) problem = "a confirmed uplink neither acknowledged nor told dropped";
                    const bool confirmed = traffic && chance(3);
                    sim.ackAwaited = confirmed;
                    const uint8_t fctrl = sim.ackOwed ? 0x20 : 0;
                    sim.ackOwed = false;
                    const std::string uplink =
                        Uplink(sim.fcnt++, confirmed ? ConfirmedUp : 0x40, fctrl, "", -1, "", sim.device->key);
                    for (uint64_t eui : {GatewayA, GatewayB}) {
                        if (eui == GatewayB && !chance(2)) continue;
                        Reception reception;
                        reception.gateway = eui;
                        reception.spreadingFactor = sf;
                        reception.tmst = counterNow();
                        Gateways().Find(eui)->SetCounterReference(reception.tmst, MonotonicMs());
                        Receive(uplink, reception);
                    }
                    // After both windows, SF12's too.
                    sim.nextUplinkMs = MonotonicMs() + between(3300, 5000);
                    if (traffic && chance(2)) sim.recordAtMs = MonotonicMs() + between(0, 1700);
                }
                const bool recordDue = sim.recordAtMs != 0 && MonotonicMs() >= sim.recordAtMs;
                if (traffic && sim.device->transmitController.appQueue.size() < 4 && (recordDue || chance(1000))) {
                    sim.recordAtMs = 0;
                    QueueDownlink(*sim.device, static_cast<uint8_t>(between(1, 200)),
                                  std::string(2 * between(0, 45), 'a'), chance(4), ++nextId,
                                  static_cast<uint8_t>(between(1, 3)));
                    waiting[nextId] = sim.device->session.deveui.text;
                }
            }
            TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks);
            takeFrames(forwarder, GatewayA);
            takeFrames(forwarderB, GatewayB);
            for (const auto& event : TakeEvents()) {
                const std::string& name = event->event;
                if (name != "packet_sent" && name != "packet_drop" && name != "packet_ack") continue;
                const std::string body(reinterpret_cast<const char*>(event->payload.data()),
                                       static_cast<size_t>(event->length));
                const Json::Value fields = ParseText(body);
                if (name == "packet_drop" && fields["code"].asInt() == 101) {
                    for (SimDevice& sim : devices)
                        if (sim.device->session.deveui.text == event->eui) sim.ackAwaited = false;
                }
                // A confirmed record is done with its ACK or its drop.
                if (name != "packet_sent" || fields["mhdr"].asString().substr(0, 2) == "60")
                    waiting.erase(fields["id"].asInt());
            }
            clock.AdvanceMs(10);
        }
        if (problem.empty() && !waiting.empty())
            problem = std::to_string(waiting.size()) + " records neither sent nor dropped";
        if (!problem.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << problem << " (" << aired.size() << " frames on the air)";
            break;
        }
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            for (const SimDevice& sim : devices) Devices().Remove(sim.device->key, false);
        }
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
    }
    Subsystems() = savedHooks;
}

}  // namespace
