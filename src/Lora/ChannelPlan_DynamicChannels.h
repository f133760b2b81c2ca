#pragma once
// The shared implementation of the regions whose uplink channels are a few
// default channels plus extra channels announced in the join accept's
// frequency CFList, with a 16-bit LinkADRReq channel mask: EU868, IN865,
// KR920, RU864, AS923 and ISM2400. Each region is one DynamicRegion table; the
// regional classes only pick their table and add what no table can say.

#include <cstdint>
#include <string>
#include <vector>

#include "Lora/ChannelPlan.h"

namespace Lora {

// An inclusive frequency bound in Hz; `shifted` bounds move with the AS923
// frequency offset.
struct FrequencyBound {
    uint32_t hz;
    bool shifted;
};

// A range of radio centre frequencies. A centre inside it is used as `takenAs`
// when that is not 0.
struct RadioRange {
    FrequencyBound low;
    FrequencyBound high;
    uint32_t takenAs;
};

// A count that becomes `exceptionValue` when radio `exceptionRadio` (1 = A,
// 2 = B; 0 = no exception) is used with its centre exactly at `exceptionHz`.
struct RadioCount {
    uint8_t value;
    uint8_t exceptionRadio;
    uint32_t exceptionHz;
    uint8_t exceptionValue;
};

// Which radio centres feed the channel list, and how many channels each adds.
struct RadioLayout {
    RadioRange rangesA[2];
    uint8_t rangeCountA;
    RadioRange rangesB[2];
    uint8_t rangeCountB;
    bool radioBNeedsSecondRadio;
    RadioCount channelsA;
    RadioCount channelsB;
    RadioCount limitA;  // list size after radio A's channels
    RadioCount limitB;  // list size after both radios' channels
};

// A single-datarate channel appended after the regular ones when the
// `maxDatarate` key is above `aboveMaxDatarate`.
struct SingleDatarateChannel {
    uint8_t aboveMaxDatarate;
    uint32_t baseHz;
    bool shifted;             // + the AS923 frequency offset
    uint8_t offsetDatarate;   // 6: + the DR6 offset, 7: + the DR7 offset, 0: none
    uint8_t drRange;
};

struct FrequencyRangeValue {
    uint32_t low;
    uint32_t high;
    uint32_t value;
};

enum class PowerStepRule : uint8_t {
    European,  // 20 -> 14, else 3 dB down
    TwoDb,     // 2 dB down
};

enum class PowerIndexRule : uint8_t {
    European,        // >= 20: 0, else min(|17 - power| / 3, 5)
    TwoDbFromMax,    // > max: 0, else min((max - power) / 2, limit)
};

enum class Rx1OffsetRule : uint8_t {
    Standard,       // offsets 0..5 step the datarate down
    UpwardOffsets,  // offsets 6 and 7 step it up by 1 and 2
};

// Table-writing helpers.
constexpr RadioRange Range(uint32_t low, uint32_t high, uint32_t takenAs = 0) {
    return RadioRange{{low, false}, {high, false}, takenAs};
}
constexpr RadioCount Count(uint8_t value) { return RadioCount{value, 0, 0, 0}; }
constexpr RadioCount CountUnless(uint8_t value, uint8_t radio, uint32_t hz, uint8_t exceptionValue) {
    return RadioCount{value, radio, hz, exceptionValue};
}

// Tables shared by several regions.
extern const DatarateEntry EuropeanDatarates[16];  // EU868 and RU864
extern const uint8_t FrameSizesEuropean[16];       // EU868, IN865, RU864 (and AS923 without dwell time)
extern const uint8_t FrameSizesKr920[16];
extern const uint8_t FrameSizesIsm2400[16];

struct DynamicRegion {
    int8_t minTxPower;
    int8_t maxTxPower;
    int8_t maxDownlinkDatarate;
    int8_t maxRx1DatarateOffset;
    bool dutyCycleAlwaysEnabled;
    uint32_t initialChannelMask;
    uint8_t defaultChannelCount;
    uint8_t beaconDatarate;
    uint32_t beaconFrequency;  // Hz, before the AS923 offset
    uint8_t beaconLength;
    const uint8_t* maxFrameSize;  // 16 entries
    uint32_t frequencyUnit;
    bool shiftedByAs923Offset;  // default channels, beacon, grid and join RX2 move
    uint32_t defaultChannels[3];  // Hz

    PowerStepRule powerStep;
    PowerIndexRule powerIndex;
    uint8_t powerIndexLimit;
    int8_t downlinkPowerLimit;  // dBm, outside the high-power band
    FrequencyRangeValue highPowerBand;  // value: dBm; 0..0 = none
    int8_t highPowerBandOldCardPower;

    const FrequencyRangeValue* dutyCycleBands;
    uint8_t dutyCycleBandCount;
    uint32_t dutyCycleDefaultBand;

    const DatarateEntry* datarates;  // 16 entries
    Modulation otherDatarate;        // datarates above 15
    bool reverseIgnoresBandwidth;  // ModulationToDatarate matches the SF only
    bool datarate6Reserved;        // a computed datarate 6 becomes 5

    Rx1OffsetRule rx1Offsets;
    uint8_t joinRx2Datarate;
    uint32_t joinRx2Frequency;  // Hz, before the AS923 offset
    uint8_t defaultRx2Datarate;

    const FrequencyRangeValue* grid;  // NearestChannelFrequency, in 100 Hz
    uint8_t gridSize;

    const char* radioKeys[2];
    bool roundCentresTo100kHz;
    RadioLayout arrayCardLayout;
    RadioLayout otherCardLayout;

    SingleDatarateChannel singleDatarateChannels[2];
    uint8_t singleDatarateChannelCount;
};

class ChannelPlan_DynamicChannels : public ChannelPlan {
public:
    void GetLinkAdrChannelMask(uint8_t out[3]) const override;
    int8_t LowerTxPower(int32_t power) const override;
    uint8_t DatarateFromSnr(int32_t snr) const override;
    uint8_t TxPowerForFrequency(uint32_t frequency) const override;
    void SetChannelMask(const std::string& mask) override;
    uint8_t TxPowerIndex(int32_t power) const override;
    uint32_t Rx1Frequency(uint32_t uplinkFrequency) const override;
    uint32_t DutyCycleBand(uint32_t frequency) const override;
    Modulation DatarateToModulation(uint8_t datarate) const override;
    uint8_t ModulationToDatarate(Modulation modulation, bool uplink) const override;
    uint32_t JoinAcceptSize() const override;
    DownlinkWindowParameters DownlinkWindow(DeviceRadioSettings* device, bool join, uint32_t uplinkFrequency,
                                            uint8_t uplinkDatarate, uint8_t window) const override;
    uint8_t DefaultRx2Datarate() const override;
    uint32_t NearestChannelFrequency(uint32_t frequency) const override;
    // Without a `maxDatarate` key (or one that is no integer) the highest ADR
    // datarate is 5. Also rebuilds the single-datarate channels, which follow
    // the key.
    void ReadDatarateLimits() override;

    // The AS923 frequency offset this plan was built with (Hz).
    int32_t As923Offset() const { return as923Offset; }

protected:
    // Reads the offsets in force (ChannelPlanFactory.h) and sets the table's
    // constructor values. The regional constructor then builds the channel
    // text with BuildChannelText.
    ChannelPlan_DynamicChannels(Json::Value& configuration, const DynamicRegion& region);

    // The default channels followed by the radio channels that the layout
    // of the card selects; `leading` channels go between the two.
    std::vector<uint32_t> RadioChannelFrequencies(const std::vector<uint32_t>& leading) const;
    // Records, channel mask and extra channel count of `frequencies` (in
    // FrequencyUnit steps), then the single-datarate channels.
    void BuildChannelText(const std::vector<uint32_t>& frequencies);

    // The RX1 datarate for an uplink datarate (`device` may be null).
    virtual int32_t Rx1Datarate(DeviceRadioSettings* device, bool join, uint8_t uplinkDatarate) const;
    // The highest ADR datarate of a configuration without `maxDatarate`.
    void TakeUnconfiguredMaxDatarate();
    // Raised to the lowest and lowered to the highest downlink datarate.
    int32_t ClampDownlinkDatarate(int32_t datarate) const;
    uint32_t Shifted(uint32_t hz) const;

    const DynamicRegion& region;
    // The channels BuildChannelText was given, in FrequencyUnit steps.
    std::vector<uint32_t> regularChannels;
    int32_t as923Offset;
    int32_t dr6Offset;
    int32_t dr7Offset;
};

}  // namespace Lora
