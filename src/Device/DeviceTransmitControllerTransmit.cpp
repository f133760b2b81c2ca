// Sending a built downlink: the txpk JSON, the duty-cycle check and charge,
// the PULL_RESP, the downlink record, the application events, the cloud
// report, and settling the queue.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Device/DeviceTransmitController.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/MessageProtocol.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/Base64.h"
#include "Utilities/DateTime.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Sends one planned downlink of a device through one gateway. TransmitFrame drives it: it checks
// the air order against the device's other frames and its receive windows, and has
// GenerateDataFrame fill heldFrame. It copies the entry's send time into gatewayTime and gpsTime,
// and asks FormJsonString for the txpk. The txpk is then checked against the gateway's duty-cycle
// band and charged to it, sent as a PULL_RESP, stored, and republished as packet_sent and mac_sent
// events and cloud metadata. Last the queue is settled: confirmed frames stay held, group turns
// are counted, and an unconfirmed head is removed before the frame state is reset.
constexpr size_t FCtrlOffset = 5;
constexpr size_t FOptsOffset = 8;
// MHDR (1 byte) and FHDR without FOpts (7 bytes); the event's mhdr field is the hex of these.
constexpr size_t MhdrAndFhdrLength = 8;
constexpr size_t MicLength = 4;
// MHDR, FHDR without FOpts, and MIC: 1 + 7 + 4 bytes; only a longer frame has an FPort.
constexpr size_t DataFrameOverhead = 12;
constexpr uint8_t MhdrConfirmed = 0x80;
constexpr uint64_t SecondUs = 1000000;
// An FSK txpk carries datr as a number in bit/s, with fdev beside it.
constexpr uint32_t FskDatarateValue = 50000;
constexpr uint32_t FskDeviation = 25000;
// The JSON numbers of the downlink texts: a frequency in MHz to the Hz.
constexpr unsigned JsonPrecision = 10;

// Compact one-line JSON without indentation, so the PULL_RESP text and its log line stay on one
// line; precision 10 keeps a value like 869.525 exact.
std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["precision"] = JsonPrecision;
    return Json::writeString(builder, value);
}

uint8_t FOptsLength(const Lora::Frame& frame) {
    // The low four bits of FCtrl give the FOpts length, 0 to 15; a frame of 5 bytes or fewer has
    // no FCtrl byte and gives 0.
    return frame.length > FCtrlOffset ? static_cast<uint8_t>(frame.bytes[FCtrlOffset] & 0x0Fu) : 0;
}

// The number that follows `marker` in a datr text ("SF7BW125"); 0 when none.
uint32_t NumberAfter(const std::string& text, const char* marker) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    // Digits are read right after the marker and strtoul stops at the first non-digit, so
    // "SF12BW125" gives 12 for "SF" and 125 for "W".
    return static_cast<uint32_t>(std::strtoul(text.c_str() + at + std::strlen(marker), nullptr, 10));
}

// The air time to charge for a sent txpk, from its datr and the frame length.
uint32_t ChargedAirtimeMs(const Json::Value& txpk, uint16_t frameLength) {
    const Json::Value& datr = txpk["datr"];
    // A non-string datr is the numeric FSK rate, charged at the FSK spreading factor with
    // bandwidth code 0.
    if (!datr.isString()) return TimeOnAirMs(Lora::FskSpreadingFactor, 0, 8, frameLength);
    const std::string text = datr.asString();
    const uint32_t bandwidth = NumberAfter(text, "W");
    // 125 kHz gives code 0, 250 gives 1, anything else gives 2; "SF9BW250" is charged as SF 9,
    // code 1, with 8 preamble symbols.
    const uint32_t bandwidthCode = bandwidth == 125 ? 0 : (bandwidth == 250 ? 1 : 2);
    return TimeOnAirMs(NumberAfter(text, "SF"), bandwidthCode, 8, frameLength);
}

// When a txpk handed to `gatewayEui` now is on the air: at its tmst or tmms
// (at once for imme), for its time on air.
FrameAirTime TxpkAirTime(const Json::Value& txpk, uint64_t gatewayEui, uint16_t frameLength) {
    // With neither tmst nor tmms (an imme txpk) the time and the GPS flag stay 0; tmms sets the
    // flag so AirTimeOf reads the time as GPS time.
    uint64_t time = 0;
    uint8_t gps = 0;
    if (txpk.isMember("tmst")) {
        time = txpk["tmst"].asUInt64();
    } else if (txpk.isMember("tmms")) {
        time = txpk["tmms"].asUInt64();
        gps = 1;
    }
    return DeviceTransmitController::AirTimeOf(gatewayEui, MonotonicMs(), time, gps,
                                               static_cast<int32_t>(ChargedAirtimeMs(txpk, frameLength)));
}

// The device profile's MAC version, read while the profile is locked; a device without a profile
// reports "1.0".
std::string ProtocolVersion(const Device& device) {
    std::shared_ptr<DeviceProfile> profile = device.FindDeviceProfile();
    if (!profile) return "1.0";
    std::lock_guard<DeviceProfile> guard(*profile);
    return profile->mac_version;
}

// The downlink's metadata for the cloud connector.
void SendDownlinkMetadata(const Device& device, Json::Value txpk, uint64_t gatewayEui, const Lora::Frame& frame,
                          const std::string& payloadText) {
    const std::string gatewayText = U64ToHex(gatewayEui, 16, '-');
    // txpk is taken by value, so these removals and additions leave the caller's txpk as it was.
    txpk.removeMember("ipol");
    txpk.removeMember("ncrc");
    txpk["stelvar_serial"] = GatewaySerial;
    txpk["protocol_version"] = ProtocolVersion(device);
    Json::Value attributes = txpk;
    // The frame's base64 data is dropped; when orrinPacketPayloadData is set, payloadText takes
    // its place.
    attributes.removeMember("data");
    if (DeviceConfiguration::IsTrue("network", "orrinPacketPayloadData")) attributes["data"] = payloadText;
    // size is the bytes beyond the 12 of header and MIC, clamped at 0: a 25-byte frame reports 13.
    attributes["size"] = frame.length > DataFrameOverhead ? frame.length - DataFrameOverhead : 0;
    attributes["timestamp"] = DateTime::FormatIsoMicroseconds();
    Json::Value request(Json::objectValue);
    request["path"] = "m1/gateways/" + gatewayText + "/downlink_packets";
    // The request id is the gateway EUI text that the txpk carries in gweui.
    request["request"]["id"] = txpk["gweui"];
    request["request"]["stelvar_serial"] = GatewaySerial;
    request["request"]["data"]["type"] = "downlink_packets";
    request["request"]["data"]["attributes"] = attributes;
    // A failed cloud request is only logged; the downlink has already gone.
    if (!GatewayLinks::SendCloudRequest(JsonText(request))) LOG_DEBUG("ORRIN request failed");
}

}  // namespace

// Channel 7 gives "FC1" ahead of the LC range; the other channels up to 8 give LC and the index
// plus one (0 gives "LC1", 8 gives "LC9"); anything above 8 gives "ERR".
std::string UplinkChannelText(uint16_t channel) {
    if (channel == 7) return "FC1";
    if (channel <= 8) return "LC" + std::to_string(channel + 1);
    return "ERR";
}

// Builds the txpk for frame from the reception that bestGateway kept for gatewayEui and from the
// current channel plan, and stores it under json["txpk"]. On false, json is left as it was. The
// frequency, datarate and power come from the plan's window for the uplink's datarate; the send
// time depends on the kind of frame and window.
bool DeviceTransmitController::FormJsonString(uint64_t gatewayEui, const Lora::Frame& frame, Json::Value& json,
                                              uint8_t window) {
    const std::string gatewayText = U64ToHex(gatewayEui, 16, '-');
    if (gatewayEui == 0 || gatewayEui == UINT64_MAX) {
        LOG_WARNING("GW:%s|PACKET-TX|FormJsonString called with empty or invalid gateway address",
                    gatewayText.c_str());
        return false;
    }
    const GatewayReception* entry = bestGateway.Find(gatewayEui);
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (entry == nullptr || plan == nullptr) {
        LOG_WARNING("GW:%s|PACKET-TX|Failed to find gateway", gatewayText.c_str());
        return false;
    }
    // The uplink's datarate comes from the bandwidth and spreading factor the gateway reported;
    // the plan maps it to this window's downlink parameters.
    const uint8_t uplinkDatarate = DatarateOfModulation({entry->bandwidth, entry->spreadingFactor}, true);
    const Lora::DownlinkWindowParameters downlink =
        plan->DownlinkWindow(&device, frameIsJoinAccept != 0, entry->frequency, uplinkDatarate, window);

    // RX2 opens one second after RX1, so its offset adds 1000000 µs: a join accept in RX2 goes at
    // tmst + JoinAcceptDelayUs + 1000000.
    const uint64_t windowOffsetUs = window == Lora::WindowRx2 ? SecondUs : 0;
    uint64_t time = 0;
    bool immediate = true;
    // Join accept timing comes first, then the class A windows, then a stored gatewayTime; when
    // none applies, the txpk is sent immediately.
    if (frameIsJoinAccept != 0) {
        const uint64_t offset = JoinAcceptDelayUs + windowOffsetUs;
        time = entry->tmst + offset;
        immediate = false;
        LOG_DEBUG("GW:%s|PACKET-TX|RX%d OFFSET: %llu", gatewayText.c_str(), static_cast<int>(window),
                  static_cast<unsigned long long>(offset));
    } else if (window == Lora::WindowRx1 || window == Lora::WindowRx2) {
        // An answer in the receive windows of the gateway's last uplink.
        const uint64_t offset = AnswerWindowOffsetUs(window);
        time = entry->tmst + offset;
        immediate = false;
        LOG_DEBUG("GW:%s|PACKET-TX|RX%d OFFSET: %llu", gatewayText.c_str(), static_cast<int>(window),
                  static_cast<unsigned long long>(offset));
    } else if (gatewayTime != 0) {
        // A ping slot or class C window goes out at the time planned with it,
        // whatever uplink came in meanwhile; without one it goes out at once.
        time = gatewayTime;
        immediate = false;
        LOG_DEBUG("GW:%s|PACKET-TX|Frame scheduled for %s: %llu", gatewayText.c_str(), gpsTime != 0 ? "TMMS" : "TMST",
                  static_cast<unsigned long long>(time));
    }

    Json::Value txpk(Json::objectValue);
    // imme, tmms and tmst exclude each other; tmms is used whenever gpsTime is set and the frame
    // is not immediate.
    if (immediate) {
        txpk["imme"] = true;
    } else if (gpsTime != 0) {
        txpk["tmms"] = static_cast<Json::UInt64>(time);
    } else {
        // A window time that passed the counter's wrap is a time after it.
        txpk["tmst"] = static_cast<Json::UInt64>(ConcentratorTime(time));
    }
    // Gateways with jsonVersion 2 get the antenna and board of the reception; the others get rfch
    // 0.
    if (entry->jsonVersion == 2) {
        txpk["ant"] = entry->antenna;
        txpk["brd"] = entry->board;
    } else {
        txpk["rfch"] = 0;
    }
    const bool fsk = downlink.spreadingFactor == Lora::FskSpreadingFactor;
    // ncrc is true for LoRa and false for FSK; the cloud report strips it again.
    txpk["ncrc"] = !fsk;
    txpk["modu"] = downlink.bandwidth != 0 ? "LORA" : "FSK";
    if (fsk) {
        txpk["datr"] = FskDatarateValue;
        txpk["fdev"] = FskDeviation;
    } else {
        txpk["datr"] = "SF" + std::to_string(downlink.spreadingFactor) + "BW" + std::to_string(downlink.bandwidth);
        // The uplink's coding rate is echoed when the gateway reported one, and "4/5" is used
        // otherwise; "LI" is added only for 812 kHz uplinks with denominator 7 or 8, so 4/8
        // becomes "4/8LI".
        std::string codingRate = "4/5";
        if (entry->codingRateNumerator != 0) {
            codingRate = std::to_string(entry->codingRateNumerator) + "/" + std::to_string(entry->codingRateDenominator);
            if (entry->bandwidth == 812 && (entry->codingRateDenominator == 7 || entry->codingRateDenominator == 8))
                codingRate += "LI";
        }
        txpk["codr"] = codingRate;
    }
    // Hz to MHz: 869525000 becomes 869.525.
    txpk["freq"] = static_cast<double>(downlink.frequency) / 1000000.0;
    txpk["powe"] = plan->TxPowerForFrequency(downlink.frequency);
    txpk["ipol"] = true;
    txpk["size"] = frame.length;
    txpk["twnd"] = window;
    txpk["data"] = Base64Encode(frame.bytes, frame.length);
    // appeui, deveui and gweui are not radio parameters; the events and the cloud report built
    // from this txpk reuse them.
    txpk["appeui"] = device.session.appeui.text;
    txpk["deveui"] = device.session.deveui.text;
    txpk["gweui"] = gatewayText;
    json["txpk"] = txpk;
    return true;
}

// Sends entry's frame to the gateway at address, and returns true only once a PULL_RESP has gone
// out. Each refusal settles the entry through GiveUpGroupTurn, GiveUpForAirOrder, DeferEntry or
// unscheduling, and then returns false.
bool DeviceTransmitController::TransmitFrame(uint64_t gatewayEui, const sockaddr_in& address,
                                             const ScheduledTransmission& entry) {
    const std::string gatewayText = U64ToHex(gatewayEui, 16, '-');
    const std::string& devEui = device.session.deveui.text;
    const GatewayReception* reception = bestGateway.Find(gatewayEui);
    if (gatewayEui == UINT64_MAX || reception == nullptr) {
        LOG_WARNING("GW:%s|FRAME-TX|TransmitFrame called with empty or invalid gateway address", gatewayText.c_str());
        GiveUpGroupTurn(entry, false);
        return false;
    }
    // A frame is already held from an earlier send (a retry or a later multicast turn); the log
    // marks it REPEAT and skips the DATA line.
    const bool repeat = heldFrame.length != 0;
    LOG_INFO("GW:%s|FRAME-TX|IP: %s:%d CH: %s DEV: %08x FCNT: %08x REPEAT: %d", gatewayText.c_str(),
             Ipv4ToText(HostOrderAddress(address)).c_str(), static_cast<int>(ntohs(address.sin_port)),
             UplinkChannelText(reception->channel).c_str(), device.key, device.GetDownlinkCounter() + 1,
             repeat ? 1 : 0);
    if (downlinkConfirmed != 0) ++networkStatistics.tx_ack_pkts;

    // A multicast record is one frame: the turns after the first that sent it
    // send that frame again (same FCnt, same bytes).
    const bool multicastCopy = repeat && IsGroupTurn(entry) && appQueue.front().multicastSent != 0;
    if (!multicastCopy) {
        // A join accept takes no FCnt; every other frame is numbered now.
        const bool joinAccept = !appQueue.empty() && appQueue.front().isJoinAccept != 0;
        if (!joinAccept) {
            // The span in which the gateway will air the frame: from the entry's gateway or GPS
            // time and its planned time on air, handed over at the entry's due time.
            FrameAirTime frame = AirTimeOf(gatewayEui, MonotonicMs(), entry.gatewayTime, entry.gpsTime,
                                           entry.timeOnAirMs);
            frame.handOverMs = entry.dueTimeMs;
            if (!KeepsAirOrder(frame)) {
                GiveUpForAirOrder(entry, "Another frame of the device is on the air then");
                return false;
            }
            // An uplink since the plan: the device listens for its answer.
            if (IsInListenedWindows(entry, frame)) {
                GiveUpForAirOrder(entry, "The device is in its RX1 or RX2 window then");
                return false;
            }
            // A newer uplink through the gateway since the plan: the device
            // listens in its windows, whose air this answer did not book. The
            // answer flags are that uplink's now, and stay.
            if (AnswerWindowMoved(*reception, entry)) {
                DeferEntry(entry, "A newer uplink moved the device's windows");
                return false;
            }
        }
        // GenerateDataFrame fills heldFrame, and it may leave it empty; the next check handles
        // that case.
        GenerateDataFrame(gatewayEui, entry);
    }
    if (heldFrame.length == 0) {
        // No frame for a group's turn: the slot's air was taken meanwhile.
        GiveUpGroupTurn(entry, true);
        return false;
    }
    if (!repeat) LOG_DEBUG("GW:%s|FRAME-TX|DATA: %s", gatewayText.c_str(), BytesToHex(heldFrame.bytes, heldFrame.length).c_str());
    // A class B or C entry carries the time of its own gateway; 0 is immediate.
    if (entry.gatewayTime != 0 || entry.window == Lora::WindowPingSlot || entry.window == Lora::WindowRx2ClassC) {
        gatewayTime = entry.gatewayTime;
        gpsTime = entry.gpsTime;
    }

    Json::Value message(Json::objectValue);
    if (!FormJsonString(gatewayEui, heldFrame, message, entry.window)) {
        // When the txpk cannot be built and GiveUpGroupTurn does not take the entry, the entry is
        // unscheduled and the whole frame state is reset.
        if (!GiveUpGroupTurn(entry, false)) {
            UnscheduleFrame();
            ResetFrameState();
        }
        return false;
    }
    // The PULL_RESP text ends with a newline, which the log line drops.
    const std::string text = JsonText(message) + "\n";
    LOG_DEBUG("GW:%s|FRAME-TX|JSON: %s", gatewayText.c_str(), text.substr(0, text.size() - 1).c_str());
    Json::Value& txpk = message["txpk"];

    const GatewayMemoryList::Pointer gateway = Gateways().Find(gatewayEui);
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    const double frequencyMhz = txpk["freq"].asDouble();
    if (!DeviceConfiguration::IsTrue("test", "disableDutyCycle") && plan != nullptr && plan->DutyCycleEnabled()) {
        // The frequency is read back from the txpk, so the band is the one actually sent on;
        // adding 0.5 before the cast rounds 868.1 MHz to 868100000 Hz instead of truncating a
        // value just below it.
        const uint32_t band = plan->DutyCycleBand(static_cast<uint32_t>(frequencyMhz * 1000000.0 + 0.5));
        // With no gateway record the budget is 0, and the send is refused below.
        const uint64_t budget = gateway ? gateway->BandBudgetMs(band) : 0;
        LOG_DEBUG("GW:%s|DUTY-CYCLE|BAND: %u DUTY: %lu", gatewayText.c_str(), band,
                  static_cast<unsigned long>(budget));
        // The frame as it goes, which may be longer than its plan was.
        const int64_t airtime =
            std::max<int64_t>(entry.timeOnAirMs, static_cast<int64_t>(ChargedAirtimeMs(txpk, heldFrame.length)));
        // The budget must exceed the air time strictly: a 50 ms budget refuses a 50 ms frame.
        if (!gateway || static_cast<int64_t>(budget) <= airtime) {
            LOG_WARNING("GW:%s|DUTY-CYCLE|Message could not be transmitted, duty-cycle limit reached",
                        gatewayText.c_str());
            // Unlike the JSON failure, only the frame length is cleared here, not the whole frame
            // state.
            if (!GiveUpGroupTurn(entry, false)) {
                UnscheduleFrame();
                heldFrame.length = 0;
            }
            return false;
        }
        // The band is charged the txpk's own air time, and only after the check passed.
        gateway->UpdateDutyCycleBand(frequencyMhz, static_cast<int32_t>(ChargedAirtimeMs(txpk, heldFrame.length)));
    }

    LOG_INFO("GW:%s|UDP-TX|JSON-SIZE:%d", gatewayText.c_str(), static_cast<int>(text.size()));
    MessageProtocol::SendToGateway(MessageProtocol::PullResp, address, gatewayEui,
                                   reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
    if (gateway) ++gateway->counters.downlinks;
    // lastFrame records when this txpk will be on the air; NoteHeadSent below uses its end.
    lastFrame = TxpkAirTime(txpk, gatewayEui, heldFrame.length);
    if (ILoraDatabase* db = ProcessDatabase()) {
        db->AddDownlinkPacket(heldFrame, txpk, gatewayEui, device.key, device.GetNetworkDownlinkCounter());
    }

    // The events carry the txpk completed with the frame's fields.
    const bool joinAccept = frameIsJoinAccept != 0;
    const uint8_t foptsLength = FOptsLength(heldFrame);
    // A data frame has an FPort only when it is longer than header, FOpts and MIC: with 2 FOpts
    // bytes a 14-byte frame has none (port 0), and a 15-byte frame reads its port from byte 10.
    const uint8_t port = !joinAccept && heldFrame.length > foptsLength + DataFrameOverhead
                             ? heldFrame.bytes[FOptsOffset + foptsLength]
                             : 0;
    // The MAC commands the frame carried: a port-0 head's payload, else FOpts.
    std::string opts;
    if (!joinAccept) {
        if (port == 0 && frameCarriesHead && !appQueue.empty()) {
            opts = BytesToHex(appQueue.front().bytes, appQueue.front().length);
        } else {
            opts = BytesToHex(heldFrame.bytes + FOptsOffset, foptsLength);
        }
    }
    Json::Value event = txpk;
    event["seqn"] = device.GetDownlinkCounter();
    event["port"] = port;
    // mhdr holds MHDR and FHDR without FOpts (8 bytes); join accepts leave it empty.
    event["mhdr"] = joinAccept ? std::string() : BytesToHex(heldFrame.bytes, MhdrAndFhdrLength);
    event["opts"] = opts;
    // mic is the last four bytes of the frame, whatever its kind.
    event["mic"] = BytesToHex(heldFrame.bytes + heldFrame.length - MicLength, MicLength);
    event["id"] = queuedRowId;
    const std::string eventText = JsonText(event);
    const std::string& appEui = device.session.appeui.text;
    // The same event goes on three topics: the device EUI, application/device, and
    // application/device/port.
    QueueMqttMessage(devEui, "packet_sent", eventText);
    QueueMqttMessage(appEui + "/" + devEui, "packet_sent", eventText);
    QueueMqttMessage(appEui + "/" + devEui + "/" + std::to_string(port), "packet_sent", eventText);
    // mac_sent is queued only when MAC commands were found, so join accepts and frames with no
    // FOpts and no port-0 head send none.
    if (!opts.empty()) {
        Json::Value macSent(Json::objectValue);
        macSent["appeui"] = appEui;
        macSent["deveui"] = devEui;
        macSent["gweui"] = gatewayText;
        macSent["opts"] = opts;
        QueueMqttMessage(devEui, "mac_sent", JsonText(macSent));
    }
    // Join accepts never get cloud metadata.
    if (!joinAccept && DeviceConfiguration::IsTrue("network", "orrinEnabled") &&
        DeviceConfiguration::IsTrue("network", "orrinPacketMetadata")) {
        SendDownlinkMetadata(device, txpk, gatewayEui, heldFrame, payloadText);
    }
    LOG_DEBUG("DeviceTransmitController::TransmitFrame ID: %d", static_cast<int>(queuedRowId));

    if (!joinAccept) {
        const bool confirmed = (heldFrame.bytes[0] & MhdrConfirmed) != 0;
        // A confirmed frame that carries the head records when it leaves the air, taken from
        // lastFrame's end.
        if (frameCarriesHead && confirmed) NoteHeadSent(entry, lastFrame.endMs);
        if (confirmed) {
            // Held and repeated until acknowledged or out of retries.
            LOG_DEBUG("GW:%s|FRAME-TX|ACK-REQUESTED", gatewayText.c_str());
            if (gateway) ++gateway->counters.downlinksAckRequested;
            // Returning before ResetFrameState keeps heldFrame, which a later call sees as a
            // repeat.
            return true;
        }
        if (IsGroupTurn(entry)) {
            // The record leaves the queue after its last turn.
            NoteGroupTurnSent();
            return true;
        }
        // An unconfirmed frame that carries the head removes it from the queue at once; if that
        // empties the queue, cleared is published.
        if (frameCarriesHead && !appQueue.empty()) {
            RemoveHead(queuedRowId);
            if (appQueue.empty()) QueueMqttMessage(devEui, "cleared", nullptr, 0);
        }
    }
    // Join accepts and the remaining unconfirmed frames end here with their frame state reset.
    ResetFrameState();
    return true;
}
