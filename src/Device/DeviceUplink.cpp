// Data uplink processing: everything the network server owes one data uplink
// of a known device, under the device lock.

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Device/ApplicationEvents.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/Security.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Handles a data uplink of a known device once it has reached the server. ProcessUplink checks the
// frame through CheckUplink, tells first copies from copies of a frame already taken, and updates
// the counters, radio statistics and class state. It then decrypts FRMPayload and hands port-0 MAC
// commands to the transmit controller. For an uplink past the quiet period it calls
// PlanClassAAnswer, which sizes the answer, reserves air in RX1 and RX2 while the booking lock is
// held, and schedules one of them. NoteClassAWindows records when the device listens after each
// uplink, and ClassAWindowsMet queries that record. Only first copies reach the database writes
// and the up events.
constexpr size_t FCtrlOffset = 5;
constexpr size_t FCntOffset = 6;
constexpr size_t FOptsOffset = 8;
// MHDR, FHDR without FOpts, and MIC: 1 + 7 + 4 bytes.
constexpr int32_t DataFrameOverhead = 12;
// An answer without FOpts and payload: MHDR, FHDR, FPort and MIC.
constexpr uint32_t EmptyAnswerSize = 13;
// The FOpts length field has four bits, so FOpts holds at most 15 bytes.
constexpr uint32_t MaxFOptsLength = 15;
constexpr uint32_t MaxPhyPayloadLength = 255;
// Uplinks closer than this to the previous one get no answer.
constexpr uint64_t QuietPeriodMs = 1000;
// RX2 opens one second after RX1, given here in ms and in µs.
constexpr uint64_t Rx2AfterRx1Ms = 1000;
constexpr uint64_t Rx2AfterRx1Us = 1000000;
constexpr int32_t WindowPreambleSymbols = 8;
// Copies of a frame answered at most, unless NbTrans says otherwise.
constexpr int32_t DefaultDuplicateLimit = 8;
constexpr int16_t StatisticsSampleLimit = 1000;
// With reduced updates: every this many uplinks, or after this long.
constexpr uint32_t CounterWriteInterval = 100;
// 300000 ms is five minutes.
constexpr uint64_t CounterWriteAgeMs = 300000;

// FCtrl bits as the uplink carries them; they are logged and copied into the up event.
constexpr uint8_t FCtrlAdr = 0x80;
constexpr uint8_t FCtrlAdrAckReq = 0x40;
constexpr uint8_t FCtrlAck = 0x20;
constexpr uint8_t MHdrConfirmed = 0x80;

std::string AddressText(uint32_t devAddr) { return U64ToHex(devAddr, 8, ':'); }

// Minimum, maximum and running average of one radio value (RSSI in dBm or
// SNR in tenths of dB), the sample count saturating at 1000.
void AddSample(int16_t value, int16_t& samples, int16_t& minimum, int16_t& maximum, int16_t& average) {
    if (samples == 0) {
        minimum = value;
        maximum = value;
        samples = 1;
    } else {
        minimum = std::min(minimum, value);
        maximum = std::max(maximum, value);
        if (samples < StatisticsSampleLimit) ++samples;
    }
    // A running average that weights the new value by 1/samples in integer steps: average 10 with
    // a second sample of 20 gives 20/2 + 10 - 10/2 = 15; on the first sample it becomes the value
    // itself.
    average = static_cast<int16_t>(value / samples + average - average / samples);
}

// One receive window of a class A answer.
struct AnswerWindow {
    uint64_t dueMs = 0;
    uint64_t gatewayTime = 0;
    Lora::DownlinkWindowParameters parameters;
    uint8_t datarate = 0;
    uint8_t maxSize = 0;
    int32_t airtimeMs = 0;
    // Set only when a slot was reserved; 0 means the window is not used.
    uint64_t gateway = 0;
};

// Adds the device's identities, the ack and adr flags of FCtrl, the gateway and the session's
// uplink counter to the up event body; a time already in the body is kept.
void CompleteUpEvent(rapidjson::Document& body, const Device& device, const Lora::ReceivedFrame& frame) {
    auto& allocator = body.GetAllocator();
    auto text = [&allocator](const std::string& value) {
        return rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    };
    const uint8_t fctrl = frame.bytes[FCtrlOffset];
    body.AddMember("appeui", text(device.session.appeui.text), allocator);
    body.AddMember("deveui", text(device.session.deveui.text), allocator);
    body.AddMember("devaddr", text(U64ToHex(device.key, 8)), allocator);
    body.AddMember("ack", (fctrl & FCtrlAck) != 0, allocator);
    body.AddMember("adr", (fctrl & FCtrlAdr) != 0, allocator);
    body.AddMember("gweui", text(U64ToHex(frame.gatewayEui, 16, '-')), allocator);
    body.AddMember("seqn", device.session.up_counter, allocator);
    if (!body.HasMember("time")) body.AddMember("time", text(DateTime::FormatIsoMicroseconds()), allocator);
}

// The uplink's metadata for the cloud connector, when the network section
// asks for it.
void SendUplinkMetadata(const Device& device, const Lora::ReceivedFrame& frame, const std::string& upEvent) {
    if (!DeviceConfiguration::IsTrue("network", "orrinEnabled") ||
        !DeviceConfiguration::IsTrue("network", "orrinPacketMetadata")) {
        return;
    }
    Json::Value attributes;
    // The up event text is parsed back so the report carries the same fields; a text that is not a
    // JSON object sends nothing.
    if (!ParseJsonText(upEvent, attributes) || !attributes.isObject()) return;
    attributes.removeMember("ack");
    attributes.removeMember("adr");
    if (!attributes.isMember("timestamp")) attributes["timestamp"] = DateTime::FormatIsoMicroseconds();
    attributes["stelvar_serial"] = GatewaySerial;
    std::string protocolVersion = "1.0";
    if (std::shared_ptr<DeviceProfile> profile = device.FindDeviceProfile()) {
        std::lock_guard<DeviceProfile> guard(*profile);
        protocolVersion = profile->mac_version;
    }
    attributes["protocol_version"] = protocolVersion;
    // size is reported only for frames longer than the 12 bytes of header and MIC.
    if (frame.length > DataFrameOverhead) attributes["size"] = frame.length - DataFrameOverhead;
    if (!DeviceConfiguration::IsTrue("network", "orrinPacketPayloadData")) attributes.removeMember("data");
    Json::Value request(Json::objectValue);
    request["path"] = "m1/gateways/" + U64ToHex(frame.gatewayEui, 16, '-') + "/uplink_packets";
    request["request"]["id"] = attributes["gweui"];
    request["request"]["stelvar_serial"] = GatewaySerial;
    request["request"]["data"]["type"] = "uplink_packets";
    request["request"]["data"]["attributes"] = attributes;
    if (!GatewayLinks::SendCloudRequest(CompactJson(request))) LOG_DEBUG("ORRIN request failed");
}

}  // namespace

// Without reduced updates every uplink is written. With them, a write is due on every 100th uplink
// by pktsUp, or when more than 300000 ms passed since counterWrittenMs_: the 250th uplink 10 s
// after the last write is not due.
bool Device::IsCounterWriteDue(uint64_t nowMs) const {
    if (!ReducedPacketUpdates) return true;
    return pktsUp % CounterWriteInterval == 0 || nowMs - counterWrittenMs_ > CounterWriteAgeMs;
}

void Device::ProcessUplink(Device& device, Lora::ReceivedFrame& frame) {
    const std::string& devEui = device.session.deveui.text;
    std::shared_ptr<Gateway> gateway = Gateways().Find(frame.gatewayEui);
    if (!gateway) {
        LOG_ERROR("ED:%s|GW-ERROR|Failed to find gateway %s", devEui.c_str(),
                  U64ToHex(frame.gatewayEui, 16, '-').c_str());
        return;
    }
    // The frame carries only the low 16 bits of FCnt. If they equal the low half of the current
    // counter while duplicateReady is set, the frame is a copy of the one already accepted:
    // counter 0x00010005 with FCnt 5 is a copy.
    const uint16_t fcnt = ReadU16LittleEndian(frame.bytes + FCntOffset);
    const bool candidate = fcnt == (device.session.up_counter & 0xFFFFu) && device.duplicateReady;
    // A copy is quiet after the copy before it: the gateways that heard one
    // transmission (a repetition of the frame too) pass it on at once, and it
    // is answered once.
    const uint64_t previousUplinkMs = candidate ? device.lastCopyMs : device.lastUplinkMs;
    // Copies are compared by when they reached the server, as the previous
    // one was, however late a busy node reads them.
    const uint64_t sincePreviousMs =
        frame.receivedAtMs > previousUplinkMs ? frame.receivedAtMs - previousUplinkMs : 0;
    const uint64_t now = MonotonicMs();
    // up_counter is read again after the check to find counter gaps.
    const uint32_t oldCounter = device.session.up_counter;

    // A frame that fails the check changes nothing of the device.
    if (!device.CheckUplink(frame, candidate)) {
        LOG_WARNING("ED:%s|DROP-PKT|Addr: %s Duplicate: %s", devEui.c_str(), AddressText(device.key).c_str(),
                    candidate ? "yes" : "no");
        // Only failed first copies count as MIC failures at the gateway; copies that fail are only
        // logged.
        if (!candidate) ++gateway->counters.uplinksNokMic;
        return;
    }
    device.settingsConfirmed = false;
    device.lastCopyMs = frame.receivedAtMs;
    device.NoteClassAWindows(frame);
    // The gateway's receive time is used when it is valid, else the server clock.
    if (frame.rxTime.valid != 0) {
        device.lastUplinkUtc = frame.rxTime;
    } else {
        device.lastUplinkUtc.Now();
    }
    device.lastUplinkGpsMs = frame.tmms;

    const uint8_t mhdr = frame.bytes[0];
    const uint8_t fctrl = frame.bytes[FCtrlOffset];
    const bool confirmed = (mhdr & MHdrConfirmed) != 0;
    // duplicateCount counts copies since the last new frame, which resets it to 0; it is compared
    // with the duplicate limit below.
    if (candidate) {
        ++device.duplicateCount;
        if (confirmed) ++networkStatistics.tx_ack_missed;
    } else {
        device.duplicateCount = 0;
    }

    const uint32_t newCounter = device.session.up_counter;
    // A gap in the counter is missed frames: from 10 to 13, 2 were missed. The device total adds
    // gaps only once the device has more than one uplink.
    if (oldCounter + 1 < newCounter) {
        const uint32_t missed = newCounter - oldCounter - 1;
        if (device.pktsUp > 1) device.missedTotal += missed;
        LOG_INFO("ED:%s|MISSED-PKT|Count: %d", devEui.c_str(), static_cast<int>(missed));
        networkStatistics.pkts_missed += missed;
        QueueMqttMessage(devEui, "packet_missed", "{\"count\":" + std::to_string(missed) + "}");
    }
    const float total = static_cast<float>(device.missedTotal) + static_cast<float>(device.pktsUp);
    // Packet error rate over missed plus received: 5 missed and 95 received give 5 / 100 * 100 =
    // 5%; pktsUp is raised afterwards, so the current frame is not in it.
    const float errorRate = total > 0.0f ? static_cast<float>(device.missedTotal) / total * 100.0f : 0.0f;
    LOG_INFO("ED:%s|PER|%f%%", devEui.c_str(), static_cast<double>(errorRate));

    ++device.pktsUp;
    ++networkStatistics.rx_pkts;
    ++gateway->counters.uplinksOk;
    AddSample(frame.rssi, device.rssiSamples, device.rssiMin, device.rssiMax, device.rssiAvg);
    AddSample(frame.snr, device.snrSamples, device.snrMin, device.snrMax, device.snrAvg);

    // Every accepted copy is passed on, so bestGateway learns of each gateway that heard the
    // frame.
    device.transmitController.bestGateway.NewFrame(frame, candidate);

    const uint8_t classB = frame.IsClassB();
    device.session.is_class_b = classB;
    // The class B flag is written to the database only when it changes.
    if (device.classBWritten_ != classB) {
        if (ILoraDatabase* db = ProcessDatabase()) db->SetSessionClassB(device.key, classB);
        device.classBWritten_ = classB;
    }

    const uint8_t foptsLength = fctrl & 0x0Fu;
    const char* classText = classB != 0 ? "B" : (device.IsClassA() ? "A" : "C");
    LOG_INFO("ED:%s|FCTRL|ADR:%d ADRACK:%d ACK:%d CLASS:%s OPTS:%d LAST-PKT: %llu ms", devEui.c_str(),
             (fctrl & FCtrlAdr) != 0 ? 1 : 0, (fctrl & FCtrlAdrAckReq) != 0 ? 1 : 0, (fctrl & FCtrlAck) != 0 ? 1 : 0,
             classText, static_cast<int>(foptsLength), static_cast<unsigned long long>(sincePreviousMs));

    // payloadLength counts FPort and FRMPayload: above 1 means a port and at least one payload
    // byte; a 20-byte frame without FOpts has 8.
    const int32_t payloadLength = static_cast<int32_t>(frame.length) - foptsLength - DataFrameOverhead;
    if (payloadLength > 1) {
        const uint8_t port = frame.bytes[FOptsOffset + foptsLength];
        uint8_t* frmPayload = frame.bytes + FOptsOffset + foptsLength + 1;
        const auto frmLength = static_cast<uint32_t>(payloadLength - 1);
        // Port 0 is decrypted with fnwk_sint_key and every other port with app_senc_key, in place,
        // using the uplink counter.
        const Lora::CypherKey& key = port == 0 ? device.session.fnwk_sint_key : device.session.app_senc_key;
        CryptFrmPayload(frmPayload, frmLength, key, device.key, true, device.session.up_counter, frmPayload);
        // MAC commands are handled once per frame, from its first copy.
        if (port == 0 && !candidate) {
            device.transmitController.ReceiveOption(frame, frmPayload, static_cast<uint16_t>(frmLength));
        }
    }

    if (candidate) {
        // With a MAC version above 2 and ADR set, the session's redundancy limits the copies
        // answered; otherwise the limit is 8. Past the limit no answer is planned, and an
        // unconfirmed copy stops here as well.
        const bool nbTransLimit = device.GetMacVersion() > 2 && (fctrl & FCtrlAdr) != 0;
        const int32_t limit = nbTransLimit ? device.session.redundancy : DefaultDuplicateLimit;
        if (device.duplicateCount > limit) {
            LOG_INFO("ED:%s|SCHED| Downlink not scheduled, more than %d expected duplicates received", devEui.c_str(),
                     static_cast<int>(limit));
            return;
        }
        if (!confirmed) return;
    }

    // Only an uplink more than 1000 ms after the previous one is answered. A copy that is answered
    // (a confirmed frame) counts in rx_dups and stops; any copy inside the quiet period stops
    // unanswered; a new frame inside it goes on without an answer.
    if (sincePreviousMs > QuietPeriodMs) {
        device.PlanClassAAnswer(frame, confirmed);
        if (candidate) {
            ++networkStatistics.rx_dups;
            return;
        }
    } else if (candidate) {
        return;
    }

    // Copies never reach this point, so each frame is written at most once.
    if (device.IsCounterWriteDue(now)) {
        if (ILoraDatabase* db = ProcessDatabase()) {
            db->AddUplinkPacket(frame, device.key, device.session.up_counter);
            db->SetUplinkCounter(device.key, device.session.up_counter);
        }
        device.counterWrittenMs_ = now;
    }

    rapidjson::Document& body = ToUplinkJson(frame);
    CompleteUpEvent(body, device, frame);
    const std::string upEvent = CompactJson(body);
    const std::string& appEui = device.session.appeui.text;
    // The events use the FPort when the frame has one, else port 1.
    const uint8_t port = payloadLength > 0 ? frame.bytes[FOptsOffset + foptsLength] : 1;
    QueueMqttMessage(devEui, "up", upEvent);
    QueueMqttMessage(appEui + "/" + devEui, "up", upEvent);
    QueueMqttMessage(appEui + "/" + devEui + "/" + std::to_string(port), "up", upEvent);
    SendUplinkMetadata(device, frame, upEvent);
}

void Device::NoteClassAWindows(const Lora::ReceivedFrame& frame) {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan == nullptr) return;
    // The device cannot know whether an RX1 answer reached it: RX2 counts,
    // held at least as long as the shortest frame it may take there.
    const Lora::DownlinkWindowParameters rx2 = plan->DownlinkWindow(this, false, 0, 0, Lora::WindowRx2);
    // With rx1_delay 1 and an uplink at 10000 ms, RX2 opens at 12000 and is held until 12000 plus
    // the air time of a 13-byte empty answer at the RX2 parameters.
    const uint64_t rx2OpensMs = frame.receivedAtMs + static_cast<uint64_t>(session.rx1_delay) * 1000 + Rx2AfterRx1Ms;
    const uint64_t untilMs =
        rx2OpensMs + TimeOnAirMs(rx2.spreadingFactor, rx2.bandwidth, WindowPreambleSymbols, EmptyAnswerSize);
    classAWindows.NoteUplink(frame.receivedAtMs, untilMs);
    // Multicast devices note no listener windows.
    if (!IsMulticast()) ClassBListenerWindows().Note(key, frame.IsClassB() != 0, classAWindows);
}

// For a multicast session (multicast == 1), the number of member listeners whose windows meet
// startMs to endMs; for any other session, 1 when the device's own windows meet it and 0
// otherwise.
size_t Device::ClassAWindowsMet(uint64_t startMs, uint64_t endMs) const {
    if (session.multicast == 1) return ClassBListenerWindows().CountMeeting(startMs, endMs);
    return classAWindows.Meets(startMs, endMs) ? 1 : 0;
}

// Picks RX1 or RX2 for the answer and schedules it. The booking lock is held for the whole call,
// so both windows are weighed and reserved against the same bookings.
void Device::PlanClassAAnswer(Lora::ReceivedFrame& frame, bool confirmed) {
    const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
    const std::string& devEui = session.deveui.text;
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    AnswerWindow rx1;
    AnswerWindow rx2;
    // Both times use the session's RX1 delay.
    rx1.gatewayTime = ConcentratorTime(frame.tmst + static_cast<uint64_t>(session.rx1_delay) * 1000000);
    rx1.dueMs = frame.receivedAtMs + static_cast<uint64_t>(session.rx1_delay) * 1000 - NetworkLeadTimeMs;
    rx2.gatewayTime = ConcentratorTime(rx1.gatewayTime + Rx2AfterRx1Us);
    rx2.dueMs = rx1.dueMs + Rx2AfterRx1Ms;

    const Lora::Modulation uplinkModulation{frame.bandwidthKhz, static_cast<uint32_t>(frame.spreadingFactor)};
    const uint8_t uplinkDatarate = DatarateOfModulation(uplinkModulation, true);
    uint8_t windowNumber = 1;
    // Window numbers 1 and 2 select the plan's RX1 and RX2 parameters; the largest frame of each
    // window comes from the channel table for its datarate.
    for (AnswerWindow* window : {&rx1, &rx2}) {
        if (plan != nullptr) {
            window->parameters = plan->DownlinkWindow(this, false, frame.frequencyHz, uplinkDatarate, windowNumber);
            window->datarate = plan->ModulationToDatarate(
                Lora::Modulation{window->parameters.bandwidth, window->parameters.spreadingFactor}, false);
            window->maxSize = plan->ChannelTableByte(window->datarate);
        }
        ++windowNumber;
    }

    auto& queue = transmitController.appQueue;
    while (!queue.empty() && queue.front().isJoinAccept != 0) queue.erase(queue.begin());
    // A record these windows cannot carry beside the MAC answers due lets the
    // first one they carry go first; the answers go in any case.
    transmitController.PutCarriedRecordFirst(rx1.maxSize, rx2.maxSize, MonotonicMs());
    const bool headCarried = !queue.empty() && queue.front().tooLongSince == 0;
    const int32_t answerBytes = queue.empty() ? 0 : transmitController.AnswerBytesBeside(queue.front().length);
    const uint32_t size = EmptyAnswerSize + (headCarried ? queue.front().length : 0);
    // The MAC commands go in FOpts beside a payload, or make the payload of
    // an answer without one; the air booked holds them.
    const uint32_t macBytes = std::min<uint32_t>(transmitController.MacCommandBytesDue(),
                                                 headCarried ? MaxFOptsLength : MaxPhyPayloadLength);
    // MAC bytes are capped at 15 beside a head and at 255 without one. A 20-byte head with 4 MAC
    // bytes due books 13 + 20 + 4 = 37 bytes, and the total is capped at 255.
    const uint32_t bookedSize = std::min<uint32_t>(size + macBytes, MaxPhyPayloadLength);

    for (AnswerWindow* window : {&rx1, &rx2}) {
        // No frame of the window's datarate is longer than its largest.
        const uint32_t windowSize =
            window->maxSize > 0 ? std::min(bookedSize, static_cast<uint32_t>(window->maxSize)) : bookedSize;
        window->airtimeMs = static_cast<int32_t>(
            AirtimeWithPaddingMs(window->parameters.spreadingFactor, windowSize, window->parameters.bandwidth));
        // A window before another frame of the device has left the air, or
        // after one handed over later, would break the FCnt order.
        const FrameAirTime airTime = DeviceTransmitController::AirTimeOf(frame.gatewayEui, window->dueMs,
                                                                         window->gatewayTime, 0, window->airtimeMs);
        // A window gets a gateway only when the plan gave it a frequency and the air order holds;
        // a result of 0 from ReserveAnswerSlot counts as unreserved below.
        if (window->parameters.frequency != 0 && transmitController.KeepsAirOrder(airTime)) {
            window->gateway = DeviceTransmitController::ReserveAnswerSlot(
                frame.gatewayEui, window->dueMs, window->gatewayTime, window->airtimeMs, window->parameters.frequency);
        }
    }

    if (!queue.empty() && !headCarried && !queue.front().tooLong) {
        // The MAC answers go first; it waits for the next answer that carries it.
        LOG_INFO("ED:%s|SCHED-TX|Downlink %d of %d bytes waits for the next window: the MAC answers due take %d "
                 "bytes of its room",
                 devEui.c_str(), static_cast<int>(queue.front().recordId), static_cast<int>(queue.front().length),
                 static_cast<int>(answerBytes));
    } else if (!queue.empty() && !headCarried) {
        // The answer goes without it; it waits for a datarate that carries it.
        const uint32_t headSize = EmptyAnswerSize + queue.front().length;
        LOG_WARNING("ED:%s|SCHED-FAIL|Plan restricts downlink on RX1 DR%d of size %d, max is %d", devEui.c_str(),
                    static_cast<int>(rx1.datarate), static_cast<int>(headSize), static_cast<int>(rx1.maxSize));
        LOG_WARNING("ED:%s|SCHED-FAIL|Plan restricts downlink on RX2 DR%d of size %d, max is %d", devEui.c_str(),
                    static_cast<int>(rx2.datarate), static_cast<int>(headSize), static_cast<int>(rx2.maxSize));
    } else if (rx1.maxSize < static_cast<int32_t>(size) + (headCarried ? answerBytes : 0)) {
        LOG_WARNING("Can only fit in RX2 size: %d Rx1: %d:%d Rx2: %d:%d", static_cast<int>(size),
                    static_cast<int>(rx1.datarate), static_cast<int>(rx1.maxSize), static_cast<int>(rx2.datarate),
                    static_cast<int>(rx2.maxSize));
        rx1.gateway = 0;
    }

    if (headCarried) {
        // The head's rxWindow pins the answer to that window.
        if (queue.front().rxWindow == 2) rx1.gateway = 0;
        if (queue.front().rxWindow == 1) rx2.gateway = 0;
    }
    const bool rx1Disabled = DeviceConfiguration::IsTrue("test", "disableRxWindow1");
    const bool rx2Disabled = DeviceConfiguration::IsTrue("test", "disableRxWindow2");
    // With both windows reserved, a pending receive-window setup keeps RX1; otherwise RX2 wins
    // when its datarate is higher than RX1's.
    if (!rx1Disabled && rx1.gateway != 0 && rx2.gateway != 0 && transmitController.IsReceiveWindowSetupPending()) {
        rx2.gateway = 0;
    }
    if (!rx2Disabled && rx1.gateway != 0 && rx2.gateway != 0 && rx1.datarate < rx2.datarate) rx1.gateway = 0;

    // Only an empty answer (13 bytes, no head) to an unconfirmed uplink is marked displaceable.
    const uint8_t displaceable = size == EmptyAnswerSize && !confirmed ? 1 : 0;
    AnswerWindow* chosen = nullptr;
    uint8_t chosenWindow = 0;
    // RX1 is preferred; a disable switch only skips its window here, after the reservations were
    // made.
    if (!rx1Disabled && rx1.gateway != 0) {
        chosen = &rx1;
        chosenWindow = 1;
        ++networkStatistics.pkts_1st_wnd;
    } else if (!rx2Disabled && rx2.gateway != 0) {
        chosen = &rx2;
        chosenWindow = 2;
        ++networkStatistics.pkts_2nd_wnd;
    }
    if (chosen != nullptr) {
        LOG_INFO("ED:%s|SCHED-TX|Use RX%d TOA:%d ms", devEui.c_str(), static_cast<int>(chosenWindow),
                 static_cast<int>(chosen->airtimeMs));
        // The uplink's 16-bit FCnt goes with the entry.
        ScheduleTransmission(ScheduledTransmissions(), key, chosen->gateway, chosen->dueMs, chosen->gatewayTime,
                             chosenWindow, chosen->airtimeMs, displaceable, 0,
                             ReadU16LittleEndian(frame.bytes + FCntOffset));
        // Class B/C downlinks wait for the answer.
        rxWindowPending = true;
        // A record planned into a class B/C window keeps that plan; the
        // answer may still carry it, whichever goes first.
        if (headCarried && queue.front().windowTime == 0) queue.front().windowTime = chosen->dueMs;
    }

    // A confirmed uplink with neither window left needs its ACK carried some other way.
    if (confirmed && rx1.gateway == 0 && rx2.gateway == 0) {
        if (ScheduledTransmissions().HasLiveEntry(key, Lora::WindowRx2ClassC) ||
            ScheduledTransmissions().HasLiveEntry(key, Lora::WindowPingSlot)) {
            // The device's planned class B/C frame carries the ACK instead.
            LOG_INFO("ED:%s|SCHED-TX|ACK goes with the planned class B/C downlink", devEui.c_str());
        } else {
            LOG_WARNING("ED:%s|PKT-DROP|Rx1 and Rx2 could not be scheduled", devEui.c_str());
            ++networkStatistics.pkts_dropped;
            ++networkStatistics.pkts_unanswered;
            QueueMqttMessage(devEui, "packet_drop",
                             "{\"code\":101,\"message\":\"Downlink ACK could not be scheduled\"}");
        }
    }
}
