#include "Utilities/Clock.h"

#include <algorithm>
#include <atomic>

namespace Clock {
namespace {

int64_t Nanoseconds(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000LL + static_cast<int64_t>(time.tv_nsec);
}

std::atomic<const Source*> installed{nullptr};

timespec Read(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return now;
}

}  // namespace

void Install(const Source* source) { installed = source; }

timespec Monotonic() {
    const Source* source = installed;
    return source ? source->Monotonic() : Read(CLOCK_MONOTONIC);
}

timespec Realtime() {
    const Source* source = installed;
    return source ? source->Realtime() : Read(CLOCK_REALTIME);
}

int64_t KernelStampAges::AgeNs(int64_t stampNs, int64_t realNs, int64_t monotonicNs) {
    const int64_t distanceNs = realNs - monotonicNs;
    int64_t measuredFromNs = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const int64_t changeNs = read_ ? distanceNs - distanceNs_ : 0;
        if (changeNs > StepToleranceNs || changeNs < -StepToleranceNs) {
            // A stamp taken before the step, measured from the new distance,
            // seems taken before this reading (a step ahead) or before it
            // plus the step (a step back): those have no known age.
            const int64_t pastStepNs = monotonicNs + (changeNs < 0 ? -changeNs : 0);
            measuredFromNs_ = std::max(measuredFromNs_, pastStepNs);
        }
        read_ = true;
        distanceNs_ = distanceNs;
        measuredFromNs = measuredFromNs_;
    }
    const int64_t ageNs = realNs - stampNs;
    if (ageNs < 0 || ageNs > static_cast<int64_t>(MaximumKernelStampAgeMs) * 1000000LL) return -1;
    if (stampNs - distanceNs < measuredFromNs) return -1;
    return ageNs;
}

namespace {

KernelStampAges& SystemStampAges() {
    static KernelStampAges ages;
    return ages;
}

int64_t ReadSystemStampAge(const timespec& stamp) {
    return SystemStampAges().AgeNs(Nanoseconds(stamp), Nanoseconds(Read(CLOCK_REALTIME)),
                                   Nanoseconds(Read(CLOCK_MONOTONIC)));
}

// The first reading, at start-up, so that a step before the first datagram
// is read is seen too.
[[maybe_unused]] const int64_t startReading = ReadSystemStampAge(timespec{});

}  // namespace

uint64_t MonotonicMsOfKernelStamp(const timespec& stamp) {
    const int64_t ageNs = ReadSystemStampAge(stamp);
    const int64_t nowNs = Nanoseconds(Monotonic());
    const int64_t thenNs = ageNs >= 0 && ageNs <= nowNs ? nowNs - ageNs : nowNs;
    return static_cast<uint64_t>(thenNs / 1000000LL);
}

}  // namespace Clock
