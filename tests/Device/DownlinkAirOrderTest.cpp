// A device's downlinks as the device meets them on the air: every frame that
// reaches the fake forwarder is put on the air at its tmst (read against the
// gateway's counter) for its time on air, and the device takes a frame only
// when its FCnt is above the last one it took. Class A answers and class C
// frames of one device must reach the air in FCnt order, one after the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Device/DeviceMemoryList.h"
#include "Device/NetworkProfile.h"
#include "DownlinkTestSupport.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/Base64.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

// Gateway A's concentrator counter when the test starts.
constexpr uint64_t CounterAtStartUs = 10000000;
constexpr uint8_t ConfirmedUp = 0x80;
constexpr uint8_t UnconfirmedUp = 0x40;
constexpr uint8_t FCtrlAck = 0x20;
constexpr const char* LinkCheckReq = "02";

// One frame of the device on the air.
struct AirFrame {
    uint64_t startMs = 0;
    uint64_t endMs = 0;
    uint32_t fcnt = 0;
    bool confirmed = false;
    int port = -1;  // -1: no FPort
    uint32_t window = 0;
};

std::string Describe(const std::vector<AirFrame>& frames) {
    std::ostringstream text;
    for (const AirFrame& frame : frames) {
        text << " [" << frame.startMs << ".." << frame.endMs << " FCnt " << frame.fcnt << " RX" << frame.window
             << " port " << frame.port << "]";
    }
    return text.str();
}

// The frames in the order they go on the air.
std::vector<AirFrame> InAirOrder(std::vector<AirFrame> frames) {
    std::stable_sort(frames.begin(), frames.end(),
                     [](const AirFrame& a, const AirFrame& b) { return a.startMs < b.startMs; });
    return frames;
}

// Every frame after the first starts once the one before has left the air
// and carries a higher FCnt: the device takes them all.
void ExpectTheDeviceTakesEveryFrame(const std::vector<AirFrame>& frames) {
    const std::vector<AirFrame> onAir = InAirOrder(frames);
    for (size_t i = 1; i < onAir.size(); ++i) {
        EXPECT_GT(onAir[i].fcnt, onAir[i - 1].fcnt) << "in air order:" << Describe(onAir);
        EXPECT_GE(onAir[i].startMs, onAir[i - 1].endMs) << "in air order:" << Describe(onAir);
    }
}

class DownlinkAirOrderTest : public DownlinkRoadTest {
protected:
    DownlinkAirOrderTest() : gateway(Gateways().Find(GatewayA)), startMs(MonotonicMs()) {
        AddNetworkProfile(JsonObject({{"network_profile_id", "c"}, {"device_class", "C"}}));
        gateway->SetCounterReference(CounterAtStartUs, startMs);
    }

    // Gateway A's counter reads `counterUs` now (and its reference says so).
    void SetCounter(uint64_t counterUs) {
        counterStartUs = ConcentratorTime(counterUs);
        startMs = MonotonicMs();
        gateway->SetCounterReference(counterStartUs, startMs);
    }
    // Gateway A's counter wraps `ms` from now.
    void WrapIn(uint64_t ms) { SetCounter(ConcentratorCounterSpan - 1000 * ms); }

    std::shared_ptr<Device> AddClassCDevice() {
        auto device = AddDevice(1);
        device->SetDownlinkCounter(7);
        device->AddMulticastGateway(GatewayA);
        device->SetNetworkProfileId("c");
        return device;
    }

    void RemoveDevice() {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(TestDevAddr, false);
    }

    uint64_t Counter() const { return ConcentratorTime(counterStartUs + 1000 * (MonotonicMs() - startMs)); }

    // An uplink heard by gateway A now; the receiver takes its tmst as the
    // gateway's counter reference.
    void HearUplink(const std::string& hex) {
        Reception reception;
        reception.tmst = Counter();
        gateway->SetCounterReference(reception.tmst, MonotonicMs());
        Receive(hex, reception);
    }

    void Prepare(Device& device) {
        std::lock_guard<Device> guard(device);
        device.transmitController.PrepareDownlink();
    }

    // Hands every due entry over as the time thread does, then puts what
    // reached the forwarder on the air.
    void HandOverDue() {
        while (auto due = ScheduledTransmissions().FindDue(MonotonicMs())) {
            const auto values = ScheduledTransmissions().Claim(due->handle);
            if (!values) continue;
            std::shared_ptr<Device> device = Devices().Find(values->devAddr);
            if (!device) continue;
            std::lock_guard<Device> guard(*device);
            device->TransmitScheduled(values->gatewayEui, *values);
            device->rxWindowPending = false;
        }
        while (auto datagram = forwarder.Receive(0)) {
            if (datagram->size() > 4) onAir.push_back(OnAir(std::string(datagram->begin() + 4, datagram->end())));
        }
    }

    // A PULL_RESP body as the frame it puts on the air.
    AirFrame OnAir(const std::string& body) const {
        const Json::Value txpk = ParseText(body)["txpk"];
        uint8_t bytes[256] = {};
        const uint16_t length = Base64Decode(txpk["data"].asCString(), bytes, sizeof bytes);
        AirFrame frame;
        const uint64_t now = MonotonicMs();
        frame.startMs = now;
        if (txpk.isMember("tmst")) {
            const auto aheadUs = static_cast<int32_t>(static_cast<uint32_t>(txpk["tmst"].asUInt64()) -
                                                      static_cast<uint32_t>(Counter()));
            if (aheadUs > 0) frame.startMs = now + static_cast<uint64_t>(aheadUs) / 1000;
        }
        const std::string datr = txpk["datr"].asString();
        const uint32_t spreadingFactor = static_cast<uint32_t>(std::stoul(datr.substr(2)));
        frame.endMs = frame.startMs + TimeOnAirMs(spreadingFactor, 0, 8, length);
        frame.fcnt = bytes[6] | (static_cast<uint32_t>(bytes[7]) << 8);
        frame.confirmed = (bytes[0] & 0xE0) == 0xA0;
        const uint8_t foptsLength = bytes[5] & 0x0F;
        if (length > 12 + foptsLength) frame.port = bytes[8 + foptsLength];
        frame.window = txpk["twnd"].asUInt();
        return frame;
    }

    GatewayMemoryList::Pointer gateway;
    uint64_t counterStartUs = CounterAtStartUs;
    uint64_t startMs;
    std::vector<AirFrame> onAir;
};

// A class C frame goes on the air 1.5 s after its hand-over (2.5 s after its
// plan). The answer to an uplink that comes after the hand-over is numbered
// after it, so it waits for the frame to leave the air: in RX2 when that is
// late enough (DR3, a short frame), in no window at DR0, where the frame
// lasts past RX2 too. A confirmed uplink whose ACK then finds no window is
// reported dropped. So on both sides of the gateway counter's wrap: between
// RX1 and the frame, within the frame, between the frame and RX2, within RX2.
TEST_F(DownlinkAirOrderTest, AnswerToAnUplinkAfterAClassCHandOverWaitsForTheFrameToLeaveTheAir) {
    struct Case {
        uint8_t rx2Datarate;
        uint64_t uplinkAfterMs;
        uint32_t answerWindow;  // 0: none
        uint64_t wrapAfterPlanMs;  // 0: far from the wrap
    };
    const Case cases[] = {
        {0, 0, 0, 0},    {0, 300, 0, 0},    {0, 600, 0, 0},    {3, 0, 2, 0},    {3, 300, 2, 0},
        {3, 600, 2, 0},  {3, 0, 2, 2300},   {3, 300, 2, 2600}, {3, 0, 2, 2850}, {3, 600, 2, 3650},
        {0, 600, 0, 3700}, {0, 0, 0, 2200},
    };
    uint32_t fcnt = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE("DR" + std::to_string(c.rx2Datarate) + ", uplink " + std::to_string(c.uplinkAfterMs) +
                     " ms after the hand-over, counter wrap " + std::to_string(c.wrapAfterPlanMs) +
                     " ms after the plan");
        SetLoraKey("rx2Datarate", c.rx2Datarate);
        auto device = AddClassCDevice();
        onAir.clear();
        // The uplink comes past the quiet second after the device's last one.
        Wait(2000);
        if (c.wrapAfterPlanMs != 0) WrapIn(c.wrapAfterPlanMs);
        QueueDownlink(*device, 2, "0102");
        Prepare(*device);
        for (uint32_t tick = 0; tick < 200 && onAir.empty(); ++tick) {
            HandOverDue();
            if (onAir.empty()) Wait(10);
        }
        ASSERT_EQ(onAir.size(), 1u);
        Wait(c.uplinkAfterMs);
        TakeEvents();
        HearUplink(Uplink(fcnt++, ConfirmedUp, 0, LinkCheckReq));
        const auto planned = Planned();
        ASSERT_EQ(planned.size(), c.answerWindow == 0 ? 0u : 1u);
        for (uint32_t tick = 0; tick < 400; ++tick) {
            HandOverDue();
            Wait(10);
        }
        ASSERT_EQ(onAir.size(), c.answerWindow == 0 ? 1u : 2u) << Describe(onAir);
        if (c.answerWindow != 0) {
            EXPECT_EQ(onAir[1].window, c.answerWindow);
        }
        ExpectTheDeviceTakesEveryFrame(onAir);
        const auto drops = Payloads(TakeEvents(), "packet_drop");
        EXPECT_EQ(drops.size(), c.answerWindow == 0 ? 1u : 0u);
        RemoveDevice();
        Wait(5000);
    }
}

// An answer's booking holds the MAC commands it carries: in FOpts beside a
// record, or as the port-0 payload of an answer without one. In RX2 at DR0 a
// few bytes last longer than the booking's padding.
TEST_F(DownlinkAirOrderTest, AnswerIsBookedForTheMacCommandsItCarries) {
    struct Case {
        const char* name;
        bool queueRecord;
        bool rx1Disabled;
    };
    const Case cases[] = {
        {"LinkCheckAns and DevStatusReq in FOpts beside a record, RX2", true, false},
        {"LinkCheckAns and DevStatusReq as the payload of an answer, RX2", false, true},
        {"LinkCheckAns and DevStatusReq as the payload of an answer, RX1", false, false},
    };
    SetLoraKey("rx2Datarate", 0);
    uint32_t fcnt = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetKey("test", "disableRxWindow1", c.rx1Disabled);
        auto device = AddDevice(1);
        device->SetDownlinkCounter(7);
        onAir.clear();
        Wait(2000);
        if (c.queueRecord) QueueDownlink(*device, 2, "01020304050607080910", false, 0, 1);
        {
            std::lock_guard<Device> guard(*device);
            if (c.queueRecord) device->transmitController.appQueue.front().rxWindow = 2;
            device->transmitController.deviceStatus.SetPending();
        }
        HearUplink(Uplink(fcnt++, ConfirmedUp, 0, LinkCheckReq));
        const auto planned = Planned();
        ASSERT_EQ(planned.size(), 1u);
        for (uint32_t tick = 0; tick < 400 && onAir.empty(); ++tick) {
            HandOverDue();
            Wait(10);
        }
        ASSERT_EQ(onAir.size(), 1u);
        EXPECT_EQ(onAir[0].window, planned[0].window);
        EXPECT_GE(static_cast<uint64_t>(planned[0].timeOnAirMs), onAir[0].endMs - onAir[0].startMs)
            << "booked " << planned[0].timeOnAirMs << " ms in RX" << int(planned[0].window);
        RemoveDevice();
        Wait(5000);
    }
}

// Frames on one gateway are compared on its counter, as it will send them. A
// counter reference that reached a busy server late puts the class C frame
// 300 ms later on the server's clock than on the air; the answer to an
// uplink 0.75 s after its hand-over still goes in RX1, which starts just
// after that frame (DR3, 214 ms booked) has left the air.
TEST_F(DownlinkAirOrderTest, LateCounterReferenceCostsTheAnswerNoWindow) {
    SetLoraKey("rx2Datarate", 3);
    auto device = AddClassCDevice();
    Wait(2000);
    QueueDownlink(*device, 2, "0102");
    Prepare(*device);
    gateway->SetCounterReference(ConcentratorTime(Counter() - 300000), MonotonicMs());
    for (uint32_t tick = 0; tick < 200 && onAir.empty(); ++tick) {
        HandOverDue();
        if (onAir.empty()) Wait(10);
    }
    ASSERT_EQ(onAir.size(), 1u);
    Wait(750);
    HearUplink(Uplink(2, ConfirmedUp));
    for (uint32_t tick = 0; tick < 400; ++tick) {
        HandOverDue();
        Wait(10);
    }
    ASSERT_EQ(onAir.size(), 2u) << Describe(onAir);
    EXPECT_EQ(onAir[1].window, 1u) << Describe(onAir);
    ExpectTheDeviceTakesEveryFrame(onAir);
}

// Two frames on one gateway's counter are compared there, on the counter's
// circle: a frame that starts just after the wrap follows one that ended
// just before it, and one that starts just before the wrap overtakes one
// that starts after it, whatever the server's clock says. The server's
// estimate of when a frame goes on the air reads its tmst against the
// counter the same way.
TEST_F(DownlinkAirOrderTest, FramesOnOneCounterKeepTheirOrderAcrossItsWrap) {
    struct Case {
        const char* name;
        int64_t firstUs, firstEndUs, secondUs;  // counter times from the wrap
        bool inOrder;
    };
    const Case cases[] = {
        {"far from the wrap, one after the other", -9000000, -8800000, -8000000, true},
        {"far from the wrap, overlapping", -9000000, -8800000, -8900000, false},
        {"ended before the wrap, starts after it", -300000, -100000, 50000, true},
        {"ended before the wrap, starts just at it", -300000, -100000, 0, true},
        {"across the wrap, starts after it", -100000, 100000, 200000, true},
        {"across the wrap, starts before its end", -100000, 100000, 50000, false},
        {"after the wrap, starts before it", 100000, 300000, -50000, false},
        {"ends at the wrap, starts before it", -300000, 0, -10000, false},
    };
    const auto counter = [](int64_t fromWrap) { return ConcentratorTime(ConcentratorCounterSpan + fromWrap); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameAirTime first;
        first.gatewayEui = GatewayA;
        first.onCounter = true;
        first.counterStartUs = counter(c.firstUs);
        first.counterEndUs = counter(c.firstEndUs);
        // The server's clock says the opposite of the counter: the counter decides.
        first.handOverMs = 1000;
        first.startMs = 3000;
        first.endMs = c.inOrder ? 9000 : 3500;
        FrameAirTime second = first;
        second.counterStartUs = counter(c.secondUs);
        second.counterEndUs = counter(c.secondUs + 200000);
        second.handOverMs = 1500;
        second.startMs = 4000;
        second.endMs = 4200;
        EXPECT_EQ(InAirOrder(first, second), c.inOrder);
        // Handed over after the first left the air, the second is always in order.
        second.handOverMs = first.endMs;
        EXPECT_TRUE(InAirOrder(first, second));
    }

    // A frame's start on the server's clock from its tmst and the counter now.
    struct Start {
        const char* name;
        int64_t counterNowUs, tmstUs;  // from the wrap
        uint64_t aheadMs;
    };
    const Start starts[] = {
        {"both before the wrap", -2000000, -500000, 1500},
        {"now before the wrap, the frame after it", -1000000, 500000, 1500},
        {"both after the wrap", 100000, 1600000, 1500},
        {"the frame before the wrap, now after it", 100000, -500000, 0},
    };
    for (const Start& c : starts) {
        SCOPED_TRACE(c.name);
        SetCounter(counter(c.counterNowUs));
        const uint64_t now = MonotonicMs();
        EXPECT_EQ(DeviceTransmitController::AirStartMs(gateway.get(), counter(c.tmstUs), 0, now), now + c.aheadMs);
        Wait(20);
    }
}

// Seeded traffic between one class C device and the server: uplinks at
// random moments (some confirmed, some with a LinkCheckReq, some
// acknowledging the last confirmed frame the device took), records queued at
// random (some confirmed, with 0 to 3 retries), the time thread's hand-overs
// every 10 ms; in every other seed the gateway's counter wraps within the
// minute of traffic. The device takes every frame, each confirmed record is
// on the air at most max(retries, 1) times and any other once, and once the
// traffic stops the queue empties.
TEST_F(DownlinkAirOrderTest, SeededTrafficReachesTheAirInFcntOrderAndCountsEveryAttempt) {
    ClassCAckTimeoutMs = 3000;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::srand(seed);
        const auto chance = [&random](uint32_t in) { return random() % in == 0; };
        const auto between = [&random](uint32_t low, uint32_t high) { return low + random() % (high - low + 1); };
        if (seed % 2 == 0) WrapIn(between(1000, 59000));
        auto device = AddClassCDevice();
        onAir.clear();
        std::map<int, uint32_t> allowed;  // sends allowed by port
        int nextPort = 1;
        uint32_t fcnt = 2;
        uint64_t nextUplinkMs = MonotonicMs() + between(300, 6000);
        size_t looked = 0;
        uint32_t lastTaken = 0;
        bool ackOwed = false;
        // A minute of traffic, then up to four more for the queue to empty.
        for (uint32_t tick = 0; tick < 6000 || (tick < 30000 && !device->transmitController.appQueue.empty());
             ++tick) {
            const bool traffic = tick < 6000;
            if (traffic && device->transmitController.appQueue.size() < 3 && chance(250)) {
                const bool confirmed = chance(2);
                const auto retries = static_cast<uint8_t>(between(0, 3));
                allowed[nextPort] = confirmed ? std::max<uint32_t>(retries, 1) : 1;
                QueueDownlink(*device, static_cast<uint8_t>(nextPort++), "0102", confirmed, 0, retries);
            }
            if (traffic && MonotonicMs() >= nextUplinkMs) {
                const bool ack = ackOwed && !chance(4);
                if (ack) ackOwed = false;
                HearUplink(Uplink(fcnt++, chance(3) ? ConfirmedUp : UnconfirmedUp, ack ? FCtrlAck : 0,
                                  chance(4) ? LinkCheckReq : ""));
                nextUplinkMs = MonotonicMs() + between(300, 6000);
            }
            Prepare(*device);
            HandOverDue();
            // The device takes, in air order, what has left the air by now.
            const std::vector<AirFrame> ordered = InAirOrder(onAir);
            for (; looked < ordered.size() && ordered[looked].endMs <= MonotonicMs(); ++looked) {
                if (ordered[looked].fcnt <= lastTaken) continue;
                lastTaken = ordered[looked].fcnt;
                ackOwed = ordered[looked].confirmed;
            }
            Wait(10);
        }
        ExpectTheDeviceTakesEveryFrame(onAir);
        std::map<int, uint32_t> sends;
        for (const AirFrame& frame : onAir) {
            if (frame.port > 0) ++sends[frame.port];
        }
        for (const auto& [port, count] : sends) EXPECT_LE(count, allowed[port]) << "port " << port;
        EXPECT_TRUE(device->transmitController.appQueue.empty());
        if (HasFailure()) {
            ADD_FAILURE() << "seed " << seed << ":" << Describe(InAirOrder(onAir));
            return;
        }
        RemoveDevice();
        Wait(5000);
    }
}

}  // namespace
