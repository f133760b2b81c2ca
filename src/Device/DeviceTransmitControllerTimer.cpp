// When PrepareDownlink next has something to do, from the same conditions:
// the time thread wakes for it instead of finding it at its next second.

#include <algorithm>

#include "Device/Device.h"
#include "Device/DeviceTransmitController.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"

namespace {

// PrepareDownlink's frames are timed with this preamble.
constexpr int32_t RetryPreamble = 8;

}  // namespace

uint64_t DeviceTransmitController::NextTimerMs() const {
    if (IsAnswerPending() || appQueue.empty()) return 0;
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan == nullptr) return 0;
    const Lora::FrameApplicationData& head = appQueue.front();
    // First moment `now - fromMs > timeout + jitter` holds.
    const auto afterWait = [this](uint64_t fromMs, uint64_t timeoutMs) { return fromMs + JitteredMs(timeoutMs) + 1; };
    uint64_t dueMs = UINT64_MAX;
    // DropCheck's condition: a record allowed no retries is still sent once,
    // and the time-out runs from the end of its air time.
    if (IsHeadOutOfAttempts() && head.windowTime != 0 && IsRetryTimed(head))
        dueMs = afterWait(DropTimeOutStartMs(head), device.GetClassCTimeout());
    // DropUncarriedGroupRecord's condition, without jitter.
    if (IsGroupRecordUncarried(head)) dueMs = std::min(dueMs, head.unplannedSince + GroupTimeoutMs() + 1);
    const bool sendable = device.GetUplinkCounter() != 0 && head.rxWindow == 0 &&
                          !(device.IsMulticast() && head.multicastPending != 0);
    if (sendable) {
        const bool classBActive = device.IsClassBActive();
        const uint8_t datarate = classBActive ? device.GetPingSlotDatarate() : device.GetRx2Datarate();
        const Lora::Modulation modulation = plan->DatarateToModulation(datarate);
        const uint64_t longestFrameMs = TimeOnAirMs(modulation.spreadingFactor, modulation.bandwidth, RetryPreamble,
                                                    plan->ChannelTableByte(datarate));
        const uint64_t gateMs = lastAttemptMs + retryBackoffMs + 2 * longestFrameMs + 1;
        const bool classC = device.IsClassC();
        if (head.windowTime == 0 && (classBActive || device.IsMulticast() || !device.IsClassA())) {
            dueMs = std::min(dueMs, gateMs);
        } else if ((classC || classBActive) && head.ack != 0 && attempts < head.ackRetries) {
            uint64_t waitedMs = UINT64_MAX;
            if (classC) waitedMs = afterWait(lastAttemptMs, device.GetClassCTimeout());
            if (classBActive) waitedMs = std::min(waitedMs, afterWait(lastAttemptMs, device.GetClassBTimeout()));
            dueMs = std::min(dueMs, std::max(gateMs, waitedMs));
        }
    }
    return dueMs == UINT64_MAX ? 0 : dueMs;
}
