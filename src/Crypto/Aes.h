#pragma once
// AES block cipher (FIPS-197) over a caller-owned key schedule. No dynamic
// memory, no global state: any thread may use its own context at any time.

#include <cstddef>
#include <cstdint>

constexpr size_t AesBlockSize = 16;

struct AesContext {
    uint8_t schedule[240];  // up to 15 round keys of 16 bytes
    uint8_t rounds;         // 10, 12 or 14; 0 marks an unusable context
};

// Builds the key schedule of a 16-, 24- or 32-byte key and returns 0; any
// other length leaves the context unusable and returns 255.
uint8_t AesExpandKey(const uint8_t* key, size_t keyLength, AesContext& context);

// One cipher or inverse-cipher pass over a 16-byte block; `in` and `out` may
// be the same buffer. Return 0, or 255 for an unusable context.
uint8_t AesEncryptBlock(const uint8_t* in, uint8_t* out, const AesContext& context);
uint8_t AesDecryptBlock(const uint8_t* in, uint8_t* out, const AesContext& context);

// CBC over `blockCount` whole blocks; the 16-byte `iv` is updated in place so
// that a following call continues the chain. `in` and `out` may be the same
// buffer. Return 0, or 1 when a block failed.
uint8_t AesCbcEncrypt(const uint8_t* in, uint8_t* out, size_t blockCount, uint8_t* iv, const AesContext& context);
uint8_t AesCbcDecrypt(const uint8_t* in, uint8_t* out, size_t blockCount, uint8_t* iv, const AesContext& context);

// out[i] = a[i] XOR b[i] for `length` bytes; `out` may be `a` or `b`.
void XorBytes(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t length);
