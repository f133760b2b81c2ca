/*
 * Computes MD5 digests of strings and files as lower-case hex. Md5::Update copies input into a
 * 64-byte buffer and calls Transform on each full block. bitCount_ is the only record of how full
 * that buffer is: the fill level is bytes mod 64. FinishHex pads through Update itself, so the
 * object cannot take more data afterwards. Md5FileHex streams a file in 16 KiB chunks and returns
 * an empty string on any open or read error.
 */
#include "Crypto/Md5.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The rotate amounts for the 64 steps: four per round, repeated four times within each round.
constexpr uint32_t Shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The bits argument always comes from Shifts, which ranges from 4 to 23, so the shift by 32 - bits
// stays in range.
uint32_t RotateLeft(uint32_t value, uint32_t bits) { return (value << bits) | (value >> (32 - bits)); }

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::Transform(const uint8_t* block) {
    uint32_t words[16];
    // The block is read as sixteen little-endian words.
    for (size_t i = 0; i < 16; ++i)
        words[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
                   static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f;
        uint32_t g;
        // There are four rounds of 16 steps, each with its own mixing function and message-word
        // order g. Example: step 17 uses (5*17+1) % 16 = 6, and step 33 uses (3*33+5) % 16 = 8.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t rotated = RotateLeft(a + f + Sines[i] + words[g], Shifts[i]);
        // The registers rotate: a takes d, d takes c and c takes b, while b gains the rotated sum.
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::Update(const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The fill level is derived from bitCount_ before the new length is added.
    size_t used = static_cast<size_t>((bitCount_ / 8) % 64);
    bitCount_ += static_cast<uint64_t>(length) * 8;
    while (length > 0) {
        const size_t take = std::min(length, 64 - used);
        std::memcpy(buffer_ + used, bytes, take);
        used += take;
        bytes += take;
        length -= take;
        if (used == 64) {
            Transform(buffer_);
            used = 0;
        }
    }
}

std::string Md5::FinishHex() {
    // The message length is captured before padding, because the padding bytes also pass through
    // Update and raise bitCount_.
    const uint64_t bits = bitCount_;
    const uint8_t pad = 0x80;
    Update(&pad, 1);
    const uint8_t zero = 0;
    while ((bitCount_ / 8) % 64 != 56) Update(&zero, 1);
    uint8_t length[8];
    // The bit length is appended little-endian.
    for (size_t i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
    Update(length, 8);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each state word is written low byte first, which gives the usual md5sum text.
    for (uint32_t word : state_)
        for (size_t i = 0; i < 4; ++i) {
            const uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
            hex += digits[byte >> 4];
            hex += digits[byte & 0x0F];
        }
    return hex;
}

std::string Md5Hex(const std::string& bytes) {
    Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.FinishHex();
}

std::string Md5FileHex(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::string();
    Md5 md5;
    // On the heap: callers run on threads with small stacks.
    std::vector<uint8_t> chunk(16384);
    size_t count;
    while ((count = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) md5.Update(chunk.data(), count);
    // fread returns 0 both at end of file and on error; ferror tells the two apart, so a partial
    // read never yields a digest.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed ? std::string() : md5.FinishHex();
}
