#pragma once
// AES-CMAC (RFC 4493) over a caller-owned context, fed in pieces of any size.
// No dynamic memory, no global state.

#include <cstddef>
#include <cstdint>

#include "Crypto/Aes.h"

struct AesCmac {
    AesContext aes;
    uint8_t X[16];          // running CBC-MAC state
    uint8_t lastBlock[16];  // the tail not yet chained, kept for the final step
    uint32_t lastLength;    // valid bytes in lastBlock, 0..16
};

// Zeroes the whole context.
void AesCmacInit(AesCmac& context);
// Sets a 16-byte key; returns AesExpandKey's result.
uint8_t AesCmacSetKey(AesCmac& context, const uint8_t* key);
// Feeds `length` bytes; the last (possibly full) block is always held back.
void AesCmacUpdate(AesCmac& context, const uint8_t* data, size_t length);
// Writes the 16-byte MAC of everything fed since AesCmacInit.
void AesCmacFinal(uint8_t* mac, AesCmac& context);
