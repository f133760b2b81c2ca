/*
 * Builds the AS923 channel plan on top of the shared dynamic-channel code. The As923 table
 * supplies the region's defaults. The constructor then applies the maxEIRP, dwelltimeUp and
 * lbtEnabled keys and builds the channel text. That text gets an extra 923.6 MHz channel only when
 * there is no array card, no listen-before-talk and no uplink dwell time. The dwelltimeDown key is
 * read again at each call, and it chooses the frame-size table, whether a frequency CFList is
 * sent, and the DR2 floor on RX1 downlinks.
 */
#include "Lora/ChannelPlan_AS923.h"

#include <algorithm>

#include "Lora/ConfigurationValue.h"
#include "Utilities/PlatformFlags.h"

namespace Lora {

namespace {

// DR0 to DR5 are 125 kHz SF12 to SF7, DR6 is 250 kHz SF7 and DR7 is FSK. Entries 8 to 15 are
// marked unused, so ModulationToDatarate never returns them, though DatarateToModulation still
// hands back their {125, 10}.
const DatarateEntry Datarates[16] = {
    {{125, 12}, true},  {{125, 11}, true},  {{125, 10}, true},  {{125, 9}, true},
    {{125, 8}, true},   {{125, 7}, true},   {{250, 7}, true},   {{0, FskSpreadingFactor}, true},
    {{125, 10}, false}, {{125, 10}, false}, {{125, 10}, false}, {{125, 10}, false},
    {{125, 10}, false}, {{125, 10}, false}, {{125, 10}, false}, {{125, 10}, false},
};

// Maximum PHYPayload under downlink dwell time (400 ms).
const uint8_t FrameSizesDwellTime[16] = {0, 0, 24, 66, 138, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0};

// In 100 Hz steps, before the offset.
const FrequencyRangeValue Grid[] = {{9231000, 9233000, 9232000}, {9233001, 9235000, 9234000}};

// Builds a radio-centre range whose bounds may each follow the AS923 offset. takenAs is 0, so a
// centre inside the range is used as it is.
constexpr RadioRange ShiftedRange(uint32_t low, bool lowShifted, uint32_t high, bool highShifted) {
    return RadioRange{{low, lowShifted}, {high, highShifted}, 0};
}

// maxFrameSize is null because ChannelTableByte picks between the dwell-time and European size
// tables itself. initialChannelMask 3 sets bits 0 and 1, the two default channels. The zero
// highPowerBand makes TxPowerForFrequency always start from 30 dBm before the TxPowerLimit cap.
// With no duty-cycle bands, DutyCycleBand returns 0 for every frequency. The two single-datarate
// channels sit at the shifted 923.6 MHz plus the DR6 or DR7 offset, and are added only when
// maxDatarate is above 5 or 6.
const DynamicRegion As923{
    .minTxPower = 2,
    .maxTxPower = 20,
    .maxDownlinkDatarate = 7,
    .maxRx1DatarateOffset = 7,
    .dutyCycleAlwaysEnabled = false,
    .initialChannelMask = 3,
    .defaultChannelCount = 2,
    .beaconDatarate = 3,
    .beaconFrequency = 923400000,
    .beaconLength = 17,
    .maxFrameSize = nullptr,
    .frequencyUnit = 100,
    .shiftedByAs923Offset = true,
    .defaultChannels = {923200000, 923400000, 0},
    .powerStep = PowerStepRule::TwoDb,
    .powerIndex = PowerIndexRule::TwoDbFromMax,
    .powerIndexLimit = 7,
    .downlinkPowerLimit = 30,
    .highPowerBand = {0, 0, 0},
    .highPowerBandOldCardPower = 0,
    .dutyCycleBands = nullptr,
    .dutyCycleBandCount = 0,
    .dutyCycleDefaultBand = 0,
    .datarates = Datarates,
    .otherDatarate = {125, 10},
    .reverseIgnoresBandwidth = false,
    .datarate6Reserved = false,
    .rx1Offsets = Rx1OffsetRule::UpwardOffsets,
    .joinRx2Datarate = 2,
    .joinRx2Frequency = 923200000,
    .defaultRx2Datarate = 2,
    .grid = Grid,
    .gridSize = 2,
    .radioKeys = {"frequencyAS", "frequencyAS2"},
    .roundCentresTo100kHz = false,
    .arrayCardLayout =
        {
            .rangesA = {ShiftedRange(922400000, false, 923600000, true)},
            .rangeCountA = 1,
            .rangesB = {ShiftedRange(915500000, true, 926800000, false)},
            .rangeCountB = 1,
            .radioBNeedsSecondRadio = false,
            .channelsA = Count(8),
            .channelsB = Count(8),
            .limitA = Count(8),
            .limitB = Count(14),
        },
    .otherCardLayout =
        {
            .rangesA = {ShiftedRange(915500000, false, 922600000, true),
                        ShiftedRange(924100000, true, 927500000, false)},
            .rangeCountA = 2,
            .rangesB = {ShiftedRange(915500000, false, 922600000, true),
                        ShiftedRange(924100000, true, 927500000, false)},
            .rangeCountB = 2,
            .radioBNeedsSecondRadio = true,
            .channelsA = Count(5),
            .channelsB = Count(5),
            .limitA = Count(8),
            .limitB = Count(13),
        },
    .singleDatarateChannels = {{5, 923600000, true, 6, 0x66}, {6, 923600000, true, 7, 0x77}},
    .singleDatarateChannelCount = 2,
};

// Added after the two default channels, so it counts toward each radio layout's list limits.
constexpr uint32_t LeadingChannel = 923600000;
// With a maxEIRP key the power range becomes maxEIRP - 14 to maxEIRP, e.g. 16 gives 2 to 16 dBm.
constexpr int32_t MaxEirpToMinPower = 14;
constexpr uint8_t RegionMaxEirp = 16;
constexpr int8_t DwellTimeMinDatarate = 2;
constexpr int8_t ListenBeforeTalkMaxDownlinkDatarate = 5;

}  // namespace

// The base constructor has already copied the table's powers and datarates. The keys below
// overwrite them, so they must come after it.
ChannelPlan_AS923::ChannelPlan_AS923(Json::Value& configuration) : ChannelPlan_DynamicChannels(configuration, As923) {
    defaultMaxEirp = RegionMaxEirp;
    const Json::Value maxEirp = LoraKey("maxEIRP");
    if (IsInt(maxEirp)) {
        maxTxPower = static_cast<int8_t>(maxEirp.asInt());
        minTxPower = static_cast<int8_t>(maxEirp.asInt() - MaxEirpToMinPower);
    }
    const int64_t dwellTimeUp = IntegerOr(LoraKey("dwelltimeUp"), 0);
    if (dwellTimeUp == 1) minDatarate = DwellTimeMinDatarate;
    const bool listenBeforeTalk = IsTrue(LoraKey("lbtEnabled"));
    if (listenBeforeTalk) maxDownlinkDatarate = ListenBeforeTalkMaxDownlinkDatarate;

    std::vector<uint32_t> leading;
    // For example, with no offset and none of the three conditions, the list starts 9232000,
    // 9234000, 9236000 (923.2, 923.4 and 923.6 MHz in 100 Hz units) before the radio channels.
    if (!PlatformFlags::ArrayCard && !listenBeforeTalk && dwellTimeUp == 0) {
        leading.push_back(Shifted(LeadingChannel) / frequencyUnit);
    }
    BuildChannelText(RadioChannelFrequencies(leading));
}

// The base call resets the limits from the configuration, so the DR2 floor is assigned afterwards
// to win over whatever it read.
void ChannelPlan_AS923::ReadDatarateLimits() {
    ChannelPlan_DynamicChannels::ReadDatarateLimits();
    if (IntegerOr(LoraKey("dwelltimeUp"), 0) == 1) minDatarate = DwellTimeMinDatarate;
}

// Without dwell time, DR2 allows 64 bytes. With dwell time it allows 24. Datarates above 15 give
// 0.
uint8_t ChannelPlan_AS923::ChannelTableByte(uint32_t datarate) const {
    if (datarate > 15) return 0;
    return DownlinkDwellTime() ? FrameSizesDwellTime[datarate] : FrameSizesEuropean[datarate];
}

bool ChannelPlan_AS923::DownlinkDwellTime() const {
    const Json::Value dwellTimeDown = LoraKey("dwelltimeDown");
    return !(IsInt(dwellTimeDown) && dwellTimeDown.asInt() == 0);
}

// Only an explicit dwelltimeDown of 1 suppresses the CFList. A missing or non-integer key reads as
// 0, so the CFList is still built.
bool ChannelPlan_AS923::BuildFrequencyCfList(uint8_t* joinAccept) const {
    if (IntegerOr(LoraKey("dwelltimeDown"), 0) == 1) return false;
    return ChannelPlan::BuildFrequencyCfList(joinAccept);
}

int32_t ChannelPlan_AS923::Rx1Datarate(DeviceRadioSettings* device, bool join, uint8_t uplinkDatarate) const {
    int32_t datarate = ChannelPlan_DynamicChannels::Rx1Datarate(device, join, uplinkDatarate);
    if (uplinkDatarate < minDatarate && IntegerOr(LoraKey("dwelltimeUp"), 0) == 1 && device != nullptr) {
        device->RequestTxParamSetup();
    }
    // The second max makes the minimum win if maxDownlinkDatarate was set below
    // minDownlinkDatarate.
    datarate = std::max<int32_t>(datarate, minDownlinkDatarate);
    datarate = std::min<int32_t>(datarate, maxDownlinkDatarate);
    datarate = std::max<int32_t>(datarate, minDownlinkDatarate);
    // Caps at DR5 whatever the upper limit: e.g. uplink DR5 with offset 7 gives 5 + 7 - 5 = 7 in
    // the base, which becomes 5 here.
    datarate = datarate > 4 ? 5 : datarate;
    // Under downlink dwell time no answer may last over 400 ms: DR2 at least.
    // A join accept keeps the uplink's datarate.
    const bool dwellTime = device != nullptr ? device->DownlinkDwellTime() : DownlinkDwellTime();
    if (!join && dwellTime) datarate = std::max<int32_t>(datarate, DwellTimeMinDatarate);
    return datarate;
}

}  // namespace Lora
