#include "Utilities/Base64.h"

#include <cstring>

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    out[written] = '\0';
    return written;
}

}  // namespace

uint16_t Base64Encode(const uint8_t* bytes, size_t length, char* out, bool pad) {
    return static_cast<uint16_t>(Encode(bytes, length, out, pad));
}

std::string Base64Encode(const uint8_t* bytes, size_t length, bool pad) {
    std::string text((length + 2) / 3 * 4 + 1, '\0');
    text.resize(Encode(bytes, length, &text[0], pad));
    return text;
}

uint16_t Base64Decode(const char* text, uint8_t* out, uint16_t capacity) {
    if (capacity > 0) {
        memset(out, 0, capacity);
    }
    if (text == nullptr) {
        return 0;
    }
    uint32_t group = 0;
    uint32_t pending = 0;
    size_t written = 0;
    for (const char* c = text; *c != '\0' && *c != '"' && *c != '='; ++c) {
        const int32_t sextet = SextetOf(*c);
        if (sextet < 0) {
            return 0;
        }
        group = (group << 6) | static_cast<uint32_t>(sextet);
        if (++pending == 4) {
            if (written + 3 > capacity) {
                return 0;
            }
            out[written++] = static_cast<uint8_t>(group >> 16);
            out[written++] = static_cast<uint8_t>(group >> 8);
            out[written++] = static_cast<uint8_t>(group);
            group = 0;
            pending = 0;
        }
    }
    if (pending == 1) {
        return 0;
    }
    if (pending > 1) {
        const size_t extra = pending - 1;
        if (written + extra > capacity) {
            return 0;
        }
        group <<= 6 * (4 - pending);
        out[written++] = static_cast<uint8_t>(group >> 16);
        if (extra == 2) {
            out[written++] = static_cast<uint8_t>(group >> 8);
        }
    }
    return static_cast<uint16_t>(written);
}
