/*
 * Key derivation, MICs and payload ciphers built on the AES and AES-CMAC primitives. Each public
 * function expands its key or starts a CMAC on the stack, fills 16-byte blocks in the LoRaWAN 1.0
 * layouts and writes only into caller buffers. B0 and A_i share BuildFrameBlock, and both MICs
 * share Cmac and keep the first 4 bytes. The only shared state is the zero-touch root key, which
 * is read and replaced under one mutex.
 */
#include "Lora/Security.h"

#include <cstring>
#include <mutex>

#include "Crypto/Aes.h"
#include "Crypto/AesCmac.h"
#include "Lora/HeaderConstants.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/TextUtilities.h"

namespace {

// The LoRaWAN MIC is the first 4 bytes of the 16-byte CMAC.
constexpr size_t MicLength = 4;

// Guards zeroTouchRootKey. Readers copy the key under this lock, so a concurrent replacement never
// yields a half-written key.
std::mutex rootKeyMutex;
Lora::CypherKey zeroTouchRootKey = DefaultKey;

Lora::CypherKey ZeroTouchRootKey() {
    std::lock_guard<std::mutex> guard(rootKeyMutex);
    return zeroTouchRootKey;
}

// The common shape of B0 and A_i: tag, four zero bytes, direction, DevAddr,
// FCnt, a zero byte and a last byte (the length for B0, the index for A_i).
void BuildFrameBlock(uint8_t* block, uint8_t tag, bool isUplink, uint32_t devAddr, uint32_t fCnt, uint8_t last) {
    // Zeroing first leaves bytes 1 to 4 and byte 14 at 0, as both block layouts require.
    memset(block, 0, AesBlockSize);
    block[0] = tag;
    // The direction byte is 0 for uplink and 1 for downlink.
    block[5] = isUplink ? 0 : 1;
    WriteU32LittleEndian(block + 6, devAddr);
    WriteU32LittleEndian(block + 10, fCnt);
    block[15] = last;
}

// Computes the CMAC of two pieces in sequence, so B0 and the message need not be joined into one
// buffer; the join MIC passes an empty second piece.
void Cmac(const Lora::CypherKey& key, const uint8_t* first, size_t firstLength, const uint8_t* second,
          size_t secondLength, uint8_t* mac) {
    AesCmac context;
    AesCmacInit(context);
    AesCmacSetKey(context, key.bytes);
    AesCmacUpdate(context, first, firstLength);
    AesCmacUpdate(context, second, secondLength);
    AesCmacFinal(mac, context);
}

}  // namespace

void DeriveSessionKeys(const Lora::CypherKey& rootKey, const uint8_t* appNonce, const uint8_t* netId,
                       uint16_t devNonce, Lora::CypherKey& nwkSKey, Lora::CypherKey& appSKey) {
    AesContext aes;
    AesExpandKey(rootKey.bytes, 16, aes);
    uint8_t block[AesBlockSize] = {};
    // Byte 0 selects the key: 0x01 gives the NwkSKey, and 0x02 below gives the AppSKey from the
    // otherwise identical block.
    block[0] = 0x01;
    for (size_t i = 0; i < 3; ++i) {
        // appNonce and netId arrive most significant byte first and are reversed into
        // little-endian order. An appNonce of A,B,C lands as C,B,A in bytes 1 to 3. Bytes 9 to 15
        // stay zero as padding.
        block[1 + i] = appNonce[2 - i];
        block[4 + i] = netId[2 - i];
    }
    WriteU16LittleEndian(block + 7, devNonce);
    AesEncryptBlock(block, nwkSKey.bytes, aes);
    block[0] = 0x02;
    AesEncryptBlock(block, appSKey.bytes, aes);
    // Refresh follows each write into a key's raw bytes in this file; DeriveZeroTouchKey reads
    // key.text right after the same call.
    nwkSKey.Refresh();
    appSKey.Refresh();
}

void ComputeJoinMic(const uint8_t* message, uint8_t length, const Lora::CypherKey& key, uint8_t* mic) {
    uint8_t mac[AesBlockSize];
    // The join MIC has no B0 block: the CMAC covers the message alone.
    Cmac(key, message, length, nullptr, 0, mac);
    memcpy(mic, mac, MicLength);
}

void ComputeDataMic(const uint8_t* message, uint32_t length, const Lora::CypherKey& key, uint32_t devAddr,
                    bool isUplink, uint32_t fCnt, uint8_t* mic) {
    uint8_t b0[AesBlockSize];
    // 0x49 tags B0, and its last byte carries the message length as one byte, for example 23 for a
    // 23-byte frame.
    BuildFrameBlock(b0, 0x49, isUplink, devAddr, fCnt, static_cast<uint8_t>(length));
    uint8_t mac[AesBlockSize];
    Cmac(key, b0, sizeof b0, message, length, mac);
    memcpy(mic, mac, MicLength);
}

bool EncryptJoinAccept(const uint8_t* data, uint8_t length, const Lora::CypherKey& key, uint8_t* out) {
    // Only one or two AES blocks are accepted, that is, a join accept without or with a CFList
    // after its MHDR.
    if (length != AesBlockSize && length != 2 * AesBlockSize) {
        return false;
    }
    AesContext aes;
    AesExpandKey(key.bytes, 16, aes);
    for (size_t offset = 0; offset < length; offset += AesBlockSize) {
        // Each block is handled on its own with AES decryption, so the device recovers the plain
        // message by encrypting each block with the same key.
        AesDecryptBlock(data + offset, out + offset, aes);
    }
    return true;
}

void CryptFrmPayload(const uint8_t* payload, uint32_t length, const Lora::CypherKey& key, uint32_t devAddr,
                     bool isUplink, uint32_t fCnt, uint8_t* out) {
    AesContext aes;
    AesExpandKey(key.bytes, 16, aes);
    const uint32_t blocks = BlockCount(length, AesBlockSize);
    // A_i indices start at 1, and the index goes into the block's last byte.
    for (uint32_t i = 1; i <= blocks; ++i) {
        uint8_t stream[AesBlockSize];
        BuildFrameBlock(stream, 0x01, isUplink, devAddr, fCnt, static_cast<uint8_t>(i));
        // The keystream block is encrypted in place. Because XOR undoes itself, the same pass both
        // encrypts and decrypts.
        AesEncryptBlock(stream, stream, aes);
        const size_t offset = AesBlockSize * (i - 1);
        // The count trims the last block. For 20 bytes, the offsets are 0 and 16 with counts 16
        // and 4.
        const size_t count = length - offset < AesBlockSize ? length - offset : AesBlockSize;
        XorBytes(payload + offset, stream, out + offset, count);
    }
}

std::string DeriveZeroTouchKey(const std::string& text, Lora::CypherKey& key) {
    // Only the low 8 bits of the length count: keys already handed out depend on it.
    const size_t counted = text.size() % 256;
    // A text of 300 characters feeds only its first 44 bytes to the CMAC.
    Cmac(ZeroTouchRootKey(), reinterpret_cast<const uint8_t*>(text.data()), counted, nullptr, 0, key.bytes);
    key.Refresh();
    return key.text;
}

void SetZeroTouchRootKey(const Lora::CypherKey& rootKey) {
    // Takes the same mutex as ZeroTouchRootKey, so a derivation sees either the whole old key or
    // the whole new key.
    std::lock_guard<std::mutex> guard(rootKeyMutex);
    zeroTouchRootKey = rootKey;
}
