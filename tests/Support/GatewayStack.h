#pragma once
// Running the nimbra binary under test with thread stacks as small as on the
// 32-bit gateway, where its threads get the sizes they ask for: a preloaded
// library (StackCap.c) caps every stack the server sizes at a server thread's
// request in whole pages. Sanitizer builds cannot preload it; there the
// server runs with its usual stacks.

#include <cstddef>
#include <map>
#include <string>

// The stack of a server thread on the gateway: its request in whole pages.
size_t GatewayStackBytes();

// The environment that caps the stacks; empty where the build cannot.
std::map<std::string, std::string> GatewayStackEnvironment();
