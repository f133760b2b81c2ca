#pragma once
// Free loopback ports for tests that run in parallel. A port is drawn at
// random below the system's ephemeral range and checked by binding it, then
// closed again before the test uses it. Below that range the system never
// hands the port to a socket bound to port 0 (the clients and fake forwarders
// of tests running at the same time), so it stays free until the test binds it.

#include <cstdint>

uint16_t FreeTcpPort();
uint16_t FreeUdpPort();
