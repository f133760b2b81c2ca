#include <json/json.h>

#include <mutex>
#include <utility>

#include "Database/DatabaseMerge.h"
#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Device/ApplicationEvents.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Device/JoinAcceptHandOver.h"
#include "Device/JoinAcceptTiming.h"
#include "Device/MqttMessageQueue.h"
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

struct PlannedWindow {
    uint64_t gatewayTime = 0;
    uint64_t dueMs = 0;
    Lora::DownlinkWindowParameters parameters;
    int32_t airtimeMs = 0;
    uint64_t gateway = 0;
};

void PublishJoined(const Device& device, bool remote) {
    Json::Value joined(Json::objectValue);
    joined["appeui"] = device.session.appeui.text;
    joined["gweui"] = U64ToHex(CardEuiValue, 16, '-');
    joined["remote"] = remote;
    QueueMqttMessage(device.session.deveui.text, "joined", CompactJson(joined));
}

// The windows of a join accept of `size` bytes answering `frame`, timed
// from when the request was heard.
void PlanWindows(Device& device, const Lora::ReceivedFrame& frame, uint32_t size, PlannedWindow& rx1,
                 PlannedWindow& rx2) {
    const JoinAcceptTimes times = JoinRoad::AcceptTimesOf(frame);
    for (auto [window, planned] : {std::pair{JoinWindow::Rx1, &rx1}, std::pair{JoinWindow::Rx2, &rx2}}) {
        const JoinWindowTime at = JoinWindowAt(times, window);
        planned->dueMs = at.dueMs;
        planned->gatewayTime = at.gatewayTime;
    }

    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    const uint8_t uplinkDatarate =
        DatarateOfModulation(Lora::Modulation{frame.bandwidthKhz, static_cast<uint32_t>(frame.spreadingFactor)}, true);
    uint8_t number = 1;
    for (PlannedWindow* window : {&rx1, &rx2}) {
        if (plan != nullptr) window->parameters = plan->DownlinkWindow(&device, true, frame.frequencyHz, uplinkDatarate, number);
        window->airtimeMs = static_cast<int32_t>(
            AirtimeWithPaddingMs(window->parameters.spreadingFactor, size, window->parameters.bandwidth));
        if (window->parameters.frequency != 0) {
            window->gateway = DeviceTransmitController::ReserveAnswerSlot(
                frame.gatewayEui, window->dueMs, window->gatewayTime, window->airtimeMs, window->parameters.frequency);
        }
        ++number;
    }
}

void MarkWindow(Device& device, uint64_t dueMs) {
    auto& queue = device.transmitController.appQueue;
    if (!queue.empty()) queue.front().windowTime = dueMs;
}

// Books the accept into the first window still ahead, under the booking
// lock; None when it was dropped (no window, no gateway for RX2, or the node
// does not serve: it stopped serving while the join road ran, and its copy
// for the peer holds the session marked unsent).
JoinWindow PlanAccept(Device& device, const Lora::ReceivedFrame& frame, uint32_t size) {
    const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
    if (!NodeRole::IsActive()) {
        DropJoinAcceptOutOfService(device);
        return JoinWindow::None;
    }
    PlannedWindow rx1;
    PlannedWindow rx2;
    PlanWindows(device, frame, size, rx1, rx2);

    const std::string& devEui = device.session.deveui.text;
    const std::string addressText = U64ToHex(device.key, 8, '-');
    const JoinWindow window =
        FirstReachableJoinWindow(JoinRoad::AcceptTimesOf(frame), MonotonicMs(),
                                 !DeviceConfiguration::IsTrue("test", "disableRxJoin1") && rx1.gateway != 0,
                                 !DeviceConfiguration::IsTrue("test", "disableRxJoin2"));
    if (window == JoinWindow::Rx2 && rx2.gateway == 0) {
        ++networkStatistics.tx_joins_dropped;
        LOG_WARNING("Response packet dropped, could not schedule : %s", addressText.c_str());
        DropJoinAccept(device);
        return JoinWindow::None;
    }
    if (window != JoinWindow::None) {
        const bool first = window == JoinWindow::Rx1;
        const PlannedWindow& planned = first ? rx1 : rx2;
        LOG_INFO("ED:%s|SCHED-TX|Use RX%d TOA:%d ms", devEui.c_str(), first ? 1 : 2,
                 static_cast<int>(planned.airtimeMs));
        ScheduleTransmission(ScheduledTransmissions(), device.key, planned.gateway, planned.dueMs, planned.gatewayTime,
                             first ? 1 : 2, planned.airtimeMs, 0, 0);
        MarkWindow(device, planned.dueMs);
        ++(first ? networkStatistics.tx_joins_1st_wnd : networkStatistics.tx_joins_2nd_wnd);
        ++(first ? networkStatistics.pkts_1st_wnd : networkStatistics.pkts_2nd_wnd);
        return window;
    }
    ++networkStatistics.tx_joins_dropped;
    ++networkStatistics.pkts_dropped;
    LOG_WARNING("Response packet dropped, could not schedule, too late : %s", addressText.c_str());
    DropJoinAccept(device);
    return JoinWindow::None;
}

// When the request reached this node, on the real-time clock (ms since 1970).
uint64_t HeardUnixMs(const Lora::ReceivedFrame& frame) {
    const timespec now = Clock::Realtime();
    const uint64_t nowUnixMs =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    const uint64_t monotonicMs = MonotonicMs();
    const uint64_t sinceMs = monotonicMs > frame.receivedAtMs ? monotonicMs - frame.receivedAtMs : 0;
    return nowUnixMs > sinceMs ? nowUnixMs - sinceMs : 0;
}

}  // namespace

void Device::ScheduleJoinAccept(Device& device, Lora::ReceivedFrame& frame, bool remote) {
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

    device.SetUplinkCounter(0);
    device.session.nwk_down_counter = 0;
    device.SaveDownlinkState();
    device.transmitController.bestGateway.NewFrame(frame, false);
    device.duplicateReady = false;
    device.MarkJoinTime();
    if (ILoraDatabase* db = ProcessDatabase()) {
        db->AddUplinkPacket(frame, device.key, 0);
        db->SetUplinkCounter(device.key, 0);
    }

    // Air time of the join accept as queued: 17 or 33 bytes.
    const auto& queue = device.transmitController.appQueue;
    const uint32_t size = queue.empty() ? 0 : queue.front().length;
    LOG_INFO("ED:%s|JOIN-ACCEPT|DevAddr: %08X", devEui.c_str(), device.key);
    PublishJoined(device, remote);
    WithdrawEarlierJoinAccepts(device);
    const JoinWindow window = PlanAccept(device, frame, size);
    if (window == JoinWindow::None) return;
    device.active = true;
    if (ILoraDatabase* db = ProcessDatabase()) {
        DatabaseMerge::JoinAcceptWindow record;
        record.devNonce = ReadU16LittleEndian(frame.bytes + DevNonceOffset);
        record.heardUnixMs = HeardUnixMs(frame);
        record.rxWindow = window == JoinWindow::Rx1 ? 1 : 2;
        DatabaseMerge::RecordJoinAcceptWindow(db->GetSqlDb(), device.session.deveui,
                                              device.GetNetworkSessionKey().text, record);
    }
}
