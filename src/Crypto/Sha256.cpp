/*
 * Computes SHA-256 over a byte range. Sha256State buffers input into 64-byte blocks and compresses
 * each block as soon as it is full. Final pads through Update and then writes the eight hash words
 * big-endian. Sha256 feeds the whole range in one Update, and a null begin or an end not after
 * begin hashes empty input. Sha256Hex turns the 32-byte digest into 64 lower-case hex digits.
 */
#include "Crypto/Sha256.h"

#include <cstddef>
#include <cstring>

namespace {

// The 64 per-step constants of FIPS 180-4, one for each compression step.
constexpr uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The FIPS 180-4 starting hash value, which each new Sha256State copies in.
constexpr uint32_t InitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t BlockSize = 64;

// The shift is always between 2 and 25 here, so value << (32 - shift) stays in range.
uint32_t RotateRight(uint32_t value, uint32_t shift) { return (value >> shift) | (value << (32 - shift)); }

class Sha256State {
public:
    Sha256State() { memcpy(hash_, InitialHash, sizeof hash_); }

    void Update(const uint8_t* data, size_t length) {
        // totalBytes_ counts every byte passed to Update, and Final turns it into the length
        // field.
        totalBytes_ += length;
        while (length > 0) {
            // taken is the smaller of the remaining input and the room left in the block.
            const size_t taken = length < BlockSize - pending_ ? length : BlockSize - pending_;
            memcpy(block_ + pending_, data, taken);
            pending_ += taken;
            data += taken;
            length -= taken;
            if (pending_ == BlockSize) {
                Compress();
                pending_ = 0;
            }
        }
    }

    // Pads with 0x80, zeros and the 64-bit big-endian bit length.
    void Final(uint8_t* digest) {
        // The bit length is captured before the padding bytes are fed, because Update adds them to
        // totalBytes_.
        const uint64_t bitLength = totalBytes_ * 8;
        const uint8_t marker = 0x80;
        Update(&marker, 1);
        const uint8_t zero = 0;
        // Zeros are fed until 56 bytes are pending. Example: with 60 bytes pending, the marker
        // makes 61; the zeros fill and compress that block, then continue to byte 56 of the next
        // one.
        while (pending_ != BlockSize - 8) {
            Update(&zero, 1);
        }
        uint8_t lengthBytes[8];
        for (size_t i = 0; i < 8; ++i) {
            // The length is appended big-endian, most significant byte first.
            lengthBytes[i] = static_cast<uint8_t>(bitLength >> (56 - 8 * i));
        }
        Update(lengthBytes, 8);
        for (size_t i = 0; i < 8; ++i) {
            for (size_t k = 0; k < 4; ++k) {
                // Each hash word is written most significant byte first.
                digest[4 * i + k] = static_cast<uint8_t>(hash_[i] >> (24 - 8 * k));
            }
        }
    }

private:
    void Compress() {
        uint32_t w[64];
        for (size_t t = 0; t < 16; ++t) {
            // The block is read as sixteen big-endian words.
            w[t] = (static_cast<uint32_t>(block_[4 * t]) << 24) | (static_cast<uint32_t>(block_[4 * t + 1]) << 16) |
                   (static_cast<uint32_t>(block_[4 * t + 2]) << 8) | block_[4 * t + 3];
        }
        // The schedule grows from 16 to 64 words, each built from four earlier words.
        for (size_t t = 16; t < 64; ++t) {
            const uint32_t s0 = RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t v[8];
        memcpy(v, hash_, sizeof v);
        for (size_t t = 0; t < 64; ++t) {
            const uint32_t s1 = RotateRight(v[4], 6) ^ RotateRight(v[4], 11) ^ RotateRight(v[4], 25);
            const uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t t1 = v[7] + s1 + choose + RoundConstants[t] + w[t];
            const uint32_t s0 = RotateRight(v[0], 2) ^ RotateRight(v[0], 13) ^ RotateRight(v[0], 22);
            const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const uint32_t t2 = s0 + majority;
            // memmove, which allows overlapping ranges, shifts a..g into b..h. v[4] then holds the
            // old d, so adding t1 gives the new e, and v[0] becomes t1 + t2.
            memmove(v + 1, v, 7 * sizeof v[0]);
            v[4] += t1;
            v[0] = t1 + t2;
        }
        for (size_t i = 0; i < 8; ++i) {
            hash_[i] += v[i];
        }
    }

    uint32_t hash_[8];
    uint8_t block_[BlockSize] = {};
    size_t pending_ = 0;
    uint64_t totalBytes_ = 0;
};

}  // namespace

void Sha256(const void* begin, const void* end, uint8_t* digest) {
    const uint8_t* first = static_cast<const uint8_t*>(begin);
    const uint8_t* last = static_cast<const uint8_t*>(end);
    Sha256State state;
    // A null or empty range skips Update, giving the digest of empty input.
    if (first != nullptr && last > first) {
        state.Update(first, static_cast<size_t>(last - first));
    }
    state.Final(digest);
}

std::string Sha256Hex(const void* begin, const void* end) {
    static constexpr char Digits[] = "0123456789abcdef";
    uint8_t digest[32];
    Sha256(begin, end, digest);
    std::string text;
    text.reserve(64);
    for (const uint8_t byte : digest) {
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0F];
    }
    return text;
}
