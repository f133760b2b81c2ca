/*
 * Implements small text, address and number helpers on the C library: fixed-point formatting, IPv4
 * parsing and printing, word splitting, UTF-8 validation, log escaping, environment lookup, block
 * counting, hex dumps and the CRC-64 network EUI. No function keeps state between calls, white
 * space is judged by one ctype test, and hex output goes through BytesToHex.
 */
#include "Utilities/TextUtilities.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Crypto/Crc.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"

namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching isspace as negative values, which
// the C library leaves undefined.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string FixedPointToText(uint64_t value, uint64_t divisor) {
    if (divisor == 0) {
        divisor = 1;
    }
    std::string text = std::to_string(value / divisor);
    uint64_t remainder = value % divisor;
    if (remainder == 0) {
        return text;
    }
    text += '.';
    // Each pass emits one decimal digit of remainder/divisor. With 1005 over 1000, the remainder 5
    // gives 0 at weight 100, 0 at 10 and 5 at 1, so the result is "1.005". The loop stops once the
    // remainder is 0, so no trailing zeros appear.
    for (uint64_t weight = divisor / 10; remainder != 0 && weight != 0; weight /= 10) {
        text += static_cast<char>('0' + remainder / weight);
        remainder %= weight;
    }
    return text;
}

std::string SignedFixedPointToText(int64_t value, uint64_t divisor) {
    if (value >= 0) {
        return FixedPointToText(static_cast<uint64_t>(value), divisor);
    }
    // Negate in unsigned arithmetic so that the most negative value works too.
    return "-" + FixedPointToText(0 - static_cast<uint64_t>(value), divisor);
}

bool ParseIpv4(const std::string& text, uint32_t& address) {
    uint32_t parts[4] = {};
    address = 0;
    if (sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) {
        return false;
    }
    address = ((parts[0] & 0xFFU) << 24) | ((parts[1] & 0xFFU) << 16) | ((parts[2] & 0xFFU) << 8) |
              (parts[3] & 0xFFU);
    return true;
}

bool ParseSocketAddress(const std::string& text, sockaddr_in& out) {
    uint32_t address = 0;
    const bool parsed = ParseIpv4(text, address);
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(address);
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        size_t i = colon + 1;
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        uint32_t port = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            port = port * 10 + static_cast<uint32_t>(text[i] - '0');
        }
        out.sin_port = htons(static_cast<uint16_t>(port));
    }
    return parsed;
}

std::string Ipv4ToText(uint32_t address) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFU, (address >> 16) & 0xFFU,
             (address >> 8) & 0xFFU, address & 0xFFU);
    return text;
}

uint32_t HostOrderAddress(const sockaddr_in& address) { return ntohl(address.sin_addr.s_addr); }

bool IsBlank(const std::string& text) {
    for (const char c : text) {
        if (!IsSpace(c)) {
            return false;
        }
    }
    return true;
}

// Words are appended, so `words` keeps what it already held.
void SplitWords(const std::string& text, std::vector<std::string>& words) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && !IsSpace(text[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
}

std::string FirstWord(const std::string& text) {
    std::vector<std::string> words;
    SplitWords(text, words);
    return words.empty() ? std::string() : words.front();
}

bool IsNumber(const std::string& text) {
    double value = 0;
    return sscanf(text.c_str(), "%lf", &value) == 1;
}

namespace {

// The length of the UTF-8 sequence that starts with `lead` and the range its
// second byte must lie in (which rules out overlong forms, surrogates and
// code points above U+10FFFF); 0 for a byte that starts no sequence.
struct Utf8Lead {
    uint8_t length;
    uint8_t secondLow;
    uint8_t secondHigh;
};

// Three of the second-byte ranges: after 0xE0 it must be 0xA0 or more, since 0xE0 0x80 to 0x9F
// would be overlong; after 0xED at most 0x9F, which excludes surrogates; after 0xF4 at most 0x8F,
// which stops at U+10FFFF. 0xC0, 0xC1 and 0xF5 to 0xFF start nothing.
Utf8Lead LeadOf(uint8_t lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

bool IsContinuation(uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

bool IsValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const Utf8Lead lead = LeadOf(static_cast<uint8_t>(text[i]));
        // The remaining-length test comes before any following byte is read, so a sequence cut off
        // at the end is refused without reading past the text.
        if (lead.length == 0 || text.size() - i < lead.length) return false;
        if (lead.length > 1) {
            const auto second = static_cast<uint8_t>(text[i + 1]);
            if (second < lead.secondLow || second > lead.secondHigh) return false;
            for (size_t k = 2; k < lead.length; ++k)
                if (!IsContinuation(static_cast<uint8_t>(text[i + k]))) return false;
        }
        i += lead.length;
    }
    return true;
}

std::string LogSafeText(const std::string& text, size_t limit) {
    static const char Digits[] = "0123456789abcdef";
    std::string safe;
    const size_t shown = std::min(text.size(), limit);
    safe.reserve(shown + 3);
    for (size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        // The backslash is doubled so that a literal \x41 in the input appears as \\x41 and not as
        // the escape for byte 0x41.
        if (byte == '\\') {
            safe += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            safe += static_cast<char>(byte);
        } else {
            safe += "\\x";
            safe += Digits[byte >> 4];
            safe += Digits[byte & 0x0F];
        }
    }
    if (shown < text.size()) safe += "...";
    return safe;
}

int32_t LastErrorCode() { return errno; }

std::optional<std::string> EnvironmentValue(const std::string& name) {
    const char* raw = getenv(name.c_str());
    if (raw == nullptr) {
        return std::nullopt;
    }
    std::string value = raw;
    // Quotes are removed only when there are at least two characters and both ends hold the same
    // quote: "a" gives a, while a lone " or 'a" stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

uint32_t BlockCount(uint32_t length, uint32_t blockSize) {
    if (length == 0 || blockSize == 0) {
        return 0;
    }
    // Rounds up without relying on a power of two: 100 bytes in blocks of 16 give 6 with 4 left
    // over, so 7.
    return length / blockSize + (length % blockSize != 0 ? 1 : 0);
}

std::string HexDump(const std::string& title, const uint8_t* bytes, size_t length, size_t bytesPerLine,
                    bool showOffsets) {
    if (bytesPerLine == 0) {
        bytesPerLine = 16;
    }
    std::string text = title + "\n" + std::string(32, '=') + "\n";
    for (size_t offset = 0; offset < length; offset += bytesPerLine) {
        if (showOffsets) {
            char label[24];
            // The offset is printed with at least three hex digits; past 0xFFF the field widens,
            // so later lines shift right.
            snprintf(label, sizeof label, "%03zx   ", offset);
            text += label;
        }
        const size_t count = length - offset < bytesPerLine ? length - offset : bytesPerLine;
        text += BytesToHex(bytes + offset, count, true, ' ');
        text += '\n';
    }
    return text;
}

std::string NetworkIdFromName(const std::string& name, uint8_t out[8]) {
    // The CRC starts from 0 over the name's bytes. The hex text is made from `out` after it is
    // written, so the text and the bytes agree.
    const uint64_t crc = Crc64Update(0, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    WriteU64BigEndian(out, crc);
    return BytesToHex(out, 8, true, 0);
}
