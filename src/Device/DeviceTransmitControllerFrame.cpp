// Building one data downlink: header, MAC commands (FOpts or a port-0
// payload), the encrypted application payload of the queue head and the MIC.

#include <algorithm>
#include <string>

#include "Device/ChannelTexts.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Device/DeviceTransmitController.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "Lora/Security.h"
#include "Lora/TimeOnAir.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// One byte of MHDR, four of DevAddr, one of FCtrl and two of FCnt, so the FOpts of a frame start
// at byte 8, where AddCommand writes them.
constexpr size_t HeaderLength = 8;  // MHDR, DevAddr, FCtrl, FCnt
constexpr size_t MicLength = 4;
constexpr size_t MaxFrameLength = 255;
// The FOpts length travels in the low four bits of FCtrl, so 15 is the most it can hold.
// MacCommandBytesDue also counts this whole amount for pending channel commands, whose real size
// depends on the room they find.
constexpr int32_t MaxFOptsLength = 15;
// LoRaWAN MHDR byte of an unconfirmed data downlink. GenerateDataFrame writes it over the
// placeholder 0 at byte 0 once it knows whether the frame is confirmed.
constexpr uint8_t MhdrUnconfirmedDown = 0x60;
constexpr uint8_t MhdrConfirmedDown = 0xA0;
// The ACK and FPending bits of FCtrl are ORed with the FOpts length in its low nibble when the
// frame is finished.
constexpr uint8_t FCtrlAck = 0x20;
constexpr uint8_t FCtrlPending = 0x10;
// Bytes a port-0 payload leaves for the header, FPort and MIC (and one more).
constexpr int32_t PortZeroOverhead = 14;
// Each NewChannel record is five bytes, its first being the channel index that AddUplinkChannels
// compares with the plan's default channel count.
constexpr size_t NewChannelRecordBytes = 5;
constexpr size_t DlChannelRecordBytes = 4;
// The hex-decoded channel buffers are bounded by these sizes: uplink texts are cut to twice this
// many hex digits before decoding.
constexpr size_t MaxUplinkChannelBytes = 120;
constexpr size_t MaxDownlinkChannelBytes = 65;
// Keeps the three bytes a frequency field has in a MAC command.
constexpr uint32_t FrequencyFieldMask = 0xFFFFFF;

// A frequency field of a MAC command: Hz in the plan's unit, 3 bytes.
uint32_t FrequencyField(uint32_t hz, const Lora::ChannelPlan& plan) {
    // Divides by the plan's unit and keeps 24 bits. With a unit of 100 Hz, 868100000 Hz gives
    // 8681000, which fits in the field.
    return (hz / plan.FrequencyUnit()) & FrequencyFieldMask;
}

// Hopping ping-slot and beacon channels are announced as frequency 0.
bool Hops(const char* key, const Lora::ChannelPlan& plan) {
    // Both the configuration flag and a plan with more than one beacon channel are needed: on a
    // single-channel plan a real frequency is announced even when the flag is set.
    return Lora::IsTrue(DeviceConfiguration::LoraValue(key)) && plan.BeaconChannelCount() > 1;
}

// Appends up to 255 bytes in all to a queued record.
void Append(Lora::FrameApplicationData& record, const uint8_t* bytes, size_t count) {
    // Copies only what the record's capacity still holds; the rest of `bytes` is not appended and
    // no error is reported.
    const size_t kept = std::min(count, Lora::FrameApplicationData::Capacity - record.length);
    std::copy(bytes, bytes + kept, record.bytes + record.length);
    record.length = static_cast<uint16_t>(record.length + kept);
}

// Hex text (two digits a byte) as bytes; `count` bytes at most.
size_t HexRecords(const std::string& text, uint8_t* out, size_t count) {
    // An odd final digit is ignored, and at most `count` bytes are written, so the fixed buffers
    // of the callers cannot overflow.
    const size_t bytes = std::min(text.size() / 2, count);
    for (size_t i = 0; i < bytes; ++i) HexToBytes(text.substr(2 * i, 2), out + i, 1, false);
    return bytes;
}

}  // namespace

// Where the MAC commands of one frame go and how much room they have left.
struct DeviceTransmitController::MacRoom {
    // Set for a port-0 head record: the commands are appended to its payload, which is then
    // encrypted with the network session key.
    bool portZero = false;  // into the head record's payload, else FOpts
    // Bytes still open to MAC commands where they go: the FOpts room or the port-0 payload room;
    // AddCommand lowers it with each command.
    int32_t room = 0;
    // What the datarate's largest frame leaves besides header, FPort and MIC.
    int32_t packetRoom = 0;
    // Bytes the server's own requests leave room for: the head payload, and
    // the answers still to come in this frame.
    int32_t payloadReserve = 0;
    // Bytes kept for answers still pending. Requests must leave them free, and each answer
    // releases its share when it is offered.
    int32_t answerReserve = 0;
    // Sum of the commands written into FOpts; it becomes the low nibble of FCtrl.
    uint8_t foptsLength = 0;
    // Set by any command that fitted; it drives the MAC-COMMAND log line.
    bool added = false;
};

// An answer may use all the room left. A request must also leave the head payload's reserve and
// the answers' reserve, e.g. room 15, packetRoom 51, payloadReserve 40 and answerReserve 3 give
// min(15, 11) − 3 = 8: a 5-byte request fits, a 10-byte one does not.
bool DeviceTransmitController::AddCommand(MacRoom& room, const uint8_t* bytes, uint16_t length, bool answer) {
    int32_t limit = std::min(room.room, room.packetRoom);
    if (answer) {
        // The answer's share is released before the fit test, so one that does not fit still frees
        // its bytes for the requests after it.
        room.answerReserve = std::max<int32_t>(room.answerReserve - length, 0);
    } else {
        limit = std::min(room.room, room.packetRoom - room.payloadReserve) - room.answerReserve;
    }
    // A zero-length payload is refused, so the add lambda in AddMacCommands never clears a
    // controller that produced nothing.
    if (length == 0 || static_cast<int32_t>(length) > limit) return false;
    if (room.portZero) {
        Append(appQueue.front(), bytes, length);
    } else {
        // FOpts sit right after the header, in the order the commands are added.
        std::copy(bytes, bytes + length, heldFrame.bytes + heldFrame.length);
        heldFrame.length = static_cast<uint16_t>(heldFrame.length + length);
        room.foptsLength = static_cast<uint8_t>(room.foptsLength + length);
    }
    // Both counters drop, so later commands see the space taken by this one whichever limit bound
    // it.
    room.room -= length;
    room.packetRoom -= length;
    room.added = true;
    return true;
}

// Counts the records that match at the same position in the session text and the extended profile,
// then announces the profile records from the index given by that count. Only as many as the FOpts
// room allows are sent; the rest are left for a later frame.
void DeviceTransmitController::AddUplinkChannels(MacRoom& room) {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    // Twice the byte limit, since each byte is two hex digits.
    const std::string session = device.GetUplinkChannels().substr(0, 2 * MaxUplinkChannelBytes);
    const std::string profile = device.GetProfileUplinkChannels().substr(0, 2 * MaxUplinkChannelBytes);
    LOG_TRACE("Session Channels: %s", LogSafeText(session, PeerMessageLogLimit).c_str());
    LOG_TRACE("Profile Channels: %s", LogSafeText(profile, PeerMessageLogLimit).c_str());
    const std::string extended = ExtendedProfileChannels(session, profile);
    size_t equal = 0;
    for (size_t offset = 0; offset + UplinkChannelRecordWidth <= std::min(session.size(), extended.size());
         offset += UplinkChannelRecordWidth) {
        if (session.compare(offset, UplinkChannelRecordWidth, extended, offset, UplinkChannelRecordWidth) == 0)
            ++equal;
    }
    uint8_t records[MaxUplinkChannelBytes] = {};
    const size_t profileBytes = HexRecords(profile, records, sizeof records);
    const size_t start = NewChannelRecordBytes * equal;
    // The profile has no record past the matching ones, so there is nothing to send and the mark
    // is cleared.
    if (start >= profileBytes) {
        uplinkChannel.ClearPending();
        return;
    }
    // Allows one five-byte record for every six bytes of room, e.g. a room of 15 allows 2 records,
    // a window of 10 bytes.
    const size_t window =
        std::min(profileBytes - start, static_cast<size_t>(std::max(room.room, 0) / 6) * NewChannelRecordBytes);
    const uint8_t defaultChannels = plan != nullptr ? plan->DefaultChannelCount() : 0;
    bool added = false;
    for (size_t offset = start; offset + NewChannelRecordBytes <= start + window; offset += NewChannelRecordBytes) {
        // Records whose first byte is below the plan's default channel count are skipped and not
        // announced.
        if (records[offset] < defaultChannels) continue;
        uplinkChannel.SetChannel(records + offset);
        const OptionController::Payload& payload = uplinkChannel.GetPayload();
        // The first record that does not fit ends the loop; the mark stays set only when nothing
        // was added and the window did not reach the profile's end.
        if (!AddCommand(room, payload.bytes, payload.length)) break;
        added = true;
    }
    // A window that reaches the end of the profile leaves nothing to announce.
    if (added || start + window >= profileBytes) uplinkChannel.ClearPending();
}

// When the session's records are a prefix of the profile's, only the profile records after them
// are sent; otherwise the profile is sent again from its first record.
void DeviceTransmitController::AddDownlinkChannels(MacRoom& room) {
    uint8_t session[MaxDownlinkChannelBytes] = {};
    uint8_t profile[MaxDownlinkChannelBytes] = {};
    const std::string sessionText = device.GetDownlinkChannels();
    const std::string profileText = device.GetProfileDownlinkChannels();
    const size_t sessionBytes = HexRecords(sessionText, session, sizeof session);
    const size_t profileBytes = HexRecords(profileText, profile, sizeof profile);
    const bool prefix = sessionBytes <= profileBytes && std::equal(session, session + sessionBytes, profile);
    const size_t start = prefix ? sessionBytes : 0;
    // The inner min keeps the subtraction from going below zero when start exceeds the profile.
    // Example: a prefix of 8 bytes, a profile of 16 and a room of 15 give min(8, 3 × 4) = 8, so
    // records at offsets 8 and 12 are sent.
    const size_t window = std::min(profileBytes - std::min(start, profileBytes),
                                   static_cast<size_t>(std::max(room.room, 0) / 5) * DlChannelRecordBytes);
    bool added = false;
    for (size_t offset = start; offset + DlChannelRecordBytes <= start + window; offset += DlChannelRecordBytes) {
        downlinkChannel.SetChannel(profile + offset);
        const OptionController::Payload& payload = downlinkChannel.GetPayload();
        if (!AddCommand(room, payload.bytes, payload.length)) break;
        added = true;
    }
    if (added || start + window >= profileBytes) downlinkChannel.ClearPending();
}

// A custom payload, or no plan, gives adr.Request(1). Otherwise 16 bits of the profile channel
// mask go in the upper half of the value and the redundancy in the lower half.
OptionController::Payload DeviceTransmitController::LinkAdrRequest() const {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (adr.IsCustomPayloadSet() || plan == nullptr) return adr.Request(1);
    uint32_t mask = 0;
    if (plan->UsesFrequencyCfList()) {
        mask = device.GetProfileChannelMask(0) & 0xFFFFu;
    } else {
        // Sub-bands 1–2 take the low half of mask word 0, 3–4 its high half, 5–6 the low half of
        // word 1 and 7–8 its high half.
        const uint8_t subBand = plan->FrequencySubBand();
        const uint32_t word = device.GetProfileChannelMask(subBand <= 4 ? 0 : 1);
        const bool upperHalf = subBand == 3 || subBand == 4 || subBand > 6;
        mask = (upperHalf ? word >> 16 : word) & 0xFFFFu;
    }
    OptionController::Payload request = adr.Request((mask << 16) + device.GetRedundancy());
    const std::string region = DeviceConfiguration::ChannelPlanName();
    // An all-zero mask on US915 or AU915 for a device with a MAC version above 1 is rewritten as a
    // per-sub-band request.
    if (mask == 0 && (region == "US915" || region == "AU915") && device.GetMacVersion() > 1) {
        // ChMaskCntl 5: one bit per 8-channel sub-band, by its first channel.
        uint8_t subBands = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            // Bit i is set when the first channel of group i is enabled in the plan mask, e.g.
            // plan word 0 = 0x0000FF00 has bit 8 set, so subBands = 0x02.
            if ((plan->GetChannelMask(0) >> (8 * i)) & 1u) subBands = static_cast<uint8_t>(subBands | (1u << i));
            if ((plan->GetChannelMask(1) >> (8 * i)) & 1u) subBands = static_cast<uint8_t>(subBands | (1u << (4 + i)));
        }
        request.bytes[2] = subBands;
        request.bytes[3] = 0;
        // Keeps the NbTrans nibble of the redundancy byte.
        request.bytes[4] = static_cast<uint8_t>((request.bytes[4] & 0x0F) + 0x50);
    }
    return request;
}

bool DeviceTransmitController::IsLinkAdrRequestDue() const {
    // Channel changes go first: no LinkADR request is due while the uplink channels are being
    // changed.
    return !device.IsUplinkChannelsChanged() && adr.IsAdjustmentNeeded() && adr.IsRequestWanted(LinkAdrRequest());
}

void DeviceTransmitController::AddLinkAdrRequest(MacRoom& room) {
    const bool batch = adr.IsCustomPayloadSet();
    const OptionController::Payload request = LinkAdrRequest();
    // Nothing is recorded when the request does not fit; it stays pending for a later frame.
    if (request.length == 0 || !AddCommand(room, request.bytes, request.length)) return;
    adr.RequestSent(request);
    adr.ClearPending();
    if (batch) return;
    // Byte 1 holds the data rate in its high nibble and the TX power in its low one; the device is
    // taken to use them from now on. A custom batch payload skips this.
    device.SetTxPower(request.bytes[1] & 0x0F);
    device.SetTxDatarate(static_cast<uint8_t>(request.bytes[1] >> 4));
}

bool DeviceTransmitController::IsTxParamSetupSupported() const {
    const std::string plan = DeviceConfiguration::ChannelPlanName();
    // Any plan name containing AS923 qualifies; AU915 qualifies only above MAC version 1.
    return plan.find("AS923") != std::string::npos || (plan == "AU915" && device.GetMacVersion() > 1);
}

uint32_t DeviceTransmitController::RxParamSetupValue() const {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan == nullptr) return 0;
    // Bits 4–6 hold the RX1 data-rate offset, bits 0–3 the RX2 data rate and bits 8 and up the RX2
    // frequency field. Example: offset 2 and DR 8 give a low byte of 0x28.
    const uint32_t settings = ((static_cast<uint32_t>(device.GetProfileRx1DatarateOffset()) << 4) & 0x70u) +
                              (device.GetProfileRx2Datarate() & 0x0Fu);
    return settings | (FrequencyField(device.GetProfileRx2Frequency(), *plan) << 8);
}

// Estimates the bytes of MAC commands due for BookedFrameLimit: the payload lengths of pending
// controllers, 15 for any channel change, and the LinkADR request only when it is due.
uint32_t DeviceTransmitController::MacCommandBytesDue() const {
    const OptionController* const commands[] = {&linkCheck,    &ping,          &pingSlotInfo, &pingSlotChannel,
                                                &beaconFrequency, &dutyCycle,  &rxParamSetup, &rxTimingSetup,
                                                &txParamSetup, &deviceStatus, &deviceTime};
    uint32_t bytes = 0;
    for (const OptionController* command : commands) {
        if (command->IsPending()) bytes += command->GetPayload().length;
    }
    if (uplinkChannel.IsPending() || downlinkChannel.IsPending()) bytes += MaxFOptsLength;
    if (adr.IsPending() && IsLinkAdrRequestDue()) bytes += LinkAdrRequest().length;
    return bytes;
}

// Mirrors how AddMacCommands places the three answers: each one that still fits the remaining
// FOpts room is counted, so a long answer that does not fit is skipped while a shorter later one
// can still count.
int32_t DeviceTransmitController::AnswerBytesBeside(uint16_t payloadLength) const {
    // As AddMacCommands adds them: in FOpts, each while the FOpts room holds it.
    int32_t room = std::min<int32_t>(MaxFOptsLength, MaxQueuedPayload - std::min(payloadLength, MaxQueuedPayload));
    int32_t bytes = 0;
    const OptionController* const answers[] = {&linkCheck, &pingSlotInfo, &deviceTime};
    for (const OptionController* answer : answers) {
        const int32_t length = answer->GetPayload().length;
        if (!answer->IsPending() || length > room) continue;
        bytes += length;
        room -= length;
    }
    return bytes;
}

// Commands go in a fixed order, and earlier ones take the room first. The device's confirmed
// settings block RxParamSetup, RxTimingSetup and DlChannel requests.
void DeviceTransmitController::AddMacCommands(MacRoom& room, uint8_t window) {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    // Copies a pending controller's payload; its mark is cleared when it fits.
    auto add = [this, &room](OptionController& controller, bool answer) {
        const OptionController::Payload& payload = controller.GetPayload();
        if (AddCommand(room, payload.bytes, payload.length, answer)) controller.ClearPending();
    };
    constexpr bool Answer = true;
    constexpr bool Request = false;
    const OptionController* const answers[] = {&linkCheck, &pingSlotInfo, &deviceTime};
    // The answers' bytes are reserved before any request, so the Ping request, which comes before
    // PingSlotInfo in the order, cannot take their room.
    for (const OptionController* answer : answers) {
        if (answer->IsPending()) room.answerReserve += answer->GetPayload().length;
    }
    const bool setupAnswered = device.settingsConfirmed;

    if (linkCheck.IsPending()) {
        LOG_TRACE("Link controller active");
        linkCheck.Refresh();
        add(linkCheck, Answer);
    }
    if (ping.IsPending()) {
        LOG_TRACE("Ping controller active");
        ping.Refresh();
        add(ping, Request);
    }
    if (pingSlotInfo.IsPending()) {
        LOG_TRACE("Ping Slot Info controller active");
        pingSlotInfo.Refresh();
        add(pingSlotInfo, Answer);
    }
    // The ping-slot channel is not changed in a frame that is itself sent in a ping slot.
    if (pingSlotChannel.IsPending() && window != Lora::WindowPingSlot && plan != nullptr) {
        LOG_TRACE("Ping Slot Channel controller active");
        const uint32_t frequency =
            Hops("pingSlotFreqHop", *plan) ? 0 : FrequencyField(device.GetProfilePingSlotFrequency(), *plan);
        pingSlotChannel.SetValue(frequency | (static_cast<uint32_t>(device.GetProfilePingSlotDatarate()) << 24));
        add(pingSlotChannel, Request);
    }
    if (beaconFrequency.IsPending() && plan != nullptr) {
        LOG_TRACE("Beacon Frequency controller active");
        beaconFrequency.SetValue(Hops("beaconFreqHop", *plan) ? 0 : FrequencyField(BeaconFrequencyHz, *plan));
        add(beaconFrequency, Request);
    }
    if (dutyCycle.IsPending()) {
        dutyCycle.SetValue(device.GetProfileMaxDutyCycle());
        add(dutyCycle, Request);
    }
    if (rxParamSetup.IsPending() && !setupAnswered && plan != nullptr) {
        rxParamSetup.SetValue(RxParamSetupValue());
        add(rxParamSetup, Request);
    }
    if (rxTimingSetup.IsPending() && !setupAnswered) {
        rxTimingSetup.SetValue(device.GetProfileRx1Delay());
        add(rxTimingSetup, Request);
    }
    if (txParamSetup.IsPending() && IsTxParamSetupSupported()) {
        LOG_TRACE("Tx param controller active");
        txParamSetup.SetSettings(device.GetProfileDownlinkDwellTime() != 0, device.GetProfileUplinkDwellTime() != 0,
                                 device.GetProfileMaxEirp());
        // Repeated in every downlink until the device answers.
        const OptionController::Payload& payload = txParamSetup.GetPayload();
        // Added without clearing its mark, so the request is repeated in each frame until the mark
        // is cleared elsewhere.
        AddCommand(room, payload.bytes, payload.length);
    }
    if (deviceStatus.IsPending()) {
        LOG_TRACE("Device status requester");
        deviceStatus.Refresh();
        add(deviceStatus, Request);
    }
    if (uplinkChannel.IsPending()) AddUplinkChannels(room);
    if (downlinkChannel.IsPending() && !setupAnswered) AddDownlinkChannels(room);
    if (adr.IsPending() && IsLinkAdrRequestDue()) AddLinkAdrRequest(room);
    if (deviceTime.IsPending()) {
        const uint64_t sinceUplink = MonotonicMs() - device.lastUplinkMs;
        // Milliseconds since the last uplink, capped at the largest 32-bit value.
        deviceTime.SetValue(static_cast<uint32_t>(std::min<uint64_t>(sinceUplink, UINT32_MAX)));
        if (device.lastUplinkGpsMs != 0) deviceTime.SetGpsTimeMs(device.lastUplinkGpsMs);
        add(deviceTime, Answer);
    }
}

// Returns the frame size the booked air time holds. When the frame due now needs more, it tries to
// book that longer air on the same gateway, and falls back to the booked size if the gateway's air
// is taken.
int32_t DeviceTransmitController::BookedFrameLimit(uint64_t gatewayEui, const ScheduledTransmission& entry,
                                                   const Lora::DownlinkWindowParameters& downlink, int32_t maxFrame,
                                                   bool carryHead, bool macCommands) {
    const uint32_t spreadingFactor = downlink.spreadingFactor;
    const uint32_t bandwidth = downlink.bandwidth;
    const auto airtimeOf = [spreadingFactor, bandwidth](int32_t bytes) {
        return AirtimeWithPaddingMs(spreadingFactor, static_cast<uint32_t>(bytes), bandwidth);
    };
    // The longest frame whose air time is the booked one, or less.
    int32_t booked = 0;
    // Binary search over 128, 64, …, 1, taking a step when that size's air time still fits the
    // booking and 255 is not passed. Example: if 60 bytes fit but 61 do not, the steps keep 32,
    // 48, 56 and 60.
    for (int32_t step = 128; step > 0; step /= 2) {
        const int32_t longer = booked + step;
        if (longer <= static_cast<int32_t>(MaxFrameLength) &&
            airtimeOf(longer) <= static_cast<uint64_t>(std::max(entry.timeOnAirMs, 0)))
            booked = longer;
    }
    booked = std::min(booked, maxFrame);

    // What the frame would take now: header, the MAC commands due, FPort,
    // the head record and the MIC.
    const Lora::FrameApplicationData& head = appQueue.front();
    const auto due = macCommands ? static_cast<int32_t>(MacCommandBytesDue()) : 0;
    const auto length = static_cast<int32_t>(head.length);
    // Ping-slot and class C frames carry no FOpts.
    const int32_t foptsRoom = Lora::IsClassBcWindow(entry.window) ? 0 : MaxFOptsLength;
    // Without the head, only what FOpts can hold of the due commands is counted.
    int32_t wanted = static_cast<int32_t>(HeaderLength + MicLength) + std::min(due, foptsRoom);
    if (carryHead && head.port == 0) {
        const int32_t commands = std::min(due, std::max(maxFrame - PortZeroOverhead - length, 0));
        // Port 0: the commands share the payload, and the FPort byte is counted only when that
        // payload is not empty.
        wanted = static_cast<int32_t>(HeaderLength + MicLength) + (length + commands > 0 ? 1 : 0) + length + commands;
    } else if (carryHead) {
        const int32_t fopts = std::min({due, foptsRoom, static_cast<int32_t>(MaxQueuedPayload) - length});
        wanted = PacketOverhead + fopts + length;
    }
    // No frame is wanted above the data rate's largest frame.
    wanted = std::min(wanted, maxFrame);
    if (wanted <= booked) return booked;

    const std::string& devEui = device.session.deveui.text;
    const auto airtime = static_cast<int32_t>(airtimeOf(wanted));
    // The lock covers both the free-slot test and SetAirtime, so no booking can take the air
    // between the two.
    const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
    const GatewayMemoryList::Pointer gateway = Gateways().Find(gatewayEui);
    if (gateway && gateway->IsSlotFree(entry.dueTimeMs, entry.gatewayTime, airtime, entry.gpsTime) &&
        ScheduledTransmissions().SetAirtime(entry, airtime)) {
        LOG_INFO("ED:%s|SCHED-TX|Window %d frame booked again for %d bytes: %d ms on the air, %d ms before",
                 devEui.c_str(), static_cast<int>(entry.window), static_cast<int>(wanted), static_cast<int>(airtime),
                 static_cast<int>(entry.timeOnAirMs));
        return wanted;
    }
    LOG_INFO("ED:%s|SCHED-TX|Window %d frame keeps to the %d bytes its air holds: its gateway's air after it is taken",
             devEui.c_str(), static_cast<int>(entry.window), static_cast<int>(booked));
    return booked;
}

void DeviceTransmitController::KeepBookingToFrame(const ScheduledTransmission& entry,
                                                  const Lora::DownlinkWindowParameters& downlink) {
    const auto airtime = static_cast<int32_t>(
        AirtimeWithPaddingMs(downlink.spreadingFactor, heldFrame.length, downlink.bandwidth));
    // This only ever shrinks a booking: a frame as long as its booking or longer keeps it.
    if (airtime >= entry.timeOnAirMs) return;
    const std::lock_guard<VDR::Lock> booking(ScheduledTransmissions().BookingLock());
    if (ScheduledTransmissions().SetAirtime(entry, airtime)) {
        LOG_DEBUG("ED:%s|SCHED-TX|Window %d frame of %d bytes gives back air: %d ms on the air, %d ms booked",
                  device.session.deveui.text.c_str(), static_cast<int>(entry.window),
                  static_cast<int>(heldFrame.length), static_cast<int>(airtime),
                  static_cast<int>(entry.timeOnAirMs));
    }
}

void DeviceTransmitController::GenerateDataFrame(uint64_t gatewayEui, const ScheduledTransmission& entry) {
    const std::string& devEui = device.session.deveui.text;
    const GatewayReception* reception = bestGateway.Find(gatewayEui);
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    // An unknown gateway leaves the function before the held frame is reset.
    if (gatewayEui == UINT64_MAX || reception == nullptr) {
        LOG_WARNING("GW:%s|FRAME-TX|GenerateDataFrame called with empty or invalid gateway address",
                    U64ToHex(gatewayEui, 16, '-').c_str());
        return;
    }
    if (plan == nullptr) {
        LOG_ERROR("ED:%s|FRAME-TX|No channel plan, nothing sent", devEui.c_str());
        heldFrame.length = 0;
        return;
    }
    heldFrame.length = 0;
    heldFrame.isJoinAccept = 0;
    frameIsJoinAccept = 0;

    // The placeholder holds the port-0 MAC commands of a frame without a
    // queued record; it always goes with its frame.
    bool carryHead = true;
    // A port-0 placeholder at the head lets MAC commands travel as a payload even when no record
    // is queued.
    if (appQueue.empty()) {
        Lora::FrameApplicationData placeholder;
        placeholder.port = 0;
        placeholder.ackRetries = 0;
        appQueue.insert(appQueue.begin(), placeholder);
    } else {
        carryHead = CanCarryHead(entry);
    }

    const uint8_t window = entry.window;
    if (window == Lora::WindowPingSlot) plan->HoppingFrequency(device, 0);
    // The data rate the uplink was heard at, which DownlinkWindow uses with the uplink frequency
    // to pick the window's parameters.
    const uint8_t uplinkDatarate = DatarateOfModulation({reception->bandwidth, reception->spreadingFactor}, true);
    const Lora::DownlinkWindowParameters downlink =
        plan->DownlinkWindow(&device, false, reception->frequency, uplinkDatarate, window);
    const uint8_t downlinkDatarate =
        plan->ModulationToDatarate({downlink.bandwidth, downlink.spreadingFactor}, false);
    // The largest frame of the downlink data rate; it bounds both the frame and the booked size.
    const int32_t maxFrame = plan->ChannelTableByte(downlinkDatarate);

    const bool joinAccept = appQueue.front().isJoinAccept != 0;
    // A class B/C or multicast opportunity of the server's own carries no MAC
    // commands; an answer's window does.
    const bool classBcOpportunity =
        !device.rxWindowPending && (device.IsMulticast() || window == Lora::WindowPingSlot ||
                                    window == Lora::WindowRx2ClassC);
    // A frame is no longer on the air than its booking: what was queued or
    // became due after its plan (an answer's record, MAC commands) goes in
    // it only as far as its air, booked again where it takes longer, holds.
    int32_t frameLimit = maxFrame;
    // The record would fit alone but not beside the answers due, so the answers take this frame
    // and the record is held back.
    if (!joinAccept && carryHead && !classBcOpportunity && appQueue.front().port != 0 &&
        IsCarried(appQueue.front(), maxFrame, maxFrame, 0) &&
        !IsCarried(appQueue.front(), maxFrame, maxFrame, AnswerBytesBeside(appQueue.front().length))) {
        // The answers the device waits for go first; the record waits for
        // the next answer that carries it, FPending set.
        Lora::FrameApplicationData& head = appQueue.front();
        LOG_INFO("ED:%s|SCHED-TX|Downlink %d of %d bytes waits for the next window: the MAC answers due take %d of "
                 "its %d bytes",
                 devEui.c_str(), static_cast<int>(head.recordId), static_cast<int>(head.length),
                 static_cast<int>(AnswerBytesBeside(head.length)), static_cast<int>(PacketRoom(maxFrame)));
        // The uncarried time is marked only once, at the first deferral.
        if (head.tooLongSince == 0) MarkUncarriedSince(head, MonotonicMs());
        carryHead = false;
        // Only a plan made for this very window is cleared, so PrepareDownlink plans the record
        // again.
        if (head.windowTime == entry.dueTimeMs) head.windowTime = 0;
    }
    if (!joinAccept) {
        // MAC commands are counted only where AddMacCommands will add them, that is, in an
        // answer's window.
        frameLimit = BookedFrameLimit(gatewayEui, entry, downlink, maxFrame, carryHead, !classBcOpportunity);
        Lora::FrameApplicationData& head = appQueue.front();
        const int32_t length = static_cast<int32_t>(head.length);
        // The record fits the data rate but not the booked air, so it waits for a window with
        // room.
        if (carryHead && length <= PacketRoom(maxFrame) && length > PacketRoom(frameLimit)) {
            LOG_INFO("ED:%s|SCHED-TX|Downlink %d of %d bytes waits for the next window: the window %d frame's air "
                     "holds %d bytes of payload",
                     devEui.c_str(), static_cast<int>(head.recordId), static_cast<int>(length),
                     static_cast<int>(window), static_cast<int>(PacketRoom(frameLimit)));
            carryHead = false;
            if (head.windowTime == entry.dueTimeMs) head.windowTime = 0;
        }
    }
    int32_t foptsRoom = MaxFOptsLength;
    // FOpts and payload together stay within MaxQueuedPayload; ping-slot and class C frames get no
    // FOpts at all.
    if (carryHead) foptsRoom = std::min<int32_t>(MaxFOptsLength, MaxQueuedPayload - appQueue.front().length);
    if (window == Lora::WindowPingSlot || window == Lora::WindowRx2ClassC) foptsRoom = 0;
    // MHDR and FCtrl are left at 0 here and filled in once the confirmation and pending state are
    // known.
    heldFrame.bytes[0] = 0;
    WriteU32LittleEndian(heldFrame.bytes + 1, device.key);
    heldFrame.bytes[5] = 0;
    // A join accept takes no downlink counter; any other frame advances it, and the low 16 bits go
    // on the air.
    const uint32_t fcnt = joinAccept ? 0 : device.IncrementDownlinkCounter();
    WriteU16LittleEndian(heldFrame.bytes + 6, static_cast<uint16_t>(fcnt & 0xFFFFu));
    heldFrame.length = HeaderLength;

    // The confirmation state is kept only while a confirmed downlink is still unacknowledged.
    if (downlinkConfirmed == 0 || ackReceived != 0) {
        downlinkConfirmed = 0;
        ackReceived = 0;
    }

    const Lora::FrameApplicationData& queued = appQueue.front();
    MacRoom room;
    room.portZero = carryHead && queued.port == 0;
    // Port 0: the commands may use what the data rate's frame and the booked frame both leave
    // beside the payload. Example: maxFrame 51 gives 51 − 14 = 37, minus the payload length.
    // Otherwise they get the FOpts room.
    room.room = room.portZero ? std::min(maxFrame - PortZeroOverhead, PacketRoom(frameLimit)) - queued.length
                              : foptsRoom;
    room.packetRoom = PacketRoom(frameLimit);
    // The server's own requests wait rather than push out a payload that fits.
    if (carryHead && queued.port != 0 && static_cast<int32_t>(queued.length) <= room.packetRoom)
        room.payloadReserve = queued.length;
    if (!joinAccept && !classBcOpportunity) AddMacCommands(room, window);
    if (room.added) {
        const std::string macText = room.portZero
                                        ? BytesToHex(appQueue.front().bytes, appQueue.front().length)
                                        : BytesToHex(heldFrame.bytes + HeaderLength, room.foptsLength);
        LOG_INFO("ED:%s|MAC-COMMAND|%s", devEui.c_str(), macText.c_str());
    }
    LOG_INFO("ED:%s|SCHED-TX|Q-SIZE: %d PKT-ROOM: %d", devEui.c_str(), static_cast<int>(appQueue.size()),
             static_cast<int>(room.packetRoom));

    if (joinAccept) {
        // The join accept builds its own frame, so the MIC and field setup below do not apply.
        LoadJoinAccept();
        return;
    }

    Lora::FrameApplicationData& head = appQueue.front();
    // Checked again after the MAC commands, against the packet room they left.
    if (carryHead && head.port != 0 && static_cast<int32_t>(head.length) > room.packetRoom) {
        LOG_WARNING("ED:%s|PACKET-TX|Downlink payload would not fit in max packet size at this datarate",
                    devEui.c_str());
        // A ping slot or class C window has no other datarate to wait for:
        // nothing is sent and the record is dropped.
        if (window == Lora::WindowPingSlot || window == Lora::WindowRx2ClassC) {
            DropTooLongRecord(0);
            return;
        }
        carryHead = false;
        // A plan made for this very window is over; the record is planned again.
        if (head.windowTime == entry.dueTimeMs) head.windowTime = 0;
    }
    // The frame is tested on the air with the time it was booked with (the
    // due times of different windows lead their air by different margins),
    // for the air it takes now: also a frame without the head, whose MAC
    // commands may have grown since it was booked.
    const uint32_t frameBytes = heldFrame.length + (carryHead ? 5u + head.length : static_cast<uint32_t>(MicLength));
    const auto airtime =
        static_cast<int32_t>(AirtimeWithPaddingMs(downlink.spreadingFactor, frameBytes, downlink.bandwidth));
    const GatewayMemoryList::Pointer gateway = Gateways().Find(gatewayEui);
    // The slot is tested again at the frame's final air time, since a longer frame can run into
    // the next booking.
    if (!gateway || !gateway->IsSlotFree(entry.dueTimeMs, entry.gatewayTime, airtime, entry.gpsTime)) {
        LOG_INFO("ED:%s|SCHED-TX|DEFER-TX %08x RX-WND:%d Scheduling conflict", devEui.c_str(), device.key,
                 static_cast<int>(window));
        // A head this frame does not carry keeps its own plan; a group's turn
        // is given up by the hand-over, which finds no frame.
        if (carryHead && !IsGroupTurn(entry)) {
            // The head's plan is withdrawn; in the other case only the ACK and ADR flags are
            // reset, and the head keeps its plan.
            UnscheduleFrame();
        } else {
            uplinkConfirmed = 0;
            adrAckRequested = 0;
        }
        heldFrame.length = 0;
        return;
    }
    bool confirmed = false;
    if (carryHead) {
        queuedRowId = head.recordId;
        gpsTime = head.useGpsTime;
        gatewayTime = head.transmitTime;
        LOG_DEBUG("ED:%s|PACKET-TX|SCHED: %llu ms TMST: %llu us DIFF: %llu ms", devEui.c_str(),
                  static_cast<unsigned long long>(entry.dueTimeMs), static_cast<unsigned long long>(entry.gatewayTime),
                  static_cast<unsigned long long>(entry.dueTimeMs - entry.gatewayTime / 1000));

        LOG_DEBUG("ED:%s|PACKET-TX|ADDR: %08x PORT: %d ACK: %d FCNT: %08x", devEui.c_str(), device.key,
                  static_cast<int>(head.port), static_cast<int>(head.ack), fcnt);
        // An empty port-0 payload has no FPort, so a frame of MAC commands in FOpts alone has no
        // payload.
        if (head.port != 0 || head.length != 0) heldFrame.bytes[heldFrame.length++] = head.port;
        // A multicast frame is never confirmed: no device of a group may answer it.
        confirmed = head.ack != 0 && !device.IsMulticast();
        payloadText = Base64Encode(head.bytes, head.length);
        // A port-0 payload holds MAC commands and is encrypted with the network session key; any
        // other port uses the application session key.
        const Lora::CypherKey& key = head.port != 0 ? device.GetAppSessionKey() : device.GetNetworkSessionKey();
        // Cut so the four MIC bytes still fit within 255.
        const size_t kept = std::min<size_t>(head.length, MaxFrameLength - MicLength - heldFrame.length);
        CryptFrmPayload(head.bytes, static_cast<uint32_t>(kept), key, device.key, false, fcnt,
                        heldFrame.bytes + heldFrame.length);
        heldFrame.length = static_cast<uint16_t>(heldFrame.length + kept);
    } else {
        queuedRowId = 0;
        payloadText.clear();
    }
    downlinkConfirmed = confirmed ? 1 : 0;
    frameCarriesHead = carryHead;

    // FPending: a record other than the one in this frame waits, one that
    // the device's windows carry (another waits for its datarate).
    const auto waiting = std::count_if(appQueue.begin() + (carryHead ? 1 : 0), appQueue.end(),
                                       [](const Lora::FrameApplicationData& record) { return !record.tooLong; });
    heldFrame.bytes[0] = confirmed ? MhdrConfirmedDown : MhdrUnconfirmedDown;
    // The low nibble takes the FOpts length, at most 15, next to the ACK and FPending bits.
    heldFrame.bytes[5] = static_cast<uint8_t>((uplinkConfirmed != 0 ? FCtrlAck : 0) |
                                              (waiting != 0 ? FCtrlPending : 0) | room.foptsLength);
    // Each uplink's ACK goes out once: the flags are cleared as soon as a frame carries them.
    uplinkConfirmed = 0;
    adrAckRequested = 0;
    // The MIC covers the header, FOpts, FPort and encrypted payload, and is computed with the
    // network session key. It is written at the end of the frame, which then grows by four bytes.
    ComputeDataMic(heldFrame.bytes, heldFrame.length, device.GetNetworkSessionKey(), device.key, false, fcnt,
                   heldFrame.bytes + heldFrame.length);
    heldFrame.length = static_cast<uint16_t>(heldFrame.length + MicLength);
    // Run after the MIC so the length is final; a shorter frame gives back its unused air.
    KeepBookingToFrame(entry, downlink);
    // Copies the send data into the held frame: its record, its timing reference and its Base64
    // payload text.
    heldFrame.recordId = queuedRowId;
    heldFrame.transmitTime = gatewayTime;
    heldFrame.useGpsTime = gpsTime;
    heldFrame.scheduledTime = entry.dueTimeMs;
    heldFrame.payloadText = payloadText;
}
