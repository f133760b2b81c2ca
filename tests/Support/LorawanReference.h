#pragma once
// LoRaWAN 1.0.x join messages (and a SHA-256) made and read by an independent
// implementation: a Python snippet on the cryptography package (AES-ECB,
// AES-CMAC) and hashlib, run in one child process that serves every call of
// the test program, one at a time (any thread). EUIs and keys are hex texts
// without separators, EUIs most significant byte first; PHY payloads are hex
// texts.

#include <cstdint>
#include <string>

namespace LorawanReference {

// A join request: MHDR 0x00, JoinEUI, DevEUI, DevNonce, MIC under `appKey`.
std::string JoinRequest(const std::string& appKey, const std::string& joinEui, const std::string& devEui,
                        uint16_t devNonce);

// A join accept as a device reads it: deciphered under `appKey`, its MIC
// checked and its fields taken apart, with the session keys it gives.
struct JoinAccept {
    bool wellFormed = false;  // 17 or 33 bytes starting with MHDR 0x20
    bool micValid = false;
    uint32_t length = 0;
    uint32_t appNonce = 0;
    uint32_t netId = 0;
    uint32_t devAddr = 0;
    uint32_t dlSettings = 0;
    uint32_t rxDelay = 0;
    std::string cfList;  // hex, empty without one
    std::string nwkSKey;
    std::string appSKey;
};
JoinAccept OpenJoinAccept(const std::string& appKey, const std::string& phyPayload, uint16_t devNonce);

// A join accept as a join server builds it (enciphered, MIC included), and the
// session keys it gives for `devNonce`.
struct BuiltJoinAccept {
    std::string phyPayload;
    std::string nwkSKey;
    std::string appSKey;
};
BuiltJoinAccept BuildJoinAccept(const std::string& appKey, uint32_t appNonce, uint32_t netId, uint32_t devAddr,
                                uint8_t dlSettings, uint8_t rxDelay, const std::string& cfList, uint16_t devNonce);

// SHA-256 of a text as 64 lower-case hex digits (Python's hashlib).
std::string Sha256Hex(const std::string& text);

}  // namespace LorawanReference
