#pragma once
// Signal handling. The handlers only record what arrived and set the stop flag
// (SIGINT, SIGTERM); the logging and the logger set-up that a signal asks for
// happen in ServicePendingSignals, outside the handler: at once on a thread
// that StartSignalService starts, and on the main thread where its order
// with other lines matters.

#include <cstdint>

// SIGINT and SIGTERM to OnShutdownSignal, SIGHUP to OnReloadSignal.
void InstallSignalHandlers();

// Starts, on its first call, the thread that serves recorded signals as they
// come. Called once the configuration is complete: serving a SIGHUP reads it
// and the log-file path, which start-up writes until then; signals recorded
// before wait for the thread.
void StartSignalService();

// Async-signal-safe handlers: record the signal; a shutdown signal also asks
// StopFlag to stop (StopSignal::Request: held while a restart hands over)
// and has the run directory say Stopping (RunDirectoryLock).
void OnShutdownSignal(int signalNumber);
void OnReloadSignal(int signalNumber);

// Readable from a recorded signal until ServicePendingSignals, so that the
// main thread's wait ends for it.
int32_t PendingSignalsDescriptor();

// Logs "Shutdown signal received %d" once per shutdown signal recorded since the
// last call and, after a SIGHUP, applies SetupLogging. Any thread; callers are
// served one at a time.
void ServicePendingSignals();
