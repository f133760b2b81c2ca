// A class B group's frame keeps off the RX1 and RX2 windows of the devices
// in class B, any of which may be one of its members: a ping slot there is
// passed over when the frame is planned, and given up at its hand-over when
// an uplink heard since opened windows there; the record goes in a later
// slot. Seeded traffic through the time thread's own tick and hooks; the
// frames are judged as they reach the forwarder, against windows the test
// works out from the uplinks it sent.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "Device/ClassAWindows.h"
#include "Device/DeviceMemoryList.h"
#include "DownlinkTestSupport.h"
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
                Receive(uplink, reception);
                const uint64_t rx1Ms = heardMs + 1000 * static_cast<uint64_t>(member.device->session.rx1_delay);
                const std::string what = "uplink of " + U64ToHex(devAddr, 8) + " heard at " + std::to_string(heardMs);
                windows.push_back({"RX1 of the " + what, heardMs, rx1Ms,
                                   rx1Ms + TimeOnAirMs(static_cast<uint32_t>(reception.spreadingFactor), 125, 8,
                                                       EmptyFrameBytes)});
                windows.push_back({"RX2 of the " + what, heardMs, rx1Ms + 1000,
                                   rx1Ms + 1000 + TimeOnAirMs(12, 125, 8, EmptyFrameBytes)});
            }
            if (traffic && group->transmitController.appQueue.size() < 3 && chance(300)) {
                QueueDownlink(*group, 2, std::string(2 * between(1, 20), '7'), false, ++nextId);
                waiting[nextId] = MonotonicMs();
            }
            Prepare(*group);
            TimeThreadTick(ScheduledTransmissions(), MonotonicMs(), ticks);
            const uint64_t handedOverMs = MonotonicMs();

            while (const auto datagram = forwarder.Receive(0)) {
                const Json::Value txpk = ParseText(std::string(datagram->begin() + 4, datagram->end()))["txpk"];
                const std::string frame = FrameHex(std::string(datagram->begin() + 4, datagram->end()));
                // DevAddr, little-endian after the MHDR.
                if (frame.substr(2, 8) != "F17DBE49") continue;
                ++framesSent;
                const uint64_t gpsMs = txpk["tmms"].asUInt64();
                const uint64_t slotMs = gpsMs % BeaconPeriodMs;
                const bool inPingSlot = slotMs >= FirstPingSlotMs && (slotMs - FirstPingSlotMs) % PingSlotMs == 0;
                if (txpk["twnd"].asUInt() != 3 || !inPingSlot) {
                    problem = "group frame outside a ping slot: " + txpk.toStyledString();
                    break;
                }
                const std::string datr = txpk["datr"].asString();
                const uint64_t startMs = MonotonicOfGps(gpsMs);
                const uint64_t endMs = startMs + TimeOnAirMs(static_cast<uint32_t>(std::stoul(datr.substr(2))), 125, 8,
                                                             static_cast<int32_t>(txpk["size"].asUInt()));
                for (const Window& window : windows) {
                    if (window.heardMs <= handedOverMs && startMs < window.endsMs && window.opensMs < endMs)
                        problem = "group frame handed over at " + std::to_string(handedOverMs) + " on the air " +
                                  std::to_string(startMs) + "-" + std::to_string(endMs) + " in " + window.what +
                                  " (" + std::to_string(window.opensMs) + "-" + std::to_string(window.endsMs) + ")";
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

}  // namespace
