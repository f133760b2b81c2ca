#include "Clients/OrrinThread.h"

#include "Clients/CloudLink.h"
#include "Clients/OrrinClient.h"
#include "Lora/ConfigurationValue.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint32_t IdleSleepMs = 100;
constexpr uint32_t ReopenAfterFailureMs = 6000;
constexpr uint32_t ReopenAfterExceptionMs = 1000;
// Start-up has validated the key; this applies only without start-up (tests).
constexpr uint32_t DefaultCheckInIntervalSeconds = 3600;

uint64_t ConfiguredCheckInIntervalMs() {
    const Json::Value seconds = Lora::ConfigurationValue(ConfigurationDocument(), "network", "orrinCheckinInterval");
    return static_cast<uint64_t>(Lora::UnsignedOr(seconds, DefaultCheckInIntervalSeconds)) * 1000;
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
            SleepMs(IdleSleepMs);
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
