#pragma once
// Standard base64 (RFC 4648 alphabet). Stateless.

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the text of `length` bytes and a terminating NUL into `out`, which
// must hold 4 characters per 3 bytes (rounded up) plus 1. With `pad`, a final
// group of 1 or 2 bytes is completed with "==" or "=". Returns the text length.
uint16_t Base64Encode(const uint8_t* bytes, size_t length, char* out, bool pad = true);

// The same text as a string.
std::string Base64Encode(const uint8_t* bytes, size_t length, bool pad = true);

// Zeroes `capacity` bytes of `out`, then decodes `text` up to its end, a double
// quote or "=" (so it can decode inside JSON text and ignores padding). A final
// group of 2 or 3 characters gives 1 or 2 bytes. Returns the number of bytes
// written, or 0 for a null text, a character outside the alphabet, a lone
// final character or output that would pass `capacity`.
uint16_t Base64Decode(const char* text, uint8_t* out, uint16_t capacity);
