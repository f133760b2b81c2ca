#pragma once
// Free loopback ports for tests that run in parallel, in this process and in
// others (the end-to-end suite takes its ports the same way). A port is drawn
// at random below the system's ephemeral range, so no socket bound to port 0
// takes it, and reserved for the rest of the process by an exclusive lock on
// the file of that number in a shared folder: another test process skips a
// locked port even before the server it is meant for has bound it. The lock
// goes with the process.

#include <cstdint>

uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

// Waits at most `timeoutMs` until the system knows a UDP socket that a
// datagram to 127.0.0.1 at `port` reaches (UdpReceiveQueue): a server logs
// its start before it binds. Binding a probe instead would make the server's own bind fail
// when the two meet.
bool WaitUntilUdpPortBound(uint16_t port, uint32_t timeoutMs);
