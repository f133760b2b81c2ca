// The table of gateways that heard a device, the handling of each received
// copy of an uplink, and the choice of the gateway that carries a downlink.

#include <mutex>
#include <string>
#include <vector>

#include "Device/Device.h"
#include "Device/DeviceTransmitController.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Keeps, per device, a fixed table of GatewayCount gateway receptions, one of which is marked
// best. NewFrame fills it from each uplink copy, AddJoinRequestCopy from join request copies, and
// AddGateway and AddHeardGateways add gateways that have no reception. NewFrame also reads the
// frame header to settle acknowledgements of the queued record, feed the ADR history and pass MAC
// options on; it acts on acknowledgements and options only for copies not flagged duplicate. The
// Reserve methods search the table, best entry first, for a gateway whose CheckTransmission admits
// a downlink, turning times into that gateway's microsecond counter from its last reference. An
// EUI of 0 marks an empty entry, and a returned EUI of 0 means no gateway.
constexpr size_t FCtrlOffset = 5;
constexpr size_t FCntOffset = 6;
constexpr size_t FOptsOffset = 8;
// Microseconds of concentrator time (1 s) past the best reception's tmst beyond which a copy
// counts as a new uplink and takes over as best.
constexpr uint64_t NewUplinkGapUs = 1000000;
constexpr uint8_t MTypeConfirmedUp = 4;
constexpr uint8_t FCtrlAdr = 0x80;
constexpr uint8_t FCtrlAdrAckReq = 0x40;
constexpr uint8_t FCtrlAck = 0x20;
constexpr uint8_t FOptsLengthMask = 0x0F;

// The entry of a gateway put into the table without a reception of the
// device: no FCnt, no signal, the default modulation.
DeviceTransmitController::GatewayReception AddedEntry(uint64_t gatewayEui) {
    // Leaves fcnt, rssi and the other radio fields as GatewayReception constructs them.
    DeviceTransmitController::GatewayReception entry;
    entry.tmst = 0;
    entry.snr = 0;
    entry.jsonVersion = 1;
    entry.valid = 1;
    entry.gatewayEui = gatewayEui;
    return entry;
}

}  // namespace

// Copies the frame's radio metadata; for version 2, rfChain is left as constructed.
DeviceTransmitController::GatewayReception DeviceTransmitController::ReceptionOf(const Lora::ReceivedFrame& frame) {
    GatewayReception entry;
    // FCnt sits little endian in bytes 6 and 7; a frame shorter than 8 bytes gets 0.
    entry.fcnt = frame.length >= FCntOffset + 2 ? ReadU16LittleEndian(frame.bytes + FCntOffset) : 0;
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
    // A version 2 reception names board and antenna (0 for now), a version 1 its RF chain.
    if (frame.jsonVersion != 2) entry.rfChain = static_cast<uint16_t>(frame.rfChain);
    return entry;
}

// Returns the first entry that holds this gateway or is empty, so a gateway keeps its slot across
// uplinks; only a full table falls through to eviction.
size_t DeviceTransmitController::BestGatewayChannel::EntryFor(uint64_t gatewayEui) const {
    for (size_t index = 0; index < GatewayCount; ++index) {
        if (entries[index].gatewayEui == gatewayEui || entries[index].gatewayEui == 0) return index;
    }
    // Every entry holds another gateway: reuse the weakest one that is not the best.
    size_t weakest = bestIndex == 0 ? 1 : 0;
    for (size_t index = 0; index < GatewayCount; ++index) {
        // Starts from entry 1 when best is 0, else from 0, so best is never picked; with SNRs 8
        // (best), 3, -2 and -5, the entry at -5 is returned.
        if (static_cast<int32_t>(index) != bestIndex && entries[index].snr < entries[weakest].snr) weakest = index;
    }
    return weakest;
}

const DeviceTransmitController::GatewayReception* DeviceTransmitController::BestGatewayChannel::Find(
    uint64_t gatewayEui) const {
    // Empty entries carry EUI 0, so 0 would match any of them.
    if (gatewayEui == 0) return nullptr;
    for (const GatewayReception& entry : entries) {
        if (entry.gatewayEui == gatewayEui) return &entry;
    }
    return nullptr;
}

void DeviceTransmitController::BestGatewayChannel::NewFrame(const Lora::ReceivedFrame& frame, bool duplicate) {
    DeviceTransmitController& controller = controller_;
    Device& owner = controller.device;
    const std::string& devEui = owner.session.deveui.text;
    LOG_DEBUG("ED:%s|PACKET-RX|GW:%s Time_us:%llu", devEui.c_str(), U64ToHex(frame.gatewayEui, 16, '-').c_str(),
              static_cast<unsigned long long>(frame.tmst));
    LOG_DEBUG("ED:%s|PACKET-RX|Downlink Packets Queued: %d", devEui.c_str(),
              static_cast<int>(controller.appQueue.size()));
    const bool join = frame.isJoinAccept != 0;
    const size_t index = EntryFor(frame.gatewayEui);
    // The slot is overwritten before the best test, so a gateway that already is best compares
    // with itself and stays best.
    entries[index] = ReceptionOf(frame);
    const uint16_t fcnt = static_cast<uint16_t>(entries[index].fcnt);

    const GatewayReception& best = entries[static_cast<size_t>(bestIndex)];
    // A copy becomes best on a join, on a higher FCnt than best's (11 over 10), on both better SNR
    // and better RSSI, or on a tmst more than 1 s past best's.
    if (join || best.fcnt < fcnt || (best.snr < frame.snr && best.rssi < frame.rssi) ||
        frame.tmst - best.tmst > NewUplinkGapUs) {
        bestIndex = static_cast<int32_t>(index);
    }

    // Needs at least 6 bytes so that FCtrl at byte 5 can be read; joins leave fctrl 0, which
    // clears the ADR and ADR-ACK-request bits below.
    const bool dataFrame = !join && frame.length > FCtrlOffset;
    const uint8_t fctrl = dataFrame ? frame.bytes[FCtrlOffset] : 0;
    // A downlink counter of 0 starts the session from this data frame.
    if (dataFrame && owner.GetDownlinkCounter() == 0) controller.StartSession(frame);

    // A timed record that went out waits for its ACK until it leaves the
    // queue, also when it is no longer held: the uplink may have been sent
    // before the frame reached the air, and an ACK of an earlier attempt may
    // come after the retry was planned.
    const bool headSent = controller.IsHeadAwaitingAck();
    // A frame that is held but not yet awaiting ACK is reset by any copy that does not acknowledge
    // it, and a join resets either case; a head awaiting ACK meeting an uplink without ACK changes
    // nothing.
    if (controller.heldFrame.length != 0 || headSent) {
        // Only a non-duplicate copy with the ACK bit settles the head; the message reports the
        // current downlink counter as seqn and the head record id, or 0 on an empty queue.
        if (dataFrame && !duplicate && (fctrl & FCtrlAck) != 0) {
            const uint32_t rowId =
                controller.appQueue.empty() ? 0 : static_cast<uint32_t>(controller.appQueue.front().recordId);
            const std::string ack = "{\"seqn\":" + std::to_string(owner.GetDownlinkCounter()) +
                                    ", \"id\": " + std::to_string(rowId) + "}";
            QueueMqttMessage(devEui, "packet_ack", ack);
            controller.LoraAcknowledgeReceived();
        } else if (join || !headSent) {
            // The record stays queued and goes out in a new frame.
            LOG_DEBUG("ReceivedFrame ID: %d", static_cast<int>(controller.queuedRowId));
            controller.ResetFrameState();
        }
    }
    // A record answered in class A windows that had all its attempts is left
    // unacknowledged by a new uplink that came after its last frame (a copy
    // of an earlier one, however late a gateway passes it on, tells nothing).
    if (dataFrame && !duplicate && frame.receivedAtMs > controller.lastAttemptMs &&
        controller.IsHeadOutOfAttempts() && !controller.IsRetryTimed(controller.appQueue.front()))
        controller.DropUnacknowledgedHead();

    const Lora::Modulation modulation{frame.bandwidthKhz, static_cast<uint32_t>(frame.spreadingFactor)};
    // Every copy, duplicates and joins included, reaches the ADR history with its own SNR and the
    // datarate of its bandwidth and spreading factor.
    controller.adr.AddUplink(fcnt, (fctrl & FCtrlAdr) != 0, DatarateOfModulation(modulation, true), frame.snr);

    controller.adrAckRequested = (fctrl & FCtrlAdrAckReq) != 0 ? 1 : 0;
    // MType is the top three bits of byte 0; 0x80 >> 5 gives 4, a confirmed uplink.
    controller.uplinkConfirmed = dataFrame && (frame.bytes[0] >> 5) == MTypeConfirmedUp ? 1 : 0;

    const uint8_t foptsLength = fctrl & FOptsLengthMask;
    // FOpts begin at byte 8, and their length is FCtrl's low four bits; with length 3 the frame
    // needs 11 bytes, else the options are skipped.
    if (!dataFrame || foptsLength == 0 || frame.length < FOptsOffset + foptsLength) return;
    // Duplicates only feed the link check count, so options act once per uplink.
    if (duplicate) {
        controller.CountLinkCheckCopy(frame);
    } else {
        controller.ReceiveOption(frame, frame.bytes + FOptsOffset, foptsLength);
    }
}

void DeviceTransmitController::BestGatewayChannel::AddJoinRequestCopy(const GatewayReception& reception) {
    const size_t index = EntryFor(reception.gatewayEui);
    entries[index] = reception;
    // A join request copy becomes best unconditionally, without the comparisons that NewFrame
    // makes.
    bestIndex = static_cast<int32_t>(index);
}

void DeviceTransmitController::BestGatewayChannel::AddGateway(uint64_t gatewayEui) {
    // Takes the first empty entry and does nothing on a full table; it does not check whether the
    // gateway is already present.
    for (GatewayReception& entry : entries) {
        if (entry.gatewayEui != 0) continue;
        entry = AddedEntry(gatewayEui);
        return;
    }
}

// Prefers an empty entry, then one whose gateway is unknown to the list or never seen;
// GatewayCount means every entry holds a seen gateway.
size_t DeviceTransmitController::BestGatewayChannel::EntryForHeardGateway() const {
    for (size_t index = 0; index < GatewayCount; ++index) {
        if (entries[index].gatewayEui == 0) return index;
    }
    for (size_t index = 0; index < GatewayCount; ++index) {
        const GatewayMemoryList::Pointer gateway = Gateways().Find(entries[index].gatewayEui);
        if (!gateway || gateway->LastSeenMs() == 0) return index;
    }
    return GatewayCount;
}

void DeviceTransmitController::BestGatewayChannel::AddHeardGateways() {
    // EUIs are copied out under the list lock, which is released before the table is filled
    // through Find lookups on the same list.
    std::vector<uint64_t> heard;
    {
        GatewayMemoryList& gateways = Gateways();
        std::lock_guard<VDR::Lock> guard(gateways.ListMutex());
        for (size_t index = 0; index < gateways.CountUnlocked(); ++index) {
            const GatewayMemoryList::Pointer gateway = gateways.AtUnlocked(index);
            if (gateway->LastSeenMs() != 0) heard.push_back(gateway->key);
        }
    }
    for (uint64_t eui : heard) {
        if (Find(eui) != nullptr) continue;
        const size_t index = EntryForHeardGateway();
        // Stops at the first gateway with no room, leaving the remaining ones out.
        if (index == GatewayCount) return;
        entries[index] = AddedEntry(eui);
    }
}

uint64_t DeviceTransmitController::CounterEstimate(const Gateway& gateway) {
    const Gateway::TimeReference reference = gateway.CounterReference();
    // Without a counter reference, 0 signals that there is no estimate.
    if (reference.value == 0 || reference.arrivalMs == 0) return 0;
    // Adds elapsed milliseconds as microseconds: value 5,000,000 at 1,000 ms, with now at 1,250
    // ms, gives 5,250,000.
    return reference.value + 1000 * (MonotonicMs() - reference.arrivalMs);
}

uint64_t DeviceTransmitController::ReserveGatewaySlot(uint32_t key, uint64_t dueTimeMs, uint64_t gatewayTime,
                                                      int32_t airtimeMs, uint32_t frequencyHz, uint8_t priority) {
    // The same counter time is offered to every gateway tried, with the GPS flag 0.
    return ReserveGatewaySlotTimed(
        key, dueTimeMs, [gatewayTime](const Gateway&) { return GatewayTime{gatewayTime, 0}; }, airtimeMs,
        frequencyHz, priority);
}

uint64_t DeviceTransmitController::ReserveAnswerSlot(uint64_t gatewayEui, uint64_t dueTimeMs, uint64_t gatewayTime,
                                                     int32_t airtimeMs, uint32_t frequencyHz) {
    // Tries only the named gateway at priority 0, returning its EUI if admitted, else 0.
    const GatewayMemoryList::Pointer gateway = Gateways().Find(gatewayEui);
    const bool admitted = gateway && gateway->CheckTransmission(dueTimeMs, gatewayTime, airtimeMs, frequencyHz, 0);
    return admitted ? gatewayEui : 0;
}

uint64_t DeviceTransmitController::ReserveGatewaySlotAfter(uint32_t key, uint64_t dueTimeMs, uint64_t delayMs,
                                                           int32_t airtimeMs, uint32_t frequencyHz, uint8_t priority,
                                                           uint64_t* gatewayTime) {
    uint64_t asked = 0;
    // asked keeps the time of the last gateway asked; the search stops at the first admission, so
    // that time belongs to the returned gateway.
    auto timeFor = [delayMs, &asked](const Gateway& gateway) {
        asked = CounterTimeAfter(gateway, delayMs);
        return GatewayTime{asked, 0};
    };
    const uint64_t eui = ReserveGatewaySlotTimed(key, dueTimeMs, timeFor, airtimeMs, frequencyHz, priority);
    // Gives 0 when no gateway was found.
    if (gatewayTime != nullptr) *gatewayTime = eui != 0 ? asked : 0;
    return eui;
}

uint64_t DeviceTransmitController::CounterTimeAfter(const Gateway& gateway, uint64_t delayMs) {
    return CounterTimeAt(gateway, MonotonicMs() + delayMs);
}

uint64_t DeviceTransmitController::CounterTimeAt(const Gateway& gateway, uint64_t monotonicMs) {
    const Gateway::TimeReference reference = gateway.CounterReference();
    if (reference.value == 0 || reference.arrivalMs == 0) return 0;
    // Unsigned arithmetic wraps as the counter does, also for a time before the reference.
    const uint64_t time = reference.value + 1000 * (monotonicMs - reference.arrivalMs);
    // Times below SmallestCounterTimeUs give 0, the same as having no reference.
    return time < SmallestCounterTimeUs ? 0 : ConcentratorTime(time);
}

uint64_t DeviceTransmitController::ReserveGatewaySlotTimed(uint32_t key, uint64_t dueTimeMs,
                                                           const std::function<GatewayTime(const Gateway&)>& timeFor,
                                                           int32_t airtimeMs, uint32_t frequencyHz, uint8_t priority) {
    auto admits = [&](uint64_t eui) {
        const GatewayMemoryList::Pointer gateway = Gateways().Find(eui);
        if (!gateway) return false;
        const GatewayTime time = timeFor(*gateway);
        return gateway->CheckTransmission(dueTimeMs, time.value, airtimeMs, frequencyHz, priority, time.gps);
    };
    // The best entry is tried first, whatever its FCnt.
    const GatewayReception& best = bestGateway.Best();
    if (best.gatewayEui != 0 && admits(best.gatewayEui)) return best.gatewayEui;
    for (const GatewayReception& entry : bestGateway.entries) {
        // The first empty entry ends the search, so entries after it are not tried.
        if (entry.gatewayEui == 0) return 0;
        // Other entries must have heard the uplink whose FCnt is the key's low 16 bits; key
        // 0x1002A accepts FCnt 42.
        if (entry.fcnt != (key & 0xFFFFu)) continue;
        if (admits(entry.gatewayEui)) return entry.gatewayEui;
    }
    return 0;
}

DeviceTransmitController::GatewayTime DeviceTransmitController::PingSlotTimeOn(const Gateway& gateway,
                                                                                uint64_t slotGpsMs) {
    const Gateway::TimeReference gpsReference = gateway.GpsReference();
    const uint64_t counter = CounterEstimate(gateway);
    // Needs both a GPS and a counter reference to map the slot onto the counter.
    if (gpsReference.value != 0 && gpsReference.arrivalMs != 0 && counter != 0) {
        const uint64_t gatewayGpsMs = gpsReference.value + (MonotonicMs() - gpsReference.arrivalMs);
        // The counter estimate now plus the slot's distance ahead: a slot 500 ms past the
        // gateway's GPS time, with counter 3,000,000, gives 3,500,000 before ConcentratorTime.
        if (gatewayGpsMs != 0) return GatewayTime{ConcentratorTime((slotGpsMs - gatewayGpsMs) * 1000 + counter), 0};
    }
    // Otherwise the slot stays in GPS milliseconds, with the GPS flag set for CheckTransmission.
    return GatewayTime{slotGpsMs, 1};
}
