#pragma once
// Datagrams of the packet-forwarder protocol (version 2) as a forwarder sends
// them, for the load tool and the benchmarks.

#include <cstdint>
#include <vector>

namespace ForwarderDatagram {

constexpr uint8_t PushData = 0;
constexpr uint8_t PushAck = 1;
constexpr uint8_t PullData = 2;
constexpr uint8_t PullResp = 3;
constexpr uint8_t PullAck = 4;
constexpr uint8_t TxAck = 5;

// Version, token, identifier and gateway EUI: the 12-byte header.
std::vector<uint8_t> Header(uint64_t gatewayEui, uint16_t token, uint8_t identifier);

// A PUSH_DATA with one `rxpk`: `phyPayload` received at concentrator time
// `tmst` on EU868 channel `channel` % 3, SF7BW125, SNR 9.5 dB, RSSI -57 dBm.
std::vector<uint8_t> PushUplink(uint64_t gatewayEui, uint16_t token, const std::vector<uint8_t>& phyPayload,
                              uint32_t tmst, uint32_t channel);

}  // namespace ForwarderDatagram
