#pragma once
// Signal handling. The handlers only record what arrived and set the stop flag
// (SIGINT, SIGTERM); the logging and the logger set-up that a signal asks for
// happen on the main thread in ServicePendingSignals, outside the handler.

#include <cstdint>

// SIGINT and SIGTERM to OnShutdownSignal, SIGHUP to OnReloadSignal.
void InstallSignalHandlers();

// Async-signal-safe handlers: record the signal; a shutdown signal also sets StopFlag.
void OnShutdownSignal(int signalNumber);
void OnReloadSignal(int signalNumber);

// Readable from a recorded signal until ServicePendingSignals, so that the
// main thread's wait ends for it.
int32_t PendingSignalsDescriptor();

// Logs "Shutdown signal received %d" once per shutdown signal recorded since the
// last call and, after a SIGHUP, applies SetupLogging. Main thread only.
void ServicePendingSignals();
