#pragma once
// The process-wide stop flag: set once by SIGINT/SIGTERM, the remote "quit"
// command and the packet-forwarder watchdog, never cleared while serving.
// While it is set, Descriptor() is readable, so that a thread blocked in
// poll() on it (receive loops, sleeps, the time thread) wakes at once instead
// of polling the flag. Setting it is an atomic store and one write(), so the
// signal handler may set it.
//
// A stop that a signal asks for (Request) sets the flag at once, unless
// requests are held: while this server hands over to the one its restart
// starts (InitScriptRestart), a stop signal (the init script's stop) is only
// recorded, so that the server serves on until a new one is ready.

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

    // A stop asked for by a signal: sets the flag, or only records the
    // request while requests are held. Async-signal-safe.
    void Request();
    // Holds requests (`hold`) or lets them through again; a request recorded
    // while they were held then sets the flag. Either a request that races
    // with the release is recorded and set here, or it sets the flag itself.
    void HoldRequests(bool hold);
    // Whether a request came while requests were held (cleared by holding
    // them again).
    bool Requested() const { return requested_.load(); }

private:
    std::atomic<bool> set_{false};
    std::atomic<bool> held_{false};
    std::atomic<bool> requested_{false};
    WakeEvent wake_;
};

extern StopSignal& StopFlag;
