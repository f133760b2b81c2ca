/*
 * Converts between bytes and hexadecimal text: lowercase on output, either case on input. Text is
 * read from its right end, so short input fills the low bytes of a big-endian field. HexToInteger
 * and ParseNetId decode this way and fold the bytes with BytesToU64BigEndian, while U64ToHex lays
 * a value out big-endian and formats it with BytesToHex.
 */
#include "Utilities/HexCodec.h"

#include <cstring>
#include <vector>

#include "Utilities/ByteOrder.h"

namespace {

constexpr char Digits[] = "0123456789abcdef";

int32_t HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Without keepLeadingZero, leading zero bytes are dropped, and so is a zero high digit of the
// first byte kept: {00, 0A, BC} with ':' gives "a:bc", and all-zero input gives "".
std::string BytesToHex(const uint8_t* bytes, size_t length, bool keepLeadingZero, char separator) {
    size_t first = 0;
    if (!keepLeadingZero) {
        while (first < length && bytes[first] == 0) {
            ++first;
        }
    }
    if (first == length) {
        return std::string();
    }
    const bool dropHighDigit = !keepLeadingZero && bytes[first] < 0x10;
    const size_t count = length - first;
    // Two digits per byte, one separator between bytes, and one digit fewer when the high digit is
    // dropped; count is at least 1 here.
    std::string text(count * 2 + (separator != 0 ? count - 1 : 0) - (dropHighDigit ? 1 : 0), '\0');
    char* out = &text[0];
    for (size_t i = first; i < length; ++i) {
        if (i > first && separator != 0) {
            *out++ = separator;
        }
        if (i != first || !dropHighDigit) {
            *out++ = Digits[bytes[i] >> 4];
        }
        *out++ = Digits[bytes[i] & 0x0F];
    }
    return text;
}

bool HexToBytes(const std::string& text, uint8_t* out, size_t length, bool allowSeparators) {
    if (length > 0) {
        memset(out, 0, length);
    }
    // Reading starts at the right end after trailing white space, so the last token fills the last
    // bytes: "abc" into 2 bytes gives 0A BC. White space or NUL ends the scan, and digits beyond 2
    // * length leave the leftmost ones unread.
    size_t position = text.size();
    while (position > 0 && IsSpace(text[position - 1])) {
        --position;
    }
    size_t digits = 0;
    const size_t capacity = length * 2;
    for (; position > 0; --position) {
        const char c = text[position - 1];
        if (c == '\0' || IsSpace(c)) {
            break;
        }
        const int32_t value = HexValue(c);
        if (value >= 0) {
            if (digits == capacity) {
                break;
            }
            uint8_t& target = out[length - 1 - digits / 2];
            target |= static_cast<uint8_t>(digits % 2 == 0 ? value : value << 4);
            ++digits;
        } else if ((c == ':' || c == '-') && allowSeparators && digits > 0) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

uint64_t HexToInteger(const std::string& text, size_t byteCount) {
    std::vector<uint8_t> bytes(byteCount);
    HexToBytes(text, bytes.data(), byteCount, true);
    // Only the last 8 bytes count: a byteCount of 10 skips the first 2.
    const size_t skip = byteCount > 8 ? byteCount - 8 : 0;
    return BytesToU64BigEndian(bytes.data() + skip, byteCount - skip);
}

std::string U64ToHex(uint64_t value, uint32_t minDigits, char separator) {
    if (value == 0 && minDigits < 2) {
        return "0";
    }
    size_t byteCount = 1;
    while (byteCount < 8 && (value >> (8 * byteCount)) != 0) {
        ++byteCount;
    }
    // minDigits is rounded up to whole bytes, so 0x1A2 gives "01a2", and with minDigits 6 it gives
    // "0001a2".
    const size_t minBytes = (static_cast<size_t>(minDigits) + 1) / 2;
    if (byteCount < minBytes) {
        byteCount = minBytes;
    }
    uint8_t small[16] = {};
    std::vector<uint8_t> large;
    uint8_t* bytes = small;
    if (byteCount > sizeof small) {
        large.assign(byteCount, 0);
        bytes = large.data();
    }
    for (size_t i = 0; i < byteCount && i < 8; ++i) {
        bytes[byteCount - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return BytesToHex(bytes, byteCount, true, separator);
}

uint32_t ParseNetId(const std::string& text, uint8_t out[3]) {
    // The last six hex digits fill the three bytes big-endian, so "abcdef" gives 0xABCDEF.
    HexToBytes(text, out, 3, true);
    return static_cast<uint32_t>(BytesToU64BigEndian(out, 3));
}
