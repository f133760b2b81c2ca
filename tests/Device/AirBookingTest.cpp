// Bookings of one gateway's air made at the same moment by several devices:
// each device is answered on a thread of its own, as the server's receive
// threads do when their uplinks come in one after the other within a
// millisecond. A booking is its checks and its insertion as one step, so two
// answers never share the air.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DownlinkTestSupport.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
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

class AirBookingTest : public DownlinkRoadTest {};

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

}  // namespace
