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
// final character or output that would pass `capacity`. It may take the
// start of a text that is not clean ("AQ=ID" gives 01): a text that must be
// taken whole or refused is read with Base64DecodeStrict.
uint16_t Base64Decode(const char* text, uint8_t* out, uint16_t capacity);

// Why a text is not clean base64.
enum class Base64Fault : uint8_t {
    None,
    OutsideAlphabet,   // a character outside the alphabet (a blank, a NUL, ...)
    MisplacedPadding,  // "=" before the end, or more or fewer than complete the last group
    LoneCharacter,     // a last group of one character, which holds no byte
    TooLong,           // more bytes than `capacity`
};

// Decodes all `length` characters of `text` (a NUL among them is a character
// like any other) into `out`, which has room for `capacity` bytes, when they
// are clean base64: the standard alphabet only and "=" only at the end, where
// it completes the last group of four; a text without padding is clean too,
// as is the empty text (no bytes). The bits a last group holds beyond its
// bytes are not looked at. Returns None and the number of bytes in `written`,
// or the first fault found, `written` 0 and nothing of the text taken
// (`out` may have been written).
Base64Fault Base64DecodeStrict(const char* text, size_t length, uint8_t* out, size_t capacity, size_t& written);

// Checks `text` as Base64DecodeStrict does, without decoding it: None and the
// number of bytes it holds in `bytes`, or its fault and `bytes` 0 (never
// TooLong).
Base64Fault Base64StrictLength(const char* text, size_t length, size_t& bytes);

// A fault in words for the log and for events ("a character outside the
// base64 alphabet"); "" for None.
const char* Base64FaultText(Base64Fault fault);
