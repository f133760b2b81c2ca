#include "Clients/OrrinThread.h"

#include <algorithm>
#include <cstdint>

#include "Clients/CloudLink.h"
#include "Clients/OrrinClient.h"
#include "Lora/ConfigurationValue.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint64_t IdleSleepMs = 100;
// While nothing is queued the check-in time is looked at this often, so
// that a jump of the clock is seen within it.
constexpr uint64_t CheckInLookMs = 1000;
constexpr uint32_t ReopenAfterFailureMs = 6000;
constexpr uint32_t ReopenAfterExceptionMs = 1000;
// Start-up has validated the key; this applies only without start-up (tests).
constexpr uint32_t DefaultCheckInIntervalSeconds = 3600;

uint64_t ConfiguredCheckInIntervalMs() {
    const Json::Value seconds = Lora::ConfigurationValue(ConfigurationDocument(), "network", "orrinCheckinInterval");
    return static_cast<uint64_t>(Lora::UnsignedOr(seconds, DefaultCheckInIntervalSeconds)) * 1000;
}

// Waits until a request is queued, the next check-in is due or the stop flag
// is set; `sinceCheckInMs` has passed since the last check-in.
void WaitForRequest(uint64_t sinceCheckInMs) {
    const uint64_t intervalMs = OrrinClient::CheckInIntervalMs();
    uint64_t waitMs = intervalMs > sinceCheckInMs ? intervalMs - sinceCheckInMs + 1 : 1;
    // Without a queue descriptor the queue is looked at every IdleSleepMs.
    const uint64_t longestMs = CloudLink::QueueDescriptor() >= 0 ? CheckInLookMs : IdleSleepMs;
    WaitReadable({CloudLink::QueueDescriptor(), StopFlag.Descriptor()},
                 static_cast<int32_t>(std::min(waitMs, longestMs)));
}

// Checks in and drains the queue until the stop flag is set.
void ServeLink() {
    bool checkedIn = false;
    uint64_t lastCheckInMs = 0;
    while (!StopFlag.load()) {
        const uint64_t nowMs = MonotonicMs();
        if (!checkedIn || nowMs - lastCheckInMs > OrrinClient::CheckInIntervalMs()) {
            OrrinClient::CheckIn();
            lastCheckInMs = nowMs;
            checkedIn = true;
        }
        CloudLink::QueuedRequest request;
        if (!CloudLink::Take(request)) {
            WaitForRequest(nowMs - lastCheckInMs);
            continue;
        }
        if (!CloudLink::Send(request.text)) LOG_DEBUG("ORRIN request failed");
    }
}

}  // namespace

void* OrrinThread(void*) {
    RunningThread running;
    while (!StopFlag.load()) {
        if (!CloudLink::Open()) {
            LOG_ERROR("Failed to open Orrin socket");
            SleepUnlessStopped(ReopenAfterFailureMs);
            continue;
        }
        OrrinClient::SetCheckInIntervalMs(ConfiguredCheckInIntervalMs());
        try {
            ServeLink();
        } catch (const Exception& e) {
            LOG_ERROR("%s", e.ThreadText("Orrin Thread Msg exception : ").c_str());
            CloudLink::Close();
            SleepUnlessStopped(ReopenAfterExceptionMs);
        }
    }
    CloudLink::Close();
    return nullptr;
}
