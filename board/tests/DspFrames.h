// Geolocation DSP frames as the DSPs and the FPGA send them, for the tests.
#ifndef DSP_FRAMES_H
#define DSP_FRAMES_H

#include <cstring>
#include <vector>

#include "aes.h"
#include "sx1301ar_aux.h"

using Bytes = std::vector<uint8_t>;

// AES-128 key that timestamp_payload encrypts fine times with; the fetch tests copy it into the
// board configuration's aes_key so the library can decrypt those frames.
constexpr uint8_t kKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                              0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

// Appends the low size bytes of value, most significant first: value 0x123456 with size 3 gives 12
// 34 56, and any higher bytes are dropped.
inline void put_be(Bytes &out, uint64_t value, int size)
{
    for (int i = size - 1; i >= 0; i--)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline Bytes frame(uint8_t type, const Bytes &payload)
{
    Bytes out;
    // Two fixed header bytes, then the message type and the payload length as two big-endian
    // bytes.
    out.push_back(0xBF);
    out.push_back(0xA1);
    out.push_back(type);
    put_be(out, payload.size(), 2);
    for (uint8_t byte : payload)
        out.push_back(byte);
    // The two Fletcher checksum bytes cover the payload only, not the header, and close the frame.
    uint8_t a = 0, b = 0;
    sx1301ar_calculate_fletcher_checksum(payload.data(), static_cast<uint32_t>(payload.size()), &a, &b);
    out.push_back(a);
    out.push_back(b);
    return out;
}

// Unlike put_be, the float's bit pattern goes out least significant byte first; memcpy reads the
// bits without breaking aliasing rules.
inline void put_float(Bytes &out, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

struct TimestampFields {
    uint8_t sf = 9;
    uint8_t chan = 5;
    uint32_t ls_int = 0x123456;
    uint64_t ns = 123456789;
    int8_t rssi_chan = -40;
    int8_t snr = 12;
    float freq_offset = 0.25f;
    int8_t rssi_sig = -42;
    uint8_t rssi_std = 3;
    uint8_t status = 0x3F;
    int16_t delta = -300;
    uint16_t debug1 = 0xBEEF, debug2 = 0x1234;
};

// A TIMESTAMP payload whose fine time is encrypted with kKey.
inline Bytes timestamp_payload(const TimestampFields &f)
{
    // One AES block: the first eight bytes stay zero and the fine time, shifted left by five bits,
    // fills the last eight in big-endian order.
    uint8_t plain[16] = {0};
    uint64_t raw = f.ns << 5;
    for (int i = 0; i < 8; i++)
        plain[8 + i] = static_cast<uint8_t>(raw >> (56 - 8 * i));
    aes_context ctx;
    aes_set_key(&ctx, kKey, 128);
    uint8_t encrypted[16];
    aes_encrypt(&ctx, plain, encrypted);
    // Wire order: SF, channel, the coarse count in three big-endian bytes, the 16 encrypted bytes,
    // then the signal fields, 36 bytes in all.
    Bytes p = {f.sf, f.chan};
    put_be(p, f.ls_int, 3);
    p.insert(p.end(), encrypted, encrypted + 16);
    p.push_back(static_cast<uint8_t>(f.rssi_chan));
    p.push_back(static_cast<uint8_t>(f.snr));
    put_float(p, f.freq_offset);
    p.push_back(static_cast<uint8_t>(f.rssi_sig));
    p.push_back(f.rssi_std);
    p.push_back(f.status);
    // The signed delta goes out as its 16-bit two's complement: -300 becomes FE D4.
    put_be(p, static_cast<uint16_t>(f.delta), 2);
    put_be(p, f.debug1, 2);
    put_be(p, f.debug2, 2);
    return p;
}

#endif
