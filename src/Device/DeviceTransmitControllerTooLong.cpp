// Records the device's datarate cannot carry yet: the records that fit go
// before them, and each waits a bounded time for a datarate that carries it
// before it is dropped.

#include <algorithm>
#include <string>

#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Device/Device.h"
#include "Device/DeviceTransmitController.h"
#include "Device/MqttMessageQueue.h"
#include "Utilities/DateTime.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

namespace {

// Long enough for an ADR request in one answer to move the device to a
// faster datarate by its next uplink, for devices that report every few
// minutes.
constexpr uint64_t RealTooLongRecordWaitMs = 600000;
uint64_t tooLongRecordWaitMs = RealTooLongRecordWaitMs;

}  // namespace

uint64_t DeviceTransmitController::TooLongRecordWaitMs() { return tooLongRecordWaitMs; }

void DeviceTransmitController::ShortenTooLongRecordWaitForTests(uint64_t waitMs) {
    tooLongRecordWaitMs = waitMs == 0 ? RealTooLongRecordWaitMs : std::min(waitMs, RealTooLongRecordWaitMs);
}

bool DeviceTransmitController::IsCarried(const Lora::FrameApplicationData& record, int32_t rx1MaxFrame,
                                         int32_t rx2MaxFrame, int32_t answerBytes) {
    int32_t maxFrame = std::max(rx1MaxFrame, rx2MaxFrame);
    if (record.rxWindow == 1) maxFrame = rx1MaxFrame;
    if (record.rxWindow == 2) maxFrame = rx2MaxFrame;
    return static_cast<int32_t>(record.length) + answerBytes <= PacketRoom(maxFrame);
}

void DeviceTransmitController::PutCarriedRecordFirst(int32_t rx1MaxFrame, int32_t rx2MaxFrame, uint64_t nowMs) {
    DropTooLongRecordsPastTheirWait(nowMs);
    const auto carried = [&](Lora::FrameApplicationData& record) {
        record.tooLong = !IsCarried(record, rx1MaxFrame, rx2MaxFrame, 0);
        return IsCarried(record, rx1MaxFrame, rx2MaxFrame, AnswerBytesBeside(record.length));
    };
    size_t first = appQueue.size();
    for (size_t index = 0; index < appQueue.size(); ++index) {
        Lora::FrameApplicationData& record = appQueue[index];
        if (carried(record)) {
            MarkUncarriedSince(record, 0);
            first = std::min(first, index);
        } else if (record.tooLongSince == 0) {
            MarkUncarriedSince(record, nowMs);
        }
    }
    if (first == 0 || first == appQueue.size()) return;
    // A join accept keeps its place, and so does a record retried on its
    // time-out once planned or sent: its own windows decide at its turn, and
    // an acknowledgement is for it.
    Lora::FrameApplicationData& head = appQueue.front();
    if (head.isJoinAccept != 0 || head.airEndTime != 0 ||
        (IsRetryTimed(head) && (attempts != 0 || head.windowTime != 0)))
        return;
    LOG_INFO("ED:%s|QUEUE-TX|Downlink %d of %d bytes goes before downlink %d of %d bytes, too long for the "
             "datarate of this uplink's windows or beside its MAC answers",
             device.session.deveui.text.c_str(), static_cast<int>(appQueue[first].recordId),
             static_cast<int>(appQueue[first].length), static_cast<int>(head.recordId),
             static_cast<int>(head.length));
    // The head takes its attempts with it and resumes them once it is the
    // head again; its answer's plan is over.
    head.attemptsMade = attempts;
    attempts = appQueue[first].attemptsMade;
    WithdrawPlan(head);
    head.windowTime = 0;
    std::rotate(appQueue.begin(), appQueue.begin() + static_cast<std::ptrdiff_t>(first),
                appQueue.begin() + static_cast<std::ptrdiff_t>(first) + 1);
}

void DeviceTransmitController::MarkUncarriedSince(Lora::FrameApplicationData& record, uint64_t sinceMs) {
    if (record.tooLongSince == sinceMs) return;
    record.tooLongSince = sinceMs;
    ILoraDatabase* db = ProcessDatabase();
    if (record.recordId == 0 || db == nullptr) return;
    // The wait outlives a restart: its start is kept with the record, as UTC.
    std::string since;
    if (sinceMs != 0) {
        DateTime now;
        now.Now();
        since = DateTime::FormatIso(now);
    }
    db->SetQueuedDownlinkUncarriedSince(record.recordId, device.session.deveui, since);
}

uint64_t DeviceTransmitController::UncarriedSinceMs(const std::string& since, uint64_t nowMs) {
    if (since.empty()) return 0;
    DateTime start;
    if (!start.Parse(since.c_str())) {
        LOG_WARNING("Queued downlink with an unreadable wait start '%s': its wait starts again",
                    LogSafeText(since, PeerMessageLogLimit).c_str());
        return 0;
    }
    // A start in the future (the clock set back) counts from now.
    const int64_t agoSeconds = std::max<int64_t>(-DateTime::SecondsFromNow(start), 0);
    const uint64_t agoMs = std::min<uint64_t>(static_cast<uint64_t>(agoSeconds) * 1000, TooLongRecordWaitMs());
    // A start before the clock's zero (a wait older than the uptime) wraps
    // below it: the wait is measured as a difference, modulo 2^64.
    const uint64_t sinceMs = nowMs - agoMs;
    return sinceMs != 0 ? sinceMs : 1;
}

bool DeviceTransmitController::WaitsForItsDatarate(const Lora::FrameApplicationData& record) const {
    // A class B or C device's own windows decide at its turn.
    return record.tooLongSince != 0 && !IsRetryTimed(record);
}

bool DeviceTransmitController::DropTooLongRecordsPastTheirWait(uint64_t nowMs) {
    bool dropped = false;
    for (size_t index = appQueue.size(); index-- > 0;) {
        const Lora::FrameApplicationData& record = appQueue[index];
        if (!WaitsForItsDatarate(record) || nowMs - record.tooLongSince < TooLongRecordWaitMs()) continue;
        LOG_WARNING("ED:%s|SCHED-FAIL|Dropping downlink %d of %d bytes: no window carried it%s for %llu s",
                    device.session.deveui.text.c_str(), static_cast<int>(record.recordId),
                    static_cast<int>(record.length), record.tooLong ? "" : " beside the MAC answers due",
                    static_cast<unsigned long long>((nowMs - record.tooLongSince) / 1000));
        // A record the datarate carries alone waited for an answer without
        // MAC answers that took its room.
        DropTooLongRecord(index, !record.tooLong);
        dropped = true;
    }
    return dropped;
}

uint64_t DeviceTransmitController::TooLongRecordDropDueMs() const {
    uint64_t dueMs = NeverMs;
    for (const Lora::FrameApplicationData& record : appQueue)
        if (WaitsForItsDatarate(record)) dueMs = std::min(dueMs, record.tooLongSince + TooLongRecordWaitMs());
    return dueMs;
}

void DeviceTransmitController::DropTooLongRecord(size_t index, bool besideAnswers) {
    if (index >= appQueue.size()) return;
    const int32_t recordId = appQueue[index].recordId;
    const char* const reason = besideAnswers ? "Downlink payload too long for datarate beside the MAC answers"
                                             : "Downlink payload too long for datarate";
    RemoveRecordWithRow(index);
    if (index == 0) ResetFrameState();
    ++networkStatistics.pkts_dropped;
    QueueMqttMessage(device.session.deveui.text, "packet_drop",
                     std::string("{\"code\":103,\"message\":\"") + reason + "\",\"id\":" +
                         std::to_string(recordId) + "}");
}
