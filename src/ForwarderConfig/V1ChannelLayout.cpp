/*
 * Lays out the eight multi-SF channels of a first-generation card's SX1301 section from one rule
 * per region, returning the centres, transmit range and radio 1 validity the writer uses next.
 * US915 and AU915 derive both centres from the frequency sub-band; other regions read radio 1's
 * centre from a setting, check it against one or two ranges and pick a channel table. Each row
 * sets radio, IF and enable and, with listen-before-talk on, appends to lbt_cfg.chan_cfg, which
 * the caller must have emptied; an RX2 entry may follow. Card 2 starts from card 1's layout and
 * changes as its Card2Rule says.
 */
#include "ForwarderConfig/V1ChannelLayout.h"

#include <climits>

#include "ForwarderConfig/ForwarderRegion.h"
#include "ForwarderConfig/ForwarderSources.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "NetworkServer/ConfigurationValues.h"
#include "Vdr/Logger.h"

namespace {

// Every channel table has exactly this many rows, channel n being chan_multiSF_n.
constexpr uint32_t ChannelCount = 8;
// US915 and AU915 sub-bands are 8 channels of 200 kHz apart.
constexpr int64_t SubBandStepHz = 1600000;
// A channel's IF that the layout leaves as the template had it.
constexpr int32_t KeepIf = INT32_MIN;

// WhenRadio1Valid enables the channel only when the layout's radio 1 centre passed its range
// check.
enum class Enable : uint8_t { On, Off, WhenRadio1Valid };

// When a channel gets a listen-before-talk entry (LBT being on).
enum class Listen : uint8_t {
    Never,
    Always,
    WhenRadio1Valid,
    // Only while radio 1 is valid and not at the region's default centre.
    WhenRadio1ValidOffDefault,
};

// One multi-SF channel: radio index, IF in Hz from that radio's centre, and its enable and listen
// rules.
struct V1Channel {
    uint8_t radio;
    int32_t ifHz;
    Enable enable;
    Listen listen;
};

using V1Channels = V1Channel[ChannelCount];

// Where the RX2 frequency gets a listen-before-talk entry of its own.
enum class Rx2Entry : uint8_t { None, Always, UnlessAs923Default };

enum class Card2Kind : uint8_t {
    // Both centres move to `frequencySubBand2` when it differs from card 1's.
    RecentreOnSubBand2,
    // Radio 1 from the suffix-2 setting, channels as card 1.
    LikeCard1,
    // Nothing changes.
    Unchanged,
};

// Radio 1's setting for card 2 works as the region's does; with no default, as for EU868 and
// RU864, a missing setting tunes radio 1 to 0 Hz.
struct Card2Rule {
    Card2Kind kind = Card2Kind::Unchanged;
    const char* radio1Key = nullptr;
    uint32_t radio1Default = 0;
    bool storesDefault = false;
    // The listen-before-talk list is emptied and filled again.
    bool relistens = false;
    // Radio 1 channels are listened on whether radio 1 is valid or not.
    bool listensOnInvalidRadio1 = false;
    // Put before the invalid-radio-1 message.
    const char* messagePrefix = "";
};

struct V1RegionRule {
    ForwarderRegion region = ForwarderRegion::None;
    ShiftedFrequency radio0 = {0, false};
    // US915 and AU915: radio 1's centre in sub-band 1 (`radio0` too is the
    // centre in sub-band 1); 0: radio 1 is tuned by `radio1Key`.
    uint32_t radio1SubBandCentre = 0;
    const char* radio1Key = nullptr;
    uint32_t radio1Default = 0;
    // An absent setting gets the default written back into the configuration.
    bool storesDefault = false;
    // Radio 1 centres that are valid (the sub-band regions' always are).
    FrequencyRange valid = NoFrequencyRange;
    // A second valid range whose centres all become `secondRangeCentre`, with
    // the `secondRangeChannels` (0 and null: as the first range).
    FrequencyRange secondValid = NoFrequencyRange;
    uint32_t secondRangeCentre = 0;
    const V1Channel* secondRangeChannels = nullptr;
    int32_t invalidLevel = VDR::Logger::WARNING_LEVEL;
    uint32_t txMinimum = 0;
    uint32_t txMaximum = 0;
    const V1Channel* channels = nullptr;
    Rx2Entry rx2 = Rx2Entry::None;
    Card2Rule card2 = {};
};

constexpr ShiftedFrequency Hz(uint32_t hz) { return {hz, false}; }
constexpr ShiftedFrequency As923Hz(uint32_t hz) { return {hz, true}; }

constexpr uint8_t R0 = 0;
constexpr uint8_t R1 = 1;
constexpr Enable On = Enable::On;
constexpr Enable IfValid = Enable::WhenRadio1Valid;

// Channels 0 to 7, in order.
const V1Channels TwoSubBandRadios = {
    {R0, -400000, On, Listen::Never},
    {R0, -200000, On, Listen::Never},
    {R0, 0, On, Listen::Never},
    {R0, 200000, On, Listen::Never},
    {R1, -400000, On, Listen::Never},
    {R1, -200000, On, Listen::Never},
    {R1, 0, On, Listen::Never},
    {R1, 200000, On, Listen::Never},
};

// EU868 with radio 0 at 868.5 MHz: channels 0 to 2 at 868.1, 868.3 and 868.5 MHz; radio 1's five
// follow its centre and are on only when it is valid, yet all eight are listened on.
const V1Channels Europe = {
    {R0, -400000, On, Listen::Always},
    {R0, -200000, On, Listen::Always},
    {R0, 0, On, Listen::Always},
    {R1, -400000, IfValid, Listen::Always},
    {R1, -200000, IfValid, Listen::Always},
    {R1, 0, IfValid, Listen::Always},
    {R1, 200000, IfValid, Listen::Always},
    {R1, 400000, IfValid, Listen::Always},
};

// Radio 1 at 869.4 MHz: channel 3 moves to radio 0, radio 1 serves 869.0,
// 869.525 and 869.8 MHz.
const V1Channels EuropeHighBand = {
    {R0, -400000, On, Listen::Always},
    {R0, -200000, On, Listen::Always},
    {R0, 0, On, Listen::Always},
    {R0, 300000, On, Listen::Always},
    {R1, -400000, On, Listen::Always},
    {R1, 125000, On, Listen::Always},
    {R1, 400000, On, Listen::Always},
    {R1, KeepIf, Enable::Off, Listen::Always},
};

// Radio 1's channels are listened on only with a valid radio 1, or for a card 2 whose rule listens
// on an invalid one.
const V1Channels Asia = {
    {R0, -400000, On, Listen::Always},
    {R0, -200000, On, Listen::Always},
    {R0, 0, On, Listen::Always},
    {R1, -400000, IfValid, Listen::WhenRadio1Valid},
    {R1, -200000, IfValid, Listen::WhenRadio1Valid},
    {R1, 0, IfValid, Listen::WhenRadio1Valid},
    {R1, 200000, IfValid, Listen::WhenRadio1Valid},
    {R1, 400000, IfValid, Listen::WhenRadio1Valid},
};

// At radio 1's default 922.9 MHz, channel 3 sits at 922.5 MHz, the frequency of channel 2 on radio
// 0, and gets no listen entry.
const V1Channels Korea = {
    {R0, -400000, On, Listen::Always},
    {R0, -200000, On, Listen::Always},
    {R0, 0, On, Listen::Always},
    {R1, -400000, IfValid, Listen::WhenRadio1ValidOffDefault},
    {R1, -200000, IfValid, Listen::WhenRadio1Valid},
    {R1, 0, IfValid, Listen::WhenRadio1Valid},
    {R1, 200000, IfValid, Listen::WhenRadio1Valid},
    {R1, 400000, IfValid, Listen::WhenRadio1Valid},
};

// Radio 0's three channels at 865.0625, 865.4025 and 865.2325 MHz; no channel is ever listened on.
const V1Channels India = {
    {R0, -137500, On, Listen::Never},
    {R0, 202500, On, Listen::Never},
    {R0, 32500, On, Listen::Never},
    {R1, -400000, IfValid, Listen::Never},
    {R1, -200000, IfValid, Listen::Never},
    {R1, 0, IfValid, Listen::Never},
    {R1, 200000, IfValid, Listen::Never},
    {R1, 400000, IfValid, Listen::Never},
};

// Only seven channels are used: radio 0 at 869.1 MHz carries 868.9 and 869.1 MHz, and channel 7
// stays off and unlistened.
const V1Channels Russia = {
    {R0, -200000, On, Listen::Always},
    {R0, 0, On, Listen::Always},
    {R1, -400000, IfValid, Listen::Always},
    {R1, -200000, IfValid, Listen::Always},
    {R1, 0, IfValid, Listen::Always},
    {R1, 200000, IfValid, Listen::Always},
    {R1, 400000, IfValid, Listen::Always},
    {R0, 0, Enable::Off, Listen::Never},
};

const char* const InvalidRadio1 = "Invalid frequency for radio 1, only radio 0 will be enabled";

constexpr int32_t Error = VDR::Logger::ERROR_LEVEL;
constexpr int32_t Warning = VDR::Logger::WARNING_LEVEL;

// Fields a row omits keep the V1RegionRule defaults: RU864 thus has no radio 1 default, so an
// absent frequencyRU gives 0 and is not stored. A nonzero radio1SubBandCentre is what sends US915
// and AU915 down the sub-band path.
const V1RegionRule Rules[] = {
    {.region = ForwarderRegion::US915,
     .radio0 = Hz(902700000),
     .radio1SubBandCentre = 903500000,
     .invalidLevel = Warning,
     .txMinimum = 902000000,
     .txMaximum = 928000000,
     .channels = TwoSubBandRadios,
     .rx2 = Rx2Entry::None,
     .card2 = {.kind = Card2Kind::RecentreOnSubBand2}},
    {.region = ForwarderRegion::AU915,
     .radio0 = Hz(915600000),
     .radio1SubBandCentre = 916400000,
     .invalidLevel = Warning,
     .txMinimum = 915000000,
     .txMaximum = 928000000,
     .channels = TwoSubBandRadios,
     .rx2 = Rx2Entry::None,
     .card2 = {.kind = Card2Kind::RecentreOnSubBand2}},
    {.region = ForwarderRegion::EU868,
     .radio0 = Hz(868500000),
     .radio1Key = "frequencyEU",
     .radio1Default = 869500000,
     .storesDefault = true,
     .valid = {Hz(863500000), Hz(867500000)},
     .secondValid = {Hz(869100000), Hz(869500000)},
     .secondRangeCentre = 869400000,
     .secondRangeChannels = EuropeHighBand,
     .invalidLevel = Error,
     .txMinimum = 863000000,
     .txMaximum = 870000000,
     .channels = Europe,
     .rx2 = Rx2Entry::Always,
     .card2 = {.kind = Card2Kind::LikeCard1, .radio1Key = "frequencyEU2", .relistens = true}},
    {.region = ForwarderRegion::AS923,
     .radio0 = As923Hz(923600000),
     .radio1Key = "frequencyAS",
     .radio1Default = 922600000,
     .storesDefault = true,
     .valid = {Hz(915500000), As923Hz(922600000)},
     .secondValid = {As923Hz(924100000), Hz(927500000)},
     .invalidLevel = Error,
     .txMinimum = 915000000,
     .txMaximum = 928000000,
     .channels = Asia,
     .rx2 = Rx2Entry::UnlessAs923Default,
     .card2 = {.kind = Card2Kind::LikeCard1,
               .radio1Key = "frequencyAS2",
               .radio1Default = 922600000,
               .storesDefault = true,
               .relistens = true,
               .listensOnInvalidRadio1 = true}},
    {.region = ForwarderRegion::KR920,
     .radio0 = Hz(922500000),
     .radio1Key = "frequencyKR",
     .radio1Default = 922900000,
     .storesDefault = true,
     .valid = {Hz(921300000), Hz(921500000)},
     .secondValid = {Hz(922900000), Hz(922900000)},
     .invalidLevel = Error,
     .txMinimum = 920900000,
     .txMaximum = 923300000,
     .channels = Korea,
     .rx2 = Rx2Entry::Always,
     .card2 = {.kind = Card2Kind::LikeCard1,
               .radio1Key = "frequencyKR2",
               .radio1Default = 922900000,
               .storesDefault = true,
               .relistens = true}},
    {.region = ForwarderRegion::IN865,
     .radio0 = Hz(865200000),
     .radio1Key = "frequencyIN",
     .radio1Default = 866385000,
     .storesDefault = true,
     .valid = {Hz(866000000), Hz(867000000)},
     .invalidLevel = Warning,
     .txMinimum = 865000000,
     .txMaximum = 867000000,
     .channels = India,
     .rx2 = Rx2Entry::None,
     .card2 = {.kind = Card2Kind::Unchanged}},
    {.region = ForwarderRegion::RU864,
     .radio0 = Hz(869100000),
     .radio1Key = "frequencyRU",
     .valid = {Hz(864500000), Hz(869500000)},
     .invalidLevel = Warning,
     .txMinimum = 864000000,
     .txMaximum = 870000000,
     .channels = Russia,
     .rx2 = Rx2Entry::None,
     .card2 = {.kind = Card2Kind::LikeCard1, .radio1Key = "frequencyRU2", .messagePrefix = "Card 2 : "}},
};

// The AS923 plans' RX2 default, which needs no entry of its own.
constexpr uint32_t As923DefaultRx2 = 923200000;
// Where the RX2 entry goes in chan_cfg: an existing entry there is replaced, an index one past the
// end appends. EU868 with an invalid radio 1 still lists all eight channels, so index 3 replaces
// channel 3's entry; card 1 of AS923 with an invalid radio 1 lists three, so index 3 appends.
constexpr uint32_t Rx2EntryIndexRadio1Valid = 7;
constexpr uint32_t Rx2EntryIndexRadio1Invalid = 3;

const V1RegionRule* RuleFor(const std::string& planName) {
    const ForwarderRegion region = ForwarderRegionOf(planName);
    for (const V1RegionRule& rule : Rules)
        if (rule.region == region) return &rule;
    return nullptr;
}

std::string ChannelKey(uint32_t index) { return "chan_multiSF_" + std::to_string(index); }

uint32_t Wrapped(int64_t hz) { return static_cast<uint32_t>(static_cast<uint64_t>(hz) & 0xFFFFFFFFu); }

void SetSubBandCentres(V1Layout& layout, const V1RegionRule& rule, int64_t subBand) {
    layout.radio0Centre = Wrapped(rule.radio0.Value() + SubBandStepHz * (subBand - 1));
    layout.radio1Centre = Wrapped(static_cast<int64_t>(rule.radio1SubBandCentre) + SubBandStepHz * (subBand - 1));
}

// The radio 1 setting read as unsigned; an absent key gives the default,
// stored back when the region says so.
uint32_t Radio1Setting(Json::Value& configuration, const char* key, uint32_t fallback, bool storesDefault) {
    const Json::Value& setting = ForwarderSetting(configuration, key);
    if (IsUnsigned32(setting)) return setting.asUInt();
    // Only a null setting is replaced by the default; a present value that is not an unsigned
    // 32-bit number still yields the default but stays in the configuration.
    if (storesDefault && setting.isNull()) StoreForwarderSetting(configuration, key, fallback);
    return fallback;
}

// Shared by all channels of one layout: `entry` is the template of each listen entry, carrying
// scan_time_us, and `onInvalidRadio1` lets radio 1 channels listen while radio 1 is invalid.
struct ListenSettings {
    bool enabled;
    bool onInvalidRadio1;
    Json::Value entry;
};

bool Listens(Listen listen, const V1Layout& layout, const V1RegionRule& rule, bool onInvalidRadio1) {
    const bool valid = layout.radio1Valid || onInvalidRadio1;
    switch (listen) {
        case Listen::Never:
            return false;
        case Listen::Always:
            return true;
        case Listen::WhenRadio1Valid:
            return valid;
        case Listen::WhenRadio1ValidOffDefault:
            return valid && layout.radio1Centre != rule.radio1Default;
    }
    return false;
}

void AppendListenEntry(Json::Value& channelList, ListenSettings& listen, int64_t frequency) {
    // The shared entry's freq_hz is overwritten before each append, so each appended copy carries
    // its own frequency.
    listen.entry["freq_hz"] = Wrapped(frequency);
    channelList.append(listen.entry);
}

void WriteChannels(Json::Value& sx1301Conf, const V1Channel* channels, const V1Layout& layout,
                   const V1RegionRule& rule, ListenSettings& listen) {
    Json::Value& channelList = sx1301Conf["lbt_cfg"]["chan_cfg"];
    for (uint32_t n = 0; n < ChannelCount; ++n) {
        const V1Channel& row = channels[n];
        Json::Value& channel = WritableSection(sx1301Conf, ChannelKey(n).c_str());
        channel["radio"] = row.radio;
        if (row.ifHz != KeepIf) channel["if"] = row.ifHz;
        channel["enable"] = row.enable == Enable::On || (row.enable == Enable::WhenRadio1Valid && layout.radio1Valid);
        if (!listen.enabled || !Listens(row.listen, layout, rule, listen.onInvalidRadio1)) continue;
        // Radio 1's centre is used even when it is invalid, for a card 2 that listens on an
        // invalid radio 1.
        const uint32_t centre = row.radio == R0 ? layout.radio0Centre : layout.radio1Centre;
        // The IF is read back from the document so a kept template IF counts. Europe channel 0
        // gives 868.5 MHz minus 400 kHz, 868.1 MHz.
        const int64_t ifHz = Lora::IntegerOr(JsonMember(channel, "if"), 0);
        AppendListenEntry(channelList, listen, static_cast<int64_t>(centre) + ifHz);
    }
}

void PlaceRx2Entry(Json::Value& sx1301Conf, const V1RegionRule& rule, const V1Layout& layout,
                   const Json::Value& configuration, ListenSettings& listen) {
    // Nothing is placed when LBT is off or the region has no RX2 entry; rx2Frequency is read with
    // 0 as fallback.
    if (!listen.enabled || rule.rx2 == Rx2Entry::None) return;
    const uint32_t rx2 = Lora::UnsignedOr(ForwarderSetting(configuration, "rx2Frequency"), 0);
    // AS923 skips the entry when RX2 equals the plan's default.
    if (rule.rx2 == Rx2Entry::UnlessAs923Default && static_cast<int64_t>(rx2) == As923Hz(As923DefaultRx2).Value())
        return;
    listen.entry["freq_hz"] = rx2;
    const uint32_t index = layout.radio1Valid ? Rx2EntryIndexRadio1Valid : Rx2EntryIndexRadio1Invalid;
    sx1301Conf["lbt_cfg"]["chan_cfg"][index] = listen.entry;
}

// LBT on or off comes from the forwarder setting lbtEnabled, the scan time from the `lora`
// section's lbtScanTime, default 0; card 1 never listens on an invalid radio 1.
ListenSettings ListenSettingsOf(const Json::Value& configuration) {
    ListenSettings listen{Lora::IsTrue(ForwarderSetting(configuration, "lbtEnabled")), false,
                          Json::Value(Json::objectValue)};
    listen.entry["freq_hz"] = 0;
    listen.entry["scan_time_us"] = ConfigInteger(JsonMember(configuration, "lora"), "lbtScanTime", 0);
    return listen;
}

// Which setting tunes radio 1: the region rule's for card 1, the Card2Rule's for card 2, with its
// message prefix.
struct Radio1Source {
    const char* key;
    uint32_t fallback;
    bool storesDefault;
    const char* messagePrefix;
};

// Radio 1 from its setting, checked against the region's ranges, then the
// region's channels and listen entries.
V1Layout LayOutTunedRadio1(Json::Value& sx1301Conf, const V1RegionRule& rule, Json::Value& configuration,
                           const Radio1Source& source, ListenSettings& listen) {
    V1Layout layout;
    layout.radio0Centre = Wrapped(rule.radio0.Value());
    layout.txMinimum = rule.txMinimum;
    layout.txMaximum = rule.txMaximum;
    layout.radio1Centre = Radio1Setting(configuration, source.key, source.fallback, source.storesDefault);
    // The second range is tried first. EU868 with frequencyEU at 869.3 MHz lands there, so radio 1
    // moves to 869.4 MHz and EuropeHighBand is used; at 866.0 MHz it is in the first range and
    // radio 1's channels run 865.6 to 866.4 MHz. AS923's second range has no centre or table, so
    // only validity changes.
    const bool inSecondRange = rule.secondValid.Contains(layout.radio1Centre);
    layout.radio1Valid = inSecondRange || rule.valid.Contains(layout.radio1Centre);
    if (!layout.radio1Valid)
        NIMBRA_LOG(rule.invalidLevel, "%s%s", source.messagePrefix, InvalidRadio1);
    if (inSecondRange && rule.secondRangeCentre != 0) layout.radio1Centre = rule.secondRangeCentre;
    layout.listedRadio1Centre = layout.radio1Centre;
    const bool secondLayout = inSecondRange && rule.secondRangeChannels != nullptr;
    WriteChannels(sx1301Conf, secondLayout ? rule.secondRangeChannels : rule.channels, layout, rule, listen);
    PlaceRx2Entry(sx1301Conf, rule, layout, configuration, listen);
    return layout;
}

// Radio 1 is always valid here and no RX2 entry is placed; the table's channels never listen.
V1Layout LayOutSubBandRadios(Json::Value& sx1301Conf, const V1RegionRule& rule, Json::Value& configuration,
                             ListenSettings& listen) {
    V1Layout layout;
    SetSubBandCentres(layout, rule, Lora::ConfiguredFrequencySubBand(configuration));
    layout.txMinimum = rule.txMinimum;
    layout.txMaximum = rule.txMaximum;
    layout.radio1Valid = true;
    layout.listedRadio1Centre = layout.radio1Centre;
    WriteChannels(sx1301Conf, rule.channels, layout, rule, listen);
    return layout;
}

}  // namespace

V1Layout LayOutV1Card1(Json::Value& sx1301Conf, const std::string& planName, Json::Value& configuration) {
    const V1RegionRule* rule = RuleFor(planName);
    if (rule == nullptr) return V1Layout();
    ListenSettings listen = ListenSettingsOf(configuration);
    if (rule->radio1SubBandCentre != 0) return LayOutSubBandRadios(sx1301Conf, *rule, configuration, listen);
    return LayOutTunedRadio1(sx1301Conf, *rule, configuration,
                             {rule->radio1Key, rule->radio1Default, rule->storesDefault, ""}, listen);
}

// Card 2 starts as a copy of card 1's layout, so the transmit range and, for Unchanged, everything
// else carry over.
V1Layout LayOutV1Card2(Json::Value& sx1301Conf, const std::string& planName, Json::Value& configuration,
                       const V1Layout& card1) {
    const V1RegionRule* rule = RuleFor(planName);
    V1Layout layout = card1;
    // Cleared so the record gives card 2's radio 1 channels no frequency unless the layout is
    // redone below.
    layout.listedRadio1Centre = 0;
    if (rule == nullptr) return layout;
    const Card2Rule& card2 = rule->card2;
    switch (card2.kind) {
        case Card2Kind::Unchanged:
            return layout;
        case Card2Kind::RecentreOnSubBand2: {
            // Only an unsigned frequencySubBand2 differing from frequencySubBand (read with
            // fallback 0) recentres; sub-bands 1 and 2 move card 2 to 904.3 and 905.1 MHz in
            // US915. Channels are not rewritten, since their IFs stay and only the centres move.
            const Json::Value& subBand2 = ForwarderSetting(configuration, "frequencySubBand2");
            const uint32_t subBand = Lora::UnsignedOr(ForwarderSetting(configuration, "frequencySubBand"), 0);
            if (IsUnsigned32(subBand2) && subBand2.asUInt() != subBand)
                SetSubBandCentres(layout, *rule, subBand2.asUInt());
            return layout;
        }
        case Card2Kind::LikeCard1:
            break;
    }
    ListenSettings listen = ListenSettingsOf(configuration);
    // LBT entries are rebuilt only where card2.relistens; for RU864 listening stays off, so card
    // 1's list is kept.
    listen.enabled = listen.enabled && card2.relistens;
    listen.onInvalidRadio1 = card2.listensOnInvalidRadio1;
    // Emptied before the layout appends card 2's entries, as card 1's list was.
    if (card2.relistens) sx1301Conf["lbt_cfg"]["chan_cfg"] = Json::Value(Json::arrayValue);
    // The channel tables are rewritten with card 2's radio 1 validity.
    return LayOutTunedRadio1(sx1301Conf, *rule, configuration,
                             {card2.radio1Key, card2.radio1Default, card2.storesDefault, card2.messagePrefix}, listen);
}
