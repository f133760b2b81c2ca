/*
 * Books, records and reschedules the join accept sent to one device. BookJoinAccept holds the
 * scheduled-transmission booking lock while it plans both receive windows from the request's
 * reception times. It then picks the first window still reachable and queues the accept on the
 * gateway that reserved a slot for it. The booking it returns carries either that window or a
 * refusal. ScheduleJoinAccept applies a booking to the device's counters, statistics, database
 * records and "joined" event. SayJoinAcceptUnplanned reports a refusal, WithdrawJoinAcceptBooking
 * undoes a booking, and MoveJoinAcceptToRx2 rebooks an accept that missed RX1 into RX2, keeping
 * the per-window counts in step.
 */
#include <json/json.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Database/DatabaseMerge.h"
#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Device/ApplicationEvents.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Device/HeardJoinRequests.h"
#include "Device/JoinAcceptBooking.h"
#include "Device/JoinAcceptHandOver.h"
#include "Device/JoinAcceptTiming.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "JoinRoad.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Clock.h"
#include "Utilities/HexCodec.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Where the DevNonce lies in a join request.
constexpr size_t DevNonceOffset = 17;
// RX2 opens 1000 ms after RX1. This is applied to the monotonic due time and, multiplied by 1000
// into microseconds, to the gateway counter.
constexpr uint64_t Rx2AfterRx1Ms = 1000;

// Result of PlanWindow. dueMs is on the monotonic clock and gatewayTime on the concentrator
// counter; a gateway of 0 means no gateway reserved a slot for the window.
struct PlannedWindow {
    uint64_t gatewayTime = 0;
    uint64_t dueMs = 0;
    Lora::DownlinkWindowParameters parameters;
    int32_t airtimeMs = 0;
    uint64_t gateway = 0;
};

// Published on the DevEUI's topic, with this node's card EUI as the gateway and whether a remote
// answer was taken.
void PublishJoined(const Device& device, bool remote) {
    Json::Value joined(Json::objectValue);
    joined["appeui"] = device.session.appeui.text;
    joined["gweui"] = U64ToHex(CardEuiValue, 16, '-');
    joined["remote"] = remote;
    QueueMqttMessage(device.session.deveui.text, "joined", CompactJson(joined));
}

// Window `number` (1 or 2) at `at` of a join accept of `size` bytes
// answering the request as `heard` by its gateway: its channel and datarate,
// its time on air, and the gateway when that one has room for it (else 0).
PlannedWindow PlanWindow(Device& device, const DeviceTransmitController::GatewayReception& heard, JoinWindowTime at,
                         uint8_t number, uint32_t size) {
    PlannedWindow window;
    window.dueMs = at.dueMs;
    window.gatewayTime = at.gatewayTime;
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    // The uplink datarate comes from the reception's bandwidth and spreading factor; the plan maps
    // it, with the window number, to the downlink channel and datarate.
    const uint8_t uplinkDatarate = DatarateOfModulation(Lora::Modulation{heard.bandwidth, heard.spreadingFactor}, true);
    // Without a current channel plan, the parameters keep their defaults.
    if (plan != nullptr) window.parameters = plan->DownlinkWindow(&device, true, heard.frequency, uplinkDatarate, number);
    // The padded airtime serves both the slot reservation and the later ScheduleTransmission call,
    // so both reserve the same length of time.
    window.airtimeMs = static_cast<int32_t>(
        AirtimeWithPaddingMs(window.parameters.spreadingFactor, size, window.parameters.bandwidth));
    // A zero frequency means the plan gave no channel: no slot is reserved and gateway stays 0,
    // which callers read as no room.
    if (window.parameters.frequency != 0) {
        window.gateway = DeviceTransmitController::ReserveAnswerSlot(heard.gatewayEui, window.dueMs, window.gatewayTime,
                                                                     window.airtimeMs, window.parameters.frequency);
    }
    return window;
}

// Stamps only the front entry of the device's application queue; an empty queue is left untouched.
void MarkWindow(Device& device, uint64_t dueMs) {
    auto& queue = device.transmitController.appQueue;
    if (!queue.empty()) queue.front().windowTime = dueMs;
}

// Counts one transmitted join and one packet against the window; any window other than Rx1 is
// counted as the second.
void CountWindow(JoinWindow window) {
    const bool first = window == JoinWindow::Rx1;
    ++(first ? networkStatistics.tx_joins_1st_wnd : networkStatistics.tx_joins_2nd_wnd);
    ++(first ? networkStatistics.pkts_1st_wnd : networkStatistics.pkts_2nd_wnd);
}

// Any value other than Rx1, None included, gives 2.
uint8_t WindowNumber(JoinWindow window) { return window == JoinWindow::Rx1 ? 1 : 2; }

// When the request reached this node, on the real-time clock (ms since 1970).
uint64_t HeardUnixMs(const Lora::ReceivedFrame& frame) {
    // Maps the monotonic receivedAtMs onto the wall clock by subtracting the time since reception
    // from now. For example, nowUnixMs 50,000 with monotonic 10,000 and received 9,200 gives
    // 49,200. Both differences clamp at 0.
    const timespec now = Clock::Realtime();
    const uint64_t nowUnixMs =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    const uint64_t monotonicMs = MonotonicMs();
    const uint64_t sinceMs = monotonicMs > frame.receivedAtMs ? monotonicMs - frame.receivedAtMs : 0;
    return nowUnixMs > sinceMs ? nowUnixMs - sinceMs : 0;
}

}  // namespace

// Applies a made booking to the device. It marks a receive window pending, counts the accepted
// join, restarts the session counters, records the uplink and the chosen window in the database,
// and publishes "joined".
void Device::ScheduleJoinAccept(Device& device, Lora::ReceivedFrame& frame, bool remote,
                                const JoinAcceptBooking& booked) {
    const std::string& devEui = device.session.deveui.text;
    device.rxWindowPending = true;
    ++networkStatistics.rx_joins_ok;
    ++networkStatistics.rx_pkts;
    LOG_INFO("ED:%s|JOINREQ-OK|JOINS: %lu UP: %lu", devEui.c_str(),
             static_cast<unsigned long>(networkStatistics.rx_joins.load()),
             static_cast<unsigned long>(networkStatistics.rx_pkts.load()));
    ++device.pktsUp;
    if (std::shared_ptr<Gateway> gateway = Gateways().Find(frame.gatewayEui)) ++gateway->counters.uplinksOk;
    frame.isJoinAccept = 1;

    // A join restarts both frame counters at 0, and the downlink state is saved before the
    // database rows are written.
    device.SetUplinkCounter(0);
    device.session.nwk_down_counter = 0;
    device.SaveDownlinkState();
    // The receiving gateway's reception goes into the best-gateway table that the accept's
    // transmission is timed against.
    device.transmitController.bestGateway.NewFrame(frame, false);
    // Booked through another gateway that heard the request: the accept is
    // timed on that one's counter.
    if (booked.through.radio.gatewayEui != frame.gatewayEui)
        device.transmitController.bestGateway.AddJoinRequestCopy(booked.through.radio);
    device.duplicateReady = false;
    device.MarkJoinTime();
    if (ILoraDatabase* db = ProcessDatabase()) {
        // The uplink is stored under the device's DevAddr key with counter 0.
        db->AddUplinkPacket(frame, device.key, 0);
        db->SetUplinkCounter(device.key, 0);
    }

    LOG_INFO("ED:%s|JOIN-ACCEPT|DevAddr: %08X", devEui.c_str(), device.key);
    PublishJoined(device, remote);
    WithdrawEarlierJoinAccepts(device);
    MarkWindow(device, booked.dueMs);
    device.active = true;
    if (ILoraDatabase* db = ProcessDatabase()) {
        DatabaseMerge::JoinAcceptWindow record;
        // The DevNonce is read little-endian from the request bytes. The record also holds the
        // wall-clock time heard and the window number, 1 or 2.
        record.devNonce = ReadU16LittleEndian(frame.bytes + DevNonceOffset);
        record.heardUnixMs = HeardUnixMs(frame);
        record.rxWindow = WindowNumber(booked.window);
        DatabaseMerge::RecordJoinAcceptWindow(db->GetSqlDb(), device.session.deveui,
                                              device.GetNetworkSessionKey().text, record);
    }
}

JoinAcceptBooking BookJoinAccept(Device& device, const JoinReception& heard, uint32_t size) {
    // Planning, slot reservation and scheduling happen under one lock, so two bookings cannot take
    // the same gateway slot between check and schedule.
    const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
    JoinAcceptBooking booked;
    booked.through = heard;
    if (!NodeRole::IsActive()) {
        booked.refusal = JoinAcceptRefusal::OutOfService;
        return booked;
    }
    const JoinAcceptTimes times = heard.Times();
    // Both windows are planned, and each reserves its slot, before either is chosen.
    const PlannedWindow rx1 = PlanWindow(device, heard.radio, JoinWindowAt(times, JoinWindow::Rx1), 1, size);
    const PlannedWindow rx2 = PlanWindow(device, heard.radio, JoinWindowAt(times, JoinWindow::Rx2), 2, size);
    // RX1 qualifies only when the test switch is off and a gateway had room. RX2 qualifies
    // regardless of room, so an RX2 with no gateway ends as NoGateway rather than TooLate.
    const JoinWindow window =
        FirstReachableJoinWindow(times, MonotonicMs(),
                                 !DeviceConfiguration::IsTrue("test", "disableRxJoin1") && rx1.gateway != 0,
                                 !DeviceConfiguration::IsTrue("test", "disableRxJoin2"));
    // Neither window is still ahead of now, so the accept is refused as TooLate.
    if (window == JoinWindow::None) {
        booked.refusal = JoinAcceptRefusal::TooLate;
        return booked;
    }
    const PlannedWindow& planned = window == JoinWindow::Rx1 ? rx1 : rx2;
    if (planned.gateway == 0) {
        booked.refusal = JoinAcceptRefusal::NoGateway;
        return booked;
    }
    LOG_INFO("ED:%s|SCHED-TX|Use RX%d TOA:%d ms", device.session.deveui.text.c_str(), WindowNumber(window),
             static_cast<int>(planned.airtimeMs));
    ScheduleTransmission(ScheduledTransmissions(), device.key, planned.gateway, planned.dueMs, planned.gatewayTime,
                         WindowNumber(window), planned.airtimeMs, 0, 0);
    // Counted only once the transmission is scheduled; refusals are counted by
    // SayJoinAcceptUnplanned.
    CountWindow(window);
    booked.window = window;
    booked.dueMs = planned.dueMs;
    booked.gatewayTime = planned.gatewayTime;
    booked.gateway = planned.gateway;
    booked.airtimeMs = planned.airtimeMs;
    return booked;
}

// Every refusal counts a dropped join. NoGateway stops there, while any other refusal also counts
// a dropped packet and logs as too late.
void SayJoinAcceptUnplanned(const JoinAcceptBooking& booking, uint32_t devAddr) {
    const std::string addressText = U64ToHex(devAddr, 8, '-');
    ++networkStatistics.tx_joins_dropped;
    if (booking.refusal == JoinAcceptRefusal::NoGateway) {
        LOG_WARNING("Response packet dropped, could not schedule : %s", addressText.c_str());
        return;
    }
    ++networkStatistics.pkts_dropped;
    LOG_WARNING("Response packet dropped, could not schedule, too late : %s", addressText.c_str());
}

void WithdrawJoinAcceptBooking(const JoinAcceptBooking& booking, uint32_t devAddr) {
    // A booking without a window has nothing scheduled to remove.
    if (booking.window == JoinWindow::None) return;
    const uint8_t window = WindowNumber(booking.window);
    // The window count falls only when Withdraw reports that it removed an entry, so a repeated
    // withdrawal does not undercount.
    if (ScheduledTransmissions().Withdraw(devAddr, booking.dueMs, window) != 0) TakeBackJoinWindowCount(window);
}

// Returns false when the queue front is not a join accept, when the RX1 gateway is absent from the
// best-gateway table, or when RX2 is disabled. Otherwise the first candidate whose RX2 is still
// ahead and has room gets the accept.
bool MoveJoinAcceptToRx2(Device& device, uint64_t gatewayEui, uint64_t rx1DueMs, uint64_t rx1GatewayTime,
                         uint64_t nowMs) {
    DeviceTransmitController::BestGatewayChannel& table = device.transmitController.bestGateway;
    const auto& queue = device.transmitController.appQueue;
    const DeviceTransmitController::GatewayReception* heard = table.Find(gatewayEui);
    if (queue.empty() || queue.front().isJoinAccept == 0 || heard == nullptr ||
        DeviceConfiguration::IsTrue("test", "disableRxJoin2"))
        return false;
    // RX1's gateway first, at RX2's time after its RX1 booking; then every
    // other gateway that heard the request, at RX2's time after its own
    // reception.
    std::vector<std::pair<DeviceTransmitController::GatewayReception, JoinWindowTime>> ways{
        {*heard, JoinWindowTime{rx1DueMs + Rx2AfterRx1Ms, ConcentratorTime(rx1GatewayTime + Rx2AfterRx1Ms * 1000)}}};
    for (const JoinReception& copy : HeardJoins().ReceptionsOfAnswer(device.key, gatewayEui, rx1DueMs)) {
        // The RX1 gateway is already first in the list, so its copy is skipped here.
        if (copy.radio.gatewayEui != gatewayEui) ways.emplace_back(copy.radio, JoinWindowAt(copy.Times(), JoinWindow::Rx2));
    }
    // The lock is taken only after candidates are gathered and is held across planning and
    // scheduling.
    const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
    for (const auto& [radio, at] : ways) {
        // A candidate whose RX2 time has already passed is skipped.
        if (at.dueMs <= nowMs) continue;
        const PlannedWindow rx2 = PlanWindow(device, radio, at, 2, queue.front().length);
        if (rx2.gateway == 0) continue;
        const std::string& devEui = device.session.deveui.text;
        const std::string through =
            rx2.gateway == gatewayEui ? std::string() : ", through GW:" + U64ToHex(rx2.gateway, 16, '-');
        LOG_WARNING("ED:%s|SCHED-TX|Join Accept missed its RX1 hand-over by %llu ms, moved to RX2%s", devEui.c_str(),
                    static_cast<unsigned long long>(nowMs - rx1DueMs), through.c_str());
        LOG_INFO("ED:%s|SCHED-TX|Use RX2 TOA:%d ms", devEui.c_str(), static_cast<int>(rx2.airtimeMs));
        // The accept is timed on that gateway's counter from its reception.
        if (rx2.gateway != gatewayEui) table.AddJoinRequestCopy(radio);
        ScheduleTransmission(ScheduledTransmissions(), device.key, rx2.gateway, rx2.dueMs, rx2.gatewayTime, 2,
                             rx2.airtimeMs, 0, 0);
        MarkWindow(device, rx2.dueMs);
        // Moves the count from window 1 to window 2, since the RX1 booking was counted earlier.
        TakeBackJoinWindowCount(1);
        CountWindow(JoinWindow::Rx2);
        if (ILoraDatabase* db = ProcessDatabase())
            DatabaseMerge::MoveJoinAcceptWindow(db->GetSqlDb(), device.session.deveui,
                                                device.GetNetworkSessionKey().text, 2);
        return true;
    }
    return false;
}
