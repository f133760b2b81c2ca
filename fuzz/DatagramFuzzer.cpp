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
// failures in Exception, both caught and logged by the receive loops; any
// other escape or a sanitizer report is a fault.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzFixture.h"
#include "Gateway/MessageProtocol.h"
#include "Lora/Security.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Exception.h"

namespace {

constexpr size_t MicSize = 4;
constexpr size_t MaximumPayload = 255 - MicSize;
constexpr uint8_t JoinRequestType = 0;
// MHDR, JoinEUI, DevEUI, DevNonce.
constexpr size_t JoinRequestSize = 19;

sockaddr_in Sender() {
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_port = htons(41000);
    sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sender;
}

// Runs one datagram as a receive loop does: the bytes followed by a zero.
void Deliver(const uint8_t* bytes, size_t length) {
    std::vector<uint8_t> buffer(bytes, bytes + length);
    buffer.push_back(0);
    const sockaddr_in sender = Sender();
    try {
        MessageProtocol(buffer.data(), buffer.data() + length, &sender).ProcessDatagram();
    } catch (const MessageProtocol::SyntaxError&) {
    } catch (const Exception&) {
    }
}

std::vector<uint8_t> PushData(const std::string& body) {
    std::vector<uint8_t> datagram = {2, 0x12, 0x34, MessageProtocol::PushData};
    datagram.resize(MessageProtocol::HeaderSize);
    WriteU64BigEndian(datagram.data() + 4, Fuzz::GatewayEui);
    datagram.insert(datagram.end(), body.begin(), body.end());
    return datagram;
}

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

    const std::string body =
        "{\"rxpk\":[{\"tmst\":1000000,\"time\":\"2024-01-01T00:00:00.000000Z\",\"chan\":0,\"rfch\":0,"
        "\"freq\":868.1,\"stat\":1,\"modu\":\"LORA\",\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"lsnr\":9.5,"
        "\"rssi\":-50,\"size\":" +
        std::to_string(frame.size()) + ",\"data\":\"" + Base64Encode(frame.data(), frame.size()) + "\"}]}";
    const std::vector<uint8_t> datagram = PushData(body);
    Deliver(datagram.data(), datagram.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Initialise();
    if (size < 1) return 0;
    if ((data[0] & 1) == 0)
        Deliver(data + 1, size - 1);
    else
        DeliverFrame(data + 1, size - 1);
    Fuzz::Settle();
    return 0;
}
