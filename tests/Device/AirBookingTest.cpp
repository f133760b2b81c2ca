// Bookings of one gateway's air made at the same moment by several devices:
// each device is answered on a thread of its own, as the server's receive
// threads do when their uplinks come in one after the other within a
// millisecond. A booking is its checks and its insertion as one step, so two
// answers never share the air; and an answer goes on the air in the window
// it booked, or not at all.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DownlinkTestSupport.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/Base64.h"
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

}  // namespace
