// The transmit controller's queue, the decision whether a downlink is due,
// acknowledgements and the undoing of a planned frame.

#include "Device/DeviceTransmitController.h"

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/Device.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlan.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

// 0x20 is the LoRaWAN MHDR byte for a join-accept (MType 001, major version 0).
constexpr uint8_t JoinAcceptMhdr = 0x20;

// A row id of 0 means the record has no stored row. Nothing is deleted without a process database.
void DeleteQueuedRow(int32_t rowId, const Device& device) {
    ILoraDatabase* db = ProcessDatabase();
    if (rowId != 0 && db != nullptr) db->DeleteQueuedDownlink(rowId, device.session.deveui);
}

}  // namespace

// The controller keeps a reference to its owning device, which must outlive it, and bestGateway is
// given a reference to this controller.
DeviceTransmitController::DeviceTransmitController(Device& owner) : device(owner), bestGateway(*this) {}

// An empty string means the size is acceptable; otherwise the text describes the excess.
std::string DeviceTransmitController::PayloadSizeFault(size_t bytes) {
    if (bytes <= MaxQueuedPayload) return std::string();
    return std::to_string(bytes) + " bytes, at most " + std::to_string(MaxQueuedPayload) + " for a queued downlink";
}

// When the queue is full, data is refused. A join-accept instead evicts the last record together
// with its database row and drops the held frame. Join-accepts go to the front of the queue and
// data goes to the back, so the queue never grows past DeviceQueueSize.
bool DeviceTransmitController::QueueApplicationData(const Lora::FrameApplicationData& record) {
    const std::string& devEui = device.session.deveui.text;
    if (!PayloadSizeFault(record.length).empty()) {
        LOG_ERROR("Cannot queue packet of %d bytes, too long", static_cast<int>(record.length));
        return false;
    }
    if (appQueue.size() >= DeviceQueueSize) {
        if (record.isJoinAccept == 0) {
            LOG_WARNING("Application Data Queue at max capacity");
            return false;
        }
        if (!appQueue.empty()) {
            const int32_t rowId = appQueue.back().recordId;
            RemoveRecord(appQueue.size() - 1);
            DeleteQueuedRow(rowId, device);
        }
        heldFrame.length = 0;
    }
    if (record.isJoinAccept != 0) {
        LOG_INFO("ED:%s|QUEUE-TX|JOIN SIZE: %d", devEui.c_str(), static_cast<int>(record.length));
        appQueue.insert(appQueue.begin(), record);
    } else {
        LOG_INFO("ED:%s|QUEUE-TX|DATA SIZE: %d", devEui.c_str(), static_cast<int>(record.length));
        appQueue.push_back(record);
    }
    return true;
}

// The held frame first becomes the one-byte MHDR, which is what is sent when the queue is empty.
// Otherwise the head's bytes are copied, their first byte is forced to the join-accept MHDR, and
// the head is removed along with its plan.
void DeviceTransmitController::LoadJoinAccept() {
    heldFrame.Assign(&JoinAcceptMhdr, 1);
    frameIsJoinAccept = 1;
    pingSlotAnnounced = false;
    heldFrame.isJoinAccept = 1;
    if (appQueue.empty()) return;
    // The record carries the whole PHYPayload; its MHDR is replaced.
    const Lora::FrameApplicationData& head = appQueue.front();
    heldFrame.Assign(head.bytes, head.length);
    if (heldFrame.length != 0) heldFrame.bytes[0] = JoinAcceptMhdr;
    RemoveRecord(0);
}

// Out-of-range indexes are ignored. The plan is withdrawn before erase because the record
// reference is gone afterwards. Removing a data head reloads `attempts` from the next head's
// attemptsMade, or sets it to 0 when the queue empties.
void DeviceTransmitController::RemoveRecord(size_t index) {
    if (index >= appQueue.size()) return;
    const bool dataHead = index == 0 && appQueue.front().isJoinAccept == 0;
    WithdrawPlan(appQueue[index]);
    appQueue.erase(appQueue.begin() + static_cast<std::ptrdiff_t>(index));
    if (dataHead) attempts = appQueue.empty() ? 0 : appQueue.front().attemptsMade;
}

// Records are removed from the back, and their database rows are kept; RemoveRecordWithRow is the
// call that deletes rows.
void DeviceTransmitController::ClearQueue() {
    while (!appQueue.empty()) RemoveRecord(appQueue.size() - 1);
    attempts = 0;
}

// Only the first record with this id is removed. An unknown id does nothing.
void DeviceTransmitController::RemoveQueuedRecord(int32_t id) {
    for (size_t index = 0; index < appQueue.size(); ++index) {
        if (appQueue[index].recordId == id) {
            RemoveRecord(index);
            return;
        }
    }
}

// The head is not available when the queue is empty, its attempts are used up, or it is already on
// the air. A group takes it on any booking. A class B or C booking takes it only at the head's
// planned window time.
bool DeviceTransmitController::CanCarryHead(const ScheduledTransmission& entry) const {
    if (appQueue.empty() || IsHeadOutOfAttempts()) return false;
    const Lora::FrameApplicationData& head = appQueue.front();
    if (head.airEndTime != 0) return false;
    if (device.IsMulticast()) return true;
    const bool classBcBooking = entry.window == Lora::WindowPingSlot || entry.window == Lora::WindowRx2ClassC;
    // The answer's windows were found too short for it when it was planned.
    if (!classBcBooking && head.tooLong) return false;
    return !classBcBooking || entry.dueTimeMs == head.windowTime;
}

// Any one reason is enough to send a frame. The order of the checks decides which reason is
// logged. A held frame counts only when the head can still go in this booking.
bool DeviceTransmitController::IsFrameReadyToTransmit(const ScheduledTransmission& entry) {
    LOG_TRACE("IsFrameReadyToTransmit?");
    const bool headSendable = CanCarryHead(entry);
    if (heldFrame.length != 0 && headSendable) {
        LOG_TRACE("IsFrameReadyToTransmit: AwaitingLoraAcknowledgement");
        return true;
    }
    if (adrAckRequested != 0 || uplinkConfirmed != 0) {
        LOG_DEBUG("Device response requested %d ACK %d", adrAckRequested, uplinkConfirmed);
        return true;
    }
    if (headSendable) {
        LOG_TRACE("IsFrameReadyToTransmit: queue not empty");
        return true;
    }
    if (IsLinkAdrRequestDue()) {
        LOG_TRACE("IsFrameReadyToTransmit: adr");
        return true;
    }
    // The option controllers are checked in this order, and the first pending one makes a frame
    // due.
    const struct {
        const OptionController& controller;
        const char* name;
    } pendingChecks[] = {
        {deviceTime, "device time"},
        {linkCheck, "link check"},
        {ping, "ping"},
        {pingSlotInfo, "ping slot info"},
        {pingSlotChannel, "pingslot channel"},
        {beaconFrequency, "beacon frequency"},
        {dutyCycle, "duty cycle"},
        {rxParamSetup, "rx param"},
        {txParamSetup, "tx param"},
        {rxTimingSetup, "rx timing"},
        {deviceStatus, "device status"},
        {uplinkChannel, "uplink channels"},
    };
    for (const auto& check : pendingChecks) {
        if (check.controller.IsPending()) {
            LOG_TRACE("IsFrameReadyToTransmit: %s", check.name);
            return true;
        }
    }
    if (adr.IsCustomPayloadSet() && adr.IsRequestWanted(LinkAdrRequest())) {
        LOG_TRACE("IsFrameReadyToTransmit: adr controller");
        return true;
    }
    // A confirmation of settings alone is also enough to make a frame due.
    if (device.settingsConfirmed) return true;
    LOG_INFO("ED:%s|FRAME-TX|Nothing to transmit", device.session.deveui.text.c_str());
    return false;
}

// A window time of 0 means the record was never planned. For a unicast device, only the ping-slot
// and class C bookings at the record's window time are withdrawn; class A bookings stay.
void DeviceTransmitController::WithdrawPlan(const Lora::FrameApplicationData& record) {
    if (record.windowTime == 0) return;
    ScheduledTransmissionList& list = ScheduledTransmissions();
    if (device.IsMulticast()) {
        // Only the head is planned, on each gateway at its own time: every
        // class B/C booking of the group is the record's.
        for (const ScheduledTransmission& booking : list.LiveEntries(device.key)) {
            if (Lora::IsClassBcWindow(booking.window)) list.Withdraw(device.key, booking.dueTimeMs, booking.window);
        }
        return;
    }
    for (const uint8_t window : {Lora::WindowPingSlot, Lora::WindowRx2ClassC})
        list.Withdraw(device.key, record.windowTime, window);
}

// The row goes first, while the head still exists. A `rowId` of 0 removes the record but keeps its
// row.
void DeviceTransmitController::RemoveHead(int32_t rowId) {
    DeleteQueuedRow(rowId, device);
    RemoveRecord(0);
}

// Out-of-range indexes are ignored. The row id is read before the record is erased.
void DeviceTransmitController::RemoveRecordWithRow(size_t index) {
    if (index >= appQueue.size()) return;
    DeleteQueuedRow(appQueue[index].recordId, device);
    RemoveRecord(index);
}

// Clears the state of the current frame only. The queue and `attempts` are left unchanged.
void DeviceTransmitController::ResetFrameState() {
    queuedRowId = 0;
    gpsTime = 0;
    frameIsJoinAccept = 0;
    gatewayTime = 0;
    heldFrame.length = 0;
    heldFrame.isJoinAccept = 0;
    frameCarriesHead = false;
}

// The head is awaiting an acknowledgement when it is on the air, or when it is confirmed, has been
// tried and IsRetryTimed holds for it.
bool DeviceTransmitController::IsHeadAwaitingAck() const {
    if (appQueue.empty()) return false;
    const Lora::FrameApplicationData& head = appQueue.front();
    return head.airEndTime != 0 || (head.ack != 0 && attempts != 0 && IsRetryTimed(head));
}

// For a data frame, the head is removed, but its row is deleted only when a row id was recorded or
// the head was awaiting this acknowledgement. An emptied queue is announced as "cleared" over
// MQTT. The frame state is reset in every case.
void DeviceTransmitController::LoraAcknowledgeReceived() {
    LOG_DEBUG("DeviceTransmitController::LoraAcknowledgeReceived ID: %d", static_cast<int>(queuedRowId));
    ackReceived = 1;
    if (!appQueue.empty() && frameIsJoinAccept == 0) {
        // The head awaiting this acknowledgement may have been followed by a
        // frame without it, which left no row id behind.
        const Lora::FrameApplicationData& head = appQueue.front();
        const int32_t rowId = queuedRowId != 0 || IsHeadAwaitingAck() ? head.recordId : 0;
        RemoveHead(rowId);
        if (appQueue.empty()) QueueMqttMessage(device.session.deveui.text, "cleared", nullptr, 0);
    }
    ResetFrameState();
}

// An unsent data head loses its window time so that it is planned again. A join-accept head is
// discarded instead. Either way the held frame is dropped and the requested answers are cleared.
void DeviceTransmitController::UnscheduleFrame() {
    // A head that went out in this attempt keeps its plan and its count: the
    // frame given up was another one.
    const bool headSent = !appQueue.empty() && appQueue.front().airEndTime != 0;
    if (!appQueue.empty()) {
        if (appQueue.front().isJoinAccept != 0) {
            LOG_WARNING("Cannot unschedule join response, tossing packet");
            RemoveRecord(0);
        } else if (!headSent) {
            LOG_WARNING("Unschedule frame");
            appQueue.front().windowTime = 0;
        }
        heldFrame.length = 0;
    }
    uplinkConfirmed = 0;
    adrAckRequested = 0;
}

void DeviceTransmitController::TickAdrCounter() { adr.CountFrame(); }

// Any one of the three receive-window commands being pending is enough.
bool DeviceTransmitController::IsReceiveWindowSetupPending() const {
    return downlinkChannel.IsPending() || rxParamSetup.IsPending() || rxTimingSetup.IsPending();
}

// Has no effect on a device that does not support TxParamSetup.
void DeviceTransmitController::RequestTxParamSetup() {
    if (IsTxParamSetupSupported()) txParamSetup.SetPending();
}
