#pragma once
// The end devices the load tool plays: identities, session keys and frame
// counters, and the frames they send. Devices 0..stored-1 are ABP devices
// written to the database before the server starts; the rest join over the
// air and get their address and keys from the join accept.
//
// Fields written by one thread and read by another are atomic; a device's
// keys and address are written once (at construction or by its join accept,
// before its first uplink) and only read afterwards.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Lora/CypherKey.h"

struct SimulatedDevice {
    uint64_t devEui = 0;
    uint32_t devAddr = 0;
    Lora::CypherKey nwkSKey;
    Lora::CypherKey appSKey;
    std::atomic<bool> joined{false};
    uint16_t devNonce = 0;
    // The next uplink's frame counter (sender thread only).
    uint32_t nextFcnt = 1;
    // Concentrator time of the device's latest uplink, µs.
    std::atomic<uint32_t> lastUplinkTmst{0};
    // Event bookkeeping (MQTT thread only): which counters arrived as "up".
    std::vector<bool> delivered;
};

class SimulatedDevices {
public:
    // `stored` ABP devices and `joining` OTAA devices. The JoinEUI and AppKey
    // of the joining devices are the network's EUI and key.
    SimulatedDevices(uint32_t stored, uint32_t joining, const std::string& joinEuiHex, const std::string& appKeyHex);

    uint32_t Count() const { return static_cast<uint32_t>(devices_.size()); }
    uint32_t StoredCount() const { return stored_; }
    SimulatedDevice& At(uint32_t index) { return *devices_[index]; }

    static uint64_t DevEuiOf(uint32_t index) { return 0x00A0000000000000ULL | index; }
    // The index of a DevEUI this set made; -1 for any other.
    int64_t IndexOfDevEui(uint64_t devEui) const;
    // The index of the device with `devAddr`; -1 when none has it.
    int64_t IndexOfDevAddr(uint32_t devAddr);
    // Records the address a join accept gave.
    void AssignAddress(uint32_t index, uint32_t devAddr, const Lora::CypherKey& nwkSKey,
                       const Lora::CypherKey& appSKey);

    // A data uplink PHYPayload of device `index` with its next counter:
    // FPort 1, `payloadBytes` enciphered bytes, MIC. Advances the counter and
    // returns the counter used in `fcnt`.
    std::vector<uint8_t> DataUplink(uint32_t index, bool confirmed, uint32_t payloadBytes, uint32_t& fcnt);
    // A join request of device `index` with a fresh DevNonce.
    std::vector<uint8_t> JoinRequest(uint32_t index);
    // Opens a join accept PHYPayload for device `index`: deciphers it under
    // the AppKey, checks its MIC and derives the session. False when it is
    // not a valid join accept for that device.
    bool AcceptJoin(uint32_t index, const std::vector<uint8_t>& phyPayload);

    uint64_t JoinEui() const { return joinEui_; }
    const Lora::CypherKey& AppKey() const { return appKey_; }

private:
    uint32_t stored_;
    uint64_t joinEui_;
    Lora::CypherKey appKey_;
    std::vector<std::unique_ptr<SimulatedDevice>> devices_;
    std::mutex addressMutex_;
    std::unordered_map<uint32_t, uint32_t> byAddress_;
};

// DevAddr of stored device `index`.
inline uint32_t StoredDevAddr(uint32_t index) { return 0x26000000u + index + 1; }
