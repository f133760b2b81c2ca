#include "Device/DeviceTransmitController.h"

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/Device.h"
#include "Gateway/GatewayMemoryList.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

constexpr size_t FCtrlOffset = 5;
constexpr size_t FCntOffset = 6;
constexpr size_t FOptsOffset = 8;
constexpr uint64_t NewUplinkGapUs = 1000000;
constexpr uint8_t MTypeConfirmedUp = 4;

// The gateway's concentrator time `delayMs` from now, from its latest
// counter reference; 0 when it has none.
uint64_t CounterTimeAfter(const Gateway& gateway, uint64_t delayMs) {
    const Gateway::TimeReference reference = gateway.CounterReference();
    if (reference.value == 0 || reference.arrivalMs == 0) return 0;
    return reference.value + 1000 * (MonotonicMs() - reference.arrivalMs) + 1000 * delayMs;
}

}  // namespace

DeviceTransmitController::DeviceTransmitController(Device& owner) : device(owner), bestGateway(*this) {}

size_t DeviceTransmitController::BestGatewayChannel::EntryFor(uint64_t gatewayEui) const {
    for (size_t index = 0; index < GatewayCount; ++index) {
        if (entries[index].gatewayEui == gatewayEui || entries[index].gatewayEui == 0) return index;
    }
    // Every entry holds another gateway: reuse the weakest one that is not the best.
    size_t weakest = bestIndex == 0 ? 1 : 0;
    for (size_t index = 0; index < GatewayCount; ++index) {
        if (static_cast<int32_t>(index) != bestIndex && entries[index].snr < entries[weakest].snr) weakest = index;
    }
    return weakest;
}

void DeviceTransmitController::BestGatewayChannel::NewFrame(const Lora::ReceivedFrame& frame, bool duplicate) {
    Device& owner = controller_.device;
    LOG_DEBUG("ED:%s|PACKET-RX|GW:%s Time_us:%llu", owner.session.deveui.text.c_str(),
              U64ToHex(frame.gatewayEui, 16, '-').c_str(), static_cast<unsigned long long>(frame.tmst));
    LOG_DEBUG("ED:%s|PACKET-RX|Downlink Packets Queued: %d", owner.session.deveui.text.c_str(),
              static_cast<int>(controller_.appQueue.size()));
    const bool join = frame.isJoinAccept != 0;
    const size_t index = EntryFor(frame.gatewayEui);
    GatewayReception& entry = entries[index];
    const uint16_t fcnt = frame.length >= FCntOffset + 2 ? ReadU16LittleEndian(frame.bytes + FCntOffset) : 0;
    entry.fcnt = fcnt;
    entry.tmst = frame.tmst;
    entry.gatewayEui = frame.gatewayEui;
    entry.snr = frame.snr;
    entry.rssi = frame.rssi;
    entry.channel = static_cast<uint16_t>(frame.channel);
    entry.jsonVersion = frame.jsonVersion;
    entry.frequency = frame.frequencyHz;
    entry.fsk = static_cast<uint32_t>(frame.isFsk);
    entry.bandwidth = frame.bandwidthKhz;
    entry.spreadingFactor = static_cast<uint32_t>(frame.spreadingFactor);
    entry.codingRateNumerator = frame.codingRateLow;
    entry.codingRateDenominator = frame.codingRateHigh;
    entry.valid = 1;
    if (frame.jsonVersion == 2) {
        entry.board = 0;
        entry.antenna = 0;
    } else {
        entry.rfChain = static_cast<uint16_t>(frame.rfChain);
    }

    const GatewayReception& best = entries[static_cast<size_t>(bestIndex)];
    if (join || best.fcnt < fcnt || (best.snr < frame.snr && best.rssi < frame.rssi) ||
        frame.tmst - best.tmst > NewUplinkGapUs) {
        bestIndex = static_cast<int32_t>(index);
    }

    const uint8_t fctrl = join ? 0 : frame.bytes[FCtrlOffset];
    if (controller_.heldFrame.length != 0) {
        // Acknowledgements come with the transmit side's frame handling; an
        // uplink that does not acknowledge gives the held frame up, its
        // record stays queued.
        LOG_DEBUG("ReceivedFrame ID: %d", static_cast<int>(controller_.queuedRowId));
        controller_.queuedRowId = 0;
        controller_.gpsTime = 0;
        controller_.frameIsJoinAccept = 0;
        controller_.gatewayTime = 0;
        controller_.heldFrame.length = 0;
    }
    controller_.adrAckRequested = (fctrl & 0x40u) != 0 ? 1 : 0;
    controller_.uplinkConfirmed = !join && (frame.bytes[0] >> 5) == MTypeConfirmedUp ? 1 : 0;
    const uint8_t foptsLength = fctrl & 0x0Fu;
    if (!duplicate && !join && foptsLength != 0 && frame.length >= FOptsOffset + foptsLength) {
        controller_.ReceiveOption(frame, frame.bytes + FOptsOffset, foptsLength);
    }
}

void DeviceTransmitController::BestGatewayChannel::AddGateway(uint64_t gatewayEui) {
    for (GatewayReception& entry : entries) {
        if (entry.gatewayEui != 0) continue;
        entry = GatewayReception();
        entry.fcnt = 0xFFFFFFFF;
        entry.tmst = 0;
        entry.snr = 0;
        entry.rssi = 0;
        entry.jsonVersion = 1;
        entry.valid = 1;
        entry.gatewayEui = gatewayEui;
        return;
    }
}

bool DeviceTransmitController::QueueApplicationData(const Lora::FrameApplicationData& record) {
    const std::string& devEui = device.session.deveui.text;
    if (record.length > MaxQueuedPayload) {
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
            appQueue.pop_back();
            ILoraDatabase* db = ProcessDatabase();
            if (rowId != 0 && db != nullptr) db->DeleteQueuedDownlink(rowId, device.session.deveui);
        }
        heldFrame.length = 0;
    }
    if (record.isJoinAccept != 0) {
        LOG_INFO("ED:%s|QUEUE-TX|JOIN SIZE: %d", devEui.c_str(), static_cast<int>(record.length));
        appQueue.push_front(record);
    } else {
        LOG_INFO("ED:%s|QUEUE-TX|DATA SIZE: %d", devEui.c_str(), static_cast<int>(record.length));
        appQueue.push_back(record);
    }
    return true;
}

uint64_t DeviceTransmitController::ReserveGatewaySlot(uint32_t key, uint64_t dueTimeMs, uint64_t gatewayTimeIn,
                                                      int32_t airtimeMs, uint32_t frequencyHz, uint8_t priority) {
    auto admits = [&](uint64_t eui) {
        std::shared_ptr<Gateway> gateway = Gateways().Find(eui);
        if (!gateway) return false;
        uint64_t time = gatewayTimeIn;
        if (time > 0 && time < GatewayDelayLimit) time = CounterTimeAfter(*gateway, time);
        return gateway->CheckTransmission(dueTimeMs, time, airtimeMs, frequencyHz, priority);
    };
    const GatewayReception& best = bestGateway.Best();
    if (best.gatewayEui != 0 && admits(best.gatewayEui)) return best.gatewayEui;
    for (const GatewayReception& entry : bestGateway.entries) {
        if (entry.gatewayEui == 0) return 0;
        if (entry.fcnt != (key & 0xFFFFu)) continue;
        if (admits(entry.gatewayEui)) return entry.gatewayEui;
    }
    return 0;
}

void DeviceTransmitController::UnscheduleFrame() {
    if (!appQueue.empty()) {
        if (appQueue.front().isJoinAccept != 0) {
            LOG_WARNING("Cannot unschedule join response, tossing packet");
            appQueue.pop_front();
        } else {
            LOG_WARNING("Unschedule frame");
            Lora::FrameApplicationData& head = appQueue.front();
            head.windowTime = 0;
            if (head.multicastPending != 0) --head.multicastPending;
        }
        heldFrame.length = 0;
    }
    if (attempts != 0) --attempts;
    uplinkConfirmed = 0;
    adrAckRequested = 0;
}

bool DeviceTransmitController::IsFrameReadyToTransmit() {
    LOG_TRACE("IsFrameReadyToTransmit?");
    if (heldFrame.length != 0) {
        LOG_TRACE("IsFrameReadyToTransmit: AwaitingLoraAcknowledgement");
        return true;
    }
    if (adrAckRequested != 0 || uplinkConfirmed != 0) {
        LOG_DEBUG("Device response requested %d ACK %d", adrAckRequested, uplinkConfirmed);
        return true;
    }
    if (!appQueue.empty()) {
        LOG_TRACE("IsFrameReadyToTransmit: queue not empty");
        return true;
    }
    if (device.settingsConfirmed) return true;
    LOG_INFO("ED:%s|FRAME-TX|Nothing to transmit", device.session.deveui.text.c_str());
    return false;
}

void DeviceTransmitController::TickAdrCounter() { adr.CountFrame(); }

bool DeviceTransmitController::IsReceiveWindowSetupPending() const {
    return downlinkChannel.IsPending() || rxParamSetup.IsPending() || rxTimingSetup.IsPending();
}

void DeviceTransmitController::RequestTxParamSetup() { txParamSetup.SetPending(); }

// Frame generation, MAC-command handling and class B/C scheduling join this
// controller with the downlink transmit side (issue 8); until then these keep
// the uplink road whole and send nothing.

void DeviceTransmitController::TransmitFrame(uint64_t gatewayEui, const sockaddr_in&, const ScheduledTransmission&) {
    LOG_DEBUG("GW:%s|FRAME-TX|Downlink generation not available", U64ToHex(gatewayEui, 16, '-').c_str());
}

void DeviceTransmitController::PrepareDownlink() {}

void DeviceTransmitController::ReceiveOption(const Lora::ReceivedFrame&, const uint8_t*, uint16_t) {}
