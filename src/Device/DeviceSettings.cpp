// Effective device settings: the network profile's member when set, else the
// configuration's `lora` key; and the session's channel texts and tables.

#include <cmath>
#include <mutex>

#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Lora/ChannelPlanFactory.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

namespace {

// An uplink entry is ten hex digits: two for the slot index, six for the frequency and two for the
// data-rate range. A downlink entry has no range, so it is eight digits.
constexpr size_t UplinkEntryWidth = 10;
constexpr size_t DownlinkEntryWidth = 8;
// Settings sent in MHz differ when more than this apart.
constexpr double FrequencyToleranceMhz = 0.01;
// Beacon frequencies are compared in Hz. A session value more than 10 kHz away from the server's
// counts as changed.
constexpr uint32_t BeaconToleranceHz = 10000;
// The session defaults, which a device holds until told otherwise.
constexpr uint8_t DefaultAdrAckLimit = 64;
constexpr uint8_t DefaultAdrAckDelay = 32;

// The member of the device's network profile when the profile sets it.
template <typename T>
bool NetworkProfileMember(const Device& device, OptionalField<T> NetworkProfile::*member, T& out) {
    // The shared_ptr keeps the profile alive while its lock is held. The lock covers only the copy
    // of the field. When there is no profile or the field is unset, `out` is left untouched and
    // false is returned.
    std::shared_ptr<NetworkProfile> profile = device.FindNetworkProfile();
    if (!profile) return false;
    std::lock_guard<NetworkProfile> guard(*profile);
    const OptionalField<T>& field = (*profile).*member;
    if (!field.IsSet()) return false;
    out = field.value;
    return true;
}

// Works the same way as NetworkProfileMember, but against the device profile. Only the class B and
// class C timeouts read from it.
template <typename T>
bool DeviceProfileMember(const Device& device, OptionalField<T> DeviceProfile::*member, T& out) {
    std::shared_ptr<DeviceProfile> profile = device.FindDeviceProfile();
    if (!profile) return false;
    std::lock_guard<DeviceProfile> guard(*profile);
    const OptionalField<T>& field = (*profile).*member;
    if (!field.IsSet()) return false;
    out = field.value;
    return true;
}

// A byte setting: the profile's member, else the `lora` key's low 8 bits,
// else (no number under the key) `fallback`.
uint8_t EffectiveByte(const Device& device, OptionalField<uint8_t> NetworkProfile::*member, const char* loraKey,
                      uint8_t fallback = 0) {
    // A profile member that is set wins even when it is 0. Otherwise a numeric key keeps only its
    // low byte, so a key of 300 gives 300 & 0xFF = 44. A string or absent key gives `fallback`.
    uint8_t value = 0;
    if (NetworkProfileMember(device, member, value)) return value;
    if (!DeviceConfiguration::LoraValue(loraKey).isNumeric()) return fallback;
    return static_cast<uint8_t>(DeviceConfiguration::LoraNumber(loraKey) & 0xFFu);
}

// A byte setting whose missing key falls back to what the channel plan
// assumes (the plan reads the key itself).
uint8_t EffectivePlanByte(const Device& device, OptionalField<uint8_t> NetworkProfile::*member, const char* loraKey,
                          uint8_t (*planValue)(const Lora::ChannelPlan&)) {
    // When no channel plan is current, the key's number is read directly and masked to its low
    // byte.
    uint8_t value = 0;
    if (NetworkProfileMember(device, member, value)) return value;
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan != nullptr) return planValue(*plan);
    return static_cast<uint8_t>(DeviceConfiguration::LoraNumber(loraKey) & 0xFFu);
}

// A frequency setting in Hz: the profile's member (MHz), else the `lora` key (Hz).
uint32_t EffectiveHz(const Device& device, OptionalField<float> NetworkProfile::*member, const char* loraKey) {
    // The profile stores MHz and the configuration stores Hz, so only the profile's value is
    // converted.
    float mhz = 0.0f;
    if (NetworkProfileMember(device, member, mhz)) return Device::HzOf(mhz);
    return DeviceConfiguration::LoraNumber(loraKey);
}

// This is the MHz counterpart used by the change checks, because the session holds these
// frequencies as MHz floats.
float EffectiveMhz(const Device& device, OptionalField<float> NetworkProfile::*member, const char* loraKey) {
    float mhz = 0.0f;
    if (NetworkProfileMember(device, member, mhz)) return mhz;
    return Device::MhzOf(DeviceConfiguration::LoraNumber(loraKey));
}

// These adapters fit the plan's getters to EffectivePlanByte's function pointer. The dwell-time
// flags become 1 or 0 so that they compare equal to the session's byte.
uint8_t PlanMaxEirp(const Lora::ChannelPlan& plan) { return plan.MaxEirp(); }
uint8_t PlanDownlinkDwellTime(const Lora::ChannelPlan& plan) { return plan.DownlinkDwellTime() ? 1 : 0; }
uint8_t PlanUplinkDwellTime(const Lora::ChannelPlan& plan) { return plan.UplinkDwellTime() ? 1 : 0; }

// The difference is taken in double. For example, 869.525 against 869.53 differs by 0.005 and
// counts as unchanged, while 868.1 against 868.3 differs by 0.2 and counts as changed.
bool FrequenciesDiffer(float a, float b) {
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) > FrequencyToleranceMhz;
}

// Two hex digits as a byte; false for a non-hex character (the byte then
// holds what was read).
bool HexByte(const std::string& text, size_t offset, uint8_t& out) {
    // `out` is zeroed first. std::string::substr shortens the text at its end and throws when
    // `offset` is past the size, so callers keep `offset` inside the text.
    out = 0;
    return HexToBytes(text.substr(offset, 2), &out, 1, false);
}

// Three bytes, least significant first, in units of 100 Hz, as Hz.
uint32_t EntryFrequency(const std::string& text, size_t offset) {
    // Failed digits are not reported; they leave what HexByte read. For example, "287684" gives
    // the bytes 0x28, 0x76 and 0x84, which is 0x847628 = 8681000 units, or 868100000 Hz. The
    // largest value, 0xFFFFFF × 100 = 1677721500, still fits in 32 bits.
    uint8_t bytes[3] = {};
    for (size_t i = 0; i < 3; ++i) HexByte(text, offset + 2 * i, bytes[i]);
    const uint32_t units = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                           (static_cast<uint32_t>(bytes[2]) << 16);
    return units * 100;
}

// The index of a channel entry at `offset`, or false (logged) when the entry
// is cut short before the end of its frequency or names no slot of the table.
bool EntryIndex(const std::string& text, size_t offset, const char* kind, uint8_t& index) {
    // Eight digits (index and frequency) must remain, because the uplink range byte is optional. A
    // false return stops the whole parse, and entries already read stay in the table.
    if (text.size() < offset + 8) {
        LOG_WARNING("Channel list '%s' ends inside an entry, %s channels parsed up to offset %u",
                    LogSafeText(text, PeerMessageLogLimit).c_str(), kind, static_cast<unsigned>(offset));
        return false;
    }
    HexByte(text, offset, index);
    // The index is used directly as a subscript into the per-device channel tables, so it must be
    // below ChannelSlots.
    if (index >= Device::ChannelSlots) {
        LOG_WARNING("Channel list '%s' names %s channel %u, only 0 to 15 are kept",
                    LogSafeText(text, PeerMessageLogLimit).c_str(), kind, static_cast<unsigned>(index));
        return false;
    }
    return true;
}

// The match is a substring match, so any band name containing US915 or AU915 counts. A band key
// that is not a string gives an empty text, which means not fixed.
bool IsFixedChannelPlan() {
    const std::string band = DeviceConfiguration::LoraValue("frequencyBand").isString()
                                 ? DeviceConfiguration::LoraValue("frequencyBand").asString()
                                 : std::string();
    return band.find("US915") != std::string::npos || band.find("AU915") != std::string::npos;
}

}  // namespace

// Each GetProfile* returns the value the device should hold. Each Is*Changed compares the
// session's value with it, and CheckSessionSettings combines these checks.
uint8_t Device::GetProfileRx1Delay() const { return EffectiveByte(*this, &NetworkProfile::rx1_delay, "rx1Delay"); }
bool Device::IsRx1DelayChanged() const { return session.rx1_delay != GetProfileRx1Delay(); }

uint8_t Device::GetProfileRx1DatarateOffset() const {
    return EffectiveByte(*this, &NetworkProfile::rx1_datarate_offset, "rx1DatarateOffset");
}
bool Device::IsRx1DatarateOffsetChanged() const { return session.rx1_datarate_offset != GetProfileRx1DatarateOffset(); }

uint8_t Device::GetProfileRx2Datarate() const {
    return EffectiveByte(*this, &NetworkProfile::rx2_datarate_index, "rx2Datarate");
}
bool Device::IsRx2DatarateChanged() const { return session.rx2_datarate_index != GetProfileRx2Datarate(); }

uint32_t Device::GetProfileRx2Frequency() const {
    return EffectiveHz(*this, &NetworkProfile::rx2_frequency, "rx2Frequency");
}
float Device::GetProfileRx2FrequencyMhz() const {
    return EffectiveMhz(*this, &NetworkProfile::rx2_frequency, "rx2Frequency");
}
// The session keeps this frequency as a float in MHz, so it is compared within a tolerance rather
// than with !=.
bool Device::IsRx2FrequencyChanged() const {
    return FrequenciesDiffer(session.rx2_frequency, GetProfileRx2FrequencyMhz());
}

uint8_t Device::GetProfileMaxEirp() const {
    return EffectivePlanByte(*this, &NetworkProfile::max_eirp, "maxEIRP", PlanMaxEirp);
}
bool Device::IsMaxEirpChanged() const { return session.max_eirp != GetProfileMaxEirp(); }

uint8_t Device::GetProfileDownlinkDwellTime() const {
    return EffectivePlanByte(*this, &NetworkProfile::downlink_dwell_time, "dwelltimeDown", PlanDownlinkDwellTime);
}
bool Device::IsDownlinkDwellTimeChanged() const { return session.downlink_dwell_time != GetProfileDownlinkDwellTime(); }

// Dwell-time limits apply when either the session or the effective profile value asks for them.
bool Device::DownlinkDwellTime() const {
    // The device keeps to the session's setting until it takes a new one.
    return session.downlink_dwell_time != 0 || GetProfileDownlinkDwellTime() != 0;
}

uint8_t Device::GetProfileUplinkDwellTime() const {
    return EffectivePlanByte(*this, &NetworkProfile::uplink_dwell_time, "dwelltimeUp", PlanUplinkDwellTime);
}
bool Device::IsUplinkDwellTimeChanged() const { return session.uplink_dwell_time != GetProfileUplinkDwellTime(); }

uint8_t Device::GetProfilePingSlotPeriodicity() const {
    return EffectiveByte(*this, &NetworkProfile::ping_slot_periodicity, "pingSlotPeriodicity");
}
bool Device::IsPingSlotPeriodicityChanged() const {
    return session.ping_slot_periodicity != GetProfilePingSlotPeriodicity();
}

uint8_t Device::GetProfilePingSlotDatarate() const {
    return EffectiveByte(*this, &NetworkProfile::ping_slot_datarate, "pingSlotDatarate");
}
bool Device::IsPingSlotDatarateChanged() const { return session.ping_slot_datarate != GetProfilePingSlotDatarate(); }

// The Hz value is stored in MHz, and the stored float is returned so the caller sees the rounded
// value.
float Device::SetPingSlotFrequency(uint32_t hz) {
    session.ping_slot_frequency = MhzOf(hz);
    return session.ping_slot_frequency;
}
uint32_t Device::GetProfilePingSlotFrequency() const {
    return EffectiveHz(*this, &NetworkProfile::ping_slot_frequency, "pingSlotFrequency");
}
float Device::GetProfilePingSlotFrequencyMhz() const {
    return EffectiveMhz(*this, &NetworkProfile::ping_slot_frequency, "pingSlotFrequency");
}
bool Device::IsPingSlotFrequencyChanged() const {
    return FrequenciesDiffer(session.ping_slot_frequency, GetProfilePingSlotFrequencyMhz());
}

uint8_t Device::GetProfileAdrAckLimit() const {
    return EffectiveByte(*this, &NetworkProfile::adr_ack_limit, "ADRAckLimit", DefaultAdrAckLimit);
}
bool Device::IsAdrAckLimitChanged() const { return session.adr_ack_limit != GetProfileAdrAckLimit(); }

uint8_t Device::GetProfileAdrAckDelay() const {
    return EffectiveByte(*this, &NetworkProfile::adr_ack_delay, "ADRAckDelay", DefaultAdrAckDelay);
}
bool Device::IsAdrAckDelayChanged() const { return session.adr_ack_delay != GetProfileAdrAckDelay(); }

// There is no `lora` key for redundancy, so it is 1 unless the profile sets it.
uint8_t Device::GetProfileRedundancy() const {
    uint8_t value = 0;
    return NetworkProfileMember(*this, &NetworkProfile::redundancy, value) ? value : 1;
}

// There is no `lora` key here either; the value is 0 unless the profile sets it.
uint8_t Device::GetProfileMaxDutyCycle() const {
    uint8_t value = 0;
    return NetworkProfileMember(*this, &NetworkProfile::max_duty_cycle, value) ? value : 0;
}
bool Device::IsMaxDutyCycleChanged() const { return session.max_duty_cycle != GetProfileMaxDutyCycle(); }

// The smaller value is subtracted from the larger so the unsigned result cannot wrap. For example,
// 869525000 against 869530000 is 5000 apart, which counts as unchanged.
bool Device::IsBeaconFrequencyChanged() const {
    const uint32_t sessionHz = GetBeaconFrequency();
    const uint32_t serverHz = BeaconFrequencyHz;
    const uint32_t distance = sessionHz > serverHz ? sessionHz - serverHz : serverHz - sessionHz;
    return distance > BeaconToleranceHz;
}

// The text is stored and then parsed into the table. Slots the text does not name keep their
// earlier contents; only ResetUplinkChannels clears them.
void Device::SetUplinkChannels(const std::string& text) {
    session.uplink_channels = text;
    ParseUplinkChannels(text);
}

void Device::SetDownlinkChannels(const std::string& text) {
    session.downlink_channels = text;
    ParseDownlinkChannels(text);
}

// For example, "0028768450" fills slot 0 with 868100000 Hz and range 0x50. A last entry of only
// eight digits gets range 0.
void Device::ParseUplinkChannels(const std::string& text) {
    for (size_t offset = 0; offset < text.size(); offset += UplinkEntryWidth) {
        uint8_t index = 0;
        if (!EntryIndex(text, offset, "uplink", index)) return;
        UplinkChannel& channel = uplinkChannels_[index];
        channel.index = index;
        channel.frequency = EntryFrequency(text, offset + 2);
        uint8_t range = 0;
        if (offset + 8 < text.size()) HexByte(text, offset + 8, range);
        channel.datarateRange = range;
    }
}

// Each entry replaces its slot as a whole.
void Device::ParseDownlinkChannels(const std::string& text) {
    for (size_t offset = 0; offset < text.size(); offset += DownlinkEntryWidth) {
        uint8_t index = 0;
        if (!EntryIndex(text, offset, "downlink", index)) return;
        downlinkChannels_[index] = DownlinkChannel{index, EntryFrequency(text, offset + 2)};
    }
}

// With no plan, the profile's text is returned as it is. With profile text, the plan's default
// text including extra channels is put in front of it. With neither, the plan's loaded list is
// used.
std::string Device::GetProfileUplinkChannels() const {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    std::string profileText;
    if (std::shared_ptr<NetworkProfile> profile = FindNetworkProfile()) {
        std::lock_guard<NetworkProfile> guard(*profile);
        profileText = profile->uplink_channels;
    }
    if (plan == nullptr) return profileText;
    if (!profileText.empty()) return plan->DefaultChannelText(true) + profileText;
    return plan->LoadChannelList();
}

// Only plans that send a frequency CFList are checked. A session text whose first entry does not
// name slot "00" is replaced by the plan defaults without extras and reported as changed. This
// means calling this method can rewrite session.uplink_channels.
bool Device::IsUplinkChannelsChanged() {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan == nullptr || !plan->UsesFrequencyCfList()) return false;
    const bool changed = session.uplink_channels != GetProfileUplinkChannels();
    if (!session.uplink_channels.empty() && session.uplink_channels.compare(0, 2, "00") != 0) {
        ResetUplinkChannels(false);
        return true;
    }
    return changed;
}

// Returns empty when there is no network profile or it lists no downlink channels.
std::string Device::GetProfileDownlinkChannels() const {
    std::shared_ptr<NetworkProfile> profile = FindNetworkProfile();
    if (!profile) return std::string();
    std::lock_guard<NetworkProfile> guard(*profile);
    return profile->downlink_channels;
}

bool Device::IsDownlinkChannelsChanged() const { return session.downlink_channels != GetProfileDownlinkChannels(); }

// Every slot is first zeroed under its own index, because SetUplinkChannels only overwrites the
// slots it names. With no plan, the empty text leaves all slots zero.
void Device::ResetUplinkChannels(bool includeExtraChannels) {
    for (uint32_t i = 0; i < ChannelSlots; ++i) uplinkChannels_[i] = UplinkChannel{i, 0, 0};
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    SetUplinkChannels(plan != nullptr ? plan->DefaultChannelText(includeExtraChannels) : std::string());
}

// The hex text becomes up to ten bytes, and missing bytes stay zero. Each word is read with its
// first byte most significant. For example, on a fixed plan "00FF00000000FFFFFFFF" gives part 0 =
// 0xFFFFFFFF, part 1 = 0 and part 2 = 0x00FF.
uint32_t Device::GetProfileChannelMask(uint32_t part) const {
    std::string mask;
    if (std::shared_ptr<NetworkProfile> profile = FindNetworkProfile()) {
        std::lock_guard<NetworkProfile> guard(*profile);
        mask = profile->channel_mask;
    }
    if (mask.empty()) return 0;
    // A 72-channel mask has ten bytes; longer texts are read that far.
    uint8_t bytes[10] = {};
    // A trailing odd digit is skipped because the condition needs both digits of a byte.
    for (size_t i = 0; i < sizeof bytes && 2 * i + 1 < mask.size(); ++i) HexByte(mask, 2 * i, bytes[i]);
    auto word = [&bytes](size_t first, size_t count) {
        uint32_t value = 0;
        for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[first + i];
        return value;
    };
    // Plans other than US915 and AU915 use only the first two bytes, whatever `part` is.
    if (!IsFixedChannelPlan()) return word(0, 2);
    switch (part) {
        case 0:
            return word(6, 4);
        case 1:
            return word(2, 4);
        case 2:
            return word(0, 2);
        default:
            return 0;
    }
}

// The default is 5000 ms. A device-profile value in seconds overrides it, and a network-profile
// value overrides both. For example, a device profile of 30 s with a network profile of 10 s gives
// 10000 ms.
uint64_t Device::GetClassBTimeout() const {
    uint64_t timeout = 5000;
    int32_t deviceSeconds = 0;
    if (DeviceProfileMember(*this, &DeviceProfile::class_b_timeout, deviceSeconds)) {
        timeout = static_cast<uint64_t>(static_cast<uint32_t>(deviceSeconds)) * 1000;
    }
    uint16_t networkSeconds = 0;
    if (NetworkProfileMember(*this, &NetworkProfile::class_b_timeout, networkSeconds)) {
        timeout = static_cast<uint64_t>(networkSeconds) * 1000;
    }
    return timeout;
}

// The default comes from ClassCAckTimeoutMs, and the same precedence as the class B timeout
// applies.
uint64_t Device::GetClassCTimeout() const {
    uint64_t timeout = static_cast<uint64_t>(ClassCAckTimeoutMs);
    int32_t deviceSeconds = 0;
    if (DeviceProfileMember(*this, &DeviceProfile::class_c_timeout, deviceSeconds)) {
        timeout = static_cast<uint64_t>(static_cast<uint32_t>(deviceSeconds)) * 1000;
    }
    uint16_t networkSeconds = 0;
    if (NetworkProfileMember(*this, &NetworkProfile::class_c_timeout, networkSeconds)) {
        timeout = static_cast<uint64_t>(networkSeconds) * 1000;
    }
    return timeout;
}

// Once set, the pending flag is returned at once; this method never clears it. Without a network
// profile the flag is returned without any checks.
bool Device::CheckSessionSettings() {
    if (!FindNetworkProfile() || sessionUpdatePending_) return sessionUpdatePending_;
    if (IsRx1DelayChanged() || IsRx1DatarateOffsetChanged() || IsRx2FrequencyChanged() || IsMaxDutyCycleChanged() ||
        IsMaxEirpChanged() || IsPingSlotDatarateChanged() || IsPingSlotFrequencyChanged() ||
        IsBeaconFrequencyChanged() || IsAdrAckLimitChanged() || IsAdrAckDelayChanged()) {
        sessionUpdatePending_ = true;
    }
    // Dwell-time changes count only when the device supports TxParamSetup. Max EIRP is checked
    // both here and in the general list.
    if (transmitController.IsTxParamSetupSupported() &&
        (IsUplinkDwellTimeChanged() || IsDownlinkDwellTimeChanged() || IsMaxEirpChanged())) {
        sessionUpdatePending_ = true;
    }
    return sessionUpdatePending_;
}
