#pragma once
// CRC-64 (Jones polynomial, reflected; as CRC-64/REDIS) and CRC-16/XMODEM over
// byte ranges. Pure functions over constant tables.

#include <cstddef>
#include <cstdint>

// Feeds `length` bytes into `crc`. Start from 0 and apply no final XOR: the
// check value of "123456789" is 0xE9C6D914C4B8D9CA. Not the ECMA-182/XZ CRC-64.
uint64_t Crc64Update(uint64_t crc, const uint8_t* bytes, size_t length);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, MSB first, no final XOR) of
// `length` bytes; the check value of "123456789" is 0x31C3.
uint16_t Crc16Xmodem(const uint8_t* bytes, uint8_t length);
