#pragma once
// SHA-256 (FIPS 180-4) of a byte range. Pure functions.

#include <cstdint>
#include <string>

// The digest of the bytes from `begin` up to `end` as 32 bytes.
void Sha256(const void* begin, const void* end, uint8_t* digest);
// The same digest as 64 lower-case hex digits.
std::string Sha256Hex(const void* begin, const void* end);
