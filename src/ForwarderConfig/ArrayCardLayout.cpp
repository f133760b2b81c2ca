/*
 * Lays out the channels of each SX1301 chip from a table with one rule per region and chip, then
 * mirrors the result into a flat channel list. SetChannelLayout finds the row with RuleFor.
 * ApplyRule then resolves the chip centre and the radio 1 centre from the sub-band or a checked
 * setting, and writes the multi-SF channels followed by the single-SF LoRa and FSK channels.
 * SetChannelLayout derives chip_center_freq from the first channel and the last placed multi-SF
 * channel. ChipLayoutSettings carries the inputs in and the centres and transmit range out, so it
 * must come from ReadChipLayoutSettings before SetChannelLayout runs, and SetChannelList reads
 * only finished chips.
 */
#include "ForwarderConfig/ArrayCardLayout.h"

#include "ForwarderConfig/ForwarderRegion.h"
#include "ForwarderConfig/PacketForwardersRecord.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "NetworkServer/ConfigurationValues.h"
#include "Vdr/Logger.h"

namespace {

// Multi-SF channels per chip, written as chan_multiSF_0 to chan_multiSF_7.
constexpr uint32_t ChannelCount = 8;
// Centre shift per US915 or AU915 sub-band: sub-band 1 moves both defaults by 1.6 MHz, and
// sub-band 8 moves them by 12.8 MHz.
constexpr int64_t SubBandStepHz = 1600000;
// Bandwidth reported for each present multi-SF entry of the channel list; an absent channel
// reports 0.
constexpr uint32_t MultiSfBandwidthHz = 125000;
// Bandwidth of the FSK channel that SetChannelLayout writes before any region rule applies.
constexpr uint32_t FskBandwidthHz = 125000;
// The FSK channel every layout starts from: 868.5 MHz plus the DR7 offset.
constexpr uint32_t FskBaseHz = 868500000;
// Entries of the channel record per chip: 8 multi-SF, the LoRa and the FSK
// channel; chip B's start at 10.
constexpr uint32_t LoraEntry = 8;
constexpr uint32_t FskEntry = 9;
constexpr uint32_t ChipBEntries = 10;

// What a multi-SF channel is placed around.
enum class Anchor : uint8_t { Centre, Radio1, Removed };

// One multi-SF channel, whose frequency is its anchor's centre plus offsetHz; the offset may be
// negative. A Removed anchor deletes the channel and ignores the offset.
struct ArrayChannel {
    Anchor anchor;
    int32_t offsetHz;
};

using ArrayChannels = ArrayChannel[ChannelCount];

// How multi-SF frequencies are put on the region's channel grid.
enum class Snap : uint8_t { None, Grid, GridRemovingZero };

enum class CentreRule : uint8_t {
    // Centre and radio 1 centre from the sub-band.
    SubBand,
    // The region's setting when in range, else the default centre.
    Setting,
    // The default centre is used as it stands and no setting is read.
    Fixed,
};

// None leaves radio1Centre as the centre rule left it. CopySetting copies the raw centre setting,
// accepted or not. CheckedSetting takes radio1Setting when it is in range, else the rule's
// radio1Centre.
enum class Radio1Rule : uint8_t { None, CopySetting, CheckedSetting };

// A setting accepted within [low, high], else `fallback` with `invalidText`
// logged at WARNING (its %d is the fallback).
struct CheckedSetting {
    // Member of ChipLayoutSettings that holds the setting; it must be set in every row whose rules
    // read it.
    uint32_t ChipLayoutSettings::*field = nullptr;
    FrequencyRange accepted = NoFrequencyRange;
    const char* invalidText = nullptr;
};

// Keep leaves the chip's existing channel untouched, Remove deletes it, and Write fills it from
// the ExtraChannel.
enum class Presence : uint8_t { Keep, Remove, Write };
// Selects whether Dr6FrequencyOffset or Dr7FrequencyOffset is added to the written frequency.
enum class AddedOffset : uint8_t { None, Dr6, Dr7 };

// The single-SF LoRa channel or the FSK channel of a chip.
struct ExtraChannel {
    Presence presence = Presence::Keep;
    // Frequency used when fromCentre is false.
    ShiftedFrequency base = {0, false};
    // Placed relative to the chip centre instead of `base`.
    bool fromCentre = false;
    // Added to the chip centre when fromCentre is set; ignored otherwise.
    int32_t offsetHz = 0;
    AddedOffset added = AddedOffset::None;
    uint32_t bandwidth = 0;
    int32_t spreadingFactor = 0;  // LoRa channel
    uint32_t bitRate = 0;         // FSK channel; 0: not written
};

// One row of Rules. It holds the transmit range copied into the settings, how the centre and the
// radio 1 centre are found, which multi-SF layout is written and how it is snapped, and the two
// extra channels.
struct ChipRule {
    ForwarderRegion region = ForwarderRegion::None;
    uint32_t chip = 0;
    // Copied into settings.txMinimum and settings.txMaximum, in Hz, before any centre is resolved.
    uint32_t txMinimum = 0;
    uint32_t txMaximum = 0;
    CentreRule centre = CentreRule::Fixed;
    // Centre at sub-band 0 (SubBand), or the default centre.
    ShiftedFrequency defaultCentre = {0, false};
    CheckedSetting centreSetting = {};
    Radio1Rule radio1 = Radio1Rule::None;
    // Radio 1 centre at sub-band 0 (SubBand) or its default (CheckedSetting).
    uint32_t radio1Centre = 0;
    CheckedSetting radio1Setting = {};
    const ArrayChannel* channels = nullptr;
    // The channels around the default centre when the setting was refused;
    // null: `channels`.
    const ArrayChannel* defaultChannels = nullptr;
    Snap snap = Snap::None;
    // Written as the spread_factor text of every multi-SF channel; the US915 rows narrow it to
    // 7-10.
    const char* spreadFactor = "7-12";
    ExtraChannel lora = {};
    ExtraChannel fsk = {};
};

// Eight channels 200 kHz apart, from centre - 400 kHz to centre + 1 MHz. With a centre of
// 868100000 they run from 867700000 to 869100000 before snapping.
const ArrayChannels EvenlySpaced = {
    {Anchor::Centre, -400000}, {Anchor::Centre, -200000}, {Anchor::Centre, 0},      {Anchor::Centre, 200000},
    {Anchor::Centre, 400000},  {Anchor::Centre, 600000},  {Anchor::Centre, 800000}, {Anchor::Centre, 1000000},
};

// Four channels around the chip centre and four around radio 1, each group running from -400 kHz
// to +200 kHz.
const ArrayChannels TwoSubBandGroups = {
    {Anchor::Centre, -400000}, {Anchor::Centre, -200000}, {Anchor::Centre, 0}, {Anchor::Centre, 200000},
    {Anchor::Radio1, -400000}, {Anchor::Radio1, -200000}, {Anchor::Radio1, 0}, {Anchor::Radio1, 200000},
};

// Three channels at fixed offsets from the centre, then four around radio 1, with channel 7
// removed, so the span is 7. With centre 865200000 the first three are 865062500, 865402500 and
// 865232500.
const ArrayChannels India = {
    {Anchor::Centre, -137500}, {Anchor::Centre, 202500}, {Anchor::Centre, 32500}, {Anchor::Radio1, -400000},
    {Anchor::Radio1, -200000}, {Anchor::Radio1, 0},      {Anchor::Radio1, 200000}, {Anchor::Removed, 0},
};

// Used when the RU864 chip 0 setting is refused: only channels 0 and 1 are written, so the span is
// 2.
const ArrayChannels RussiaChip0Default = {
    {Anchor::Centre, 0},   {Anchor::Centre, 200000}, {Anchor::Removed, 0}, {Anchor::Removed, 0},
    {Anchor::Removed, 0},  {Anchor::Removed, 0},     {Anchor::Removed, 0}, {Anchor::Removed, 0},
};

// Used when the RU864 chip 1 setting is refused: channels 0 to 4 are written, so the span is 5.
const ArrayChannels RussiaChip1Default = {
    {Anchor::Centre, -400000}, {Anchor::Centre, -200000}, {Anchor::Centre, 0}, {Anchor::Centre, 200000},
    {Anchor::Centre, 400000},  {Anchor::Removed, 0},      {Anchor::Removed, 0}, {Anchor::Removed, 0},
};

// Hz and As923Hz differ only in the ShiftedFrequency flag; both are read back through Value().
constexpr ShiftedFrequency Hz(uint32_t hz) { return {hz, false}; }
constexpr ShiftedFrequency As923Hz(uint32_t hz) { return {hz, true}; }

// Deletes the extra channel from the chip.
constexpr ExtraChannel Removed = {.presence = Presence::Remove};

// US915 and AU915 LoRa channel, placed 300 kHz above the chip centre. With sub-band 1 the centre
// is 902700000, so this channel sits at 903000000.
constexpr ExtraChannel SubBandLora = {
    .presence = Presence::Write, .fromCentre = true, .offsetHz = 300000, .bandwidth = 500000, .spreadingFactor = 8};
constexpr ExtraChannel EuropeLora = {.presence = Presence::Write,
                                     .base = Hz(868500000),
                                     .added = AddedOffset::Dr6,
                                     .bandwidth = 250000,
                                     .spreadingFactor = 7};
constexpr ExtraChannel EuropeFsk = {
    .presence = Presence::Write, .base = Hz(868500000), .added = AddedOffset::Dr7, .bandwidth = 125000, .bitRate = 50000};
constexpr ExtraChannel AsiaLora = {.presence = Presence::Write,
                                   .base = As923Hz(923600000),
                                   .added = AddedOffset::Dr6,
                                   .bandwidth = 250000,
                                   .spreadingFactor = 7};
constexpr ExtraChannel AsiaFsk = {.presence = Presence::Write,
                                  .base = As923Hz(923600000),
                                  .added = AddedOffset::Dr7,
                                  .bandwidth = 125000,
                                  .bitRate = 50000};
// Has no bitRate, so bit_rate is not written for the IN865 FSK channel.
constexpr ExtraChannel IndiaFsk = {
    .presence = Presence::Write, .base = Hz(865200000), .added = AddedOffset::Dr7, .bandwidth = 125000};
// Has no added offset, so the base frequency is written unchanged.
constexpr ExtraChannel RussiaLora = {
    .presence = Presence::Write, .base = Hz(868900000), .bandwidth = 250000, .spreadingFactor = 7};
constexpr ExtraChannel RussiaFsk = {
    .presence = Presence::Write, .base = Hz(869100000), .bandwidth = 125000, .bitRate = 50000};

const char* const InvalidCentre = "Invalid center frequency, using default frequency %d";

// Radio 1 setting of both IN865 chips; a refused value falls back to the rule's radio1Centre of
// 866385000.
constexpr CheckedSetting IndiaRadio1 = {&ChipLayoutSettings::in, {Hz(866000000), Hz(867000000)},
                                        "Invalid frequency for radio 1, using default frequency %d"};

// One row per region and chip.
const ChipRule Rules[] = {
    {.region = ForwarderRegion::US915, .chip = 0, .txMinimum = 902000000, .txMaximum = 928000000,
     .centre = CentreRule::SubBand, .defaultCentre = Hz(901100000), .radio1Centre = 901900000,
     .channels = TwoSubBandGroups, .spreadFactor = "7-10", .lora = SubBandLora, .fsk = Removed},
    {.region = ForwarderRegion::US915, .chip = 1, .txMinimum = 902000000, .txMaximum = 928000000,
     .centre = CentreRule::SubBand, .defaultCentre = Hz(901100000), .radio1Centre = 901900000,
     .channels = TwoSubBandGroups, .spreadFactor = "7-10", .lora = SubBandLora, .fsk = Removed},
    {.region = ForwarderRegion::AU915, .chip = 0, .txMinimum = 915000000, .txMaximum = 928000000,
     .centre = CentreRule::SubBand, .defaultCentre = Hz(914000000), .radio1Centre = 914800000,
     .channels = TwoSubBandGroups, .lora = SubBandLora, .fsk = Removed},
    {.region = ForwarderRegion::AU915, .chip = 1, .txMinimum = 915000000, .txMaximum = 928000000,
     .centre = CentreRule::SubBand, .defaultCentre = Hz(914000000), .radio1Centre = 914800000,
     .channels = TwoSubBandGroups, .lora = SubBandLora, .fsk = Removed},
    {.region = ForwarderRegion::EU868, .chip = 0, .txMinimum = 863000000, .txMaximum = 870000000,
     .centre = CentreRule::Setting, .defaultCentre = Hz(867500000),
     .centreSetting = {&ChipLayoutSettings::eu, {Hz(867500000), Hz(868300000)}, InvalidCentre},
     .radio1 = Radio1Rule::CopySetting, .channels = EvenlySpaced, .snap = Snap::GridRemovingZero,
     .lora = EuropeLora, .fsk = EuropeFsk},
    {.region = ForwarderRegion::EU868, .chip = 1, .txMinimum = 863000000, .txMaximum = 870000000,
     .centre = CentreRule::Setting, .defaultCentre = Hz(867500000),
     .centreSetting = {&ChipLayoutSettings::eu, {Hz(863500000), Hz(868300000)}, InvalidCentre},
     .radio1 = Radio1Rule::CopySetting, .channels = EvenlySpaced, .snap = Snap::GridRemovingZero,
     .lora = Removed, .fsk = Removed},
    {.region = ForwarderRegion::AS923, .chip = 0, .txMinimum = 915000000, .txMaximum = 928000000,
     .centre = CentreRule::Setting, .defaultCentre = As923Hz(923600000),
     .centreSetting = {&ChipLayoutSettings::as, {Hz(922400000), As923Hz(923600000)}, InvalidCentre},
     .channels = EvenlySpaced, .snap = Snap::Grid, .lora = AsiaLora, .fsk = AsiaFsk},
    {.region = ForwarderRegion::AS923, .chip = 1, .txMinimum = 915000000, .txMaximum = 928000000,
     .centre = CentreRule::Setting, .defaultCentre = As923Hz(923600000),
     .centreSetting = {&ChipLayoutSettings::as, {As923Hz(915500000), Hz(926800000)}, InvalidCentre},
     .channels = EvenlySpaced, .snap = Snap::Grid, .lora = Removed, .fsk = Removed},
    {.region = ForwarderRegion::KR920, .chip = 0, .txMinimum = 920900000, .txMaximum = 923300000,
     .centre = CentreRule::Setting, .defaultCentre = Hz(922300000),
     .centreSetting = {&ChipLayoutSettings::kr, {Hz(921500000), Hz(922300000)}, InvalidCentre},
     .channels = EvenlySpaced, .snap = Snap::Grid, .lora = Removed, .fsk = Removed},
    {.region = ForwarderRegion::KR920, .chip = 1, .txMinimum = 920900000, .txMaximum = 923300000,
     .centre = CentreRule::Setting, .defaultCentre = Hz(922300000),
     .centreSetting = {&ChipLayoutSettings::kr, {Hz(921300000), Hz(922300000)}, InvalidCentre},
     .channels = EvenlySpaced, .snap = Snap::Grid, .lora = Removed, .fsk = Removed},
    {.region = ForwarderRegion::IN865, .chip = 0, .txMinimum = 865000000, .txMaximum = 867000000,
     .centre = CentreRule::Fixed, .defaultCentre = Hz(865200000), .radio1 = Radio1Rule::CheckedSetting,
     .radio1Centre = 866385000, .radio1Setting = IndiaRadio1, .channels = India,
     .lora = Removed, .fsk = IndiaFsk},
    {.region = ForwarderRegion::IN865, .chip = 1, .txMinimum = 865000000, .txMaximum = 867000000,
     .centre = CentreRule::Fixed, .defaultCentre = Hz(865200000), .radio1 = Radio1Rule::CheckedSetting,
     .radio1Centre = 866385000, .radio1Setting = IndiaRadio1, .channels = India,
     .lora = Removed, .fsk = IndiaFsk},
    {.region = ForwarderRegion::RU864, .chip = 0, .txMinimum = 864000000, .txMaximum = 870000000,
     .centre = CentreRule::Setting, .defaultCentre = Hz(868900000),
     .centreSetting = {&ChipLayoutSettings::ru, {Hz(868100000), Hz(868900000)},
                       "Invalid center frequency, using default channels"},
     .channels = EvenlySpaced, .defaultChannels = RussiaChip0Default, .lora = RussiaLora,
     .fsk = RussiaFsk},
    {.region = ForwarderRegion::RU864, .chip = 1, .txMinimum = 864000000, .txMaximum = 870000000,
     .centre = CentreRule::Setting, .defaultCentre = Hz(864500000),
     .centreSetting = {&ChipLayoutSettings::ru, {Hz(864500000), Hz(868900000)},
                       "Invalid center frequency 2, using default channels"},
     .channels = EvenlySpaced, .defaultChannels = RussiaChip1Default, .lora = Removed,
     .fsk = Removed},
};

// Any non-zero chip index selects the chip 1 row. Returns the first row for the region, or null
// when the plan maps to no listed region.
const ChipRule* RuleFor(const std::string& planName, uint32_t chipIndex) {
    const ForwarderRegion region = ForwarderRegionOf(planName);
    const uint32_t chip = chipIndex == 0 ? 0 : 1;
    for (const ChipRule& rule : Rules)
        if (rule.region == region && rule.chip == chip) return &rule;
    return nullptr;
}

// For example, 3 gives chan_multiSF_3.
std::string ChannelKey(uint32_t index) { return "chan_multiSF_" + std::to_string(index); }

// Keeps the low 32 bits of the two's complement value, so -1 becomes 0xFFFFFFFF and sums above
// 4294967295 wrap around.
uint32_t Wrapped(int64_t hz) { return static_cast<uint32_t>(static_cast<uint64_t>(hz) & 0xFFFFFFFFu); }

// Reads an unsigned member with 0 as the fallback.
uint32_t UnsignedMember(const Json::Value& object, const char* key) {
    return Lora::UnsignedOr(JsonMember(object, key), 0);
}

// The setting when within its range; else the fallback, logged.
uint32_t Checked(const CheckedSetting& check, const ChipLayoutSettings& settings, uint32_t fallback,
                 bool& accepted) {
    // Reads the setting through the member pointer; `accepted` tells the caller whether the
    // setting was kept or the fallback used.
    const uint32_t value = settings.*check.field;
    accepted = check.accepted.Contains(value);
    if (accepted) return value;
    LOG_WARNING(check.invalidText, static_cast<int>(fallback));
    return fallback;
}

uint32_t CheckedSubBand(ChipLayoutSettings& settings, Json::Value& configuration) {
    // Sub-bands 1 to 8 pass. An absent setting reads as 0 and is replaced like any other
    // out-of-range value.
    if (settings.subBand >= 1 && settings.subBand <= 8) return settings.subBand;
    LOG_WARNING("Invalid ['%s']['%s'] setting %d, using sub-band %d", "lora", settings.subBandKey,
                static_cast<int>(settings.subBand), 1);
    // Updated so that later readers of these settings see the replacement.
    settings.subBand = 1;
    // Only chip 0 writes the fallback back into the configuration.
    if (settings.storesSubBand) StoreForwarderSetting(configuration, settings.subBandKey, 1);
    return 1;
}

// Writes one extra channel under `key`; `centre` matters only for fromCentre rules.
void WriteExtraChannel(Json::Value& chip, const char* key, const ExtraChannel& rule, uint32_t centre) {
    if (rule.presence == Presence::Keep) return;
    if (rule.presence == Presence::Remove) {
        chip.removeMember(key);
        return;
    }
    // Computed in 64 bits so the offsets add without overflow before Wrapped cuts the result to 32
    // bits.
    int64_t hz = rule.fromCentre ? static_cast<int64_t>(centre) + rule.offsetHz : rule.base.Value();
    if (rule.added == AddedOffset::Dr6) hz += Dr6FrequencyOffset;
    if (rule.added == AddedOffset::Dr7) hz += Dr7FrequencyOffset;
    Json::Value& channel = WritableSection(chip, key);
    channel["chan_rx_freq"] = Wrapped(hz);
    channel["bandwidth"] = rule.bandwidth;
    // A value of 0 marks a field this rule does not write.
    if (rule.spreadingFactor != 0) channel["spread_factor"] = rule.spreadingFactor;
    if (rule.bitRate != 0) channel["bit_rate"] = rule.bitRate;
}

// Writes the multi-SF channels; returns the number of channels from channel 0
// up to the last one the layout places (what the chip centre spans).
uint32_t WriteMultiSfChannels(Json::Value& chip, const ChipRule& rule, const ArrayChannel* channels,
                              uint32_t centre, uint32_t radio1Centre, const Lora::ChannelPlan& plan) {
    // Counts up to the last placed channel. Removed channels after it shorten the span; removed
    // channels before it do not.
    uint32_t span = 0;
    for (uint32_t n = 0; n < ChannelCount; ++n) {
        const std::string key = ChannelKey(n);
        if (channels[n].anchor == Anchor::Removed) {
            chip.removeMember(key);
            continue;
        }
        // Set before snapping, so a channel later dropped for snapping to 0 still counts toward
        // the span. SetChannelLayout then reads that channel's frequency through its 0 fallback.
        span = n + 1;
        const uint32_t anchor = channels[n].anchor == Anchor::Centre ? centre : radio1Centre;
        uint32_t hz = Wrapped(static_cast<int64_t>(anchor) + channels[n].offsetHz);
        // The grid lookup takes and returns units of 100 Hz, so the written frequency is always a
        // multiple of 100 Hz.
        if (rule.snap != Snap::None) hz = plan.NearestChannelFrequency(hz / 100) * 100;
        // Only EU868 drops such a channel; under Snap::Grid a zero frequency is written.
        if (rule.snap == Snap::GridRemovingZero && hz == 0) {
            chip.removeMember(key);
            continue;
        }
        Json::Value& channel = WritableSection(chip, key.c_str());
        channel["spread_factor"] = rule.spreadFactor;
        channel["chan_rx_freq"] = hz;
    }
    return span;
}

// Lays out the region's channels and returns the span of the chip centre.
uint32_t ApplyRule(Json::Value& chip, const ChipRule& rule, ChipLayoutSettings& settings,
                   const ForwarderSources& sources) {
    // Stored first, so the transmit range is set whichever centre rule applies.
    settings.txMinimum = rule.txMinimum;
    settings.txMaximum = rule.txMaximum;
    bool accepted = true;
    // Starts at the default, so a Fixed rule keeps it and a refused setting falls back to it.
    uint32_t centre = Wrapped(rule.defaultCentre.Value());
    if (rule.centre == CentreRule::SubBand) {
        // Example on US915: sub-band 2 gives a centre of 901100000 + 3200000 = 904300000 and a
        // radio 1 centre of 905100000.
        const int64_t subBand = CheckedSubBand(settings, sources.configuration);
        centre = Wrapped(rule.defaultCentre.Value() + SubBandStepHz * subBand);
        settings.radio1Centre = Wrapped(static_cast<int64_t>(rule.radio1Centre) + SubBandStepHz * subBand);
    } else if (rule.centre == CentreRule::Setting) {
        // Only this branch can clear `accepted`; SubBand and Fixed rules always use `channels`.
        centre = Checked(rule.centreSetting, settings, centre, accepted);
    }
    if (rule.radio1 == Radio1Rule::CopySetting) {
        // Copies the raw EU868 setting, even when Checked refused it as the centre.
        settings.radio1Centre = settings.*rule.centreSetting.field;
    } else if (rule.radio1 == Radio1Rule::CheckedSetting) {
        bool radio1Accepted = true;
        settings.radio1Centre = Checked(rule.radio1Setting, settings, rule.radio1Centre, radio1Accepted);
    }
    settings.radio0Centre = centre;

    // The fallback layout can apply only to RU864, the only rows that set defaultChannels.
    const ArrayChannel* channels = accepted || rule.defaultChannels == nullptr ? rule.channels : rule.defaultChannels;
    const uint32_t span = WriteMultiSfChannels(chip, rule, channels, centre, settings.radio1Centre, sources.plan);
    // The extra channels are written after the multi-SF ones; a fromCentre channel uses the
    // resolved centre.
    WriteExtraChannel(chip, "chan_LoRa_std", rule.lora, centre);
    WriteExtraChannel(chip, "chan_FSK", rule.fsk, centre);
    return span;
}

// Builds the channel-list entry for multi-SF channel n: its frequency, true and 125 kHz when the
// channel is present, else 0, false and 0.
Json::Value MultiSfEntry(const Json::Value& chip, uint32_t n) {
    const Json::Value& channel = JsonMember(chip, ChannelKey(n).c_str());
    Json::Value entry(Json::objectValue);
    const bool present = !channel.isNull();
    entry["frequency"] = present ? static_cast<Json::Int64>(Lora::IntegerOr(JsonMember(channel, "chan_rx_freq"), 0))
                                 : Json::Int64(0);
    entry["enabled"] = present;
    entry["bandwidth"] = present ? MultiSfBandwidthHz : 0u;
    return entry;
}

// Reads an integer member with 0 as the fallback and returns it as an Int64 JSON value.
Json::Value Integer(const Json::Value& object, const char* key) {
    return static_cast<Json::Int64>(Lora::IntegerOr(JsonMember(object, key), 0));
}

// Builds the LoRa entry; frequency, spread factor and bandwidth each read as 0 when their member
// is missing.
Json::Value LoraEntryOf(const Json::Value& chip) {
    const Json::Value& channel = JsonMember(chip, "chan_LoRa_std");
    Json::Value entry(Json::objectValue);
    entry["enabled"] = !channel.isNull();
    entry["frequency"] = Integer(channel, "chan_rx_freq");
    entry["spread_factor"] = Integer(channel, "spread_factor");
    entry["bandwidth"] = Integer(channel, "bandwidth");
    return entry;
}

// Builds the FSK entry, which is labelled with the spread_factor text FSK instead of a number.
Json::Value FskEntryOf(const Json::Value& chip) {
    const Json::Value& channel = JsonMember(chip, "chan_FSK");
    Json::Value entry(Json::objectValue);
    entry["enabled"] = !channel.isNull();
    entry["frequency"] = Integer(channel, "chan_rx_freq");
    entry["bandwidth"] = Integer(channel, "bandwidth");
    entry["spread_factor"] = "FSK";
    return entry;
}

}  // namespace

ChipLayoutSettings ReadChipLayoutSettings(const Json::Value& configuration, const std::string& planName,
                                          uint32_t chipIndex) {
    const bool second = chipIndex != 0;
    const Json::Value& lora = JsonMember(configuration, "lora");
    // The temporary key string lives until UnsignedMember returns, which is as long as the lookup
    // needs it.
    auto read = [&](const char* key) {
        return UnsignedMember(lora, second ? (std::string(key) + "2").c_str() : key);
    };
    ChipLayoutSettings settings;
    settings.planName = planName;
    settings.subBandKey = second ? "frequencySubBand2" : "frequencySubBand";
    settings.storesSubBand = !second;
    // Cut to 8 bits, so a setting of 257 reads as 1 and passes the later 1 to 8 check.
    settings.subBand = static_cast<uint8_t>(read("frequencySubBand") & 0xFF);
    settings.eu = read("frequencyEU");
    settings.as = read("frequencyAS");
    settings.in = read("frequencyIN");
    settings.kr = read("frequencyKR");
    settings.ru = read("frequencyRU");
    return settings;
}

// Writes a default FSK channel first so that a plan matching no rule still has one; rules that
// remove or rewrite the FSK channel then replace it.
void SetChannelLayout(Json::Value& chip, ChipLayoutSettings& settings, uint32_t chipIndex,
                      const ForwarderSources& sources) {
    // A template chip that is not an object is replaced by an empty object.
    if (!chip.isObject()) chip = Json::Value(Json::objectValue);
    Json::Value& fsk = WritableSection(chip, "chan_FSK");
    fsk["bandwidth"] = FskBandwidthHz;
    fsk["chan_rx_freq"] = Wrapped(static_cast<int64_t>(FskBaseHz) + Dr7FrequencyOffset);

    // Stays 8 when no rule matched, so the centre then comes from channels 0 and 7 as the chip
    // already holds them.
    uint32_t span = ChannelCount;
    const ChipRule* rule = RuleFor(settings.planName, chipIndex);
    if (rule != nullptr) {
        span = ApplyRule(chip, *rule, settings, sources);
    } else {
        settings.txMinimum = 0;
        settings.txMaximum = 0;
    }
    // Example: US915 sub-band 1 places channels from 902300000 to 903700000 over a span of 8, so
    // the chip centre is 903000000.
    const uint64_t first = UnsignedMember(JsonMember(chip, ChannelKey(0).c_str()), "chan_rx_freq");
    const uint64_t last =
        span == 0 ? 0 : UnsignedMember(JsonMember(chip, ChannelKey(span - 1).c_str()), "chan_rx_freq");
    // Summed in 64 bits so two frequencies near the 32-bit limit do not overflow.
    chip["chip_center_freq"] = static_cast<Json::UInt>((first + last) / 2);
    chip["chip_enable"] = true;
    chip["chip_rf_chain"] = 0;
}

void SetChannelList(Json::Value& configuration, const Json::Value& chipA, const Json::Value& chipB) {
    Json::Value& channels = ResetPacketForwarders(configuration);
    channels.resize(2 * ChipBEntries);
    const Json::Value* chips[] = {&chipA, &chipB};
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t first = c * ChipBEntries;
        // Every multi-SF slot gets an entry, marked disabled when the chip lacks that channel, so
        // each chip always fills its ten slots.
        for (uint32_t n = 0; n < ChannelCount; ++n) channels[first + n] = MultiSfEntry(*chips[c], n);
        channels[first + LoraEntry] = LoraEntryOf(*chips[c]);
        channels[first + FskEntry] = FskEntryOf(*chips[c]);
    }
}
