/*
 * Tests the runtime's hand-over and join wiring as InstallSubsystems sets it up on process-wide
 * lists. A due scheduled downlink is sent through its device, which counts it and closes the
 * answer window. An entry whose address has no listed device is refused and stays queued. A join
 * request arriving from the gateway side raises a "join_request" event, and its join-server
 * exchange is rejected. The fixture adds one device and one gateway to the shared device, gateway,
 * scheduled-transmission and hook state, so TearDown has to remove each of them again.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <mutex>

#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "Device/JoinServerExchange.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/Configuration.h"
#include "Utilities/NodeRole.h"
#include "Support/FreePort.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"

namespace {

constexpr uint32_t DevAddr = 0x26011234;
constexpr uint64_t GatewayEui = 0x0102030405060708ULL;

// Installed as the node-role query so the code under test sees an active node; TearDown clears it
// again.
bool Active() { return true; }

// The time thread's hand-over as start-up wires it, on a device of the
// process-wide list with one downlink queued and a gateway whose downlink
// address is known.
class HandOverTest : public ::testing::Test {
protected:
    // The entries fall due at 1000 ms, when the clock stands: handed over in time.
    ManualClock clock_{1000};

    void SetUp() override {
        Json::Value& configuration = ConfigurationDocument();
        configuration = Json::Value(Json::objectValue);
        configuration["lora"]["frequencyBand"] = "EU868";
        Lora::InstallChannelPlan(Lora::BuildChannelPlan(configuration));
        // Subsystems().handOverDue, which the tests call, comes from this start-up wiring rather
        // than from a test stub.
        InstallSubsystems();
        NodeRole::InstallActiveQuery(&Active);

        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(FreeUdpPort());
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        // The loopback address with a free port gives the gateway a known downlink address.
        Gateways().AddOrReplace(std::make_shared<Gateway>(GatewayEui, 2, &address), true);

        DateTime joined;
        joined.Now();
        device_ = std::make_shared<Device>(DevAddr, Lora::EUI(0x0080000000000001ULL), Lora::EUI(0x70B3D57ED0000001ULL),
                                           Lora::EUI(0x70B3D57ED0000001ULL), 0x13, Lora::CypherKey(), Lora::CypherKey(),
                                           0, 10, 0, true, joined, std::string(), std::string());
        ASSERT_TRUE(Devices().Add(device_, true));
        const uint8_t payload[] = {1, 2, 3};
        Lora::FrameApplicationData record(payload, sizeof payload);
        record.port = 5;
        ASSERT_TRUE(device_->QueueApplicationData(record));
        // Set here so the first test can check that the hand-over clears it.
        device_->rxWindowPending = true;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            Devices().Remove(DevAddr, false);
        }
        {
            std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
            Gateways().RemoveUnlocked(GatewayEui);
        }
        // With UINT64_MAX as the time, every head counts as expired, so this loop empties the
        // process-wide list for the next test.
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        NodeRole::InstallActiveQuery(nullptr);
        // Puts back default hooks so later suites do not run this fixture's wiring.
        Subsystems() = SubsystemHooks();
    }

    // Schedules an entry for devAddr through the test gateway, due at 1000 ms, the fixture clock's
    // time, and finds it due at 1000. If none is found, the failure is recorded and a default
    // entry returned.
    ScheduledTransmissionList::DueEntry Due(uint32_t devAddr) {
        ScheduleTransmission(ScheduledTransmissions(), devAddr, GatewayEui, 1000, 5000000, 1, 50, 0, 0);
        std::optional<ScheduledTransmissionList::DueEntry> due = ScheduledTransmissions().FindDue(1000);
        EXPECT_TRUE(due.has_value());
        return due ? *due : ScheduledTransmissionList::DueEntry();
    }

    std::shared_ptr<Device> device_;
};

TEST_F(HandOverTest, DueEntryIsSentOnceThroughItsDeviceAndClosesTheAnswerWindow) {
    ScheduledTransmissionList::DueEntry due = Due(DevAddr);
    EXPECT_TRUE(Subsystems().handOverDue(due));
    EXPECT_EQ(device_->pktsDown, 1u);
    EXPECT_EQ(device_->pkts1st, 1u);
    EXPECT_FALSE(device_->rxWindowPending);
    // The device never heard the gateway: nothing went out, so the entry
    // gave its air back.
    EXPECT_TRUE(ScheduledTransmissions().Snapshot().empty());

    // A second hand-over of the spent entry sends nothing.
    EXPECT_TRUE(Subsystems().handOverDue(due));
    EXPECT_EQ(device_->pktsDown, 1u);
}

TEST_F(HandOverTest, EntryOfNoListedDeviceIsHandedToNobody) {
    ScheduledTransmissionList::DueEntry due = Due(ScheduledTransmissionList::BeaconDevAddr);
    // False, and the entry is left at the head of the list because no device took it.
    EXPECT_FALSE(Subsystems().handOverDue(due));
    EXPECT_EQ(ScheduledTransmissions().Snapshot().front().devAddr, ScheduledTransmissionList::BeaconDevAddr);
    EXPECT_EQ(device_->pktsDown, 0u);
    EXPECT_TRUE(device_->rxWindowPending);
}

// Join requests from the gateway side reach the join road; without a join
// server configured, its exchange fails as for an unreachable one.
TEST_F(HandOverTest, JoinRequestsReachTheJoinRoad) {
    // Header byte 0x00 marks a join request; bytes 1 to 22 fill it out to the 23 bytes a join
    // request has.
    uint8_t request[23] = {0x00};
    for (uint8_t i = 1; i < sizeof request; ++i) request[i] = i;
    Lora::ReceivedFrame frame;
    frame.Assign(request, sizeof request);
    frame.gatewayEui = GatewayEui;
    rapidjson::Document rxpk;
    rxpk.SetObject();
    // Drains earlier events so that the popped message is the one this frame raised.
    while (ApplicationEventQueue().PopFront()) {
    }
    LogCapture log;
    GatewayLinks::HandleFrame(frame, rxpk);
    std::unique_ptr<MqttMessage> announced = ApplicationEventQueue().PopFront();
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->event, "join_request");
    // Waits up to 60000 ms for the background exchange to finish before the log is checked.
    EXPECT_TRUE(WaitForJoinServerExchanges(60000));
    EXPECT_TRUE(log.Contains("|CHECK-KEY|Join Request rejected"));
    // Clears the join handler and transport so later tests do not inherit them.
    SetJoinRequestHandler(nullptr);
    SetJoinServerTransport(nullptr);
    while (ApplicationEventQueue().PopFront()) {
    }
}

}  // namespace
