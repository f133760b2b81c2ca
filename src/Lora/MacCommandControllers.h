#pragma once
// The per-device controllers of the network-originated MAC commands other
// than LinkADRReq (AdaptiveDataRateController.h). Each device holds one of
// each; all calls happen under the device's lock.

#include <cstdint>

#include "Lora/OptionController.h"

// A controller whose SetValue writes the low `valueBytes` bytes of the value
// after the CID, least significant first.
class ValueOptionController : public OptionController {
public:
    void SetValue(uint32_t value) override;

protected:
    ValueOptionController(uint8_t cid, uint16_t length, uint8_t valueBytes);

private:
    const uint8_t valueBytes;
};

// LinkCheckAns (0x02): Margin and GwCnt of the gateways that received the
// uplink that carried LinkCheckReq.
class LinkCheckController final : public OptionController {
public:
    LinkCheckController();

    // Byte 1: best margin in dB; byte 2: the gateway count, at most 255.
    void Refresh() override;
    // One gateway's copy of the uplink (its counter, bandwidth kHz,
    // spreading factor, SNR in tenths of dB); marks the answer pending.
    void AddReception(uint32_t counter, int32_t bandwidth, int32_t spreadingFactor, int16_t snr);

    int16_t BestMargin() const { return bestMargin; }
    uint16_t GatewayCount() const { return gatewayCount; }

private:
    uint32_t counter = UINT32_MAX;
    int16_t bestMargin = INT16_MIN;
    uint16_t gatewayCount = 0;
};

// DutyCycleReq (0x04): MaxDutyCycle.
class DutyCycleController final : public ValueOptionController {
public:
    DutyCycleController();
    void Refresh() override;
};

// RXParamSetupReq (0x05): DLsettings and the RX2 frequency (3 bytes).
class RxParamSetupController final : public ValueOptionController {
public:
    RxParamSetupController();
    // DLsettings 0 and the configured RX2 frequency in the plan's frequency
    // unit (100 Hz; 200 Hz at 2.4 GHz).
    void Refresh() override;
    void SetValue(uint32_t value) override;
    // The device refused the request now in the payload; a request of the
    // same value is then not sent again (it would be refused again).
    void MarkRefused();
    bool IsRefused(uint32_t value) const;

private:
    bool refused = false;
    uint32_t refusedValue = 0;
};

// DevStatusReq (0x06): no fields.
class DeviceStatusRequester final : public OptionController {
public:
    DeviceStatusRequester();
    void Refresh() override;
};

// NewChannelReq (0x07): ChIndex, Freq (3), DrRange.
class UplinkChannelController final : public OptionController {
public:
    UplinkChannelController();
    void Refresh() override;
    // `source`: the 5 bytes after the CID.
    void SetChannel(const uint8_t* source) override;
};

// RXTimingSetupReq (0x08): the RX1 delay in seconds.
class RxTimingSetupController final : public ValueOptionController {
public:
    RxTimingSetupController();
    void Refresh() override;
};

// TxParamSetupReq (0x09): EIRP_DwellTime.
class TxParamSetupController final : public ValueOptionController {
public:
    TxParamSetupController();
    // From the channel plan's dwell times and maximum EIRP (the configured
    // `dwelltimeDown`, `dwelltimeUp` and `maxEIRP`, else the region's).
    void Refresh() override;
    // EIRP_DwellTime of the given dwell times and the MaxEIRP index of the
    // first table entry of at least `maxEirp` dBm.
    void SetSettings(bool downlinkDwellTime, bool uplinkDwellTime, uint8_t maxEirp);
};

// DlChannelReq (0x0A): ChIndex, Freq (3).
class DownlinkChannelController final : public OptionController {
public:
    DownlinkChannelController();
    void Refresh() override;
    // `source`: the 4 bytes after the CID.
    void SetChannel(const uint8_t* source) override;
};

// DeviceTimeAns (0x0D): GPS seconds (4) and the fraction of the second in
// units of 1/256 s.
class DeviceTimeController final : public OptionController {
public:
    DeviceTimeController();
    void Refresh() override;
    // The current GPS time less `value` milliseconds.
    void SetValue(uint32_t value) override;
    // A GPS time in milliseconds since the GPS epoch.
    void SetGpsTimeMs(uint64_t gpsMs);
};

// PingSlotInfoAns (0x10): no fields (SetValue writes byte 1, beyond the
// length).
class PingSlotInfoController final : public ValueOptionController {
public:
    PingSlotInfoController();
    void Refresh() override;
};

// PingSlotChannelReq (0x11): Frequency (3) and DR.
class PingSlotChannelController final : public ValueOptionController {
public:
    PingSlotChannelController();
    void Refresh() override;
    void SetValue(uint32_t value) override;
};

// BeaconFreqReq (0x13): Frequency (3).
class BeaconFrequencyController final : public ValueOptionController {
public:
    BeaconFrequencyController();
    void Refresh() override;
    void SetValue(uint32_t value) override;
};

// The proprietary ping answer (0x80): RSSI (2) and SNR (2).
class PingController final : public OptionController {
public:
    PingController();
    void Refresh() override;
    // A ping answer arrived: stores its RSSI and SNR and marks it pending.
    void SetResponse(int16_t rssi, int16_t snr);

private:
    int16_t rssi = 0;
    int16_t snr = 0;
};
