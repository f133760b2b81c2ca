// The transmit controller's queue, its readiness test, acknowledgements and
// unscheduling, and the table of gateways that heard the device.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "Device/ApplicationDownlinks.h"
#include "Device/DeviceMemoryList.h"
#include "DownlinkTestSupport.h"
#include "Gateway/GatewayMemoryList.h"
#include "Support/LogCapture.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"

namespace {

// Passed to Copy as the uplink's FCtrl byte, so the frame carries the flag that acknowledges a
// held confirmed downlink.
constexpr uint8_t AckBit = 0x20;

// Fixture around the transmit controller of device 1. The device is locked in the constructor and
// unlocked in the destructor, so test bodies work on the controller directly for the whole test.
class TransmitQueueTest : public DownlinkRoadTest {
protected:
    TransmitQueueTest() : device(AddDevice(1)), controller(device->transmitController) {
        // Downlink counter 7 is what the packet_ack event later reports as seqn.
        device->SetDownlinkCounter(7);
        device->lock();
    }
    ~TransmitQueueTest() override { device->unlock(); }

    // Builds a queue record of `length` filler bytes. `joinAccept` sets isJoinAccept, which the
    // controller treats as a join response rather than application data.
    static Lora::FrameApplicationData Record(size_t length, bool joinAccept = false) {
        std::vector<uint8_t> bytes(length, 0x55);
        Lora::FrameApplicationData record(bytes.data(), bytes.size());
        record.isJoinAccept = joinAccept ? 1 : 0;
        return record;
    }

    // One copy of the uplink with counter `fcnt`.
    void Copy(uint64_t gateway, uint32_t fcnt, int16_t snr, int16_t rssi, uint64_t tmst, bool duplicate = false,
              uint8_t fctrl = 0) {
        Reception reception;
        reception.gateway = gateway;
        reception.snr = snr;
        reception.rssi = rssi;
        reception.tmst = tmst;
        // Feeds the built frame straight to the best-gateway table; `duplicate` marks a further
        // copy of an uplink already seen. With AckBit in `fctrl` this path also acknowledges the
        // held downlink.
        controller.bestGateway.NewFrame(BuildFrame(Uplink(fcnt, 0x40, fctrl), reception), duplicate);
    }

    // EUI of the entry the table currently ranks best.
    uint64_t Best() const { return controller.bestGateway.Best().gatewayEui; }

    // A class A answer in RX1 falling due now.
    static ScheduledTransmission AnswerEntry() {
        ScheduledTransmission entry;
        entry.devAddr = TestDevAddr;
        entry.gatewayEui = GatewayA;
        // Due at the current monotonic time in window 1, so the readiness check sees an RX1 answer
        // falling due now.
        entry.dueTimeMs = MonotonicMs();
        entry.window = 1;
        return entry;
    }

    std::shared_ptr<Device> device;
    // Reference into the shared device. It is declared after `device`, so the initialiser list can
    // read `device->transmitController` once `device` is set.
    DeviceTransmitController& controller;
};

// 242 is the longest payload accepted; 243 is refused and logged, leaving only the 242-byte
// record.
TEST_F(TransmitQueueTest, PayloadOfUpTo242BytesIsQueued) {
    LogCapture log;
    EXPECT_TRUE(controller.QueueApplicationData(Record(242)));
    EXPECT_FALSE(controller.QueueApplicationData(Record(243)));
    EXPECT_TRUE(log.Contains("Cannot queue packet of 243 bytes, too long"));
    EXPECT_EQ(controller.appQueue.size(), 1u);
}

// Sixteen requests fill the queue through the database path, so each record also gets a
// downlink_queue row.
TEST_F(TransmitQueueTest, FullQueueRefusesDataButMakesRoomForAJoinAccept) {
    std::vector<int64_t> rows;
    for (int i = 0; i < 16; ++i) {
        Json::Value request = JsonObject({{"deveui", TestDevEui}, {"data", "AQI="}, {"data_size", 2}, {"port", 2}});
        int64_t row = 0;
        ASSERT_TRUE(QueueApplicationDownlink(device, request, row));
        rows.push_back(row);
    }
    controller.heldFrame.Assign(reinterpret_cast<const uint8_t*>("\x60\x01"), 2);
    LogCapture log;
    EXPECT_FALSE(controller.QueueApplicationData(Record(2)));
    EXPECT_TRUE(log.Contains("Application Data Queue at max capacity"));
    EXPECT_EQ(controller.heldFrame.length, 2);

    // A join accept is admitted despite the full queue. It goes to the front, the last record
    // (rows[15]) and its database row are dropped, and the held frame is discarded. Sixteen rows
    // minus that one leaves 15.
    EXPECT_TRUE(controller.QueueApplicationData(Record(17, true)));
    EXPECT_EQ(controller.appQueue.size(), 16u);
    EXPECT_EQ(controller.appQueue.front().isJoinAccept, 1);
    EXPECT_EQ(controller.appQueue.back().recordId, rows[14]);
    EXPECT_EQ(controller.heldFrame.length, 0);
    EXPECT_EQ(Rows("SELECT count(*) FROM downlink_queue WHERE id = " + std::to_string(rows[15]) + ";"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Rows("SELECT count(*) FROM downlink_queue;"), std::vector<std::string>{"15"});
}

// Each case starts from a cleared controller and sets one condition. It checks both the verdict
// and the "Nothing to transmit" log line, which must appear exactly when the frame is not ready.
TEST_F(TransmitQueueTest, ReadinessNamesEveryReasonForADownlink) {
    struct Case {
        const char* name;
        std::function<void(DeviceTransmitController&, Device&)> set;
        bool ready;
    };
    const Case cases[] = {
        {"nothing", [](DeviceTransmitController&, Device&) {}, false},
        {"held frame",
         [](DeviceTransmitController& c, Device&) {
             c.heldFrame.Assign(reinterpret_cast<const uint8_t*>("\xa0"), 1);
             c.appQueue.emplace_back();
         },
         true},
        // Sent in this attempt already: only a retry sends it again.
        {"held frame on the air",
         [](DeviceTransmitController& c, Device&) {
             c.heldFrame.Assign(reinterpret_cast<const uint8_t*>("\xa0"), 1);
             c.appQueue.emplace_back();
             c.appQueue.back().airEndTime = 1;
         },
         false},
        {"ADRACKReq", [](DeviceTransmitController& c, Device&) { c.adrAckRequested = 1; }, true},
        {"confirmed uplink", [](DeviceTransmitController& c, Device&) { c.uplinkConfirmed = 1; }, true},
        {"queue", [](DeviceTransmitController& c, Device&) { c.appQueue.emplace_back(); }, true},
        {"channel-mask batch",
         [](DeviceTransmitController& c, Device&) {
             const uint8_t batch[5] = {0x03, 0x30, 0x02, 0x00, 0x71};
             c.adr.SetCustomPayload(batch, sizeof batch);
         },
         true},
        {"setting answered", [](DeviceTransmitController&, Device& d) { d.settingsConfirmed = true; }, true},
        // The device waits for this answer before it switches to class B.
        {"PingSlotInfoAns", [](DeviceTransmitController& c, Device&) { c.pingSlotInfo.SetPending(); }, true},
        // This one goes out only beside something else.
        {"DlChannelReq", [](DeviceTransmitController& c, Device&) { c.downlinkChannel.SetPending(); }, false},
    };
    for (const Case& c : cases) {
        // The same controller is reused each round, so every field a case may set is reset first.
        // Otherwise one case's reason would carry into the next.
        DeviceTransmitController& fresh = device->transmitController;
        fresh.heldFrame.length = 0;
        fresh.adrAckRequested = fresh.uplinkConfirmed = 0;
        fresh.appQueue.clear();
        fresh.adr.ClearCustomPayload();
        device->settingsConfirmed = false;
        fresh.downlinkChannel.ClearPending();
        fresh.pingSlotInfo.ClearPending();
        c.set(fresh, *device);
        LogCapture log;
        EXPECT_EQ(fresh.IsFrameReadyToTransmit(AnswerEntry()), c.ready) << c.name;
        EXPECT_EQ(log.Contains("|FRAME-TX|Nothing to transmit"), !c.ready) << c.name;
    }
    // Each pending MAC command is a reason of its own.
    for (OptionController* command : std::initializer_list<OptionController*>{
             &controller.deviceTime, &controller.linkCheck, &controller.ping, &controller.pingSlotChannel, &controller.beaconFrequency,
             &controller.dutyCycle, &controller.rxParamSetup, &controller.txParamSetup, &controller.rxTimingSetup,
             &controller.deviceStatus, &controller.uplinkChannel}) {
        // downlinkChannel and pingSlotInfo are cleared each round so that only `command` can make
        // the frame ready. The command is cleared again afterwards, so the next round starts
        // clean.
        controller.downlinkChannel.ClearPending();
        controller.pingSlotInfo.ClearPending();
        command->SetPending();
        EXPECT_TRUE(controller.IsFrameReadyToTransmit(AnswerEntry()));
        command->ClearPending();
    }
}

// The queue starts with a data record plus a join accept at its front.
TEST_F(TransmitQueueTest, AcknowledgementWhileAJoinAcceptIsLoadedLeavesTheQueue) {
    controller.appQueue.push_back(Record(2));
    controller.QueueApplicationData(Record(17, true));
    // Copies the front join accept, 17 bytes, into heldFrame.
    controller.LoadJoinAccept();
    EXPECT_EQ(controller.heldFrame.length, 17);
    EXPECT_EQ(controller.heldFrame.bytes[0], 0x20);
    // The acknowledgement removes the join accept and its held frame and resets frameIsJoinAccept.
    // The data record stays, and no "cleared" event is published.
    controller.LoraAcknowledgeReceived();
    EXPECT_EQ(controller.appQueue.size(), 1u);
    EXPECT_EQ(controller.heldFrame.length, 0);
    EXPECT_EQ(controller.frameIsJoinAccept, 0);
    EXPECT_TRUE(Payloads(TakeEvents(), "cleared").empty());
}

TEST_F(TransmitQueueTest, UnschedulingGivesUpTheHeadsPlanOrItsJoinAccept) {
    // Empty queue: only the answer flags change; attempts count frames that
    // were sent, and the frame given up never was.
    controller.heldFrame.Assign(reinterpret_cast<const uint8_t*>("\xa0"), 1);
    controller.uplinkConfirmed = controller.adrAckRequested = 1;
    controller.attempts = 2;
    controller.UnscheduleFrame();
    EXPECT_EQ(controller.uplinkConfirmed, 0);
    EXPECT_EQ(controller.adrAckRequested, 0);
    EXPECT_EQ(controller.attempts, 2);
    EXPECT_EQ(controller.heldFrame.length, 1);

    // A head with a planned windowTime of 5000 loses the plan and the held frame but stays queued.
    Lora::FrameApplicationData planned = Record(2);
    planned.windowTime = 5000;
    controller.appQueue.push_back(planned);
    controller.UnscheduleFrame();
    EXPECT_EQ(controller.appQueue.front().windowTime, 0u);
    EXPECT_EQ(controller.heldFrame.length, 0);

    // With a join accept at the front, unscheduling drops it and logs the fact, leaving the data
    // record as the only entry.
    controller.QueueApplicationData(Record(17, true));
    LogCapture log;
    controller.UnscheduleFrame();
    EXPECT_TRUE(log.Contains("Cannot unschedule join response, tossing packet"));
    EXPECT_EQ(controller.appQueue.size(), 1u);
    EXPECT_EQ(controller.appQueue.front().isJoinAccept, 0);
}

TEST_F(TransmitQueueTest, BestGatewayIsTheFirstToHearANewUplinkOrBetterInBoth) {
    // The first copy of FCnt 5 makes gateway A best at SNR 50, RSSI -60.
    Copy(GatewayA, 5, 50, -60, 1000000);
    EXPECT_EQ(Best(), GatewayA);
    // Better SNR but worse RSSI: the first gateway stays best.
    Copy(GatewayB, 5, 80, -70, 1000100, true);
    EXPECT_EQ(Best(), GatewayA);
    // Better in both.
    Copy(GatewayB, 5, 80, -50, 1000200, true);
    EXPECT_EQ(Best(), GatewayB);
    // The next uplink takes the lead even when weaker.
    Copy(GatewayA, 6, -100, -120, 3000000);
    EXPECT_EQ(Best(), GatewayA);
    // After the counter rolled over only time or signal tells a new uplink.
    controller.bestGateway.entries[0].fcnt = 65535;
    Copy(GatewayB, 0, -110, -125, 3500000);
    EXPECT_EQ(Best(), GatewayA);
    Copy(GatewayB, 1, -110, -125, 4600000);
    EXPECT_EQ(Best(), GatewayB);
}

TEST_F(TransmitQueueTest, EleventhGatewayTakesTheWeakestEntryThatIsNotBest) {
    for (uint64_t i = 0; i < 10; ++i) {
        // Ten gateways fill the table. 0x103 gets SNR -200 as the weakest, and later copies share
        // RSSI -80, so none is better in both.
        Copy(0x100 + i, 5, static_cast<int16_t>(i == 3 ? -200 : 10 * i), -80, 1000000, i > 0);
    }
    // A stronger repeat from 0x100 keeps it best.
    Copy(0x100, 5, 95, -70, 1000000, true);
    ASSERT_EQ(Best(), 0x100u);
    // The eleventh gateway replaces entry 3, the weakest, and never the best entry. bestIndex must
    // still point inside the ten slots.
    Copy(0x200, 5, 0, -90, 1000000, true);
    EXPECT_EQ(controller.bestGateway.entries[3].gatewayEui, 0x200u);
    EXPECT_EQ(Best(), 0x100u);
    EXPECT_GE(controller.bestGateway.bestIndex, 0);
    EXPECT_LT(controller.bestGateway.bestIndex, 10);
}

TEST_F(TransmitQueueTest, OnlyTheFirstCopyWithAckAcknowledges) {
    controller.appQueue.push_back(Record(2));
    controller.heldFrame.Assign(reinterpret_cast<const uint8_t*>("\xa0\x01"), 2);
    // A duplicate copy with the ACK flag clears the held frame but leaves the record queued and
    // publishes no packet_ack.
    Copy(GatewayA, 5, 50, -60, 1000000, true, AckBit);
    EXPECT_TRUE(Payloads(TakeEvents(), "packet_ack").empty());
    EXPECT_EQ(controller.heldFrame.length, 0);
    EXPECT_EQ(controller.appQueue.size(), 1u);

    controller.heldFrame.Assign(reinterpret_cast<const uint8_t*>("\xa0\x01"), 2);
    // A new uplink (FCnt 6) with the ACK flag pops the record. It reports seqn 7 from the
    // fixture's downlink counter, with id 0.
    Copy(GatewayA, 6, 50, -60, 3000000, false, AckBit);
    EXPECT_EQ(Payloads(TakeEvents(), "packet_ack"), std::vector<std::string>{"{\"seqn\":7, \"id\": 0}"});
    EXPECT_TRUE(controller.appQueue.empty());
}

// A delay counts from each gateway's counter, across its wrap; a small
// concentrator time (just after the wrap) is a time, not a delay.
TEST_F(TransmitQueueTest, DelayFromTheGatewayCounterAndTimesJustAfterTheWrap) {
    Copy(GatewayA, 5, 50, -60, 1000000);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(GatewayA);
    // Sets gateway A's 32-bit counter to 950,000 µs before its wrap at 2^32, as of now.
    // Concentrator time 50000 then lies 1,000,000 µs ahead, matching `due` at now + 1000 ms. The
    // booking covers 50000 to 150000.
    gateway->SetCounterReference(4294967296u - 950000, MonotonicMs());
    // Gateway A is booked at concentrator time 50000 for 100 ms, a minute ahead in server time.
    ScheduleTransmission(ScheduledTransmissions(), 0x1234, GatewayA, MonotonicMs() + 60000, 50000, 1, 100, 0, 0);
    const uint64_t due = MonotonicMs() + 1000;
    // Concentrator time 50000 falls inside the booking, so no gateway is returned (0).
    EXPECT_EQ(controller.ReserveGatewaySlot(0, due, 50000, 50, 868100000, 0), 0u);
    // Counted from the gateway's counter now, a 1000 ms delay lands at 50000 µs, inside the
    // booking. A 1101 ms delay lands at 151000 µs, past the booking's end at 150000, so A is
    // granted.
    EXPECT_EQ(controller.ReserveGatewaySlotAfter(0, due, 1000, 50, 868100000, 0), 0u);
    EXPECT_EQ(controller.ReserveGatewaySlotAfter(0, due, 1101, 50, 868100000, 0), GatewayA);
    // 150001 is taken as a concentrator time just after the wrap, not a delay. It is past the
    // booking, so A is granted.
    EXPECT_EQ(controller.ReserveGatewaySlot(0, due, 150001, 50, 868100000, 0), GatewayA);
}

}  // namespace
