#include "Device/ChannelMaskBatch.h"

#include "Lora/MacCommandEncoding.h"

namespace {

constexpr uint8_t AllChannelsOn = 0x61;   // ChMaskCntl 6, NbTrans 1
constexpr uint8_t AllChannelsOff = 0x71;  // ChMaskCntl 7, NbTrans 1
constexpr uint32_t AllChannels = 64;

uint32_t BitCount(uint32_t word) {
    uint32_t count = 0;
    for (; word != 0; word &= word - 1) ++count;
    return count;
}

uint8_t ByteOf(uint32_t word, uint32_t index) { return static_cast<uint8_t>((word >> (8 * index)) & 0xFFu); }

// A 16-bit ChMask as EncodeLinkAdrReq takes it: most significant byte first.
void MaskBytes(uint32_t mask, uint8_t bytes[2]) {
    bytes[0] = static_cast<uint8_t>((mask >> 8) & 0xFFu);
    bytes[1] = static_cast<uint8_t>(mask & 0xFFu);
}

}  // namespace

uint8_t BuildChannelMaskBatch(uint32_t w0, uint32_t w1, uint32_t w2, uint8_t datarate, uint8_t txPowerIndex,
                              uint8_t* out) {
    const uint32_t enabled = BitCount(w0) + BitCount(w1);
    uint8_t length = 0;
    uint8_t mask[2] = {};
    MaskBytes(w2 & 0xFFu, mask);
    EncodeLinkAdrReq(out, length, datarate, txPowerIndex, mask, enabled > 32 ? AllChannelsOn : AllChannelsOff);
    if (enabled == AllChannels) return length;

    // With the channels switched on, blocks with an empty half need their
    // own mask; with them switched off, blocks with a full half.
    const uint8_t halfMarker = enabled > 32 ? 0x00 : 0xFF;
    const uint32_t words[2] = {w0, w1};
    for (uint32_t block = 0; block < 4; ++block) {
        const uint32_t word = words[block / 2];
        const uint32_t half = (block % 2) * 2;
        if (ByteOf(word, half) != halfMarker && ByteOf(word, half + 1) != halfMarker) continue;
        MaskBytes((word >> (16 * (block % 2))) & 0xFFFFu, mask);
        EncodeLinkAdrReq(out, length, datarate, txPowerIndex, mask, static_cast<uint8_t>((block << 4) | 0x01));
    }
    return length;
}
