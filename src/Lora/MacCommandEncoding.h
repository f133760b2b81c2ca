#pragma once
// Encoders of the network-originated MAC commands that are built outside an
// option controller: blocks of LinkADRReq commands (channel-mask changes of
// the 72-channel plans) and NewChannelReq records (also the single-datarate
// channel records of the channel plans).

#include <cstdint>

constexpr uint8_t LinkAdrReqLength = 5;
constexpr uint8_t NewChannelReqLength = 6;

// Appends one LinkADRReq at buffer[index] and advances `index` by 5: CID 0x03,
// (datarate << 4) | (txPowerIndex & 0x0F), mask[1], mask[0], redundancy. The
// caller passes the 16-bit ChMask most significant byte first (so it goes on
// the air least significant first) and guarantees the room.
void EncodeLinkAdrReq(uint8_t* buffer, uint8_t& index, uint8_t datarate, uint8_t txPowerIndex, const uint8_t mask[2],
                      uint8_t redundancy);

// Appends one NewChannelReq at buffer[index] and advances `index` by 6: CID
// 0x07, the channel index, frequency / 100 as 3 bytes least significant first,
// DrRange. The caller guarantees the room.
void EncodeNewChannelReq(uint8_t* buffer, uint8_t& index, uint8_t channel, uint32_t frequencyHz, uint8_t drRange);
