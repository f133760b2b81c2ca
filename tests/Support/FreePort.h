#pragma once
// Free loopback ports for tests that run in parallel: the system picks a port
// for a socket bound to port 0, which is closed again before the port is used.

#include <cstdint>

uint16_t FreeTcpPort();
uint16_t FreeUdpPort();
