// The air order of a device's downlinks: when a frame goes on the air, and
// whether a frame keeps the order of hand-over with the device's others.

#include <algorithm>

#include "Device/Device.h"
#include "Device/DeviceTransmitController.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

uint64_t DeviceTransmitController::AirStartMs(const Gateway* gateway, uint64_t gatewayTime, uint8_t gpsTime,
                                              uint64_t handOverMs) {
    return gateway == nullptr ? handOverMs : gateway->AirStartMs(gatewayTime, gpsTime, handOverMs);
}

FrameAirTime DeviceTransmitController::AirTimeOf(uint64_t gatewayEui, uint64_t handOverMs, uint64_t gatewayTime,
                                                 uint8_t gpsTime, int32_t airtimeMs) {
    const GatewayMemoryList::Pointer gateway = Gateways().Find(gatewayEui);
    const uint64_t airtime = static_cast<uint64_t>(std::max(airtimeMs, 0));
    FrameAirTime frame;
    frame.handOverMs = handOverMs;
    frame.startMs = AirStartMs(gateway.get(), gatewayTime, gpsTime, handOverMs);
    frame.endMs = frame.startMs + airtime;
    frame.gatewayEui = gatewayEui;
    frame.onCounter = gatewayTime != 0 && gpsTime == 0;
    if (frame.onCounter) {
        frame.counterStartUs = ConcentratorTime(gatewayTime);
        frame.counterEndUs = ConcentratorTime(gatewayTime + 1000 * airtime);
    }
    return frame;
}

bool DeviceTransmitController::KeepsAirOrder(const FrameAirTime& frame) const {
    if (!InAirOrder(lastFrame, frame)) return false;
    const uint64_t now = MonotonicMs();
    for (const ScheduledTransmission& booking : ScheduledTransmissions().LiveEntries(device.key)) {
        if (booking.dueTimeMs + ScheduledTransmissionList::MaxLatenessMs < now) continue;
        const FrameAirTime other = AirTimeOf(booking.gatewayEui, booking.dueTimeMs, booking.gatewayTime,
                                             booking.gpsTime, booking.timeOnAirMs);
        // Among equal due times the entry inserted last is handed over first.
        const bool bookingFirst = booking.dueTimeMs < frame.handOverMs;
        if (bookingFirst ? !InAirOrder(other, frame) : !InAirOrder(frame, other)) return false;
    }
    return true;
}

void DeviceTransmitController::GiveUpForAirOrder(const ScheduledTransmission& entry, const char* reason) {
    DeferEntry(entry, reason);
    if (!Lora::IsClassBcWindow(entry.window)) {
        uplinkConfirmed = 0;
        adrAckRequested = 0;
    }
}

void DeviceTransmitController::DeferEntry(const ScheduledTransmission& entry, const char* reason) {
    LOG_INFO("ED:%s|SCHED-TX|DEFER-TX %08x RX-WND:%d %s", device.session.deveui.text.c_str(), device.key,
             static_cast<int>(entry.window), reason);
    // A group's turn waits for the air on its own gateway; its other turns
    // still carry the record.
    if (GiveUpGroupTurn(entry, true)) return;
    if (IsHeadPlan(entry)) appQueue.front().windowTime = 0;
}

uint64_t DeviceTransmitController::AnswerWindowOffsetUs(uint8_t window) const {
    constexpr uint64_t SecondUs = 1000000;
    return static_cast<uint64_t>(device.GetRx1Delay()) * SecondUs + (window == Lora::WindowRx2 ? SecondUs : 0);
}

bool DeviceTransmitController::AnswerWindowMoved(const GatewayReception& reception,
                                                 const ScheduledTransmission& entry) const {
    if (entry.window != Lora::WindowRx1 && entry.window != Lora::WindowRx2) return false;
    // A copy of the answered uplink keeps its windows, however the gateway
    // timed it (another board may stamp it some microseconds apart).
    return reception.fcnt != entry.answeredFcnt;
}
