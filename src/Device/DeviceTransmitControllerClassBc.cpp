// Downlinks the server starts itself: class B ping slots, class C windows and
// class C multicast (its turns on each gateway: DeviceTransmitControllerGroupTurns.cpp),
// with their retries, back-off and drop after the retries.

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Database/NetworkStatistics.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Device/DeviceTransmitController.h"
#include "Device/MqttMessageQueue.h"
#include "Device/PingSlots.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint64_t SettingsCheckIntervalMs = 5000;
constexpr int32_t JitterRangeMs = 1000;
constexpr uint32_t Preamble = 8;
constexpr uint32_t EmptyAnswerSize = 13;
constexpr uint32_t BeaconPeriodsSearched = 4;
constexpr uint64_t PingSlotHandOverMarginMs = 2;
constexpr uint64_t ClassCFirstOffsetMs = 1000;
constexpr uint64_t ClassCLastOffsetMs = 5250;

uint32_t BandwidthCode(uint32_t bandwidth) {
    if (bandwidth == 250) return 1;
    if (bandwidth == 500) return 2;
    return 0;
}

}  // namespace

void DeviceTransmitController::CheckSessionUpdates(uint64_t nowMs) {
    if (nowMs - lastSettingsCheckMs <= SettingsCheckIntervalMs) return;
    device.CheckSessionSettings();
    if (device.IsSessionUpdatePending()) {
        const std::string plan = DeviceConfiguration::ChannelPlanName();
        const bool fixedChannels = plan == "US915" || plan == "AU915";
        if (device.IsMaxDutyCycleChanged()) dutyCycle.SetPending();
        if ((device.IsRx1DatarateOffsetChanged() || device.IsRx2DatarateChanged() || device.IsRx2FrequencyChanged()) &&
            !rxParamSetup.IsRefused(RxParamSetupValue()))
            rxParamSetup.SetPending();
        if (device.IsRx1DelayChanged()) rxTimingSetup.SetPending();
        if (device.IsBeaconFrequencyChanged()) beaconFrequency.SetPending();
        if ((device.IsClassB() || device.IsClassBActive()) &&
            (device.IsPingSlotDatarateChanged() || device.IsPingSlotFrequencyChanged()))
            pingSlotChannel.SetPending();
        if (IsTxParamSetupSupported() &&
            (device.IsMaxEirpChanged() || device.IsDownlinkDwellTimeChanged() || device.IsUplinkDwellTimeChanged()))
            txParamSetup.SetPending();
        if (!fixedChannels && device.IsUplinkChannelsChanged()) uplinkChannel.SetPending();
        if (!fixedChannels && device.IsDownlinkChannelsChanged()) downlinkChannel.SetPending();
    }
    lastSettingsCheckMs = MonotonicMs();
}

bool DeviceTransmitController::IsAnswerPending() const {
    if (!device.rxWindowPending) return false;
    const std::vector<ScheduledTransmission> booked = ScheduledTransmissions().LiveEntries(device.key);
    return std::any_of(booked.begin(), booked.end(), [](const ScheduledTransmission& entry) {
        return entry.window == Lora::WindowRx1 || entry.window == Lora::WindowRx2;
    });
}

bool DeviceTransmitController::IsRetryTimed(const Lora::FrameApplicationData& record) const {
    return !device.IsMulticast() && record.rxWindow == 0 && (device.IsClassC() || device.IsClassBActive());
}

void DeviceTransmitController::StartAttempt(uint64_t nowMs) {
    lastAttemptMs = nowMs;
    retryJitterMs = std::rand() % JitterRangeMs - JitterRangeMs / 2;
}

uint64_t DeviceTransmitController::JitteredMs(uint64_t timeoutMs) const {
    const int64_t shifted = static_cast<int64_t>(timeoutMs) + retryJitterMs;
    return shifted > 0 ? static_cast<uint64_t>(shifted) : 0;
}

uint64_t DeviceTransmitController::DropTimeOutStartMs(const Lora::FrameApplicationData& head) const {
    return head.airEndTime != 0 ? head.airEndTime : std::max(lastAttemptMs, head.windowTime);
}

void DeviceTransmitController::NoteHeadSent(const ScheduledTransmission& entry, uint64_t airEndMs) {
    if (appQueue.empty()) return;
    Lora::FrameApplicationData& head = appQueue.front();
    attempts = NextAttempt();
    // A class A answer is outside any class B/C plan: its time-out runs from
    // now, and the plan, which may no longer carry the record in this
    // attempt, gives its air back.
    if (!Lora::IsClassBcWindow(entry.window)) {
        StartAttempt(MonotonicMs());
        WithdrawPlan(head);
    }
    if (head.windowTime == 0) head.windowTime = entry.dueTimeMs;
    if (IsRetryTimed(head)) head.airEndTime = airEndMs;
}

uint8_t DeviceTransmitController::AllowedAttempts(const Lora::FrameApplicationData& record) {
    return std::max<uint8_t>(record.ackRetries, 1);
}

bool DeviceTransmitController::IsHeadOutOfAttempts() const {
    return !appQueue.empty() && appQueue.front().ack != 0 && attempts >= AllowedAttempts(appQueue.front());
}

uint8_t DeviceTransmitController::NextAttempt() const {
    return attempts < UINT8_MAX ? static_cast<uint8_t>(attempts + 1) : attempts;
}

void DeviceTransmitController::PrepareDownlink() {
    const uint64_t now = MonotonicMs();
    if (Lora::CurrentChannelPlan() == nullptr) return;
    CheckSessionUpdates(now);
    // Nothing to send or drop: the common case of every device, every pass.
    if (IsAnswerPending() || appQueue.empty()) return;
    if (DropUncarriedGroupRecord(now) || DropTooLongRecordsPastTheirWait(now)) return;
    Lora::FrameApplicationData& head = appQueue.front();
    if (now < PlanDueMs(head)) {
        if (now >= DropDueMs(head)) DropUnacknowledgedHead();
        return;
    }
    const uint64_t previousAttemptMs = lastAttemptMs;
    StartAttempt(now);
    head.windowTime = 0;
    head.airEndTime = 0;
    const size_t queued = appQueue.size();
    if (ScheduleClassBcDownlink(head)) {
        retryBackoffMs = InitialRetryBackoffMs;
        gatewayTime = head.transmitTime;
        gpsTime = 0;
        head.unplannedSince = 0;
    } else if (appQueue.size() < queued) {
        // Dropped as too long for the datarate: nothing was sent, so neither
        // the back-off nor the last attempt moves.
        lastAttemptMs = previousAttemptMs;
    } else {
        if (retryBackoffMs < MaxRetryBackoffMs) retryBackoffMs *= 2;
        if (device.IsMulticast() && head.unplannedSince == 0) head.unplannedSince = now;
    }
}

uint64_t DeviceTransmitController::PlanDueMs(const Lora::FrameApplicationData& head) const {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan == nullptr || device.GetUplinkCounter() == 0 || head.rxWindow != 0) return NeverMs;
    if (device.IsMulticast() && head.multicastPending != 0) return NeverMs;
    const bool classBActive = device.IsClassBActive();
    const bool classC = device.IsClassC();
    // After an attempt the back-off, and room for the longest frame at the
    // class B/C datarate.
    const uint8_t datarate = classBActive ? device.GetPingSlotDatarate() : device.GetRx2Datarate();
    const Lora::Modulation modulation = plan->DatarateToModulation(datarate);
    const uint64_t longestFrameMs =
        TimeOnAirMs(modulation.spreadingFactor, modulation.bandwidth, Preamble, plan->ChannelTableByte(datarate));
    const uint64_t backedOffMs = lastAttemptMs + retryBackoffMs + 2 * longestFrameMs + 1;
    // A multicast group counts as class A when it has no network profile;
    // its class is the group's own.
    const bool firstTransmission =
        head.windowTime == 0 && (!device.IsClassA() || device.IsMulticast() || classBActive);
    if (firstTransmission) return backedOffMs;
    if (!(classC || classBActive) || head.ack == 0 || attempts >= head.ackRetries) return NeverMs;
    const uint64_t attemptMs = AttemptStartMs(head);
    uint64_t retryMs = NeverMs;
    if (classC) retryMs = attemptMs + JitteredMs(device.GetClassCTimeout()) + 1;
    if (classBActive) retryMs = std::min(retryMs, attemptMs + JitteredMs(device.GetClassBTimeout()) + 1);
    return std::max(backedOffMs, retryMs);
}

uint64_t DeviceTransmitController::AttemptStartMs(const Lora::FrameApplicationData& head) const {
    // A plan put further ahead than a class C plan normally is (a busy
    // gateway, a ping slot) is no reason to plan again while it is still
    // ahead: the new plan would leave the old one holding its gateway's air
    // and come later still, so that on a busy gateway the record never went
    // out.
    return head.windowTime > ClassCFirstOffsetMs ? std::max(lastAttemptMs, head.windowTime - ClassCFirstOffsetMs)
                                                 : lastAttemptMs;
}

uint64_t DeviceTransmitController::DropDueMs(const Lora::FrameApplicationData& head) const {
    // A record allowed no retries is still sent once: it is dropped one
    // time-out after that send, as after the last of its retries. A record
    // whose plan was given up (due time cleared) was not sent and stays; one
    // answered in class A windows waits for the device's next uplink.
    if (!IsHeadOutOfAttempts() || head.windowTime == 0 || !IsRetryTimed(head)) return NeverMs;
    // The time-out runs from the end of the frame's air time: a device
    // cannot have answered a frame still on its way.
    return DropTimeOutStartMs(head) + JitteredMs(device.GetClassCTimeout()) + 1;
}

void DeviceTransmitController::DropUnacknowledgedHead() {
    const std::string& devEui = device.session.deveui.text;
    RemoveHead(appQueue.front().recordId);
    ResetFrameState();
    LOG_WARNING("ED:%s|NO-ACK|Dropping downstream message, attempts exceeded", devEui.c_str());
    ++networkStatistics.pkts_dropped;
    QueueMqttMessage(devEui, "packet_drop", "{\"code\":102,\"message\":\"Max retries exceeded for packet\"}");
}

uint64_t DeviceTransmitController::GroupTimeoutMs() const {
    return device.IsClassBActive() ? device.GetClassBTimeout() : device.GetClassCTimeout();
}

bool DeviceTransmitController::IsGroupRecordUncarried(const Lora::FrameApplicationData& head) const {
    return device.IsMulticast() && head.unplannedSince != 0 && head.windowTime == 0 && head.multicastPending == 0;
}

uint64_t DeviceTransmitController::GroupDropDueMs(const Lora::FrameApplicationData& head) const {
    return IsGroupRecordUncarried(head) ? head.unplannedSince + GroupTimeoutMs() + 1 : NeverMs;
}

bool DeviceTransmitController::DropUncarriedGroupRecord(uint64_t nowMs) {
    const Lora::FrameApplicationData& head = appQueue.front();
    if (nowMs < GroupDropDueMs(head)) return false;
    const std::string& devEui = device.session.deveui.text;
    RemoveHead(head.recordId);
    ResetFrameState();
    LOG_WARNING("ED:%s|SCHED-FAIL|Dropping multicast downlink, no gateway could carry it", devEui.c_str());
    ++networkStatistics.pkts_dropped;
    QueueMqttMessage(devEui, "packet_drop", "{\"code\":104,\"message\":\"No gateway could carry packet\"}");
    return true;
}

bool DeviceTransmitController::IsHeadPlan(const ScheduledTransmission& entry) const {
    if (appQueue.empty()) return false;
    const Lora::FrameApplicationData& head = appQueue.front();
    return head.isJoinAccept == 0 && head.windowTime == entry.dueTimeMs && head.airEndTime == 0;
}

bool DeviceTransmitController::IsMissedHeadPlan(const ScheduledTransmission& entry) const {
    return IsGroupTurn(entry) || IsHeadPlan(entry);
}

void DeviceTransmitController::GiveUpMissedPlan(const ScheduledTransmission& entry) {
    if (GiveUpGroupTurn(entry, true) || !IsHeadPlan(entry)) return;
    // Left planned, the head would wait for a hand-over that never comes:
    // only a retry's time-out or the device's next uplink would move it.
    LOG_WARNING("ED:%s|SCHED-TX|MISSED-TX %08x RX-WND:%d Too late for its hand-over, the record waits for its next window",
                device.session.deveui.text.c_str(), device.key, static_cast<int>(entry.window));
    appQueue.front().windowTime = 0;
}

bool DeviceTransmitController::ScheduleClassBcDownlink(Lora::FrameApplicationData& record) {
    if (record.windowTime != 0 || IsAnswerPending() || Lora::CurrentChannelPlan() == nullptr) return false;
    const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
    // A group hears nothing itself: it takes the gateways heard since it was made.
    if (device.IsMulticast()) bestGateway.AddHeardGateways();
    if (device.IsClassBActive()) return ScheduleClassB(record);
    if (device.IsClassC()) return ScheduleClassC(record);
    return false;
}

bool DeviceTransmitController::ScheduleClassB(Lora::FrameApplicationData& record) {
    const std::string& devEui = device.session.deveui.text;
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    const uint32_t interval = DeviceConfiguration::LoraNumber("beaconInterval");
    const GpsTime gps = GpsTimeNow(0);
    const uint8_t periodicity = device.GetPingSlotPeriodicity();
    // Size and booking at the ping-slot channel and datarate the frame goes
    // out at: the device's, as it accepted them.
    const Lora::DownlinkWindowParameters slotWindow = plan->DownlinkWindow(&device, false, 0, 0, Lora::WindowPingSlot);
    const uint32_t frequency = slotWindow.frequency;
    const Lora::Modulation modulation{slotWindow.bandwidth, slotWindow.spreadingFactor};
    const uint8_t datarate = plan->ModulationToDatarate(modulation, false);
    const int32_t maxPayload = PacketRoom(plan->ChannelTableByte(datarate));
    if (static_cast<int32_t>(record.length) > maxPayload) {
        LOG_WARNING("ED:%s|SCHED-FAIL|Plan restricts ping slot downlink on DR%d of size %d, max is %d",
                    devEui.c_str(), static_cast<int>(datarate), static_cast<int>(record.length),
                    static_cast<int>(maxPayload));
        DropTooLongRecord(0);
        return false;
    }
    const auto airtime = static_cast<int32_t>(AirtimeWithPaddingMs(
        modulation.spreadingFactor, record.length + EmptyAnswerSize, BandwidthCode(modulation.bandwidth)));

    PingSlotTiming timing;
    if (!ComputePingSlotTiming(interval, periodicity, timing)) {
        LOG_DEBUG("ED:%s|SCHED-FAIL|No ping slot with beacon interval %u s and periodicity %u", devEui.c_str(),
                  interval, static_cast<unsigned>(periodicity));
        return false;
    }
    const uint32_t beacon = gps.seconds - gps.seconds % interval;
    const uint64_t sinceBeaconMs = static_cast<uint64_t>(gps.seconds % interval) * 1000 + 4u * gps.fraction;
    const uint64_t now = MonotonicMs();
    const uint64_t handOverMs = 3 * NetworkLeadTimeMs;
    // The slots far enough ahead for a hand-over, in time order.
    std::vector<PingSlotChance> slots;
    for (uint32_t period = 0; period < BeaconPeriodsSearched; ++period) {
        const uint32_t pingOffset = PingOffset(beacon + period * interval, device.key, timing.pingPeriod);
        for (uint32_t j = 0; j < timing.pingNb; ++j) {
            const uint32_t slot = (pingOffset + j * timing.pingPeriod) % 65536;
            const uint64_t slotMs = static_cast<uint64_t>(period) * interval * 1000 + FirstPingSlotMs +
                                    static_cast<uint64_t>(PingSlotLengthMs) * slot;
            if (slotMs <= sinceBeaconMs || slotMs - sinceBeaconMs <= handOverMs) continue;
            slots.push_back({slot, now + (slotMs - sinceBeaconMs), static_cast<uint64_t>(beacon) * 1000 + slotMs, 0});
        }
    }
    // A group's record keeps off the windows of the devices in class B only
    // within its first GroupKeepOffSlots slots, counted from its first plan.
    const bool group = device.session.multicast == 1;
    if (group && record.keepOffUntilMs == 0 && !slots.empty()) {
        record.firstPlanMs = now;
        record.keepOffUntilMs = slots[std::min<size_t>(GroupKeepOffSlots, slots.size()) - 1].startMs;
    }
    const uint64_t keepOffUntilMs = group ? record.keepOffUntilMs : NeverMs;

    // The first slot clear of the windows, within the keep-off.
    std::vector<PingSlotChance> crowded;
    size_t next = 0;
    for (; next < slots.size() && slots[next].startMs <= keepOffUntilMs; ++next) {
        PingSlotChance& chance = slots[next];
        chance.windows = device.ClassAWindowsMet(chance.startMs, chance.startMs + static_cast<uint64_t>(airtime));
        if (chance.windows != 0) {
            LOG_DEBUG("Ping slot %u is in the device's class A windows", chance.slot);
            crowded.push_back(chance);
            continue;
        }
        if (BookPingSlot(record, chance, airtime, frequency)) return true;
    }
    if (group) return BookCrowdedPingSlot(record, crowded, slots, next, airtime, frequency);
    if (!appQueue.empty() && appQueue.front().windowTime != 0) {
        LOG_DEBUG("ED:%s|SCHED-FAIL|Packet is already scheduled, cannot schedule packet", devEui.c_str());
    } else {
        LOG_DEBUG("ED:%s|SCHED-FAIL|Device has not checked in or Tx slot was not found", devEui.c_str());
    }
    return false;
}

bool DeviceTransmitController::BookCrowdedPingSlot(Lora::FrameApplicationData& record,
                                                   std::vector<PingSlotChance> crowded,
                                                   const std::vector<PingSlotChance>& slots, size_t next,
                                                   int32_t airtime, uint32_t frequency) {
    const std::string& devEui = device.session.deveui.text;
    // The slot within the keep-off that meets the fewest windows, else the
    // first slot after it, said with the delay.
    std::stable_sort(crowded.begin(), crowded.end(),
                     [](const PingSlotChance& a, const PingSlotChance& b) { return a.windows < b.windows; });
    std::vector<PingSlotChance> later(slots.begin() + static_cast<std::ptrdiff_t>(next), slots.end());
    for (PingSlotChance& chance : later)
        chance.windows = device.ClassAWindowsMet(chance.startMs, chance.startMs + static_cast<uint64_t>(airtime));
    for (const std::vector<PingSlotChance>* chances : {&crowded, &later}) {
        for (const PingSlotChance& chance : *chances) {
            if (!BookPingSlot(record, chance, airtime, frequency)) continue;
            if (chance.windows != 0) {
                LOG_INFO("ED:%s|SCHED-TX|Class B group frame in ping slot %u, on the air %llu ms after its first "
                         "plan, meets the RX1 or RX2 windows of %u device(s) in class B: no slot of the group within "
                         "%llu ms of that plan was clear of them",
                         devEui.c_str(), chance.slot,
                         static_cast<unsigned long long>(chance.startMs - record.firstPlanMs),
                         static_cast<unsigned>(chance.windows),
                         static_cast<unsigned long long>(record.keepOffUntilMs - record.firstPlanMs));
                // Its windows were known: its hand-over does not give it up for them.
                record.keepOffUntilMs = chance.startMs;
            }
            return true;
        }
    }
    LOG_DEBUG("ED:%s|SCHED-FAIL|Device has not checked in or Tx slot was not found", devEui.c_str());
    return false;
}

bool DeviceTransmitController::IsInListenedWindows(const ScheduledTransmission& entry,
                                                   const FrameAirTime& frame) const {
    if (entry.window != Lora::WindowPingSlot) return false;
    // Placed through an uplink's arrival, the frame may go on the air up to
    // that uplink's backhaul delay earlier than placed.
    const GatewayMemoryList::Pointer gateway = Gateways().Find(entry.gatewayEui);
    const uint64_t slackMs = gateway ? gateway->ArrivalSlackMs(entry.gatewayTime, entry.gpsTime) : 0;
    const uint64_t earliestMs = frame.startMs > slackMs ? frame.startMs - slackMs : 0;
    if (device.ClassAWindowsMet(earliestMs, frame.endMs) == 0) return false;
    // A group's frame is given up only while a later slot of its keep-off
    // can still take it (one whose hand-over lies ahead): the frame of the
    // keep-off's last slot goes. Slot starts come from the GPS clock's 4 ms
    // steps, so the same slot read at another plan may differ by a few ms.
    if (device.session.multicast != 1) return true;
    if (appQueue.empty()) return false;
    const uint64_t keepOffUntilMs = appQueue.front().keepOffUntilMs;
    const uint64_t handOverMs = 3 * NetworkLeadTimeMs + PingSlotHandOverMarginMs;
    const uint64_t slotStartMs = entry.dueTimeMs + handOverMs;
    return slotStartMs + PingSlotLengthMs <= keepOffUntilMs &&
           keepOffUntilMs > MonotonicMs() + handOverMs + PingSlotLengthMs;
}

bool DeviceTransmitController::BookPingSlot(Lora::FrameApplicationData& record, const PingSlotChance& chance,
                                            int32_t airtimeMs, uint32_t frequencyHz) {
    const uint64_t due = chance.startMs - 3 * NetworkLeadTimeMs - PingSlotHandOverMarginMs;
    // Each gateway is asked for the slot at the time it would send it: its
    // GPS millisecond, or its concentrator time of it when the gateway has
    // both time references.
    GatewayTime time;
    const uint64_t slotGpsMs = chance.gpsMs;
    const uint64_t gatewayEui = ReserveGatewaySlotTimed(
        0, due, [&time, slotGpsMs](const Gateway& gateway) { return time = PingSlotTimeOn(gateway, slotGpsMs); },
        airtimeMs, frequencyHz, 0);
    if (gatewayEui == 0) {
        LOG_DEBUG("Ping slot %u is not available for scheduling", chance.slot);
        return false;
    }
    record.useGpsTime = time.gps;
    record.transmitTime = time.value;
    record.windowTime = due;
    LOG_DEBUG("ED:%s|Opportunity in     %lld ms", device.session.deveui.text.c_str(),
              static_cast<long long>(due - MonotonicMs()));
    ScheduleTransmission(ScheduledTransmissions(), device.key, gatewayEui, due, time.value, Lora::WindowPingSlot,
                         airtimeMs, 0, time.gps);
    ++networkStatistics.pkts_ping_slot;
    return true;
}

bool DeviceTransmitController::ScheduleClassC(Lora::FrameApplicationData& record) {
    const std::string& devEui = device.session.deveui.text;
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    const uint64_t now = MonotonicMs();
    const Lora::DownlinkWindowParameters rx2 = plan->DownlinkWindow(&device, false, 0, 0, Lora::WindowRx2);
    const auto airtime = static_cast<int32_t>(
        AirtimeWithPaddingMs(rx2.spreadingFactor, record.length + EmptyAnswerSize, rx2.bandwidth));
    const uint8_t datarate = plan->ModulationToDatarate({rx2.bandwidth, rx2.spreadingFactor}, false);
    const int32_t maxPayload = PacketRoom(plan->ChannelTableByte(datarate));
    const bool multicast = device.session.multicast == 2;
    // A multicast record still on its way through the gateways is not planned again.
    if (multicast && record.multicastPending != 0) return false;
    if (static_cast<int32_t>(record.length) > maxPayload) {
        LOG_WARNING("ED:%s|SCHED-FAIL|Plan restricts downlink on DR%d of size %d, max is %d", devEui.c_str(),
                    static_cast<int>(datarate), static_cast<int>(record.length), static_cast<int>(maxPayload));
        DropTooLongRecord(0);
        return false;
    }
    if (multicast) return ScheduleMulticast(record, rx2.frequency, static_cast<uint32_t>(airtime));

    uint64_t gatewayEui = 0;
    uint64_t offset = ClassCFirstOffsetMs;
    uint64_t time = 0;
    for (uint64_t tried = ClassCFirstOffsetMs; tried <= ClassCLastOffsetMs; tried += OffsetStepMs) {
        offset = tried;
        const uint64_t delay = tried + NetworkLeadTimeMs + GatewayDelayExtraMs;
        FrameAirTime frame;
        frame.handOverMs = now + offset;
        frame.startMs = now + delay;
        frame.endMs = frame.startMs + static_cast<uint64_t>(airtime);
        if (!KeepsAirOrder(frame)) continue;
        gatewayEui = ReserveGatewaySlotAfter(0, now + offset, delay, airtime, rx2.frequency, 0, &time);
        if (gatewayEui != 0) break;
    }
    const uint64_t due = now + offset;
    LOG_INFO("ED:%s|SCHED-CLASS-C|NS TMST: %llu ADJ: %lu GW TMST: %llu", devEui.c_str(),
             static_cast<unsigned long long>(due), static_cast<unsigned long>(offset),
             static_cast<unsigned long long>(time));
    if (gatewayEui == 0) {
        if (!appQueue.empty() && appQueue.front().windowTime != 0) {
            LOG_DEBUG("ED:%s|SCHED-FAIL|Packet is already scheduled, cannot schedule packet", devEui.c_str());
        } else {
            LOG_DEBUG("ED:%s|SCHED-FAIL|Device has not checked in or Tx slot was not found", devEui.c_str());
        }
        return false;
    }
    LOG_DEBUG("Schedule Class C downlink packet %08x", device.key);
    record.useGpsTime = 0;
    record.transmitTime = time;
    record.windowTime = due;
    ScheduleTransmission(ScheduledTransmissions(), device.key, gatewayEui, due, time, Lora::WindowRx2ClassC,
                         airtime, 0, 0);
    return true;
}
