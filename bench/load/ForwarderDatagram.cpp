/*
 * Builds the datagrams a simulated forwarder sends. Header lays out the 12-byte prefix: version
 * byte, big-endian token, identifier byte and big-endian gateway EUI. PushUplink renders one
 * fixed-radio rxpk as JSON text and appends it after a PUSH_DATA header.
 */
#include "ForwarderDatagram.h"

#include <cstdio>

#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"

namespace ForwarderDatagram {
namespace {

constexpr uint8_t ProtocolVersion = 2;
const char* const ChannelsMhz[] = {"868.1", "868.3", "868.5"};

}  // namespace

std::vector<uint8_t> Header(uint64_t gatewayEui, uint16_t token, uint8_t identifier) {
    std::vector<uint8_t> header(12);
    header[0] = ProtocolVersion;
    WriteU16BigEndian(header.data() + 1, token);
    header[3] = identifier;
    WriteU64BigEndian(header.data() + 4, gatewayEui);
    return header;
}

std::vector<uint8_t> PushUplink(uint64_t gatewayEui, uint16_t token, const std::vector<uint8_t>& phyPayload,
                              uint32_t tmst, uint32_t channel) {
    char data[400];
    // At most 255 payload bytes are encoded; 255 bytes give 340 base64 characters, well inside
    // data.
    Base64Encode(phyPayload.data(), phyPayload.size() < 255 ? phyPayload.size() : 255, data);
    char body[700];
    // channel % 3 picks both chan and freq, so channel 7 reports chan 1 at 868.3 MHz.
    const int length = std::snprintf(
        body, sizeof body,
        "{\"rxpk\":[{\"tmst\":%u,\"chan\":%u,\"rfch\":0,\"freq\":%s,\"stat\":1,\"modu\":\"LORA\","
        "\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"lsnr\":9.5,\"rssi\":-57,\"size\":%u,\"data\":\"%s\"}]}",
        tmst, channel % 3, ChannelsMhz[channel % 3], static_cast<unsigned>(phyPayload.size()), data);
    std::vector<uint8_t> datagram = Header(gatewayEui, token, PushData);
    // A negative length (an encoding error) leaves the datagram as the bare header.
    if (length > 0) datagram.insert(datagram.end(), body, body + length);
    return datagram;
}

}  // namespace ForwarderDatagram
