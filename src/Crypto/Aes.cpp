/*
 * Implements the AES block cipher for 16-, 24- and 32-byte keys, and CBC mode on top of it, using
 * S-box tables built at compile time. AesExpandKey fills the context's schedule and round count.
 * Every block call reads that context and refuses one whose round count is 0, so key expansion
 * must succeed first. Encryption runs an initial AddRoundKey and then rounds of SubBytes,
 * ShiftRows, MixColumns and AddRoundKey, leaving out MixColumns in the last round. Decryption
 * walks the schedule backwards with the inverse steps. The CBC functions chain through the
 * caller's iv, leaving the last ciphertext block in it.
 */
#include "Crypto/Aes.h"

#include <array>
#include <cstring>
#include <utility>

namespace {

// The error code returned for a bad key length or an unusable context; it is the 255 the header
// documents.
constexpr uint8_t Failed = 255;

// An 8-bit rotation; the callers only pass shifts from 1 to 4.
constexpr uint8_t RotateLeft(uint8_t value, int shift) {
    return static_cast<uint8_t>((value << shift) | (value >> (8 - shift)));
}

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t Xtime(uint8_t value) {
    // Example: 0x57 gives 0xAE with no reduction, while 0x80 shifts out its top bit and gives 0x00
    // ^ 0x1B = 0x1B.
    return static_cast<uint8_t>((value << 1) ^ ((value & 0x80) != 0 ? 0x1B : 0x00));
}

// The FIPS-197 S-box: multiplicative inverse followed by the affine map. The
// walk visits every non-zero element as a power of the generator 3 (p) while
// q steps through the matching inverses.
constexpr std::array<uint8_t, 256> MakeSbox() {
    std::array<uint8_t, 256> box{};
    uint8_t p = 1;
    uint8_t q = 1;
    do {
        // Multiplies p by 3, computed as p ^ 2p; because 3 generates the multiplicative group, the
        // loop visits all 255 non-zero values before p returns to 1.
        p = static_cast<uint8_t>(p ^ Xtime(p));
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        // These three shifts and this fix-up keep p * q = 1 after every step, so box[p] is always
        // built from the inverse of p.
        if ((q & 0x80) != 0) {
            q ^= 0x09;
        }
        // The affine map XORs q with its rotations by 1 to 4 and then adds 0x63; the static_assert
        // below checks, for example, that 0x01 maps to 0x7C.
        const uint8_t affine = static_cast<uint8_t>(q ^ RotateLeft(q, 1) ^ RotateLeft(q, 2) ^ RotateLeft(q, 3) ^
                                                    RotateLeft(q, 4));
        box[p] = static_cast<uint8_t>(affine ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and the walk never reaches it, so its entry is the affine image of 0,
    // which is 0x63.
    box[0] = 0x63;
    return box;
}

// The S-box is a permutation, so every slot of the inverse table is written exactly once.
constexpr std::array<uint8_t, 256> MakeInverse(const std::array<uint8_t, 256>& box) {
    std::array<uint8_t, 256> inverse{};
    for (size_t i = 0; i < 256; ++i) {
        inverse[box[i]] = static_cast<uint8_t>(i);
    }
    return inverse;
}

constexpr std::array<uint8_t, 256> Sbox = MakeSbox();
constexpr std::array<uint8_t, 256> InverseSbox = MakeInverse(Sbox);
// These entries pin the generated tables to known FIPS-197 values, so a broken generator fails the
// build instead of producing wrong ciphertext.
static_assert(Sbox[0x00] == 0x63 && Sbox[0x01] == 0x7C && Sbox[0x53] == 0xED && Sbox[0xFF] == 0x16,
              "FIPS-197 S-box");
static_assert(InverseSbox[0x63] == 0x00 && InverseSbox[0x16] == 0xFF, "FIPS-197 inverse S-box");

// XorBytes allows out to equal a, so the round key is added in place.
void AddRoundKey(uint8_t* state, const uint8_t* roundKey) { XorBytes(state, roundKey, state, AesBlockSize); }

void SubBytes(uint8_t* state, const std::array<uint8_t, 256>& box) {
    for (size_t i = 0; i < AesBlockSize; ++i) {
        state[i] = box[state[i]];
    }
}

// Rotates the four bytes of one row left by one column: a, b, c, d gives b, c, d, a.
void RotateRowLeft(uint8_t* state, size_t row) {
    // Row r of the column-major state lives at bytes r, r+4, r+8 and r+12.
    const uint8_t first = state[row];
    state[row] = state[row + 4];
    state[row + 4] = state[row + 8];
    state[row + 8] = state[row + 12];
    state[row + 12] = first;
}

void RotateRowRight(uint8_t* state, size_t row) {
    const uint8_t last = state[row + 12];
    state[row + 12] = state[row + 8];
    state[row + 8] = state[row + 4];
    state[row + 4] = state[row];
    state[row] = last;
}

// The state is column-major: byte r + 4c is row r of column c. Row r rotates
// left by r columns (right by r for the inverse); three left is one right.
void ShiftRows(uint8_t* state, bool inverse) {
    if (inverse) {
        RotateRowRight(state, 1);
        RotateRowLeft(state, 3);
    } else {
        RotateRowLeft(state, 1);
        RotateRowRight(state, 3);
    }
    // Row 2 moves two columns in either direction, which is two swaps: column 0 with column 2, and
    // column 1 with column 3. Row 0 never moves.
    std::swap(state[2], state[10]);
    std::swap(state[6], state[14]);
}

// Each column times {2,3,1,1} (circulant), written with one xtime per byte:
// b_i = a_i ^ t ^ 2(a_i ^ a_i+1), t the XOR of the column.
void MixColumn(uint8_t* c) {
    // t appears in all four outputs; c[0] is saved first because it is overwritten before c[3]
    // needs it.
    const uint8_t t = static_cast<uint8_t>(c[0] ^ c[1] ^ c[2] ^ c[3]);
    const uint8_t first = c[0];
    c[0] = static_cast<uint8_t>(c[0] ^ t ^ Xtime(static_cast<uint8_t>(c[0] ^ c[1])));
    c[1] = static_cast<uint8_t>(c[1] ^ t ^ Xtime(static_cast<uint8_t>(c[1] ^ c[2])));
    c[2] = static_cast<uint8_t>(c[2] ^ t ^ Xtime(static_cast<uint8_t>(c[2] ^ c[3])));
    c[3] = static_cast<uint8_t>(c[3] ^ t ^ Xtime(static_cast<uint8_t>(c[3] ^ first)));
}

// The inverse {14,11,13,9} is {2,3,1,1} after adding 4(a0 ^ a2) to rows 0
// and 2 and 4(a1 ^ a3) to rows 1 and 3.
void MixColumns(uint8_t* state, bool inverse) {
    for (size_t column = 0; column < 4; ++column) {
        uint8_t* c = state + 4 * column;
        if (inverse) {
            // This pre-step runs only for the inverse; together with the forward MixColumn that
            // follows, it produces the inverse matrix.
            const uint8_t even = Xtime(Xtime(static_cast<uint8_t>(c[0] ^ c[2])));
            const uint8_t odd = Xtime(Xtime(static_cast<uint8_t>(c[1] ^ c[3])));
            c[0] ^= even;
            c[1] ^= odd;
            c[2] ^= even;
            c[3] ^= odd;
        }
        MixColumn(c);
    }
}

}  // namespace

void XorBytes(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    }
}

uint8_t AesExpandKey(const uint8_t* key, size_t keyLength, AesContext& context) {
    // The context is zeroed first, so a rejected key length leaves rounds at 0 and every later
    // block call fails.
    memset(&context, 0, sizeof context);
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
        return Failed;
    }
    // Example: a 16-byte key gives 4 words, 10 rounds and 44 words (176 bytes); a 32-byte key
    // gives 8 words, 14 rounds and 60 words, which fills all 240 schedule bytes.
    const size_t keyWords = keyLength / 4;
    const size_t rounds = keyWords + 6;
    const size_t totalWords = 4 * (rounds + 1);
    uint8_t* words = context.schedule;
    memcpy(words, key, keyLength);
    uint8_t roundConstant = 1;
    for (size_t i = keyWords; i < totalWords; ++i) {
        uint8_t temp[4];
        memcpy(temp, words + 4 * (i - 1), 4);
        // At the start of each key-length group the word is rotated and substituted, and the round
        // constant goes into its first byte. Xtime then steps the constant through 1, 2, 4, ...
        // 0x80, 0x1B, 0x36.
        if (i % keyWords == 0) {
            const uint8_t first = temp[0];
            temp[0] = static_cast<uint8_t>(Sbox[temp[1]] ^ roundConstant);
            temp[1] = Sbox[temp[2]];
            temp[2] = Sbox[temp[3]];
            temp[3] = Sbox[first];
            roundConstant = Xtime(roundConstant);
        } else if (keyWords > 6 && i % keyWords == 4) {
            for (uint8_t& byte : temp) {
                byte = Sbox[byte];
            }
        }
        // Word i is word i-keyWords XOR temp.
        XorBytes(words + 4 * (i - keyWords), temp, words + 4 * i, 4);
    }
    context.rounds = static_cast<uint8_t>(rounds);
    return 0;
}

uint8_t AesEncryptBlock(const uint8_t* in, uint8_t* out, const AesContext& context) {
    if (context.rounds == 0) {
        return Failed;
    }
    uint8_t state[AesBlockSize];
    // Working on a local copy lets in and out be the same buffer.
    memcpy(state, in, AesBlockSize);
    AddRoundKey(state, context.schedule);
    for (size_t round = 1; round <= context.rounds; ++round) {
        SubBytes(state, Sbox);
        ShiftRows(state, false);
        // The final round leaves out MixColumns, as the cipher requires.
        if (round != context.rounds) {
            MixColumns(state, false);
        }
        AddRoundKey(state, context.schedule + AesBlockSize * round);
    }
    memcpy(out, state, AesBlockSize);
    return 0;
}

uint8_t AesDecryptBlock(const uint8_t* in, uint8_t* out, const AesContext& context) {
    if (context.rounds == 0) {
        return Failed;
    }
    uint8_t state[AesBlockSize];
    memcpy(state, in, AesBlockSize);
    // Decryption starts with the last round key and walks back down to key 0.
    AddRoundKey(state, context.schedule + AesBlockSize * context.rounds);
    for (size_t round = context.rounds; round > 0; --round) {
        ShiftRows(state, true);
        SubBytes(state, InverseSbox);
        AddRoundKey(state, context.schedule + AesBlockSize * (round - 1));
        // The round that uses key 0 is the final inverse round, so it leaves out InvMixColumns.
        if (round != 1) {
            MixColumns(state, true);
        }
    }
    memcpy(out, state, AesBlockSize);
    return 0;
}

// Each plaintext block is XORed with iv before it is encrypted, and its ciphertext then becomes iv
// for the next block. A failure returns 1 at that block, with the blocks before it already
// written.
uint8_t AesCbcEncrypt(const uint8_t* in, uint8_t* out, size_t blockCount, uint8_t* iv, const AesContext& context) {
    for (size_t block = 0; block < blockCount; ++block) {
        uint8_t chained[AesBlockSize];
        XorBytes(in + AesBlockSize * block, iv, chained, AesBlockSize);
        if (AesEncryptBlock(chained, out + AesBlockSize * block, context) != 0) {
            return 1;
        }
        memcpy(iv, out + AesBlockSize * block, AesBlockSize);
    }
    return 0;
}

uint8_t AesCbcDecrypt(const uint8_t* in, uint8_t* out, size_t blockCount, uint8_t* iv, const AesContext& context) {
    for (size_t block = 0; block < blockCount; ++block) {
        uint8_t cipher[AesBlockSize];
        // The ciphertext is copied first because out may overlap in, and it is still needed as the
        // next iv after out has been written.
        memcpy(cipher, in + AesBlockSize * block, AesBlockSize);
        uint8_t plain[AesBlockSize];
        if (AesDecryptBlock(cipher, plain, context) != 0) {
            return 1;
        }
        XorBytes(plain, iv, out + AesBlockSize * block, AesBlockSize);
        memcpy(iv, cipher, AesBlockSize);
    }
    return 0;
}
