#pragma once
// The join road on real parts (DeviceRoadTest): join requests built by the
// independent LoRaWAN reference (Support/LorawanReference.h) go through
// ProcessReceivedFrame with the join road installed; NetID 000013, the local
// join server on JoinEUI 70b3d57ed0000001 with RootKey, an enabled empty
// whitelist and the address range 00000001..000000ff.

#include <json/json.h>

#include <memory>
#include <string>

#include "DeviceTestSupport.h"
#include "Support/LorawanReference.h"

extern const char* const RootKey;
extern const char* const JoinEui;      // 16 hex digits
extern const char* const JoinDevEui;   // 16 hex digits
extern const char* const JoinDevEuiText;

class JoinRoadTest : public DeviceRoadTest {
protected:
    JoinRoadTest();

    // Receives a join request of the reference; `delayMs` passes between the
    // reception and its processing. The default reception's concentrator
    // time follows the clock.
    Lora::ReceivedFrame Join(const std::string& key, const std::string& joinEui, const std::string& devEui,
                             uint16_t devNonce, uint64_t delayMs, const Reception& reception);
    Lora::ReceivedFrame Join(const std::string& key, const std::string& joinEui, const std::string& devEui,
                             uint16_t devNonce, uint64_t delayMs = 0);
    Lora::ReceivedFrame Join(uint16_t devNonce, uint64_t delayMs = 0) {
        return Join(RootKey, JoinEui, JoinDevEui, devNonce, delayMs);
    }

    // The listed device of a DevEUI (16 hex digits), or null.
    std::shared_ptr<Device> DeviceOf(const std::string& devEui) const;
    // The join accept at the head of the device's queue (hex), or "".
    static std::string QueuedJoinAccept(Device& device);
    // The last recent-join report.
    static Json::Value LastReport();
    static size_t ReportCount();
    // The accept opened with `key` for `devNonce`.
    static LorawanReference::JoinAccept Open(Device& device, const std::string& key, uint16_t devNonce);
};
