#include "Utilities/Clock.h"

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

uint64_t MonotonicMsOfKernelStamp(const timespec& stamp) {
    const int64_t ageNs = Nanoseconds(Read(CLOCK_REALTIME)) - Nanoseconds(stamp);
    const int64_t nowNs = Nanoseconds(Monotonic());
    const bool known = ageNs >= 0 && ageNs <= static_cast<int64_t>(MaximumKernelStampAgeMs) * 1000000LL;
    const int64_t thenNs = known && ageNs <= nowNs ? nowNs - ageNs : nowNs;
    return static_cast<uint64_t>(thenNs / 1000000LL);
}

}  // namespace Clock
