#pragma once
// Constants shared across the server: the default EUI, key constants, the key
// lists of the packet forwarders' JSON, and the names of the message types.

#include <array>
#include <cstdint>

#include "Lora/CypherKey.h"
#include "Lora/EUI.h"

// Keys of an `rxpk` object of packet-forwarder protocol version 1 and 2.
inline constexpr std::array<const char*, 10> RxpkKeysV1 = {"tmst", "stat", "size", "rssi", "chan",
                                                          "freq", "rfch", "datr", "modu", "data"};
inline constexpr std::array<const char*, 9> RxpkKeysV2 = {"brd",  "tmst", "stat", "size", "rsig",
                                                         "freq", "datr", "modu", "data"};

// Required keys of a `stat` object, and of an extended one (when its `hal` key
// equals ExtendedStatHalVersion).
inline constexpr std::array<const char*, 7> StatKeysV1 = {"time", "rxnb", "rxok", "rxfw", "ackr", "dwnb", "txnb"};
inline constexpr std::array<const char*, 15> StatKeysV2 = {"time", "boot", "rxnb", "rxok", "rxfw",
                                                          "ackr", "dwnb", "txnb", "lmok", "lmst",
                                                          "lmnw", "temp", "fpga", "dsp",  "hal"};
inline constexpr const char* ExtendedStatHalVersion = "5.1.0";

// Eight 0xFF bytes.
inline const Lora::EUI DefaultEui;
// Sixteen zero bytes.
inline const Lora::CypherKey ZeroKey;
// Sixteen 0xFF bytes: on the join road the value that means "no key".
inline const Lora::CypherKey AllOnesKey(std::string(32, 'f'));
// The built-in key, also the default root key of the zero-touch key
// derivation (Lora/Security.h).
inline const Lora::CypherKey DefaultKey(std::string("9d40c6e17a53f8b2e04d7c19a6358fb1"));
inline const Lora::CypherKey DefaultKey2(std::string("9d40c6e17a53f8b2e04d7c19a6358fb1"));

// The name of an MType (bits 7..5 of the MHDR): "Join Request", "Join Accept",
// "Unconfirmed Up", "Unconfirmed Down", "Confirmed Up", "Confirmed Down";
// "Unknown Type" for any other value.
const char* MessageTypeText(uint32_t type);
