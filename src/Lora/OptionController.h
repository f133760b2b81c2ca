#pragma once
// One per-device controller of a network-originated MAC command: the
// ready-to-send command (CID first, then its fields, little-endian as LoRaWAN
// defines them) and a pending mark. Device code fills the payload and marks
// it; the transmit controller copies every pending payload into the next
// downlink and clears the mark.
//
// No lock of its own: every call happens under the owning device's lock.

#include <cstddef>
#include <cstdint>

#include "Lora/DataRecord.h"

class OptionController {
public:
    static constexpr size_t PayloadCapacity = 25;
    using Payload = DataRecordVL<PayloadCapacity>;

    virtual ~OptionController() = default;
    OptionController(const OptionController&) = delete;
    OptionController& operator=(const OptionController&) = delete;

    virtual void SetPending();
    virtual void ClearPending();
    virtual bool IsPending() const;
    // Rebuilds the payload from the configuration or the controller's state.
    virtual void Refresh() = 0;
    // Writes a command value into the payload; nothing in the base.
    virtual void SetValue(uint32_t value);
    // Writes one channel definition into the payload; nothing in the base.
    virtual void SetChannel(const uint8_t* source);

    // The command bytes to send (`length` of them, CID included).
    const Payload& GetPayload() const { return payload; }

protected:
    // A zeroed payload of `length` bytes whose byte 0 is `cid`.
    OptionController(uint8_t cid, uint16_t length);

    bool pending = false;
    Payload payload;
};
