#pragma once
// The shared implementation of the fixed-channel regions US915 and AU915: 64
// uplink channels of 125 kHz, 8 of 500 kHz and 8 downlink channels of 500 kHz
// from 923.3 MHz in 600 kHz steps. The gateway listens on one 8-channel
// sub-band (two with a second radio); the plan keeps a 72-channel mask and
// sends it in LinkADRReq and in the join accept's channel-mask CFList. Each
// region is one FixedRegion table.

#include <cstdint>
#include <string>

#include "Lora/ChannelPlan.h"

namespace Lora {

struct FixedRegion {
    int8_t minTxPower;
    int8_t maxTxPower;
    int8_t maxDatarate;
    int8_t maxRx1DatarateOffset;
    int32_t snrOffset;
    uint8_t beaconLength;
    const uint8_t* maxFrameSize;       // 16 entries
    const DatarateEntry* datarates;    // 16 entries
    Modulation otherDatarate;          // datarates above 15
    uint8_t uplinkOnlyDatarate;        // 500 kHz SF8, an uplink datarate only
    uint32_t firstUplinkChannel;       // Hz of 125 kHz channel 0
    uint32_t first500kHzChannel;       // Hz of 500 kHz channel 64
    int32_t rx1DatarateStep;           // RX1 datarate = uplink datarate + step - offset
    bool limitEirpTo36;                // downlink power plus antenna gain at most 36 dBm
};

class ChannelPlan_FixedChannels : public ChannelPlan {
public:
    // The 16-channel block of the sub-band (ChMaskCntl) and its mask; when
    // the mask enables none of that block's channels, the first block that
    // has some.
    void GetLinkAdrChannelMask(uint8_t out[3]) const override;
    int8_t LowerTxPower(int32_t power) const override;
    uint8_t TxPowerForFrequency(uint32_t frequency) const override;
    // A text shorter than 20 characters selects the configured sub-band;
    // otherwise characters 2-3 are the 500 kHz mask and characters 4 on the
    // 64-bit mask of the 125 kHz channels (hex, most significant first). A
    // mask that enables no channel is logged and the sub-band taken instead.
    void SetChannelMask(const std::string& mask) override;
    // Word 0: channels 0-31, 1: 32-63, 2: 64-71; any other index 0.
    uint32_t GetChannelMask(uint32_t index) const override;
    // The region's own ADR limits stay: these plans do not take the keys.
    void ReadDatarateLimits() override {}
    uint8_t TxPowerIndex(int32_t power) const override;
    // Also accepts a downlink channel index (0..8) in place of a frequency.
    uint32_t Rx1Frequency(uint32_t uplinkFrequency) const override;
    uint32_t DutyCycleBand(uint32_t frequency) const override;
    Modulation DatarateToModulation(uint8_t datarate) const override;
    uint8_t ModulationToDatarate(Modulation modulation, bool uplink) const override;
    uint32_t JoinAcceptSize() const override;
    DownlinkWindowParameters DownlinkWindow(DeviceRadioSettings* device, bool join, uint32_t uplinkFrequency,
                                            uint8_t uplinkDatarate, uint8_t window) const override;
    uint8_t DefaultRx2Datarate() const override;
    bool BuildChannelMaskCfList(uint8_t* joinAccept) const override;
    // Hops the device's ping slot over the 8 beacon channels by beacon
    // period and DevAddr when `pingSlotFreqHop` is set. Nothing while the
    // beacon interval is 0 (beacon off).
    void HoppingFrequency(DeviceRadioSettings& device, uint32_t gpsSeconds) const override;
    uint32_t NearestChannelFrequency(uint32_t frequency) const override;

    // Enables the 8 channels and the 500 kHz channel of sub-band `subBand`
    // (1..8), and with a second radio those of `frequencySubBand2`. A
    // sub-band outside 1..8 enables nothing.
    void SetSubBand(uint8_t subBand);

    uint16_t ChannelMask500() const { return channelMask500; }
    uint32_t ChannelMaskHigh() const { return channelMaskHigh; }
    uint32_t ChannelMaskLow() const { return channelMaskLow; }

protected:
    ChannelPlan_FixedChannels(Json::Value& configuration, const FixedRegion& region);

private:
    bool IsPublicNetwork() const;
    // The 16 mask bits of 125 kHz channels 16 x block .. 16 x block + 15.
    uint32_t BlockMask(uint32_t block) const;

    const FixedRegion& region;
    uint16_t channelMask500 = 1;
    uint32_t channelMaskHigh = 0;
    uint32_t channelMaskLow = 0xFF;
};

}  // namespace Lora
