// The uplink road from the forwarder's datagram to the device side:
// MessageProtocol, JSON::Receive and ProcessReceivedFrame, in process.
//
// Input: one mode byte, then
//   mode & 1 == 0: the datagram as it arrives on a forwarder port;
//   mode & 1 == 1: a device byte and a PHYPayload without its MIC. A data
//     frame gets the DevAddr of the chosen fixture device (when it is long
//     enough to hold one) and a valid MIC under that device's NwkSKey; a join
//     request gets the local join server's JoinEUI, one of the fixture's
//     joining DevEUIs and a valid MIC under the join key. The frame arrives
//     as the only rxpk of a well-formed PUSH_DATA, so that the fuzzer reaches
//     what lies behind the MIC checks.
//
// A malformed datagram ends in MessageProtocol::SyntaxError and deeper
// failures in Exception, both caught and logged by the receive loops (and by
// Fuzz::DeliverDatagram); any other escape or a sanitizer report is a fault.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzFixture.h"
#include "Lora/Security.h"
#include "Utilities/ByteOrder.h"

namespace {

constexpr size_t MicSize = 4;
constexpr size_t MaximumPayload = 255 - MicSize;
constexpr uint8_t JoinRequestType = 0;
// MHDR, JoinEUI, DevEUI, DevNonce.
constexpr size_t JoinRequestSize = 19;

void DeliverFrame(const uint8_t* data, size_t size) {
    if (size < 1) return;
    std::vector<uint8_t> frame(data + 1, data + 1 + std::min(size - 1, MaximumPayload));
    uint8_t mic[MicSize];
    if (!frame.empty() && (frame[0] >> 5) == JoinRequestType && frame.size() >= JoinRequestSize) {
        frame.resize(JoinRequestSize);
        WriteU64LittleEndian(frame.data() + 1, Fuzz::JoinEui);
        WriteU64LittleEndian(frame.data() + 9, Fuzz::JoinDevEui(data[0]));
        ComputeJoinMic(frame.data(), static_cast<uint8_t>(frame.size()), Fuzz::JoinKey, mic);
    } else {
        const Fuzz::TestDevice& device = Fuzz::Device(data[0]);
        if (frame.size() >= 5) WriteU32LittleEndian(frame.data() + 1, device.devAddr);
        const uint32_t counter = frame.size() >= 8 ? ReadU16LittleEndian(frame.data() + 6) : 0;
        ComputeDataMic(frame.data(), static_cast<uint32_t>(frame.size()), device.nwkSKey, device.devAddr, true,
                       counter, mic);
    }
    frame.insert(frame.end(), mic, mic + MicSize);
    Fuzz::DeliverReception(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Initialise();
    if (size < 1) return 0;
    if ((data[0] & 1) == 0)
        Fuzz::DeliverDatagram(data + 1, size - 1);
    else
        DeliverFrame(data + 1, size - 1);
    Fuzz::Settle();
    return 0;
}
