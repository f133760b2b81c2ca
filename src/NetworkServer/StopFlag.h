#pragma once
// The process-wide stop flag: set once by SIGINT/SIGTERM, the remote "quit"
// command and the packet-forwarder watchdog, never cleared while serving.
// While it is set, Descriptor() is readable, so that a thread blocked in
// poll() on it (receive loops, sleeps, the time thread) wakes at once instead
// of polling the flag. Setting it is an atomic store and one write(), so the
// signal handler may set it.

#include <atomic>
#include <cstdint>

#include "Utilities/WakeEvent.h"

class StopSignal {
public:
    bool load() const { return set_.load(); }
    void store(bool stop);
    StopSignal& operator=(bool stop) {
        store(stop);
        return *this;
    }
    operator bool() const { return load(); }
    // Readable while the flag is set (-1 when the system gave no descriptor).
    int32_t Descriptor() const { return wake_.Descriptor(); }

private:
    std::atomic<bool> set_{false};
    WakeEvent wake_;
};

extern StopSignal& StopFlag;
