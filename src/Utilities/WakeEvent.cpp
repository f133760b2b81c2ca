#include "Utilities/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "Utilities/Time.h"

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) close(fd_);
}

void WakeEvent::Signal() {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable anyway.
    const ssize_t written = write(fd_, &one, sizeof one);
    (void)written;
}

void WakeEvent::Clear() {
    if (fd_ < 0) return;
    uint64_t count = 0;
    // Fails only when nothing was signalled.
    const ssize_t drained = read(fd_, &count, sizeof count);
    (void)drained;
}

namespace {

// Bounds a wait on no descriptor at all, so that its caller still sees a flag.
constexpr int32_t FallbackWaitMs = 100;

}  // namespace

bool WaitReadable(std::initializer_list<int32_t> descriptors, int32_t timeoutMs) {
    pollfd waiting[4];
    nfds_t count = 0;
    for (int32_t fd : descriptors)
        if (fd >= 0 && count < 4) waiting[count++] = pollfd{fd, POLLIN, 0};
    if (count == 0 && (timeoutMs < 0 || timeoutMs > FallbackWaitMs)) timeoutMs = FallbackWaitMs;
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const int ready = poll(waiting, count, timeoutMs);
        if (ready >= 0 || errno != EINTR) return ready > 0;
        // A signal for another purpose: wait out the rest.
        if (timeoutMs < 0) continue;
        const uint64_t now = MonotonicMs();
        if (now >= deadline) return false;
        timeoutMs = static_cast<int32_t>(deadline - now);
    }
}
