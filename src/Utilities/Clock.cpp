#include "Utilities/Clock.h"

#include <atomic>

namespace Clock {
namespace {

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

}  // namespace Clock
