// The heap the registry of heard join requests takes at its bound, each
// request heard by as many gateways as asked (bench/README.md, "Join
// requests heard by several gateways").
//
//     nimbra_heard_joins_memory [gateways per request...]

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "Device/HeardJoinRequests.h"
#include "Lora/ReceivedFrame.h"

namespace {

constexpr uint16_t JoinRequestLength = 23;

void Measure(uint32_t gateways) {
    HeardJoinRequests registry;
    const size_t before = mallinfo2().uordblks;
    for (uint32_t request = 0; request < HeardJoinRequests::MaxRequests; ++request) {
        for (uint32_t gateway = 0; gateway < gateways; ++gateway) {
            Lora::ReceivedFrame frame;
            frame.length = JoinRequestLength;
            frame.bytes[17] = static_cast<uint8_t>(request);
            frame.bytes[18] = static_cast<uint8_t>(request >> 8);
            frame.gatewayEui = 1000 + gateway;
            // Far ahead, so that no request ends while they are added.
            frame.receivedAtMs = UINT32_MAX;
            registry.Add(frame);
        }
    }
    const size_t bytes = mallinfo2().uordblks - before;
    std::printf("%zu requests heard by %u gateways each: %zu bytes, %zu per request\n", registry.Size(), gateways,
                bytes, bytes / registry.Size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        for (uint32_t gateways : {1u, 2u, 3u, 4u, 10u}) Measure(gateways);
        return 0;
    }
    for (int index = 1; index < argc; ++index) Measure(static_cast<uint32_t>(std::atoi(argv[index])));
    return 0;
}
