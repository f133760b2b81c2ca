#pragma once
// LoRaWAN 1.0.x security: session-key derivation, join and data MICs,
// join-accept and FRMPayload ciphers, and keys derived from texts. Stateless
// free functions over caller buffers (each builds its AES context on the
// stack); thread-safe. Multi-byte fields inside the blocks are little-endian.
// Keys are secrets: callers never log them or anything derived from them.

#include <cstdint>
#include <string>

#include "Lora/CypherKey.h"

// NwkSKey and AppSKey after a join: AES of 01|02, AppNonce, NetID, DevNonce
// under `rootKey` (AppKey or derived device key). `appNonce` and `netId` are
// 3 bytes each, most significant byte first.
void DeriveSessionKeys(const Lora::CypherKey& rootKey, const uint8_t* appNonce, const uint8_t* netId,
                       uint16_t devNonce, Lora::CypherKey& nwkSKey, Lora::CypherKey& appSKey);

// The first 4 bytes of the AES-CMAC of a join message (request: MHDR to
// DevNonce; accept: MHDR and the plain MACPayload) into `mic`.
void ComputeJoinMic(const uint8_t* message, uint8_t length, const Lora::CypherKey& key, uint8_t* mic);

// The data-frame MIC: the first 4 bytes of the AES-CMAC under the NwkSKey of
// block B0 (direction, DevAddr, the full 32-bit FCnt, length) and the message
// (MHDR to the end of FRMPayload) into `mic`.
void ComputeDataMic(const uint8_t* message, uint32_t length, const Lora::CypherKey& key, uint32_t devAddr,
                    bool isUplink, uint32_t fCnt, uint8_t* mic);

// Enciphers a join accept after its MHDR (MACPayload and MIC, 16 or 32
// bytes) as it goes on the air: AES decryption under the root key, block by
// block. `out` may equal `data`. False, with nothing written, for any other
// length.
bool EncryptJoinAccept(const uint8_t* data, uint8_t length, const Lora::CypherKey& key, uint8_t* out);

// Encrypts or decrypts (one operation) `length` FRMPayload bytes: XOR with
// the AES of the blocks A_i. `out` may equal `payload`.
void CryptFrmPayload(const uint8_t* payload, uint32_t length, const Lora::CypherKey& key, uint32_t devAddr,
                     bool isUplink, uint32_t fCnt, uint8_t* out);

// The key derived from a text: the AES-CMAC under the zero-touch root key of
// the text's first (length mod 256) bytes, into `key`, and returned as 32 hex
// digits. The 8-bit length is kept because deployed keys depend on it.
std::string DeriveZeroTouchKey(const std::string& text, Lora::CypherKey& key);

// Replaces the root key of DeriveZeroTouchKey for the whole process (the
// default is DefaultKey of Lora/HeaderConstants.h). Safe to call while other
// threads derive keys.
void SetZeroTouchRootKey(const Lora::CypherKey& rootKey);
