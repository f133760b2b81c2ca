#pragma once
// Explicit byte-order readers and writers for wire and file fields. LoRaWAN
// fields on the air are little-endian. Stateless; no alignment needed.

#include <cstddef>
#include <cstdint>

uint16_t ReadU16LittleEndian(const uint8_t* bytes);
uint32_t ReadU32LittleEndian(const uint8_t* bytes);
uint64_t ReadU64LittleEndian(const uint8_t* bytes);
uint16_t ReadU16BigEndian(const uint8_t* bytes);
uint32_t ReadU32BigEndian(const uint8_t* bytes);
uint64_t ReadU64BigEndian(const uint8_t* bytes);

// Each writer stores its bytes at `out` and returns `out` advanced past them.
uint8_t* WriteU16LittleEndian(uint8_t* out, uint16_t value);
uint8_t* WriteU32LittleEndian(uint8_t* out, uint32_t value);
uint8_t* WriteU64LittleEndian(uint8_t* out, uint64_t value);
uint8_t* WriteU16BigEndian(uint8_t* out, uint16_t value);
uint8_t* WriteU32BigEndian(uint8_t* out, uint32_t value);
uint8_t* WriteU64BigEndian(uint8_t* out, uint64_t value);

// The low `count` (at most 8) bytes of `value`: least significant first, or
// the most significant of them first (count 3 of 0x123456 gives 12 34 56).
void U64ToBytesLittleEndian(uint64_t value, size_t count, uint8_t* out);
void U64ToBytesBigEndian(uint64_t value, size_t count, uint8_t* out);

// `length` bytes folded most significant first into one value (only the last
// 8 bytes count).
uint64_t BytesToU64BigEndian(const uint8_t* bytes, size_t length);
