// A class C multicast group's record on each of its gateways in turn: the
// plan, a turn that must wait for the air, and the drop that names a gateway
// that cannot carry the record.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Database/NetworkStatistics.h"
#include "Device/Device.h"
#include "Device/DeviceTransmitController.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint64_t MulticastFirstOffsetMs = 750;
constexpr uint64_t MulticastLastOffsetMs = 4999;
constexpr uint32_t LocalHost = 0x7F000001;

bool IsLocalGateway(uint64_t eui) {
    std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
    return HostOrderAddress(Gateways().GetAddress(eui)) == LocalHost;
}

}  // namespace

bool DeviceTransmitController::ScheduleMulticast(Lora::FrameApplicationData& record, uint32_t frequency,
                                                 uint32_t airtimeMs) {
    const std::string& devEui = device.session.deveui.text;
    const std::vector<uint64_t> gateways = Gateways().Euis();
    LOG_DEBUG("ED:%s|Schedule multicast downlink %d gateways", devEui.c_str(), static_cast<int>(gateways.size()));
    if (gateways.empty()) return false;
    // The frame of an earlier record is not sent for this one.
    ResetFrameState();
    record.multicastSent = 0;
    record.multicastReplans = 0;

    const auto airtime = static_cast<int32_t>(airtimeMs);
    // Forwarders on this machine count as one gateway: the first with a slot.
    bool localGatewayUsed = false;
    uint64_t localRefused = 0;
    std::vector<uint64_t> refused;
    for (uint64_t eui : gateways) {
        const GatewayMemoryList::Pointer gateway = Gateways().Find(eui);
        if (!gateway) continue;
        // Only the gateways of the group's table carry its frame.
        if (bestGateway.Find(eui) == nullptr) continue;
        if (gateway->LastSeenMs() == 0) {
            LOG_DEBUG("Gateway has not been seen since server start");
            continue;
        }
        const bool local = IsLocalGateway(eui);
        if (local && localGatewayUsed) continue;
        // Each gateway's turn where its own air is free, clear of the turns
        // planned on the others: a gateway whose air is taken for seconds
        // does not push the free ones behind its late turn.
        const std::optional<GroupSlot> slot = FindTurnSlot(*gateway, airtime, frequency);
        if (!slot) {
            LOG_DEBUG("ED:%s|SCHED-FAIL|Scheduled slot was not available", devEui.c_str());
            if (!local) {
                refused.push_back(eui);
            } else if (localRefused == 0) {
                localRefused = eui;
            }
            continue;
        }
        localGatewayUsed = localGatewayUsed || local;
        LOG_INFO("ED:%s|SCHED-CLASS-C|GW:%s|NS TMST: %llu ADJ: %lu GW TMST: %llu DUR: %lu", devEui.c_str(),
                 U64ToHex(eui, 16, '-').c_str(), static_cast<unsigned long long>(slot->dueMs),
                 static_cast<unsigned long>(slot->offsetMs), static_cast<unsigned long long>(slot->gatewayTime),
                 static_cast<unsigned long>(airtimeMs));
        ++record.multicastPending;
        BookGroupTurn(record, eui, *slot, airtime);
    }
    // A record no gateway can carry waits for one (the group's time-out);
    // one that goes out names the gateways that cannot carry it.
    if (record.multicastPending == 0) return false;
    if (!localGatewayUsed && localRefused != 0) refused.push_back(localRefused);
    for (uint64_t eui : refused) TellGroupTurnDropped(eui, record.recordId);
    return true;
}

std::optional<DeviceTransmitController::GroupSlot> DeviceTransmitController::FindTurnSlot(Gateway& gateway,
                                                                                          int32_t airtimeMs,
                                                                                          uint32_t frequencyHz) {
    const uint64_t now = MonotonicMs();
    for (uint64_t offset : TurnOffsets(gateway, now)) {
        // The slot is tested and booked at the gateway's counter time of a
        // hand-over `offset` ms from now, both from the one reading of the
        // clock: a turn's air lies where its offset puts it.
        const uint64_t gatewayTime = CounterTimeAt(gateway, now + offset + TurnAirLeadMs());
        if (!TurnKeepsAirOrder(AirTimeOf(gateway.Eui(), now + offset, gatewayTime, 0, airtimeMs))) continue;
        // Only now: an admitted slot displaces the answers that give way to it.
        if (gateway.CheckTransmission(now + offset, gatewayTime, airtimeMs, frequencyHz, 0))
            return GroupSlot{now + offset, offset, gatewayTime};
    }
    return std::nullopt;
}

uint64_t DeviceTransmitController::TurnAirLeadMs() { return NetworkLeadTimeMs + GatewayDelayExtraMs; }

std::vector<uint64_t> DeviceTransmitController::TurnOffsets(const Gateway& gateway, uint64_t nowMs) const {
    std::vector<uint64_t> offsets;
    for (uint64_t offset = MulticastFirstOffsetMs; offset <= MulticastLastOffsetMs; offset += OffsetStepMs)
        offsets.push_back(offset);
    // Where this gateway's air starts the spacing after each of the record's
    // turns leaves the air: a free gateway follows the turn before it
    // closely, and one the other turns crowd out of the offsets above still
    // finds a slot after them. Taken from the turn's air as it stands now,
    // which a moved reference of its gateway may have shifted since its plan.
    for (const ScheduledTransmission& turn : ScheduledTransmissions().LiveEntries(device.key)) {
        if (turn.window != Lora::WindowRx2ClassC) continue;
        const uint64_t startMs =
            AirTimeOf(turn.gatewayEui, turn.dueTimeMs, turn.gatewayTime, turn.gpsTime, turn.timeOnAirMs).endMs +
            OffsetStepMs;
        // A gateway with no counter time sends at its hand-over.
        const uint64_t leadMs = CounterTimeAt(gateway, startMs) != 0 ? TurnAirLeadMs() : 0;
        if (startMs > nowMs + leadMs + MulticastFirstOffsetMs) offsets.push_back(startMs - leadMs - nowMs);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

bool DeviceTransmitController::TurnKeepsAirOrder(const FrameAirTime& frame) const {
    if (!KeepsAirOrder(frame)) return false;
    // The spacing of the group's turns also after the frame before: a
    // gateway's reference may move between plan and hand-over.
    FrameAirTime spaced = frame;
    spaced.startMs = frame.startMs > OffsetStepMs ? frame.startMs - OffsetStepMs : 0;
    spaced.counterStartUs = ConcentratorTime(frame.counterStartUs - 1000 * OffsetStepMs);
    return InAirOrder(lastFrame, spaced) && IsClearOfGroupTurns(frame);
}

bool DeviceTransmitController::IsClearOfGroupTurns(const FrameAirTime& frame) const {
    // The record's turns are one frame from several gateways: two on the air
    // at once would reach the group's devices as neither.
    for (const ScheduledTransmission& turn : ScheduledTransmissions().LiveEntries(device.key)) {
        if (turn.window != Lora::WindowRx2ClassC) continue;
        const FrameAirTime other =
            AirTimeOf(turn.gatewayEui, turn.dueTimeMs, turn.gatewayTime, turn.gpsTime, turn.timeOnAirMs);
        if (frame.startMs < other.endMs + OffsetStepMs && other.startMs < frame.endMs + OffsetStepMs) return false;
    }
    return true;
}

void DeviceTransmitController::BookGroupTurn(Lora::FrameApplicationData& record, uint64_t gatewayEui,
                                             const GroupSlot& slot, int32_t airtimeMs) {
    record.useGpsTime = 0;
    record.transmitTime = slot.gatewayTime;
    record.windowTime = slot.dueMs;
    ScheduleTransmission(ScheduledTransmissions(), device.key, gatewayEui, slot.dueMs, slot.gatewayTime,
                         Lora::WindowRx2ClassC, airtimeMs, 0, 0);
}

bool DeviceTransmitController::IsGroupTurn(const ScheduledTransmission& entry) const {
    return device.session.multicast == 2 && entry.window == Lora::WindowRx2ClassC && !appQueue.empty() &&
           appQueue.front().multicastPending != 0;
}

bool DeviceTransmitController::GiveUpGroupTurn(const ScheduledTransmission& entry, bool waitForAir) {
    if (!IsGroupTurn(entry)) return false;
    Lora::FrameApplicationData& head = appQueue.front();
    // A frame built for this turn and not sent: the next turn builds its own.
    if (head.multicastSent == 0) ResetFrameState();
    if (waitForAir && PlanGroupTurnAgain(entry)) return true;
    TellGroupTurnDropped(entry.gatewayEui, head.recordId);
    if (--head.multicastPending == 0) EndGroupRecord();
    return true;
}

bool DeviceTransmitController::PlanGroupTurnAgain(const ScheduledTransmission& entry) {
    Lora::FrameApplicationData& head = appQueue.front();
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan == nullptr || head.multicastReplans >= MaxGroupTurnsPlannedAgain) return false;
    const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
    const GatewayMemoryList::Pointer gateway = Gateways().Find(entry.gatewayEui);
    if (!gateway || bestGateway.Find(entry.gatewayEui) == nullptr) return false;
    const uint32_t frequency = plan->DownlinkWindow(&device, false, 0, 0, Lora::WindowRx2).frequency;
    const std::optional<GroupSlot> slot = FindTurnSlot(*gateway, entry.timeOnAirMs, frequency);
    if (!slot) return false;
    LOG_INFO("ED:%s|SCHED-CLASS-C|GW:%s|Multicast turn planned again, NS TMST: %llu GW TMST: %llu",
             device.session.deveui.text.c_str(), U64ToHex(entry.gatewayEui, 16, '-').c_str(),
             static_cast<unsigned long long>(slot->dueMs), static_cast<unsigned long long>(slot->gatewayTime));
    ++head.multicastReplans;
    BookGroupTurn(head, entry.gatewayEui, *slot, entry.timeOnAirMs);
    return true;
}

void DeviceTransmitController::TellGroupTurnDropped(uint64_t gatewayEui, int32_t recordId) {
    const std::string& devEui = device.session.deveui.text;
    const std::string gatewayText = U64ToHex(gatewayEui, 16, '-');
    LOG_WARNING("ED:%s|SCHED-FAIL|GW:%s|Multicast downlink not carried by this gateway", devEui.c_str(),
                gatewayText.c_str());
    QueueMqttMessage(devEui, "packet_drop",
                     "{\"code\":104,\"message\":\"No gateway could carry packet\",\"gweui\":\"" + gatewayText +
                         "\",\"id\":" + std::to_string(recordId) + "}");
}

void DeviceTransmitController::NoteGroupTurnSent() {
    Lora::FrameApplicationData& head = appQueue.front();
    if (head.multicastSent < UINT8_MAX) ++head.multicastSent;
    if (--head.multicastPending == 0) EndGroupRecord();
}

void DeviceTransmitController::EndGroupRecord() {
    const std::string& devEui = device.session.deveui.text;
    const bool sent = appQueue.front().multicastSent != 0;
    RemoveHead(appQueue.front().recordId);
    ResetFrameState();
    if (!sent) {
        // Every gateway of the plan was told; the record counts as dropped.
        LOG_WARNING("ED:%s|SCHED-FAIL|Dropping multicast downlink, no gateway of its plan carried it",
                    devEui.c_str());
        ++networkStatistics.pkts_dropped;
    } else if (appQueue.empty()) {
        QueueMqttMessage(devEui, "cleared", nullptr, 0);
    }
}
