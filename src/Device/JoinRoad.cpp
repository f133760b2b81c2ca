/*
 * Carries out the join steps that the local join road and the join server exchange share: accept
 * timing, downlink settings, default profiles, key masking, stored nonces, and the ordered writes
 * of a join. StoreJoin is the main path. It records the DevNonce, then BookThroughHeardGateways
 * books the accept's window. A join with no window goes to DropUnplannedJoin; otherwise StoreJoin
 * lists the device, runs the caller's session writes, queues the accept and schedules it. Each
 * failure after booking withdraws the booking. The steps share networkStatistics, JoinNonceCache,
 * HeardJoins and the Devices list.
 */
#include "JoinRoad.h"

#include <cstdlib>
#include <mutex>

#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Database/SqlDb.h"
#include "Device/ApplicationEvents.h"
#include "Device/DevNonceCache.h"
#include "Device/Device.h"
#include "Device/DeviceMemoryList.h"
#include "Device/JoinAcceptBooking.h"
#include "Device/MqttMessageQueue.h"
#include "Lora/ConfigurationValue.h"
#include "Lora/ReceivedFrame.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace JoinRoad {

// Message texts for the local road, passed in JoinToStore::names and used by SayUnplanned.
const AnswerNames LocalAnswer{"Join Accept made", "Join Request too late to plan"};
// The join server road's texts, used in the same way as LocalAnswer.
const AnswerNames JoinServerAnswer{"Join Response granted", "Join Response too late to plan"};

namespace {

void Report(const JoinToStore& join, const std::string& result) {
    ReportJoinEvent(join.request, join.response, join.devEui, join.joinEui, join.devNonce, join.elapsedMs, result);
}

// Clamps to 0 when the monotonic clock has not passed receivedAtMs, so the unsigned subtraction
// cannot wrap.
uint64_t SinceHeardMs(const Lora::ReceivedFrame& frame) {
    const uint64_t nowMs = MonotonicMs();
    return nowMs > frame.receivedAtMs ? nowMs - frame.receivedAtMs : 0;
}

// Says a join that stored nothing as its accept could be planned nowhere:
// too late for its windows, or no gateway free (`refusal`).
void SayUnplanned(const Lora::EUI& devEui, uint32_t devAddr, JoinAcceptRefusal refusal, const char* made,
                  const char* tooLateError, uint64_t sinceHeardMs) {
    // SayJoinAcceptUnplanned takes a booking, so a blank one is built that carries only the
    // refusal.
    JoinAcceptBooking refused;
    refused.refusal = refusal;
    SayJoinAcceptUnplanned(refused, devAddr);
    const bool tooLate = refusal == JoinAcceptRefusal::TooLate;
    LOG_WARNING("ED:%s|TOO-LATE|%s %llu ms after the request, %s, nothing stored", devEui.text.c_str(), made,
                static_cast<unsigned long long>(sinceHeardMs),
                tooLate ? "no window left for its accept" : "no gateway free for its accept");
    // Only a too-late refusal counts in rx_joins_too_late; a join with no gateway free is
    // published but not counted here.
    if (tooLate) ++networkStatistics.rx_joins_too_late;
    // With tooLateError "Join Request too late to plan" and 120 ms this publishes {"error":"Join
    // Request too late to plan, 120 ms"}; with NoGateway it publishes "No gateway free, 120 ms",
    // and tooLateError is ignored.
    QueueMqttMessage(devEui.text, "down_dropped",
                     std::string("{\"error\":\"") + (tooLate ? tooLateError : "No gateway free") + ", " +
                         std::to_string(sinceHeardMs) + " ms\"}");
}

// Copies values instead of the references JoinToStore holds, so HeardJoins can keep the join and
// SayNoGatewayFree can report it after StoreJoin has returned.
UnansweredJoin Unanswered(const JoinToStore& join) {
    UnansweredJoin unanswered;
    unanswered.devEui = join.devEui.value;
    unanswered.devNonce = join.devNonce;
    unanswered.devAddr = join.device->key;
    unanswered.made = join.names.made;
    unanswered.sinceHeardMs = SinceHeardMs(join.frame);
    return unanswered;
}

// Books the accept through the request's own gateway, else through the
// other gateways that heard it, in the order their copies were read, those
// read meanwhile too. When none has room, the join's verdict is set aside
// and its DevNonce given back (`setAside` says how).
JoinAcceptBooking BookThroughHeardGateways(const JoinToStore& join, HeardJoinRequests::SetAside& setAside) {
    Device& device = *join.device;
    // The first attempt uses the gateway whose frame this join is.
    const JoinReception own{DeviceTransmitController::ReceptionOf(join.frame), join.frame.receivedAtMs};
    JoinAcceptBooking booking = BookJoinAccept(device, own, join.accept.length);
    // The index persists across rounds of the outer loop, so each heard reception is tried only
    // once and a later round tries only copies read since.
    size_t tried = 0;
    while (booking.refusal == JoinAcceptRefusal::NoGateway) {
        // Read again each round because copies of the request may have been heard while booking.
        const std::vector<JoinReception> heard = HeardJoins().ReceptionsOf(join.frame);
        for (; tried < heard.size() && booking.refusal == JoinAcceptRefusal::NoGateway; ++tried) {
            // Skips the request's own gateway, which was tried above.
            if (heard[tried].radio.gatewayEui != join.frame.gatewayEui)
                booking = BookJoinAccept(device, heard[tried], join.accept.length);
        }
        if (booking.refusal != JoinAcceptRefusal::NoGateway) break;
        // Hands HeardJoins the count of copies tried; NewerReceptions means more copies arrived
        // than were tried, so the loop runs again for them, and any other result ends it.
        setAside = HeardJoins().SetAsideUnanswered(join.frame, tried, Unanswered(join));
        if (setAside != HeardJoinRequests::SetAside::NewerReceptions) break;
    }
    return booking;
}

// A join whose accept can be planned nowhere: nothing of it is stored, and
// it is said, one without a gateway free only once no copy of its request
// was answered.
void DropUnplannedJoin(const JoinToStore& join, const JoinAcceptBooking& booking,
                       HeardJoinRequests::SetAside setAside) {
    const std::string& devEui = join.devEui.text;
    // A NoGateway refusal is reported only when HeardJoins did not keep the join; a kept join is
    // said later, and only if no copy gets answered.
    if (booking.refusal == JoinAcceptRefusal::NoGateway) {
        if (setAside == HeardJoinRequests::SetAside::Kept) {
            LOG_INFO("ED:%s|SCHED-TX|No gateway that heard the request has room for its accept, nothing stored; "
                     "a copy heard later may still be answered",
                     devEui.c_str());
        } else {
            SayNoGatewayFree(Unanswered(join));
        }
        return;
    }
    // Giving the DevNonce back lets a later request with the same nonce pass RecordDevNonce
    // instead of being refused as a duplicate.
    JoinNonceCache().Forget(devEui, join.devNonce);
    // An out-of-service node counts the join as dropped with 0 ms, not as too late.
    if (booking.refusal == JoinAcceptRefusal::OutOfService) {
        LOG_WARNING("ED:%s|TOO-LATE|Join Accept not sent: this node does not serve, nothing stored", devEui.c_str());
        CountDroppedJoin(join.devEui, "Join Accept not sent", 0);
        return;
    }
    SayUnplanned(join.devEui, join.device->key, booking.refusal, join.names.made, join.names.tooLate,
                 SinceHeardMs(join.frame));
}

}  // namespace

JoinAcceptTimes AcceptTimesOf(const Lora::ReceivedFrame& frame) { return AcceptTimesOf(frame.receivedAtMs, frame.tmst); }

// Only the heard time and counter vary; the delay and lead come from JoinAcceptDelayMs and
// NetworkLeadTimeMs.
JoinAcceptTimes AcceptTimesOf(uint64_t heardMs, uint64_t heardCounterUs) {
    JoinAcceptTimes times;
    times.heardMs = heardMs;
    times.heardCounterUs = heardCounterUs;
    times.joinDelayMs = JoinAcceptDelayMs;
    times.leadMs = NetworkLeadTimeMs;
    return times;
}

void SayNoGatewayFree(const UnansweredJoin& join) {
    SayUnplanned(Lora::EUI(join.devEui), join.devAddr, JoinAcceptRefusal::NoGateway, join.made, "", join.sinceHeardMs);
}

// With rx1DatarateOffset 2 and rx2Datarate -3: when absoluteRx2 is set, rx2 becomes 3 and the
// result is (2<<4)|3 = 0x23. Without it, -3 masked to 4 bits gives 0xD, so the result is 0x2D.
uint8_t DownlinkSettings(bool absoluteRx2) {
    const int64_t offset = Lora::IntegerOr(Lora::LoraSetting("rx1DatarateOffset"), 0);
    int64_t rx2 = Lora::IntegerOr(Lora::LoraSetting("rx2Datarate"), 0);
    if (absoluteRx2) rx2 = std::llabs(rx2);
    return static_cast<uint8_t>(((static_cast<uint64_t>(offset) << 4) | (static_cast<uint64_t>(rx2) & 0x0Fu)) & 0xFFu);
}

uint32_t Rx1Delay() { return static_cast<uint32_t>(Lora::IntegerOr(Lora::LoraSetting("rx1Delay"), 0)); }

void ApplyDefaultClassProfile(std::string& deviceClass, std::string& networkProfileId) {
    // An id that is already set is never replaced, and a class other than A, B, C or empty leaves
    // both values unchanged.
    if (!networkProfileId.empty()) return;
    if (deviceClass == "A" || deviceClass.empty()) {
        deviceClass = "A";
        networkProfileId = "DEFAULT-CLASS-A";
    } else if (deviceClass == "B") {
        networkProfileId = "DEFAULT-CLASS-B";
    } else if (deviceClass == "C") {
        networkProfileId = "DEFAULT-CLASS-C";
    }
}

bool DefaultNetworkProfile(std::string& id) {
    const Json::Value value = Lora::ConfigurationValue(ConfigurationDocument(), "network", "defaultProfile");
    // On false, id is left as the caller had it.
    if (!value.isString()) return false;
    id = value.asString();
    return true;
}

// Recurses through objects and arrays, so an "AESKey" member at any depth is masked, whatever type
// its value has.
Json::Value WithoutSessionKeys(const Json::Value& value) {
    Json::Value copy = value;
    if (copy.isObject()) {
        for (const std::string& name : copy.getMemberNames())
            copy[name] = name == "AESKey" ? Json::Value("********") : WithoutSessionKeys(copy[name]);
    } else if (copy.isArray()) {
        for (Json::ArrayIndex i = 0; i < copy.size(); ++i) copy[i] = WithoutSessionKeys(copy[i]);
    }
    return copy;
}

StoredNonces ReadStoredNonces(const Lora::EUI& devEui) {
    StoredNonces stored;
    ILoraDatabase* db = ProcessDatabase();
    // Returns found=false, with both nonces 0, when there is no database or no matching row.
    if (db == nullptr) return stored;
    SqlDb::Client reader(&db->GetSqlDb());
    reader.Execute("SELECT nonce, app_nonce FROM nonces WHERE device_id = "
                   "(SELECT id FROM end_devices WHERE device_eui = ?);",
                   true, {BytesToHex(devEui.bytes, sizeof devEui.bytes)});
    if (!reader.Next()) return stored;
    stored.found = true;
    // Parsed as decimal and cast, so text that is not numeric reads as 0 and larger values are
    // truncated to 16 bits.
    stored.devNonce = static_cast<uint16_t>(std::strtoul(reader.GetItem(0).c_str(), nullptr, 10));
    stored.joinNonce = static_cast<uint32_t>(std::strtoul(reader.GetItem(1).c_str(), nullptr, 10));
    return stored;
}

bool StoreJoinedSession(Device& device, uint32_t failedWritesBefore) {
    // Both counters restart at 0 before the save, as a fresh session requires.
    device.session.up_counter = 0;
    device.session.nwk_down_counter = 0;
    const bool saved = device.SaveSession();
    // Comparing the thread's failed-write count also catches a failure in any earlier write of the
    // join, not only in SaveSession.
    return saved && SqlDb::FailedWritesOfThisThread() == failedWritesBefore;
}

void DropUnstoredJoin(const std::shared_ptr<Device>& device, bool listedForThisJoin, const std::string& eventText) {
    const std::string& devEui = device->session.deveui.text;
    LOG_WARNING("ED:%s|JOINREQ-FAIL|Session could not be stored, join not answered", devEui.c_str());
    ++networkStatistics.tx_joins_dropped;
    QueueMqttMessage(devEui, "down_dropped", eventText);
    // Only a device added for this join leaves the list; an already listed device stays.
    if (!listedForThisJoin) return;
    DeviceMemoryList& devices = Devices();
    // The list mutex is held across both the lookup and the removal, so no other thread can
    // replace the entry in between.
    std::lock_guard<std::mutex> guard(devices.ListMutex());
    // Only this very device: its address is free again.
    if (devices.FindUnlocked(device->key) == device) devices.Remove(device->key, true);
}

void CountDroppedJoin(const Lora::EUI& devEui, const char* why, uint64_t ms) {
    ++networkStatistics.tx_joins_dropped;
    QueueMqttMessage(devEui.text, "down_dropped",
                     std::string("{\"error\":\"") + why + ", " + std::to_string(ms) + " ms\"}");
}

void ReportTooLate(const Lora::EUI& devEui, const char* why, uint64_t sinceHeardMs) {
    LOG_INFO("ED:%s|TOO-LATE|%s", devEui.text.c_str(), why);
    // Counts rx_joins_too_late here, and CountDroppedJoin adds tx_joins_dropped.
    ++networkStatistics.rx_joins_too_late;
    CountDroppedJoin(devEui, why, sinceHeardMs);
}

bool DropTooLate(const Lora::ReceivedFrame& frame, const Lora::EUI& devEui, const char* why) {
    const uint64_t nowMs = MonotonicMs();
    // Judged at the current time against the windows computed from the frame's heard time.
    if (!IsJoinAcceptTooLate(AcceptTimesOf(frame), nowMs)) return false;
    ReportTooLate(devEui, why, nowMs > frame.receivedAtMs ? nowMs - frame.receivedAtMs : 0);
    return true;
}

void RefuseDuplicateNonce(const std::string& gatewayText, const char* reason, const Lora::EUI& devEui,
                          const Lora::EUI& joinEui, uint16_t devNonce, const Json::Value& request,
                          const Json::Value& response, int32_t elapsedMs) {
    LOG_INFO("GW:%s|JOINREQ-RX|%s", gatewayText.c_str(), reason);
    ReportJoinEvent(request, response, devEui, joinEui, devNonce, elapsedMs, "Duplicate Dev Nonce");
    // Counts duplicates only; tx_joins_dropped is not touched.
    ++networkStatistics.rx_join_dups;
}

bool RecordDevNonce(const std::string& gatewayText, const Lora::EUI& devEui, const Lora::EUI& joinEui,
                    uint16_t devNonce, const Json::Value& request, const Json::Value& response, int32_t elapsedMs) {
    // Record returns false when this device's DevNonce is already recorded, meaning another copy
    // got there first.
    if (JoinNonceCache().Record(devEui.text, devNonce)) return true;
    RefuseDuplicateNonce(gatewayText, "Tossing join request with duplicate nonce", devEui, joinEui, devNonce,
                         request, response, elapsedMs);
    return false;
}

bool StoreJoin(JoinToStore& join, const std::function<bool()>& writeSession) {
    Device& device = *join.device;
    const std::string& devEui = join.devEui.text;
    // Taken before the booking: a copy of the request booked under the same
    // address and time would withdraw this join's window with its own.
    if (!RecordDevNonce(join.gatewayText, join.devEui, join.joinEui, join.devNonce, join.request, join.response,
                        join.elapsedMs)) {
        return false;
    }
    // Stays RequestNotKept unless the booking loop sets the join aside with HeardJoins.
    HeardJoinRequests::SetAside setAside = HeardJoinRequests::SetAside::RequestNotKept;
    const JoinAcceptBooking booking = BookThroughHeardGateways(join, setAside);
    // A None window means the booking was refused; refusal tells which case DropUnplannedJoin
    // reports.
    if (booking.window == JoinWindow::None) {
        DropUnplannedJoin(join, booking, setAside);
        return false;
    }
    // Nothing is written yet when listing fails, so the booking and the DevNonce are both given
    // back and no join event is reported.
    if (!join.listed && !Devices().Add(join.device, false)) {
        WithdrawJoinAcceptBooking(booking, device.key);
        JoinNonceCache().Forget(devEui, join.devNonce);
        LOG_ERROR("Failed to create device object in memory");
        return false;
    }
    // writeSession runs after listing, so a failure must undo the listing through DropUnstoredJoin
    // as well as the booking.
    if (!writeSession()) {
        WithdrawJoinAcceptBooking(booking, device.key);
        DropUnstoredJoin(join.device, join.newForThisJoin, join.eventText);
        Report(join, "Dropped");
        return false;
    }
    device.rxWindowPending = true;
    if (!device.QueueApplicationData(join.accept)) {
        WithdrawJoinAcceptBooking(booking, device.key);
        LOG_WARNING("ED:%s|JOINREQ-FAIL|Failed to queue join accept", devEui.c_str());
        ++networkStatistics.tx_joins_dropped;
        QueueMqttMessage(devEui, "down_dropped", join.eventText);
        Report(join, "Dropped");
        return false;
    }
    // Scheduled only after the accept is queued, because the booked window is handed over once it
    // carries a queued accept.
    Device::ScheduleJoinAccept(device, join.frame, join.remote, booking);
    // A true result from HeardJoins is logged as the accept going through a gateway that heard the
    // request after the others had no room.
    if (HeardJoins().Answered(join.frame, device.key)) {
        LOG_INFO("ED:%s|SCHED-TX|Join Accept through GW:%s, which heard the request after the others had no room",
                 devEui.c_str(), U64ToHex(booking.gateway, 16, '-').c_str());
    }
    Report(join, "Success");
    return true;
}

}  // namespace JoinRoad
