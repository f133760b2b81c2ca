/*
 * Implements the region-independent parts of the plan: reading the ADR datarate limits,
 * dwell-time, EIRP and duty-cycle keys from the `lora` section, mapping an SNR to a datarate, and
 * building the frequency CFList from the hex channel text. The protected fields (channel text,
 * frame-size table, datarate step, SNR offset) are read as they stand whenever a method runs.
 * Several methods lean on pure virtuals: ApplyModulation, and through it PingSlotWindow, depend on
 * the region's DatarateToModulation.
 */
#include "Lora/ChannelPlan.h"

#include <cstring>

#include "Lora/ConfigurationValue.h"
#include "Utilities/HexCodec.h"
#include "Vdr/Logger.h"

namespace Lora {

namespace {

// A whole CFList and the MIC room behind it are cleared before it is written.
constexpr uint32_t FrequencyCfListClearedBytes = 19;

}  // namespace

ChannelPlan::ChannelPlan(Json::Value& configuration) : configuration_(configuration) {
    // Called by qualified name: while the base is being constructed, a derived override cannot be
    // reached from here anyway.
    ChannelPlan::ReadDatarateLimits();
    dutyCycleEnabled = IsTrue(LoraKey("dutyCycleEnabled"));
}

void ChannelPlan::ReadDatarateLimits() {
    // A missing or non-integer key gives 0, so with neither key both limits are 0 and
    // DatarateFromSnr returns 0 until the limits are read again.
    minDatarate = static_cast<int8_t>(IntegerOr(LoraKey("minDatarate"), 0));
    maxDatarate = static_cast<int8_t>(IntegerOr(LoraKey("maxDatarate"), 0));
}

ChannelPlan::~ChannelPlan() = default;

Json::Value ChannelPlan::LoraKey(const char* key) const { return ConfigurationValue(configuration_, "lora", key); }

bool ChannelPlan::DownlinkDwellTime() const { return IntegerOr(LoraKey("dwelltimeDown"), 0) != 0; }

bool ChannelPlan::UplinkDwellTime() const { return IntegerOr(LoraKey("dwelltimeUp"), 0) != 0; }

uint8_t ChannelPlan::MaxEirp() const {
    const Json::Value configured = LoraKey("maxEIRP");
    // Only the low byte of the key is kept: 300 becomes 44.
    if (IsInt(configured)) return static_cast<uint8_t>(configured.asInt() & 0xFF);
    if (defaultMaxEirp != 0) return defaultMaxEirp;
    return static_cast<uint8_t>(maxTxPower > 0 ? maxTxPower : 0);
}

Json::Value ChannelPlan::SectionKey(const char* section, const char* key) const {
    return ConfigurationValue(configuration_, section, key);
}

uint8_t ChannelPlan::DatarateFromSnr(int32_t snr) const {
    // Truncating division, then clamping. With the defaults (offset 200, step 30), an SNR of 85
    // gives 285 / 30 = 9, which is then capped at maxDatarate. A step of 0 gives quotient 0.
    int32_t quotient = datarateStep == 0 ? 0 : (snr + snrOffset) / static_cast<int32_t>(datarateStep);
    if (quotient < 0) quotient = 0;
    int8_t datarate = static_cast<int8_t>(static_cast<uint8_t>(quotient & 0xFF));
    // The maximum is applied before the minimum, so if minDatarate exceeds maxDatarate the minimum
    // wins.
    if (datarate > maxDatarate) datarate = maxDatarate;
    if (datarate < minDatarate) datarate = minDatarate;
    return static_cast<uint8_t>(datarate);
}

void ChannelPlan::SetChannelMask(const std::string& mask) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    HexToBytes(mask, bytes, sizeof bytes, true);
    channelMask = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                  (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// The index is ignored, because this plan holds a single mask word.
uint32_t ChannelPlan::GetChannelMask(uint32_t) const { return channelMask; }

uint8_t ChannelPlan::ChannelTableByte(uint32_t datarate) const {
    // A datarate above 15 or an absent table reads as unused (0).
    if (datarate > 15 || maxFrameSizeTable == nullptr) return 0;
    return maxFrameSizeTable[datarate];
}

bool ChannelPlan::BuildFrequencyCfList(uint8_t* joinAccept) const {
    if (!usesFrequencyCfList) return false;
    const size_t defaultCharacters = static_cast<size_t>(defaultChannelCount) * ChannelRecordWidth;
    // The text must hold at least the default records, since the extra records start right after
    // them.
    if (channelText.size() < defaultCharacters) return false;
    // Clears bytes 13 to 31 of the buffer. Slots that are skipped or never reached stay zero, and
    // so does the trailing CFListType byte (0 = frequency list).
    memset(joinAccept + JoinAcceptCfListOffset, 0, FrequencyCfListClearedBytes);
    // A partial trailing record is dropped by the division. For example, 100 characters with 3
    // default channels give 7 extra records, which the cap reduces to 5.
    size_t announced = channelText.size() / ChannelRecordWidth - defaultChannelCount;
    if (announced > CfListChannelCapacity) announced = CfListChannelCapacity;
    for (size_t i = 0; i < announced; ++i) {
        const std::string record =
            channelText.substr((defaultChannelCount + i) * ChannelRecordWidth, ChannelRecordWidth);
        // Only channels whose highest datarate is 5 are announced; the others
        // (250 kHz, FSK) keep their place with a zero frequency.
        if (record[8] != '5') continue;
        // Characters 2 to 7 of a record are the 6 hex digits of the frequency (FrequencyUnit
        // steps). They fill the 3-byte slot of extra channel i.
        HexToBytes(record.substr(2, 6), joinAccept + JoinAcceptCfListOffset + 3 * i, 3, false);
    }
    return true;
}

std::string ChannelPlan::LoadChannelList() const { return channelText; }

std::string ChannelPlan::ExtraChannelText() const {
    // 8 records = 80 characters. Text of that length or shorter has nothing beyond the join
    // accept.
    const size_t joinAcceptCharacters = 8 * ChannelRecordWidth;
    if (channelText.size() <= joinAcceptCharacters) return std::string();
    return channelText.substr(joinAcceptCharacters);
}

std::string ChannelPlan::FrequencyCfListHex() const {
    // A zeroed scratch join accept; only its CFList part is rendered, 16 bytes as 32 hex digits.
    uint8_t scratch[JoinAcceptBufferSize] = {};
    if (!BuildFrequencyCfList(scratch)) return std::string();
    return BytesToHex(scratch + JoinAcceptCfListOffset, CfListLength, true, 0);
}

bool ChannelPlan::BuildChannelMaskCfList(uint8_t*) const { return false; }

uint32_t ChannelPlan::PingSlotFrequency() const { return beaconFrequency; }

void ChannelPlan::HoppingFrequency(DeviceRadioSettings&, uint32_t) const {}

std::string ChannelPlan::DefaultChannelText(bool extra) const {
    size_t records = defaultChannelCount;
    if (extra) records += extraChannelCount;
    // With 3 default and 5 extra records this takes 80 characters. A shorter text just yields all
    // it has.
    return channelText.substr(0, records * ChannelRecordWidth);
}

DownlinkWindowParameters ChannelPlan::PingSlotWindow(const DeviceRadioSettings* device) const {
    DownlinkWindowParameters parameters;
    parameters.window = WindowPingSlot;
    uint8_t datarate;
    if (device != nullptr) {
        datarate = device->GetPingSlotDatarate();
        parameters.frequency = device->GetPingSlotFrequency();
    } else {
        // Without a device, the `pingSlotDatarate` and `pingSlotFrequency` keys are used, each 0
        // when absent.
        datarate = static_cast<uint8_t>(IntegerOr(LoraKey("pingSlotDatarate"), 0) & 0xFF);
        parameters.frequency = static_cast<uint32_t>(IntegerOr(LoraKey("pingSlotFrequency"), 0));
    }
    ApplyModulation(parameters, datarate);
    return parameters;
}

DownlinkWindowParameters ChannelPlan::InvalidWindow(uint8_t window) {
    LOG_ERROR("invalid window %d", window);
    DownlinkWindowParameters parameters;
    // Bandwidth and spreading factor keep their struct defaults (125 kHz, SF12); only the window
    // number is carried.
    parameters.window = window;
    return parameters;
}

void ChannelPlan::ApplyModulation(DownlinkWindowParameters& parameters, uint8_t datarate) const {
    const Modulation modulation = DatarateToModulation(datarate);
    parameters.bandwidth = modulation.bandwidth;
    parameters.spreadingFactor = modulation.spreadingFactor;
}

}  // namespace Lora
