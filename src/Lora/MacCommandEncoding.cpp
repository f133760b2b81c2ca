/*
 * Writes the LinkADRReq and NewChannelReq commands into a caller's buffer at a running index. Each
 * call advances the index by the command's length, so consecutive calls build a block of commands.
 */
#include "Lora/MacCommandEncoding.h"

void EncodeLinkAdrReq(uint8_t* buffer, uint8_t& index, uint8_t datarate, uint8_t txPowerIndex, const uint8_t mask[2],
                      uint8_t redundancy) {
    uint8_t* out = buffer + index;
    out[0] = 0x03;
    out[1] = static_cast<uint8_t>((datarate << 4) | (txPowerIndex & 0x0F));
    // The mask arrives most significant byte first and is swapped, so its least significant byte
    // goes on the air first.
    out[2] = mask[1];
    out[3] = mask[0];
    out[4] = redundancy;
    index = static_cast<uint8_t>(index + LinkAdrReqLength);
}

void EncodeNewChannelReq(uint8_t* buffer, uint8_t& index, uint8_t channel, uint32_t frequencyHz, uint8_t drRange) {
    // Division by 100 truncates: 868100050 Hz becomes 8681000. Only the low 24 bits of the
    // quotient are written.
    const uint32_t frequency = frequencyHz / 100;
    uint8_t* out = buffer + index;
    out[0] = 0x07;
    out[1] = channel;
    out[2] = static_cast<uint8_t>(frequency & 0xFF);
    out[3] = static_cast<uint8_t>((frequency >> 8) & 0xFF);
    out[4] = static_cast<uint8_t>((frequency >> 16) & 0xFF);
    out[5] = drRange;
    index = static_cast<uint8_t>(index + NewChannelReqLength);
}
