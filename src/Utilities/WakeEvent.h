#pragma once
// A wake-up between threads that a waiter can poll() together with sockets:
// an eventfd that stays readable from Signal() until Clear(). Signal() is a
// single write() and so may be called from a signal handler or under any lock.

#include <cstdint>
#include <initializer_list>

class WakeEvent {
public:
    // Without a descriptor (the system refused one), Descriptor() is -1 and
    // waiters fall back to their time-outs.
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void Signal();
    void Clear();
    int32_t Descriptor() const { return fd_; }

private:
    int32_t fd_;
};

// Waits until one of `descriptors` (at most 4) is readable or `timeoutMs` has
// passed (-1: no limit); negative descriptors are left out, and with none left
// the wait lasts at most 100 ms. A signal does not end the wait. True when
// one is readable, false after the time-out.
bool WaitReadable(std::initializer_list<int32_t> descriptors, int32_t timeoutMs);
