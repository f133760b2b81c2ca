/*
 * Computes two CRCs: a table-driven reflected CRC-64 that can be continued across calls, and a
 * bitwise MSB-first CRC-16.
 */
#include "Crypto/Crc.h"

#include <array>

namespace {

// Jones polynomial 0xAD93D23594C935A9, bit-reversed for the reflected form.
constexpr uint64_t Crc64ReflectedPolynomial = 0x95AC9329AC4BC9B5ULL;

// Entry i is byte i pushed through eight reflected shift-and-reduce steps, so the update loop can
// handle a whole byte with one lookup.
constexpr std::array<uint64_t, 256> MakeCrc64Table() {
    std::array<uint64_t, 256> table{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ Crc64ReflectedPolynomial : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint64_t, 256> Crc64Table = MakeCrc64Table();
static_assert(Crc64Table[1] == 0x7AD870C830358979ULL, "CRC-64 table of the reflected Jones polynomial");

}  // namespace

uint64_t Crc64Update(uint64_t crc, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // The low byte of crc XOR the input byte selects the table entry. Passing the previous
        // result back in continues the same CRC over several pieces.
        crc = Crc64Table[(crc ^ bytes[i]) & 0xFFU] ^ (crc >> 8);
    }
    return crc;
}

// length is a uint8_t, so one call covers at most 255 bytes.
uint16_t Crc16Xmodem(const uint8_t* bytes, uint8_t length) {
    uint16_t crc = 0;
    for (uint8_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(bytes[i]) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000U) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021U) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}
