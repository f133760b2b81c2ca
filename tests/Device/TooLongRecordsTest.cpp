// Records the datarate of a class A device's windows cannot carry: the
// records behind one go out in their turn, FPending stands only for records
// that fit, and the long one waits at most TooLongRecordWaitMs for a
// datarate that carries it before "packet_drop" 103 names it.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Device/DeviceMemoryList.h"
#include "DownlinkTestSupport.h"
#include "Utilities/Clock.h"
#include "Utilities/DateTime.h"
#include "Utilities/HexCodec.h"
#include "Utilities/Time.h"

namespace {

constexpr uint8_t FCtrlPending = 0x10;
constexpr uint8_t ConfirmedUp = 0x80;

class TooLongRecordsTest : public DownlinkRoadTest {
protected:
    // What the device takes in the answer to its uplink `fcnt` at `sf`:
    // FPort (-1 without) and FCtrl; FPort -2 when no frame went out.
    struct Answer {
        int32_t port = -2;
        uint8_t fctrl = 0;
    };
    Answer AnswerTo(uint32_t fcnt, int32_t sf, uint8_t mhdr = 0x40, uint8_t fctrl = 0) {
        Wait(4000);
        Reception reception;
        reception.spreadingFactor = sf;
        Receive(Uplink(fcnt, mhdr, fctrl), reception);
        Answer answer;
        if (!DeliverNext()) return answer;
        const std::string body = NextPullResp(300);
        if (body.empty()) return answer;
        const std::string hex = FrameHex(body);
        answer.fctrl = static_cast<uint8_t>(std::stoul(hex.substr(10, 2), nullptr, 16));
        const size_t portAt = 2 * (8 + (answer.fctrl & 0x0Fu));
        answer.port = hex.size() > portAt + 8 ? static_cast<int32_t>(std::stoul(hex.substr(portAt, 2), nullptr, 16)) : -1;
        return answer;
    }

    void Prepare(Device& device) {
        std::lock_guard<Device> guard(device);
        device.transmitController.PrepareDownlink();
    }

    std::vector<std::string> Drops() { return Payloads(TakeEvents(), "packet_drop"); }
};

TEST_F(TooLongRecordsTest, RecordsBehindGoInTurnAndTheLongOneIsDroppedAfterItsWait) {
    auto device = AddDevice(1);
    QueueDownlink(*device, 7, std::string(200, 'a'), false, 1);  // 100 bytes: DR0 carries 51
    QueueDownlink(*device, 8, "010203", false, 2);
    QueueDownlink(*device, 9, "04", false, 3);

    // Each answer at DR0 carries the next record that fits; FPending only
    // while another that fits waits.
    Answer answer = AnswerTo(2, 12);
    EXPECT_EQ(answer.port, 8);
    EXPECT_NE(answer.fctrl & FCtrlPending, 0);
    const uint64_t firstPlanMs = device->transmitController.appQueue.front().tooLongSince;
    ASSERT_NE(firstPlanMs, 0u);
    answer = AnswerTo(3, 12);
    EXPECT_EQ(answer.port, 9);
    EXPECT_EQ(answer.fctrl & FCtrlPending, 0);
    // Nothing else to say: no frame for the long record.
    EXPECT_EQ(AnswerTo(4, 12).port, -2);
    ASSERT_EQ(device->transmitController.appQueue.size(), 1u);
    TakeEvents();

    // The device timer falls due at the end of its wait, not before.
    EXPECT_EQ(device->transmitController.NextTimerMs(),
              firstPlanMs + DeviceTransmitController::TooLongRecordWaitMs());
    clock.AdvanceMs(firstPlanMs + DeviceTransmitController::TooLongRecordWaitMs() - 1 - MonotonicMs());
    Prepare(*device);
    EXPECT_TRUE(Drops().empty());
    clock.AdvanceMs(1);
    Prepare(*device);
    EXPECT_EQ(Drops(), std::vector<std::string>{
                           "{\"code\":103,\"message\":\"Downlink payload too long for datarate\",\"id\":1}"});
    EXPECT_TRUE(device->transmitController.appQueue.empty());
    EXPECT_EQ(device->transmitController.NextTimerMs(), 0u);
}

// A record is as long as the windows of each uplink make it: the same
// record waits at DR0 and goes once the device uplinks at DR5; one meant
// for RX2 alone (rx_wnd 2) waits while RX2 is too short for it.
TEST_F(TooLongRecordsTest, RecordGoesOnceAWindowItMayUseCarriesIt) {
    struct Case {
        const char* name;
        uint8_t rxWindow;
        int32_t laterSf;
        int32_t laterPort;
    };
    const Case cases[] = {
        {"DR5 carries it", 0, 7, 7},
        {"RX2 alone stays at DR0", 2, 7, -2},
    };
    uint32_t fcnt = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = AddDevice(fcnt - 1);
        Lora::FrameApplicationData record(std::vector<uint8_t>(100, 0x5a).data(), 100);
        record.port = 7;
        record.rxWindow = c.rxWindow;
        record.recordId = 1;
        {
            std::lock_guard<Device> guard(*device);
            ASSERT_TRUE(device->QueueApplicationData(record));
        }
        EXPECT_EQ(AnswerTo(fcnt++, 12).port, -2);
        EXPECT_NE(device->transmitController.appQueue.front().tooLongSince, 0u);
        EXPECT_EQ(AnswerTo(fcnt++, c.laterSf).port, c.laterPort);
        EXPECT_EQ(device->transmitController.appQueue.empty(), c.laterPort == 7);
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            Devices().Remove(TestDevAddr, false);
        }
        TakeEvents();
    }
}

// A confirmed record that went out at a faster datarate goes behind the
// records that fit when the device falls back to one too slow for it, and
// keeps its attempts with it: FPending does not stand for it, an
// acknowledgement is for the record the device was sent, and back at the
// faster datarate it goes for the attempts it has left, no more.
TEST_F(TooLongRecordsTest, HeadWithAnAttemptGoesBehindAndResumesItsAttempts) {
    constexpr uint8_t FCtrlAck = 0x20;
    auto device = AddDevice(1);
    QueueDownlink(*device, 7, std::string(200, 'b'), true, 1, 2);
    QueueDownlink(*device, 8, "01", true, 2);
    EXPECT_EQ(AnswerTo(2, 7).port, 7);
    const Answer small = AnswerTo(3, 12);
    EXPECT_EQ(small.port, 8);
    EXPECT_EQ(small.fctrl & FCtrlPending, 0);
    TakeEvents();
    EXPECT_EQ(AnswerTo(4, 12, 0x40, FCtrlAck).port, -2);
    const std::vector<std::string> acks = Payloads(TakeEvents(), "packet_ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].find("\"id\": 2}"), std::string::npos) << acks[0];
    // Its second and last attempt; the uplink after it without ACK drops it.
    EXPECT_EQ(AnswerTo(5, 7).port, 7);
    EXPECT_EQ(AnswerTo(6, 7).port, -2);
    EXPECT_EQ(Drops(), std::vector<std::string>{"{\"code\":102,\"message\":\"Max retries exceeded for packet\"}"});
    EXPECT_TRUE(device->transmitController.appQueue.empty());
}

// Kept at the slow datarate, it is dropped after its wait like any record
// too long for it.
TEST_F(TooLongRecordsTest, HeadWithAnAttemptIsDroppedAfterItsWait) {
    auto device = AddDevice(1);
    QueueDownlink(*device, 7, std::string(200, 'b'), true, 1, 2);
    QueueDownlink(*device, 8, "01", false, 2);
    EXPECT_EQ(AnswerTo(2, 7).port, 7);
    EXPECT_EQ(AnswerTo(3, 12).port, 8);
    EXPECT_EQ(AnswerTo(4, 12).port, -2);
    TakeEvents();
    clock.AdvanceMs(DeviceTransmitController::TooLongRecordWaitMs());
    Prepare(*device);
    EXPECT_EQ(Drops(), std::vector<std::string>{
                           "{\"code\":103,\"message\":\"Downlink payload too long for datarate\",\"id\":1}"});
    EXPECT_TRUE(device->transmitController.appQueue.empty());
}

}  // namespace

namespace {

// A queued record whose wait began `agoSeconds` ago, as its row keeps it.
std::string WaitStartAgo(int64_t agoSeconds) {
    const DateTime start = DateTime::FromUnixSeconds(static_cast<int64_t>(Clock::Realtime().tv_sec) - agoSeconds);
    return DateTime::FormatIso(start);
}

}  // namespace

// The wait counts across restarts: a record that waited 9 of its 10
// minutes before the server stopped is dropped about a minute after the
// next start, whatever the monotonic clock read at that start (a boot after
// a power cut starts it near 0).
TEST(TooLongRecordWaitAcrossRestartsTest, WaitEndsTenMinutesAfterItBeganWhateverTheMonotonicClockReads) {
    const uint64_t waitMs = DeviceTransmitController::TooLongRecordWaitMs();
    const std::string since = WaitStartAgo(540);
    for (const uint64_t nowMs : {uint64_t{30000}, uint64_t{3600000}}) {
        SCOPED_TRACE(nowMs);
        const uint64_t sinceMs = DeviceTransmitController::UncarriedSinceMs(since, nowMs);
        EXPECT_LE(sinceMs + waitMs, nowMs + (waitMs - 540000) + 2000);
    }
}

// A confirmed record that went out once at a fast datarate and was missed
// (the device's link got worse, its ADR backs off to SF12) holds no other
// downlink back either: the small record behind it goes in the next answer
// whose windows carry it, not ten minutes later.
TEST_F(TooLongRecordsTest, ConfirmedHeadTooLongAfterItsFirstAttemptHoldsNoSmallRecordBack) {
    auto device = AddDevice(1);
    QueueDownlink(*device, 7, std::string(200, 'b'), true, 1, 2);
    QueueDownlink(*device, 8, "01", false, 2);
    ASSERT_EQ(AnswerTo(2, 7).port, 7);
    EXPECT_EQ(AnswerTo(3, 12).port, 8);
}
