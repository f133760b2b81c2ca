// A burst of one device's uplinks that waited in the upstream socket, taken
// by the pool's workers at once: the runtime's wiring from the socket to the
// device, with every frame held at the door of the device side, the earlier
// counters longer, so that a worker that took a later counter reaches the
// device before the earlier ones. Every uplink must still be checked, in
// counter order.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Database/NetworkStatistics.h"
#include "Device/Device.h"
#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/Security.h"
#include "NetworkServer/GatewayReceive.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Support/FakeForwarder.h"
#include "Support/FreePort.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Configuration.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"

namespace {

constexpr uint32_t DevAddr = 0x26015a01;
constexpr uint64_t GatewayEuis[] = {0x00800000c0000a01ULL, 0x00800000c0000a02ULL};
const char* const NwkSKey = "6b1f3c8e2a4d5f60718293a4b5c6d7e8";
const char* const AppSKey = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
// The device's last accepted counter; the burst carries the next ones.
constexpr uint32_t LastCounter = 40;
// How much longer each earlier frame is held than the next one.
constexpr auto HoldStep = std::chrono::milliseconds(50);

bool Active() { return true; }

// The PHYPayload of the device's unconfirmed uplink `counter` on FPort 1,
// carrying the counter's low byte.
std::vector<uint8_t> Uplink(uint32_t counter) {
    std::vector<uint8_t> frame = {0x40, 0, 0, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(counter)};
    WriteU32LittleEndian(frame.data() + 1, DevAddr);
    WriteU16LittleEndian(frame.data() + 6, static_cast<uint16_t>(counter));
    CryptFrmPayload(frame.data() + 9, 1, Lora::CypherKey(std::string(AppSKey)), DevAddr, true, counter,
                    frame.data() + 9);
    uint8_t mic[4];
    ComputeDataMic(frame.data(), static_cast<uint32_t>(frame.size()), Lora::CypherKey(std::string(NwkSKey)), DevAddr,
                   true, counter, mic);
    frame.insert(frame.end(), mic, mic + 4);
    return frame;
}

std::string PushBody(const std::vector<uint8_t>& phy) {
    return "{\"rxpk\":[{\"tmst\":5000000,\"chan\":0,\"rfch\":0,\"freq\":868.1,\"stat\":1,\"modu\":\"LORA\","
           "\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"lsnr\":9.5,\"rssi\":-50,\"size\":" +
           std::to_string(phy.size()) + ",\"data\":\"" + Base64Encode(phy.data(), phy.size()) + "\"}]}";
}

struct Burst {
    const char* name;
    uint32_t slots;
    uint32_t uplinks;
    // The uplinks go through these gateways in turn.
    uint32_t gateways;
};

class UplinkOrderPoolTest : public ::testing::TestWithParam<Burst> {
protected:
    void SetUp() override {
        ResetStartupValues();
        StopFlag = false;
        port_ = FreeUdpPort();
        {
            std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
            Json::Value& configuration = ConfigurationDocument();
            configuration = Json::Value(Json::objectValue);
            configuration["lora"]["frequencyBand"] = "EU868";
            configuration["test"]["disableDutyCycle"] = true;
            configuration["udp"]["upstreamPort"] = port_;
            Lora::InstallChannelPlan(Lora::BuildChannelPlan(configuration));
        }
        // The runtime's own wiring of the gateway side to the device side,
        // with the door of the device side held as the burst needs.
        InstallSubsystems();
        GatewayLinks::SetFrameHandler(
            [this](Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) { HoldThenDispatch(frame, rxpk); });
        NodeRole::InstallActiveQuery(&Active);
        for (uint64_t eui : GatewayEuis) {
            const sockaddr_in address = FakeForwarder::Loopback(FreeUdpPort());
            Gateways().AddOrReplace(std::make_shared<Gateway>(eui, 2, &address), true);
        }
        DateTime joined;
        joined.Now();
        // Last uplink ten minutes ago.
        device_ = std::make_shared<Device>(DevAddr, Lora::EUI(0x0080000000005a01ULL), Lora::EUI(0x70B3D57ED0005a00ULL),
                                           Lora::EUI(0x70B3D57ED0005a00ULL), 0x13,
                                           Lora::CypherKey(std::string(NwkSKey)),
                                           Lora::CypherKey(std::string(AppSKey)), 0, LastCounter, 600000, true,
                                           joined, std::string(), std::string());
        ASSERT_TRUE(Devices().Add(device_, true));
        while (ApplicationEventQueue().PopFront()) {
        }
        missedBefore_ = networkStatistics.pkts_missed.load();

        AllocateWorkerPool(GetParam().slots);
        Subsystems().setForwarderSockets(&UpstreamSocket(), &DownstreamSocket());
        loop_ = std::thread([] { GatewayReceive(); });
    }

    void TearDown() override {
        StopFlag = true;
        loop_.join();
        WaitForWorkerThreads(5000);
        FreeWorkerPool();
        GatewayLinks::SetForwarderSockets(nullptr, nullptr);
        GatewayLinks::SetFrameHandler(nullptr);
        SetJoinRequestHandler(nullptr);
        NodeRole::InstallActiveQuery(nullptr);
        Subsystems() = SubsystemHooks();
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            Devices().Remove(DevAddr, false);
        }
        {
            std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
            for (uint64_t eui : GatewayEuis) Gateways().RemoveUnlocked(eui);
        }
        while (ApplicationEventQueue().PopFront()) {
        }
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        {
            std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
            ConfigurationDocument() = Json::Value(Json::objectValue);
        }
        ResetStartupValues();
        StopFlag = false;
    }

    // Holds each frame of the burst at the door, the earlier counters
    // longer, so that of the frames the workers hold at once the later
    // counters reach the device first.
    void HoldThenDispatch(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
        const uint32_t counter = ReadU16LittleEndian(frame.bytes + 6);
        if (counter > LastCounter)
            std::this_thread::sleep_for(HoldStep * (LastCounter + GetParam().uplinks - counter));
        try {
            ProcessReceivedFrame(frame, rxpk);
        } catch (...) {
            Dispatched();
            throw;
        }
        Dispatched();
    }

    void Dispatched() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++dispatched_;
        changed_.notify_all();
    }

    bool AwaitDispatched(uint32_t count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return dispatched_ >= count; });
    }

    // Waits until the loop answers a PUSH_DATA (its socket is open).
    bool LoopServes(const FakeForwarder& forwarder) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            forwarder.Send(port_, forwarder.PushData("{}"));
            if (forwarder.Receive(100).has_value()) return true;
        }
        return false;
    }

    // The counters of the device's "up" events, in the order they were queued.
    static std::vector<uint32_t> UpCounters() {
        std::vector<uint32_t> counters;
        while (std::unique_ptr<MqttMessage> message = ApplicationEventQueue().PopFront()) {
            if (message->event != "up" || message->eui.find('/') != std::string::npos) continue;
            const std::string text(reinterpret_cast<const char*>(message->payload.data()),
                                   static_cast<size_t>(message->length));
            const size_t at = text.find("\"fcnt\":");
            if (at != std::string::npos) counters.push_back(static_cast<uint32_t>(std::stoul(text.substr(at + 7))));
        }
        return counters;
    }

    uint16_t port_ = 0;
    std::thread loop_;
    std::shared_ptr<Device> device_;
    uint32_t missedBefore_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t dispatched_ = 0;
};

TEST_P(UplinkOrderPoolTest, BurstOfOneDevicesUplinksIsCheckedInCounterOrder) {
    const Burst& burst = GetParam();
    std::vector<std::unique_ptr<FakeForwarder>> forwarders;
    for (uint32_t i = 0; i < burst.gateways; ++i) forwarders.push_back(std::make_unique<FakeForwarder>(GatewayEuis[i]));
    ASSERT_TRUE(LoopServes(*forwarders[0]));

    for (uint32_t i = 0; i < burst.uplinks; ++i)
        forwarders[i % burst.gateways]->Send(port_, forwarders[i % burst.gateways]->PushData(
                                                        PushBody(Uplink(LastCounter + 1 + i)),
                                                        static_cast<uint16_t>(i)));
    ASSERT_TRUE(AwaitDispatched(burst.uplinks));

    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= burst.uplinks; ++i) expected.push_back(LastCounter + i);
    EXPECT_EQ(UpCounters(), expected);
    std::lock_guard<Device> guard(*device_);
    EXPECT_EQ(device_->GetUplinkCounter(), LastCounter + burst.uplinks);
    EXPECT_EQ(device_->pktsUp, burst.uplinks);
    EXPECT_EQ(networkStatistics.pkts_missed.load(), missedBefore_);
    for (uint64_t eui : GatewayEuis) EXPECT_EQ(Gateways().Find(eui)->counters.uplinksNokMic.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bursts, UplinkOrderPoolTest,
                         ::testing::Values(Burst{"FiveUplinksThroughFiveSlots", 5, 5, 1},
                                           Burst{"EightUplinksOfTwoGatewaysThroughTwentySlots", 20, 8, 2}),
                         [](const ::testing::TestParamInfo<Burst>& info) { return std::string(info.param.name); });

}  // namespace
