#include "NetworkServer/Signals.h"

#include <csignal>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/RunDirectoryLock.h"
#include "NetworkServer/StopFlag.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/Logger.h"

namespace {

std::atomic<uint32_t> pendingInterrupts{0};
std::atomic<uint32_t> pendingTerminations{0};
std::atomic<bool> pendingReload{false};
// Readable while a recorded signal waits for ServicePendingSignals. Never
// destroyed: the handlers and the detached thread that serves them use it
// until the process is gone.
WakeEvent& pendingWake = *new WakeEvent();

void Install(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

void LogShutdowns(std::atomic<uint32_t>& pending, int signalNumber) {
    for (uint32_t count = pending.exchange(0); count > 0; --count)
        LOG_INFO("Shutdown signal received %d", signalNumber);
}

// Serves the recorded signals as they come, whatever the main thread is doing
// (a long start-up step such as the join server's warm-up, or the closing
// sequence). Not a worker thread: it is never joined and ends with the process.
void ServeSignalsAsTheyCome() {
    for (;;) {
        WaitReadable({pendingWake.Descriptor()}, -1);
        ServicePendingSignals();
    }
}

}  // namespace

void InstallSignalHandlers() {
    Install(SIGINT, OnShutdownSignal);
    Install(SIGTERM, OnShutdownSignal);
    Install(SIGHUP, OnReloadSignal);
}

// The wake-up goes first: ServicePendingSignals clears it only once it sees a
// recorded signal, so it never stays readable with nothing recorded for long.
// The run directory says Stopping at once, so that a server that a restart
// starts right after its stop signal waits for this one; after the stop
// request, so that a restart that gives up and says Serving again (only while
// the flag is clear) cannot leave Serving behind. While this server hands
// over to the one its restart starts, the request is only recorded (and the
// run directory says Stopping already).
void OnShutdownSignal(int signalNumber) {
    pendingWake.Signal();
    if (signalNumber == SIGINT)
        pendingInterrupts.fetch_add(1);
    else
        pendingTerminations.fetch_add(1);
    StopFlag.Request();
    ServerRunDirectory().Announce(RunDirectoryLock::HolderState::Stopping);
}

void OnReloadSignal(int) {
    pendingWake.Signal();
    pendingReload.store(true);
}

void StartSignalService() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(ServeSignalsAsTheyCome).detach(); });
}

int32_t PendingSignalsDescriptor() { return pendingWake.Descriptor(); }

void ServicePendingSignals() {
    // One caller at a time, so that a caller returns only after the lines of
    // the signals recorded before its call are logged.
    static std::mutex serving;
    std::lock_guard<std::mutex> guard(serving);
    if (pendingInterrupts.load() == 0 && pendingTerminations.load() == 0 && !pendingReload.load()) return;
    pendingWake.Clear();
    LogShutdowns(pendingInterrupts, SIGINT);
    LogShutdowns(pendingTerminations, SIGTERM);
    if (pendingReload.exchange(false)) SetupLogging();
}
