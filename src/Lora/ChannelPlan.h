#pragma once
// The regional channel plan: every rule of the LoRaWAN regional parameters
// that the server needs (datarates and their modulations, transmit power
// steps, receive windows, duty-cycle bands, default and extra uplink channels,
// the join-accept CFList, beacon and ping-slot channels).
//
// One plan serves the whole process (CurrentChannelPlan, ChannelPlanFactory.h).
// It is complete when its constructor returns; afterwards only start-up
// changes it (SetChannelMask, ReadDatarateLimits, the setters), before any
// worker thread runs, so every thread reads it without a lock. Operations that
// read configuration keys at run time take a copy of the key under
// ConfigurationMutex().
//
// Frequencies are unsigned 32-bit Hz, except NearestChannelFrequency and the
// channel text, which count in FrequencyUnit() steps (100 Hz; ISM2400 200 Hz).

#include <json/json.h>

#include <cstdint>
#include <string>

#include "Lora/DeviceRadioSettings.h"
#include "Lora/Modulation.h"

namespace Lora {

// Offsets in a join accept: the CFList starts after MHDR, JoinNonce, NetID,
// DevAddr, DLSettings and RxDelay. A buffer handed to the CFList builders holds
// at least JoinAcceptBufferSize bytes.
constexpr uint32_t JoinAcceptCfListOffset = 13;
constexpr uint32_t CfListLength = 16;
constexpr uint32_t JoinAcceptBufferSize = 33;

// Width of one uplink channel record of the channel text, in hex characters.
constexpr uint32_t ChannelRecordWidth = 10;
// Extra channels a frequency CFList can announce.
constexpr uint32_t CfListChannelCapacity = 5;

// Receive windows.
constexpr uint8_t WindowRx1 = 1;
constexpr uint8_t WindowRx2 = 2;
constexpr uint8_t WindowPingSlot = 3;
constexpr uint8_t WindowRx2ClassC = 4;
// A window the server starts itself (class B ping slot, class C, multicast).
constexpr bool IsClassBcWindow(uint8_t window) { return window == WindowPingSlot || window == WindowRx2ClassC; }

struct DownlinkWindowParameters {
    uint8_t window = 0;          // 1 RX1, 2 and 4 RX2, 3 class B ping slot
    uint32_t frequency = 0;      // Hz; 0 for an invalid window
    uint32_t bandwidth = 125;    // kHz
    uint32_t spreadingFactor = 12;  // 13 = FSK
};

class ChannelPlan {
public:
    // `configuration` is the configuration document the plan reads its keys
    // from; it must outlive the plan.
    explicit ChannelPlan(Json::Value& configuration);
    virtual ~ChannelPlan();
    ChannelPlan(const ChannelPlan&) = delete;
    ChannelPlan& operator=(const ChannelPlan&) = delete;

    // Writes ChMask (2 bytes, low byte first) and the Redundancy byte of a
    // LinkADRReq into `out`.
    virtual void GetLinkAdrChannelMask(uint8_t out[3]) const = 0;
    // One ADR power step below `power` (dBm), never below MinTxPower().
    virtual int8_t LowerTxPower(int32_t power) const = 0;
    // The uplink datarate an SNR (tenths of dB) supports, within
    // MinDatarate()..MaxDatarate().
    virtual uint8_t DatarateFromSnr(int32_t snr) const;
    // Downlink transmit power (dBm) on a frequency, never above the process
    // power cap (TxPowerLimit) and never below 0.
    virtual uint8_t TxPowerForFrequency(uint32_t frequency) const = 0;
    // Stores the configured channel mask: the text read as 4 hex bytes, most
    // significant first, right-aligned.
    virtual void SetChannelMask(const std::string& mask);
    // The 32-bit channel-mask word `index` (only the 72-channel plans have
    // more than one word).
    virtual uint32_t GetChannelMask(uint32_t index) const;
    // The LinkADRReq TXPower index of a power in dBm.
    virtual uint8_t TxPowerIndex(int32_t power) const = 0;
    virtual uint32_t Rx1Frequency(uint32_t uplinkFrequency) const = 0;
    // Duty-cycle band of a frequency; 0 = none.
    virtual uint32_t DutyCycleBand(uint32_t frequency) const = 0;
    virtual Modulation DatarateToModulation(uint8_t datarate) const = 0;
    // The datarate of a modulation; 0 for a pair the region does not use.
    // `uplink` matters to the 72-channel plans only.
    virtual uint8_t ModulationToDatarate(Modulation modulation, bool uplink) const = 0;
    // Payload length the join-accept scheduler uses for its airtime.
    virtual uint32_t JoinAcceptSize() const = 0;
    // The frequency and modulation of a receive window for an uplink.
    // `device` may be null (the configured defaults are used). An unknown
    // window logs an error and gives frequency 0.
    virtual DownlinkWindowParameters DownlinkWindow(DeviceRadioSettings* device, bool join,
                                                    uint32_t uplinkFrequency, uint8_t uplinkDatarate,
                                                    uint8_t window) const = 0;
    virtual uint8_t DefaultRx2Datarate() const = 0;
    // Maximum PHYPayload length at a datarate; 0 when the datarate is unused.
    virtual uint8_t ChannelTableByte(uint32_t datarate) const;
    // Writes the frequency CFList into a join accept (JoinAcceptBufferSize
    // bytes); false, with nothing written, when the plan has none.
    virtual bool BuildFrequencyCfList(uint8_t* joinAccept) const;
    // The plan's uplink channel text (empty for the 72-channel plans).
    virtual std::string LoadChannelList() const;
    // The channels a join accept cannot carry (records 8 and beyond).
    virtual std::string ExtraChannelText() const;
    // The frequency CFList as 32 hex digits; empty when the plan has none.
    virtual std::string FrequencyCfListHex() const;
    // Writes a channel-mask CFList into a join accept; false when the plan
    // has none.
    virtual bool BuildChannelMaskCfList(uint8_t* joinAccept) const;
    virtual uint32_t PingSlotFrequency() const;
    // The dwell-time limits the plan's size tables assume: the `dwelltimeDown`
    // and `dwelltimeUp` keys (non-zero = on) or, without them, the region's.
    virtual bool DownlinkDwellTime() const;
    bool UplinkDwellTime() const;
    // The maximum EIRP in dBm: the `maxEIRP` key, else the region's.
    uint8_t MaxEirp() const;
    // Sets the device's hopped ping-slot frequency for a GPS time in seconds
    // (0 = now). Nothing for plans with a fixed ping-slot frequency.
    virtual void HoppingFrequency(DeviceRadioSettings& device, uint32_t gpsSeconds) const;
    // Snaps a frequency (FrequencyUnit steps) to the region's channel grid;
    // 0 when the region has no channel there.
    virtual uint32_t NearestChannelFrequency(uint32_t frequency) const = 0;

    // The first DefaultChannelCount() channel records, and with `extra` the
    // ExtraChannelCount() records after them.
    std::string DefaultChannelText(bool extra) const;

    // Takes the ADR datarate limits, and what else the plan derives from
    // them, from the `minDatarate` and `maxDatarate` keys, as the constructor
    // does. Start-up calls it again once the radio defaults have completed
    // those keys: a configuration without them then adapts datarates as one
    // with the defaults written out.
    virtual void ReadDatarateLimits();

    int8_t MinTxPower() const { return minTxPower; }
    int8_t MaxTxPower() const { return maxTxPower; }
    int8_t MinDatarate() const { return minDatarate; }
    int8_t MaxDatarate() const { return maxDatarate; }
    int8_t MinDownlinkDatarate() const { return minDownlinkDatarate; }
    int8_t MaxDownlinkDatarate() const { return maxDownlinkDatarate; }
    int8_t MaxRx1DatarateOffset() const { return maxRx1DatarateOffset; }
    uint8_t FrequencySubBand() const { return frequencySubBand; }
    uint16_t DatarateStep() const { return datarateStep; }
    int32_t SnrOffset() const { return snrOffset; }
    bool UsesFrequencyCfList() const { return usesFrequencyCfList; }
    bool DutyCycleEnabled() const { return dutyCycleEnabled; }
    bool HopsBeaconFrequency() const { return hopsBeaconFrequency; }
    uint32_t ChannelMask() const { return channelMask; }
    uint8_t BeaconDatarate() const { return beaconDatarate; }
    uint32_t BeaconFrequency() const { return beaconFrequency; }
    uint8_t BeaconChannelCount() const { return beaconChannelCount; }
    uint8_t BeaconLength() const { return beaconLength; }
    uint8_t DefaultChannelCount() const { return defaultChannelCount; }
    uint8_t ExtraChannelCount() const { return extraChannelCount; }
    // Hz per step of the channel text and of over-the-air frequency fields.
    uint32_t FrequencyUnit() const { return frequencyUnit; }

    void SetMinTxPower(int8_t value) { minTxPower = value; }
    void SetMaxTxPower(int8_t value) { maxTxPower = value; }
    void SetMinDatarate(int8_t value) { minDatarate = value; }
    void SetMaxDatarate(int8_t value) { maxDatarate = value; }
    void SetMinDownlinkDatarate(int8_t value) { minDownlinkDatarate = value; }
    void SetMaxDownlinkDatarate(int8_t value) { maxDownlinkDatarate = value; }
    void SetMaxRx1DatarateOffset(int8_t value) { maxRx1DatarateOffset = value; }
    void SetFrequencySubBand(uint8_t value) { frequencySubBand = value; }
    void SetDatarateStep(uint16_t value) { datarateStep = value; }

protected:
    // A key of the configuration's `lora` (or another) section, copied.
    Json::Value LoraKey(const char* key) const;
    Json::Value SectionKey(const char* section, const char* key) const;
    Json::Value& Configuration() const { return configuration_; }

    // The ping-slot window (3) for a device, or from the configured defaults.
    DownlinkWindowParameters PingSlotWindow(const DeviceRadioSettings* device) const;
    // The result of an unknown window: ERROR "invalid window %d", frequency 0.
    static DownlinkWindowParameters InvalidWindow(uint8_t window);
    // Bandwidth and spreading factor of `datarate` copied into `parameters`.
    void ApplyModulation(DownlinkWindowParameters& parameters, uint8_t datarate) const;

    int8_t minTxPower = 0;
    int8_t maxTxPower = 0;
    int8_t minDatarate = 0;
    int8_t maxDatarate = 0;
    int8_t minDownlinkDatarate = 0;
    int8_t maxDownlinkDatarate = 0;
    int8_t maxRx1DatarateOffset = 5;
    uint8_t frequencySubBand = 0;
    uint16_t datarateStep = 30;
    int32_t snrOffset = 200;
    bool usesFrequencyCfList = false;
    bool dutyCycleEnabled = false;
    bool hopsBeaconFrequency = false;
    const uint8_t* maxFrameSizeTable = nullptr;  // 16 entries, or null
    uint32_t channelMask = 7;
    uint8_t beaconDatarate = 0;
    uint32_t beaconFrequency = 0;
    uint8_t beaconChannelCount = 0;
    uint8_t beaconLength = 0;
    uint8_t defaultChannelCount = 3;
    uint8_t extraChannelCount = 5;
    // The region's maximum EIRP in dBm; 0 = MaxTxPower().
    uint8_t defaultMaxEirp = 0;
    std::string channelText;
    uint32_t frequencyUnit = 100;

private:
    Json::Value& configuration_;
};

}  // namespace Lora
