/*
 * Encodes bytes as standard base64 text and decodes it in two ways: a lenient decoder that stops
 * at the end of the text, a double quote or "=", and a strict one that takes a text whole or
 * refuses it. Both decoders check characters with SextetOf, size their output with DecodedLength
 * and fill bytes with DecodeSextets. The strict path first runs CountCleanSextets, which also
 * backs Base64StrictLength. Both encoding forms share one routine, and nothing is kept between
 * calls.
 */
#include "Utilities/Base64.h"

#include <cstring>

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives a character's 6-bit value, or -1 for any character outside the alphabet; decoders check
// for -1 before DecodeSextets relies on the value.
int32_t SextetOf(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Packs up to 3 bytes into a 24-bit group and emits 2 to 4 characters; a lone last byte 0x01 gives
// group 0x010000, then "AQ", then "==" with `pad`.
size_t Encode(const uint8_t* bytes, size_t length, char* out, bool pad) {
    size_t written = 0;
    for (size_t i = 0; i < length; i += 3) {
        const size_t remaining = length - i;
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (remaining > 1) {
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        }
        if (remaining > 2) {
            group |= bytes[i + 2];
        }
        out[written++] = Alphabet[(group >> 18) & 0x3F];
        out[written++] = Alphabet[(group >> 12) & 0x3F];
        if (remaining > 1) {
            out[written++] = Alphabet[(group >> 6) & 0x3F];
        } else if (pad) {
            out[written++] = '=';
        }
        if (remaining > 2) {
            out[written++] = Alphabet[group & 0x3F];
        } else if (pad) {
            out[written++] = '=';
        }
    }
    // The NUL is written but not counted, so the result is the text length and `out` needs one
    // more character.
    out[written] = '\0';
    return written;
}

// The bytes `count` characters of the alphabet give: 3 per group of 4, and 1
// or 2 for a last group of 2 or 3 (a lone last character gives none).
size_t DecodedLength(size_t count) { return count / 4 * 3 + (count % 4 > 1 ? count % 4 - 1 : 0); }

// Decodes `count` characters of the alphabet into `out`, which has room for
// DecodedLength(count) bytes; returns that number.
size_t DecodeSextets(const char* text, size_t count, uint8_t* out) {
    uint32_t group = 0;
    uint32_t pending = 0;
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        // Worked example "AQ": A is 0 and Q is 16, so group is 16 after two characters with
        // nothing written yet.
        group = (group << 6) | static_cast<uint32_t>(SextetOf(text[i]));
        if (++pending == 4) {
            out[written++] = static_cast<uint8_t>(group >> 16);
            out[written++] = static_cast<uint8_t>(group >> 8);
            out[written++] = static_cast<uint8_t>(group);
            group = 0;
            pending = 0;
        }
    }
    // A last group of 2 or 3 characters is shifted up as though padded; for "AQ", 16 << 12 is
    // 0x10000, giving byte 0x01, and the bits below the bytes are dropped.
    if (pending > 1) {
        group <<= 6 * (4 - pending);
        out[written++] = static_cast<uint8_t>(group >> 16);
        if (pending == 3) {
            out[written++] = static_cast<uint8_t>(group >> 8);
        }
    }
    return written;
}

// Counts the characters of the alphabet of `length` characters of `text`
// when they are clean base64 (those characters, then at most the padding
// that completes their last group); else the first fault.
Base64Fault CountCleanSextets(const char* text, size_t length, size_t& count) {
    count = 0;
    size_t padding = 0;
    // "=" is tested first, so a bad character after padding is reported as OutsideAlphabet, not
    // MisplacedPadding.
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '=') {
            ++padding;
        } else if (SextetOf(text[i]) < 0) {
            return Base64Fault::OutsideAlphabet;
        } else if (padding > 0) {
            return Base64Fault::MisplacedPadding;
        } else {
            ++count;
        }
    }
    if (count % 4 == 1) {
        return Base64Fault::LoneCharacter;
    }
    // Two characters with "==" make 4 and pass; three characters with "==" make 5 and fail; "==="
    // always fails.
    if (padding > 0 && (padding > 2 || (count + padding) % 4 != 0)) {
        return Base64Fault::MisplacedPadding;
    }
    return Base64Fault::None;
}

}  // namespace

uint16_t Base64Encode(const uint8_t* bytes, size_t length, char* out, bool pad) {
    return static_cast<uint16_t>(Encode(bytes, length, out, pad));
}

std::string Base64Encode(const uint8_t* bytes, size_t length, bool pad) {
    // Sized for padded text plus NUL (4 bytes give 9); resize trims to the length actually
    // written.
    std::string text((length + 2) / 3 * 4 + 1, '\0');
    text.resize(Encode(bytes, length, &text[0], pad));
    return text;
}

uint16_t Base64Decode(const char* text, uint8_t* out, uint16_t capacity) {
    // Zeroing comes before any check, so a refused text leaves `out` all zero.
    if (capacity > 0) {
        memset(out, 0, capacity);
    }
    if (text == nullptr) {
        return 0;
    }
    size_t count = 0;
    // Scanning stops at NUL, quote or "=", so "AQ=ID" is read as "AQ" and gives one byte.
    for (; text[count] != '\0' && text[count] != '"' && text[count] != '='; ++count) {
        if (SextetOf(text[count]) < 0) {
            return 0;
        }
    }
    // The checks run before writing; an empty text also returns 0, the same as a refusal.
    if (count % 4 == 1 || DecodedLength(count) > capacity) {
        return 0;
    }
    return static_cast<uint16_t>(DecodeSextets(text, count, out));
}

Base64Fault Base64StrictLength(const char* text, size_t length, size_t& bytes) {
    size_t count = 0;
    const Base64Fault fault = CountCleanSextets(text, length, count);
    bytes = fault == Base64Fault::None ? DecodedLength(count) : 0;
    return fault;
}

Base64Fault Base64DecodeStrict(const char* text, size_t length, uint8_t* out, size_t capacity, size_t& written) {
    written = 0;
    size_t count = 0;
    const Base64Fault fault = CountCleanSextets(text, length, count);
    if (fault != Base64Fault::None) {
        return fault;
    }
    // Capacity is checked before any byte is written.
    if (DecodedLength(count) > capacity) {
        return Base64Fault::TooLong;
    }
    written = DecodeSextets(text, count, out);
    return Base64Fault::None;
}

const char* Base64FaultText(Base64Fault fault) {
    switch (fault) {
        case Base64Fault::None:
            return "";
        case Base64Fault::OutsideAlphabet:
            return "a character outside the base64 alphabet";
        case Base64Fault::MisplacedPadding:
            return "padding that does not end the text or does not complete its last group";
        case Base64Fault::LoneCharacter:
            return "a lone last character";
        case Base64Fault::TooLong:
            return "more bytes than there is room for";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}
