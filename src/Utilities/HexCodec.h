#pragma once
// Hexadecimal text forms of bytes and integers. Output is lower case; input is
// read case-insensitively from its right end, so short texts fill the leading
// bytes with zeros. Stateless.

#include <cstddef>
#include <cstdint>
#include <string>

// Two lower-case digits per byte in the given order, `separator` (when not 0)
// between bytes. With `keepLeadingZero` false, leading zero bytes are dropped
// and the first non-zero byte loses its leading "0" digit (00 00 01 23 gives
// "123"; all zeros give "").
std::string BytesToHex(const uint8_t* bytes, size_t length, bool keepLeadingZero = true, char separator = 0);

// Fills `length` bytes of `out` right-aligned from `text`, read from its end:
// trailing white space is skipped, digit pairs fill `out` from its last byte
// backwards, a lone leftover digit is a low nibble, missing leading bytes are
// zero. Reading ends at white space, at the start of the text, or when `out`
// is full (further digits on the left are ignored). With `allowSeparators`,
// ":" and "-" are skipped once a digit has been read. Returns false on any
// other character (or a separator that is not allowed), the bytes read so far
// staying in place; the empty text gives all zeros and true.
bool HexToBytes(const std::string& text, uint8_t* out, size_t length, bool allowSeparators);

// HexToBytes into `byteCount` bytes with separators allowed, read as one
// unsigned integer, most significant byte first (only the last 8 bytes count).
uint64_t HexToInteger(const std::string& text, size_t byteCount);

// Lower-case hex of `value`, most significant byte first, two digits per byte,
// at least `minDigits` digits and as many more as the value needs; `separator`
// (when not 0) between bytes. The value 0 with `minDigits` below 2 gives "0".
std::string U64ToHex(uint64_t value, uint32_t minDigits, char separator = 0);

// The 3-byte NetID of a hex text (HexToBytes, separators allowed) into `out`,
// and its 24-bit value, first byte most significant.
uint32_t ParseNetId(const std::string& text, uint8_t out[3]);
