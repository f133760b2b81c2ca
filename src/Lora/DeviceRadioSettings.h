#pragma once
// What the regional channel plans read from, and tell, one end device: the
// radio settings its session holds and the downlink channel it was given for
// an uplink channel. `Device` implements it; the plans never own a device.
//
// Every call happens with the device's lock held by the caller of the plan
// operation that received the device.

#include <cstdint>

namespace Lora {

class DeviceRadioSettings {
public:
    virtual ~DeviceRadioSettings() = default;

    // The device's 32-bit DevAddr.
    virtual uint32_t GetDevAddr() const = 0;

    // Session RX1 datarate offset, RX2 datarate and RX2 frequency (Hz).
    virtual uint8_t GetRx1DatarateOffset() const = 0;
    virtual uint8_t GetRx2Datarate() const = 0;
    virtual uint32_t GetRx2Frequency() const = 0;

    // Session ping-slot datarate and frequency (Hz).
    virtual uint8_t GetPingSlotDatarate() const = 0;
    virtual uint32_t GetPingSlotFrequency() const = 0;
    // Stores a hopped ping-slot frequency in the session; returns it in MHz.
    virtual float SetPingSlotFrequency(uint32_t frequencyHz) = 0;

    // Downlink frequency (Hz) of the session channel that carries an uplink at
    // `uplinkHz` with `datarate`; 0 when the session names none.
    virtual uint32_t FindDownlinkFrequency(uint32_t uplinkHz, uint8_t datarate) const = 0;

    // Asks for a TxParamSetupReq with the next downlink (the device sent under
    // uplink dwell time below the plan's lowest datarate).
    virtual void RequestTxParamSetup() = 0;
    // Whether the device's downlinks are held to the downlink dwell time: its
    // session or its effective settings have it on.
    virtual bool DownlinkDwellTime() const = 0;
};

}  // namespace Lora
