/*
 * Receives every uplink frame, rejects frames too short for their FOpts or with a nonzero major
 * version, counts the uplink at its gateway and dispatches on the message type. Join requests go
 * to the installed join handler, data uplinks go to ProcessDataUp, proprietary frames are queued
 * as an MQTT message, and any other type is rejected by exception. ProcessDataUp finds the device
 * by DevAddr, holds its turn and lock, publishes receive and geolocation events, then hands the
 * frame to Device::ProcessUplink.
 */
#include "Device/FrameDispatch.h"

#include <memory>
#include <mutex>

#include "Device/ApplicationEvents.h"
#include "Device/DeviceMemoryList.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/UplinkOrder.h"
#include "Lora/HeaderConstants.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Exception.h"
#include "Utilities/HexCodec.h"
#include "Vdr/Logger.h"

namespace {

// FCtrl is the byte after the 1-byte MHDR and the 4-byte DevAddr; its low nibble is FOptsLen.
constexpr size_t FCtrlOffset = 5;
// The code carried by the rejection when no device has the frame's DevAddr.
constexpr uint16_t UnknownDeviceCode = 32767;

// MType values from the top three bits of MHDR. Any value not listed here, including the downlink
// and join-accept types, reaches the default case and is rejected.
enum MessageType : uint8_t {
    JoinRequest = 0,
    UnconfirmedDataUp = 2,
    ConfirmedDataUp = 4,
    Proprietary = 7,
};

std::mutex joinHandlerMutex;
std::shared_ptr<JoinRequestHandler> joinHandler;

// Returns a copy taken under the lock, so the handler runs without joinHandlerMutex held. A
// concurrent replacement cannot destroy it mid-call.
std::shared_ptr<JoinRequestHandler> InstalledJoinHandler() {
    std::lock_guard<std::mutex> guard(joinHandlerMutex);
    return joinHandler;
}

}  // namespace

// An empty handler uninstalls the current one, after which join requests are dropped with a debug
// log.
void SetJoinRequestHandler(JoinRequestHandler handler) {
    std::lock_guard<std::mutex> guard(joinHandlerMutex);
    joinHandler = handler ? std::make_shared<JoinRequestHandler>(std::move(handler)) : nullptr;
}

void ProcessReceivedFrame(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
    // Byte 5 is read as FCtrl whatever the type; bytes past the length are zero.
    const uint32_t foptsLength = frame.bytes[FCtrlOffset] & 0x0Fu;
    // Needs the 8 bytes of MHDR, DevAddr, FCtrl and FCnt plus FOpts, e.g. FOptsLen 3 requires at
    // least 11 bytes.
    if (frame.length < foptsLength + 8) {
        throw Lora::ReceivedFrame::MessageRejectException(frame, "Frame too short ", frame.length);
    }
    const uint8_t major = frame.bytes[0] & 0x03u;
    if (major != 0) throw Lora::ReceivedFrame::MessageRejectException(frame, "Incorrect version ", major);
    const uint8_t type = static_cast<uint8_t>(frame.bytes[0] >> 5);
    const std::string gatewayText = U64ToHex(frame.gatewayEui, 16, '-');
    LOG_DEBUG("GW:%s|FRAME-RX|TYPE: %s", gatewayText.c_str(), MessageTypeText(type));
    // Counted for every frame past the length and version checks, including those later rejected
    // for their type.
    if (std::shared_ptr<Gateway> gateway = Gateways().Find(frame.gatewayEui)) ++gateway->counters.uplinks;
    switch (type) {
        case JoinRequest: {
            std::shared_ptr<JoinRequestHandler> handler = InstalledJoinHandler();
            if (!handler) {
                LOG_DEBUG("GW:%s|FRAME-RX|Join request dropped, no join road", gatewayText.c_str());
                return;
            }
            (*handler)(frame, rxpk);
            return;
        }
        case UnconfirmedDataUp:
        case ConfirmedDataUp:
            ProcessDataUp(frame, rxpk);
            return;
        case Proprietary:
            QueueMqttMessage(gatewayText, "proprietary", CompactJson(rxpk));
            return;
        default:
            throw Lora::ReceivedFrame::MessageRejectException(frame, "Unexpected message type", type);
    }
}

void ProcessDataUp(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
    // DevAddr is bytes 1 to 4, little-endian.
    const uint32_t devAddr = ReadU32LittleEndian(frame.bytes + 1);
    // Uplinks of one device that came in earlier datagrams are checked first;
    // the turn is left once this one is, after the device's lock.
    DeviceTurn turn(devAddr);
    std::shared_ptr<Device> device = Devices().Find(devAddr);
    // An unknown address counts against the receiving gateway, when known, and is rejected with
    // UnknownDeviceCode.
    if (!device) {
        if (std::shared_ptr<Gateway> gateway = Gateways().Find(frame.gatewayEui)) {
            ++gateway->counters.uplinksNokUnknown;
        }
        throw Lora::ReceivedFrame::MessageRejectException(
            frame, "Message received from unknown device " + U64ToHex(devAddr, 8, '-'), UnknownDeviceCode);
    }
    // The device lock is held across publishing and processing, so its session state is not
    // changed concurrently.
    std::lock_guard<Device> guard(*device);
    LOG_DEBUG("GW:%s|PACKET-RX|ADDR: %s FCnt:%04x", U64ToHex(frame.gatewayEui, 16, '-').c_str(),
              U64ToHex(devAddr, 8, ':').c_str(), ReadU16LittleEndian(frame.bytes + 6));
    PublishPacketReceived(*device, frame, rxpk);
    PublishGeolocation(*device, frame, rxpk);
    // Only Exception is logged before being rethrown; other exception types pass through without
    // this log.
    try {
        Device::ProcessUplink(*device, frame);
    } catch (const Exception&) {
        LOG_INFO("packet rx exception was thrown");
        throw;
    }
}

// Compares the key's hex rendering with AllOnesKey's text.
bool IsAllOnesKey(const Lora::CypherKey& key) { return BytesToHex(key.bytes, sizeof key.bytes) == AllOnesKey.text; }
