// MAC commands a device sends, and the commands a new session needs first.

#include <json/json.h>

#include <string>

#include "Device/ApplicationEvents.h"
#include "Device/ChannelMaskBatch.h"
#include "Device/ChannelTexts.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Device/DeviceTransmitController.h"
#include "Device/MqttMessageQueue.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

// The two-byte frame counter starts 6 bytes into the frame: CountLinkCheckCopy reads FCtrl at byte
// 5 and options from byte 8, and both readers take these two bytes little-endian.
constexpr size_t FCntOffset = 6;

// Values are the CIDs found in the first byte of each command in the options; CommandLength and
// the switch in ReceiveOption both match on them.
enum UplinkCommand : uint8_t {
    LinkCheckReq = 0x02,
    LinkAdrAns = 0x03,
    DutyCycleAns = 0x04,
    RxParamSetupAns = 0x05,
    DevStatusAns = 0x06,
    NewChannelAns = 0x07,
    RxTimingSetupAns = 0x08,
    TxParamSetupAns = 0x09,
    DlChannelAns = 0x0A,
    DeviceTimeReq = 0x0D,
    PingSlotInfoReq = 0x10,
    PingSlotChannelAns = 0x11,
    BeaconFreqAns = 0x13,
    PingResponse = 0x80,
};

// Length of an uplink command, CID included; 0 for an unknown CID.
uint16_t CommandLength(uint8_t cid) {
    // Counts include the CID byte, so DevStatusAns is 3: CID, battery, margin. An unknown CID
    // gives 0, and both callers then stop reading, since where the next command starts cannot be
    // known.
    switch (cid) {
        case LinkCheckReq:
        case DutyCycleAns:
        case RxTimingSetupAns:
        case TxParamSetupAns:
        case DeviceTimeReq:
        case PingResponse:
            return 1;
        case LinkAdrAns:
        case RxParamSetupAns:
        case NewChannelAns:
        case DlChannelAns:
        case PingSlotInfoReq:
        case PingSlotChannelAns:
        case BeaconFreqAns:
            return 2;
        case DevStatusAns:
            return 3;
        default:
            return 0;
    }
}

// All of `bits` are set in the answer's status byte.
bool Accepted(uint8_t status, uint8_t bits) { return (status & bits) == bits; }

// A missing or non-string frequencyBand gives an empty name, which matches none of StartSession's
// regions, so no TxParamSetup request and no mask batch follow.
std::string RegionName() {
    const Json::Value band = DeviceConfiguration::LoraValue("frequencyBand");
    return band.isString() ? band.asString() : std::string();
}

// The DevStatusAns margin: a signed 6-bit value in dB.
int32_t StatusMargin(uint8_t value) {
    // Only the low six bits count and bit 5 is the sign: 0x1F gives 31, 0x20 gives 32 - 64 = -32,
    // and 0x3F or 0xFF give -1.
    const int32_t margin = value & 0x3F;
    return margin >= 32 ? margin - 64 : margin;
}

}  // namespace

void DeviceTransmitController::ReceiveOption(const Lora::ReceivedFrame& frame, const uint8_t* bytes,
                                             uint16_t length) {
    LOG_TRACE("ReceiveOption %d bytes", static_cast<int>(length));
    const std::string& devEui = device.session.deveui.text;
    // A frame shorter than 8 bytes has no counter to read, and link checks are then recorded with
    // counter 0.
    const uint16_t fcnt = frame.length >= FCntOffset + 2 ? ReadU16LittleEndian(frame.bytes + FCntOffset) : 0;
    // The session is written once after the loop, and only if some command changed it, not once
    // per command.
    bool sessionChanged = false;
    uint16_t offset = 0;
    while (offset < length) {
        const uint8_t cid = bytes[offset];
        const uint16_t commandLength = CommandLength(cid);
        if (commandLength == 0) return;  // unknown command: nothing after it is read, nothing saved
        // A command cut off by the end of the options ends the loop, but unlike an unknown CID the
        // session is still saved for the commands before it.
        if (offset + commandLength > length) break;
        const uint8_t* command = bytes + offset;
        // For answers the status is the first byte after the CID; one-byte commands get 0, which
        // no case reads.
        const uint8_t status = commandLength > 1 ? command[1] : 0;
        switch (cid) {
            case LinkCheckReq:
                linkCheck.AddReception(fcnt, static_cast<int32_t>(frame.bandwidthKhz), frame.spreadingFactor,
                                       frame.snr);
                break;
            case LinkAdrAns:
                // All three acknowledgement bits must be set; any clear bit counts as a refusal.
                if (Accepted(status, 0x07)) {
                    adr.AnswerAccepted(4);
                } else {
                    if (adr.AnswerRefused()) {
                        const OptionController::Payload& refused = adr.SentRequest();
                        LOG_WARNING("ED:%s|MAC-COMMAND|LinkADRReq %s refused (status %02x), not sent again until "
                                    "the device's link or settings change",
                                    devEui.c_str(), BytesToHex(refused.bytes, refused.length).c_str(), status);
                    }
                    // When only bit 0 is clear (status 0x06) and the session's uplink channels
                    // still equal the profile's, the session's channels are reset.
                    if ((status & 0x07) == 0x06 && device.GetUplinkChannels() == device.GetProfileUplinkChannels())
                        device.ResetUplinkChannels(false);
                }
                // Accepted or refused, the answer ends the request: redundancy returns to the
                // profile's and any custom payload, such as StartSession's mask batch, is cleared
                // so it is not sent again.
                device.SetRedundancy(device.GetProfileRedundancy());
                adr.ClearCustomPayload();
                sessionChanged = true;
                break;
            // DutyCycleAns has no status byte: its arrival alone applies the profile's maximum
            // duty cycle.
            case DutyCycleAns:
                dutyCycle.ClearPending();
                device.SetMaxDutyCycle(device.GetProfileMaxDutyCycle());
                sessionChanged = true;
                break;
            case RxParamSetupAns:
                rxParamSetup.ClearPending();
                LOG_TRACE("MAC RxParamSetupAns %02X %02X", cid, status);
                if (Accepted(status, 0x07)) {
                    LOG_TRACE("OPT_RX_PARAM_SETUP Update device session with profile settings");
                    device.SetRx1DatarateOffset(device.GetProfileRx1DatarateOffset());
                    device.SetRx2Datarate(device.GetProfileRx2Datarate());
                    device.SetRx2Frequency(device.GetProfileRx2Frequency());
                    sessionChanged = true;
                } else {
                    // A refusal leaves the session's RX settings as they were and only marks the
                    // request refused.
                    rxParamSetup.MarkRefused();
                }
                // The device repeats its answer in every uplink until it
                // hears a downlink: any answer gets one.
                device.settingsConfirmed = true;
                break;
            case DevStatusAns:
                // Byte 1 is passed through as the battery level and byte 2 as the signed margin,
                // e.g. 0x3E gives -2.
                device.SetDeviceStatus(command[1], StatusMargin(command[2]));
                break;
            case NewChannelAns:
                uplinkChannel.ClearPending();
                // Both bits must be set before the session takes the profile's added channels.
                if (Accepted(status, 0x03)) {
                    LOG_TRACE("OPT_NEW_CHANNEL Update device session with profile settings");
                    GrowUplinkChannels();
                    sessionChanged = true;
                }
                break;
            case RxTimingSetupAns:
                rxTimingSetup.ClearPending();
                LOG_TRACE("OPT_RX_TIMING_SETUP Update device session with profile settings rx delay %d",
                          static_cast<int>(device.GetProfileRx1Delay()));
                device.SetRx1Delay(device.GetProfileRx1Delay());
                device.settingsConfirmed = true;
                sessionChanged = true;
                break;
            case TxParamSetupAns:
                txParamSetup.ClearPending();
                LOG_TRACE("OPT_TX_PARAM_SETUP_REQ Update device session with profile settings");
                device.SetDownlinkDwellTime(device.GetProfileDownlinkDwellTime());
                device.SetUplinkDwellTime(device.GetProfileUplinkDwellTime());
                device.SetMaxEirp(device.GetProfileMaxEirp());
                sessionChanged = true;
                break;
            // Like RxParamSetupAns, a refused DlChannelAns still sets settingsConfirmed so the
            // device hears a downlink.
            case DlChannelAns:
                if (Accepted(status, 0x03)) {
                    LOG_TRACE("OPT_DL_CHANNEL_REQ Update device session with profile settings");
                    GrowDownlinkChannels();
                    sessionChanged = true;
                }
                device.settingsConfirmed = true;
                downlinkChannel.ClearPending();
                break;
            // DeviceTimeReq and PingSlotInfoReq are requests from the device, so they set an
            // answer pending instead of clearing a request.
            case DeviceTimeReq:
                deviceTime.SetPending();
                break;
            case PingSlotInfoReq:
                // Only the low three bits give the periodicity. pingSlotAnnounced lets
                // StartSession keep this value after applying the profile.
                device.SetPingSlotPeriodicity(status & 0x07);
                pingSlotAnnounced = true;
                pingSlotInfo.SetPending();
                sessionChanged = true;
                break;
            case PingSlotChannelAns:
                if (Accepted(status, 0x03)) {
                    device.SetPingSlotDatarate(device.GetProfilePingSlotDatarate());
                    device.SetPingSlotFrequency(device.GetProfilePingSlotFrequency());
                    sessionChanged = true;
                }
                pingSlotChannel.ClearPending();
                break;
            case BeaconFreqAns:
                // Only bit 0 is tested for BeaconFreqAns.
                if (Accepted(status, 0x01)) {
                    device.SetBeaconFrequency(BeaconFrequencyHz);
                    sessionChanged = true;
                }
                beaconFrequency.ClearPending();
                break;
            // Only PingResponse reaches here, because unknown CIDs returned before the switch.
            default:  // PingResponse
                LOG_DEBUG("PING RESPONSE| RSSI: %d %02x SNR: %d %02x", frame.rssi, frame.rssi & 0xFFFF, frame.snr,
                          frame.snr & 0xFFFF);
                ping.SetResponse(frame.rssi, frame.snr);
                break;
        }

        // One mac_recv event per command read, with the bytes after the CID in hex, e.g. four hex
        // digits for a DevStatusAns.
        Json::Value event(Json::objectValue);
        event["id"] = cid;
        if (commandLength > 1) event["data"] = BytesToHex(command + 1, commandLength - 1u);
        event["appeui"] = device.session.appeui.text;
        event["deveui"] = devEui;
        event["gweui"] = U64ToHex(frame.gatewayEui, 16, '-');
        QueueMqttMessage(devEui, "mac_recv", CompactJson(event));
        // offset + commandLength is at most length, so the cast back to 16 bits cannot wrap.
        offset = static_cast<uint16_t>(offset + commandLength);
    }
    if (sessionChanged) device.SaveSession();
}

// Only LinkCheckReq commands are acted on here: the option length is FCtrl's low four bits, at
// most 15 bytes from byte 8, and other commands are skipped without effect.
void DeviceTransmitController::CountLinkCheckCopy(const Lora::ReceivedFrame& frame) {
    const uint8_t fctrl = frame.bytes[5];
    const uint16_t length = fctrl & 0x0F;
    const uint8_t* bytes = frame.bytes + 8;
    for (uint16_t offset = 0; offset < length;) {
        const uint16_t commandLength = CommandLength(bytes[offset]);
        // An unknown CID or a cut-off command ends the scan, as in ReceiveOption.
        if (commandLength == 0 || offset + commandLength > length) return;
        if (bytes[offset] == LinkCheckReq) {
            linkCheck.AddReception(ReadU16LittleEndian(frame.bytes + FCntOffset),
                                   static_cast<int32_t>(frame.bandwidthKhz), frame.spreadingFactor, frame.snr);
        }
        offset = static_cast<uint16_t>(offset + commandLength);
    }
}

// The profile's channel text is first extended against the session's; an empty result from
// GrownChannelText leaves the session's channels unchanged.
void DeviceTransmitController::GrowUplinkChannels() {
    const std::string session = device.GetUplinkChannels();
    const std::string profile = ExtendedProfileChannels(session, device.GetProfileUplinkChannels());
    const std::string grown = GrownChannelText(session, profile, UplinkChannelRecordWidth);
    if (!grown.empty()) device.SetUplinkChannels(grown);
}

// Downlink channels take the profile's text as it is, without extension.
void DeviceTransmitController::GrowDownlinkChannels() {
    const std::string grown =
        GrownChannelText(device.GetDownlinkChannels(), device.GetProfileDownlinkChannels(), DownlinkChannelRecordWidth);
    if (!grown.empty()) device.SetDownlinkChannels(grown);
}

void DeviceTransmitController::StartSession(const Lora::ReceivedFrame& frame) {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    // Read before ApplyDeviceProfile overwrites it, so a periodicity the device announced with
    // PingSlotInfoReq survives the reset.
    const uint8_t announcedPeriodicity = device.GetPingSlotPeriodicity();
    // The argument is true only when the current plan has a non-empty CFList.
    device.ApplyDeviceProfile(plan != nullptr && !plan->FrequencyCfListHex().empty());
    if (pingSlotAnnounced) device.SetPingSlotPeriodicity(announcedPeriodicity);
    // A head record on port 0 with record id 0 is removed before the new session plans its
    // commands.
    if (!appQueue.empty() && appQueue.front().port == 0 && appQueue.front().recordId == 0) RemoveRecord(0);

    const uint32_t macVersion = device.GetMacVersion();
    // MAC versions above 1 get a DeviceTime answer planned at session start.
    if (macVersion > 1) deviceTime.SetPending();

    const std::string region = RegionName();
    const Lora::Modulation modulation{frame.bandwidthKhz, static_cast<uint32_t>(frame.spreadingFactor)};
    const uint8_t uplinkDatarate = DatarateOfModulation(modulation, true);
    bool buildBatch = false;
    uint8_t datarate = uplinkDatarate;
    uint8_t txPowerIndex = 0;
    // In the AS923 regions TxParamSetup is requested, and the DeviceTime answer is withdrawn when
    // the low byte of dwelltimeDown is 1.
    if (region == "AS923" || region == "AS923-2" || region == "AS923-3") {
        RequestTxParamSetup();
        const Json::Value dwellTime = DeviceConfiguration::LoraValue("dwelltimeDown");
        if (dwellTime.isUInt() && (dwellTime.asUInt() & 0xFFu) == 1) deviceTime.ClearPending();
    } else if (region == "US915") {
        // US915 builds the mask batch only for MAC versions up to 2; AU915 always builds it.
        buildBatch = macVersion <= 2;
    } else if (region == "AU915") {
        buildBatch = true;
        if (macVersion > 2) {
            // Datarate and power 15: the device keeps its current ones.
            datarate = 15;
            txPowerIndex = 15;
        }
    }
    // Other regions, or no channel plan, end here without a batch.
    if (!buildBatch || plan == nullptr) return;

    uint32_t words[3] = {plan->GetChannelMask(0), plan->GetChannelMask(1), plan->GetChannelMask(2)};
    const uint32_t profileWords[3] = {device.GetProfileChannelMask(0), device.GetProfileChannelMask(1),
                                      device.GetProfileChannelMask(2)};
    // A profile mask that enables no channel is not sent: the plan's is.
    if ((profileWords[0] | profileWords[1] | (profileWords[2] & 0xFFu)) != 0) {
        for (size_t i = 0; i < 3; ++i) words[i] = profileWords[i];
    }
    // The batch becomes the ADR custom payload, which the next LinkAdrAns clears whether it
    // accepts or refuses.
    uint8_t batch[ChannelMaskBatchCapacity] = {};
    const uint8_t length = BuildChannelMaskBatch(words[0], words[1], words[2], datarate, txPowerIndex, batch);
    adr.SetCustomPayload(batch, length);
}
