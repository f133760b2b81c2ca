/*
 * Rounds a server thread's stack request up to whole 4096-byte pages, and builds the preload
 * environment from NIMBRA_STACK_CAP_LIBRARY.
 */
#include "Support/GatewayStack.h"

#include <cstdlib>

#include "Utilities/Thread.h"

// A request of 10000 bytes gives (10000 + 4095) / 4096 * 4096 = 12288.
size_t GatewayStackBytes() { return (ServerThreadStackSize + 4095) / 4096 * 4096; }

std::map<std::string, std::string> GatewayStackEnvironment() {
    const char* library = std::getenv("NIMBRA_STACK_CAP_LIBRARY");
    if (library == nullptr || *library == '\0') return {};
    return {{"LD_PRELOAD", library}, {"NIMBRA_STACK_CAP", std::to_string(GatewayStackBytes())}};
}
