#pragma once
// The process-wide stop flag: set once by SIGINT/SIGTERM, the remote "quit"
// command and the packet-forwarder watchdog, never cleared while serving.
// Every loop polls it at least every 100 ms or once per pass. Lock-free, so the
// signal handler may set it.

#include <atomic>

extern std::atomic<bool> StopFlag;
