// When PrepareDownlink next has something to do, from the times it goes by:
// the time thread wakes for it instead of finding it at its next second.

#include <algorithm>

#include "Device/DeviceTransmitController.h"

uint64_t DeviceTransmitController::NextTimerMs() const {
    if (IsAnswerPending() || appQueue.empty()) return 0;
    const Lora::FrameApplicationData& head = appQueue.front();
    const uint64_t dueMs =
        std::min({PlanDueMs(head), DropDueMs(head), GroupDropDueMs(head), TooLongRecordDropDueMs()});
    return dueMs == NeverMs ? 0 : dueMs;
}
