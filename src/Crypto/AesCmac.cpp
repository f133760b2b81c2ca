/*
 * Computes AES-CMAC with a 16-byte key incrementally; the calls go AesCmacInit, AesCmacSetKey, any
 * number of AesCmacUpdate, then AesCmacFinal. Update folds full blocks into the running state X
 * but always holds back the latest block. Final masks that held block with subkey K1 when it is
 * full, or pads it and uses K2 when it is not, then encrypts it to give the MAC.
 */
#include "Crypto/AesCmac.h"

#include <cstring>

namespace {

// Doubling in GF(2^128): shift left one bit, XOR 0x87 into the last byte when
// the top bit fell out.
void Double(const uint8_t* in, uint8_t* out) {
    // The top bit is tested before the shift, because the shift loses it; when it was set, 0x87
    // reduces the result.
    const bool carry = (in[0] & 0x80) != 0;
    for (size_t i = 0; i < AesBlockSize; ++i) {
        const uint8_t next = i + 1 < AesBlockSize ? in[i + 1] : 0;
        out[i] = static_cast<uint8_t>((in[i] << 1) | (next >> 7));
    }
    if (carry) {
        out[AesBlockSize - 1] ^= 0x87;
    }
}

}  // namespace

void AesCmacInit(AesCmac& context) { memset(&context, 0, sizeof context); }

uint8_t AesCmacSetKey(AesCmac& context, const uint8_t* key) { return AesExpandKey(key, 16, context.aes); }

void AesCmacUpdate(AesCmac& context, const uint8_t* data, size_t length) {
    while (length > 0) {
        // A full held block is chained only once more data arrives, so the final block, full or
        // not, is always left for AesCmacFinal to mask.
        if (context.lastLength == AesBlockSize) {
            XorBytes(context.X, context.lastBlock, context.X, AesBlockSize);
            AesEncryptBlock(context.X, context.X, context.aes);
            context.lastLength = 0;
        }
        const size_t room = AesBlockSize - context.lastLength;
        const size_t taken = length < room ? length : room;
        memcpy(context.lastBlock + context.lastLength, data, taken);
        context.lastLength += static_cast<uint32_t>(taken);
        data += taken;
        length -= taken;
    }
}

void AesCmacFinal(uint8_t* mac, AesCmac& context) {
    // L is the encryption of the zero block; K1 = 2L and K2 = 4L.
    uint8_t subkey[AesBlockSize] = {};
    AesEncryptBlock(subkey, subkey, context.aes);
    uint8_t k1[AesBlockSize];
    Double(subkey, k1);
    uint8_t last[AesBlockSize] = {};
    if (context.lastLength == AesBlockSize) {
        XorBytes(context.lastBlock, k1, last, AesBlockSize);
    } else {
        uint8_t k2[AesBlockSize];
        Double(k1, k2);
        memcpy(last, context.lastBlock, context.lastLength);
        // lastLength is below 16 here, so the 0x80 marker fits and the zeros after it are already
        // in place. An empty message becomes 0x80 followed by 15 zeros, masked with K2.
        last[context.lastLength] = 0x80;
        XorBytes(last, k2, last, AesBlockSize);
    }
    XorBytes(context.X, last, context.X, AesBlockSize);
    AesEncryptBlock(context.X, mac, context.aes);
}
