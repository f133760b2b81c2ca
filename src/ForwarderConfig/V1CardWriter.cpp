/*
 * Builds the first-generation card's forwarder documents from one template. The channel layout
 * fills the eight multi-SF channels and the listen-before-talk list; per-region tables then set
 * the single-SF LoRa and FSK channels, the two radios and a transmit notch, and the result goes
 * into the packetForwarders record. Card 1's SPI device comes from the gateway variant and the two
 * slots' identity files. Card 2's document is the same Json value changed in place after card 1's
 * is written, so the step order in WriteForwarderConfigV1 matters.
 */
#include "ForwarderConfig/V1CardWriter.h"

#include "ForwarderConfig/ForwarderDocument.h"
#include "ForwarderConfig/ForwarderRegion.h"
#include "ForwarderConfig/ForwarderTemplate.h"
#include "ForwarderConfig/GatewaySettings.h"
#include "ForwarderConfig/PacketForwardersRecord.h"
#include "ForwarderConfig/V1ChannelLayout.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "NetworkServer/ConfigurationValues.h"
#include "Utilities/PlatformFlags.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"
#include "Vdr/System.h"

namespace {

// Bandwidth listed in the record for each multi-SF channel; the document's multi-SF channels get
// no bandwidth here.
constexpr uint32_t MultiSfBandwidthHz = 125000;
constexpr uint32_t FskBandwidthHz = 125000;
constexpr uint32_t FskDatarate = 50000;
constexpr uint32_t FskDeviationHz = 25000;
// Radio 0 of the cards for the 868 MHz regions filters its transmitter here.
constexpr uint32_t TxNotchHz = 129000;

// Where a single channel's IF comes from: the rule's own value, or the DR6 or DR7 frequency
// offset.
enum class IfSource : uint8_t { Fixed, Dr6Offset, Dr7Offset };

// The single-SF LoRa channel and the FSK channel of a region; both always sit
// on radio 0.
struct SingleChannelRule {
    ForwarderRegion region = ForwarderRegion::None;
    // spread_factor, if and bandwidth of the LoRa channel written
    bool loraModulation = true;
    int32_t loraSpreadingFactor = 7;
    IfSource loraIf = IfSource::Dr6Offset;
    int32_t loraIfHz = 0;
    uint32_t loraBandwidth = 250000;
    bool loraEnable = true;
    bool fskEnable = true;
    // datarate and freq_deviation of the FSK channel written
    bool fskModulation = true;
    IfSource fskIf = IfSource::Dr7Offset;
    // Radio 0 filters its transmitter at TxNotchHz.
    bool txNotch = false;
};

// Looked up by region, first match first; fields a row omits keep the defaults above. EU868 thus
// gets SF7 at the DR6 offset, 250 kHz wide, LoRa and FSK enabled and the notch on; KR920 disables
// both channels and keeps the template's modulation.
const SingleChannelRule SingleChannels[] = {
    {.region = ForwarderRegion::US915, .loraSpreadingFactor = 8, .loraIf = IfSource::Fixed, .loraIfHz = 300000,
     .loraBandwidth = 500000, .fskEnable = false, .fskModulation = false},
    {.region = ForwarderRegion::AU915, .loraSpreadingFactor = 8, .loraIf = IfSource::Fixed, .loraIfHz = 300000,
     .loraBandwidth = 500000, .fskEnable = false, .fskModulation = false},
    {.region = ForwarderRegion::KR920, .loraModulation = false, .loraEnable = false, .fskEnable = false,
     .fskModulation = false},
    {.region = ForwarderRegion::IN865, .loraIf = IfSource::Fixed, .loraIfHz = 300000, .loraEnable = false,
     .txNotch = true},
    {.region = ForwarderRegion::RU864, .loraIf = IfSource::Fixed, .loraIfHz = -200000, .fskIf = IfSource::Fixed,
     .txNotch = true},
    {.region = ForwarderRegion::EU868, .txNotch = true},
};

// Every region without a row of its own.
const SingleChannelRule OtherRegions = {};

const SingleChannelRule& SingleChannelRuleFor(ForwarderRegion region) {
    for (const SingleChannelRule& rule : SingleChannels)
        if (rule.region == region) return rule;
    return OtherRegions;
}

// The FSK channel passes 0 as its fixed value, so RU864's FSK IF is 0 Hz.
int32_t IfOf(IfSource source, int32_t fixedHz) {
    switch (source) {
        case IfSource::Dr6Offset:
            return Dr6FrequencyOffset;
        case IfSource::Dr7Offset:
            return Dr7FrequencyOffset;
        case IfSource::Fixed:
            break;
    }
    return fixedHz;
}

struct BandOfRegion {
    ForwarderRegion region;
    uint32_t band;
};

// The MHz band of each region; AS923 and KR920 count as 915, so they match a 915 card in
// DualCardChoices.
const BandOfRegion Bands[] = {
    {ForwarderRegion::US915, 915}, {ForwarderRegion::AU915, 915},    {ForwarderRegion::AS923, 915},
    {ForwarderRegion::KR920, 915}, {ForwarderRegion::EU868, 868},    {ForwarderRegion::IN865, 868},
    {ForwarderRegion::RU864, 868}, {ForwarderRegion::ISM2400, 2400},
};

// Starts chan_cfg as an empty array that the channel layout then appends to, so it must run before
// LayOutV1Card1; offset and target default to 0.
void SetUpListenBeforeTalk(Json::Value& sx1301Conf, const Json::Value& configuration) {
    const Json::Value& lora = JsonMember(configuration, "lora");
    Json::Value& lbt = WritableSection(sx1301Conf, "lbt_cfg");
    lbt["sx127x_rssi_offset"] = ConfigInteger(lora, "lbtRssiOffset", 0);
    lbt["chan_cfg"] = Json::Value(Json::arrayValue);
    lbt["rssi_target"] = ConfigInteger(lora, "lbtRssiTarget", 0);
    lbt["enable"] = Lora::IsTrue(JsonMember(lora, "lbtEnabled"));
}

void WriteSingleChannels(Json::Value& sx1301Conf, ForwarderRegion region) {
    const SingleChannelRule& rule = SingleChannelRuleFor(region);
    Json::Value& lora = WritableSection(sx1301Conf, "chan_Lora_std");
    lora["enable"] = true;
    lora["radio"] = 0;
    // When false, spread_factor, if and bandwidth stay as the template had them; `radio` is still
    // forced to 0.
    if (rule.loraModulation) {
        lora["spread_factor"] = rule.loraSpreadingFactor;
        lora["if"] = IfOf(rule.loraIf, rule.loraIfHz);
        lora["bandwidth"] = rule.loraBandwidth;
    }
    lora["enable"] = rule.loraEnable;

    Json::Value& fsk = WritableSection(sx1301Conf, "chan_FSK");
    fsk["radio"] = 0;
    // Bandwidth and IF are always written; datarate and deviation only when the rule allows, so
    // US915 keeps the template's.
    fsk["bandwidth"] = FskBandwidthHz;
    fsk["if"] = IfOf(rule.fskIf, 0);
    fsk["enable"] = rule.fskEnable;
    if (rule.fskModulation) {
        fsk["datarate"] = FskDatarate;
        fsk["freq_deviation"] = FskDeviationHz;
    }
}

void WriteRadios(Json::Value& sx1301Conf, const V1Layout& layout, ForwarderRegion region,
                 const Json::Value& configuration) {
    const int32_t rssiOffset = ConfigInteger(JsonMember(configuration, "lora"), "sxOffset", 0);
    Json::Value& radio0 = WritableSection(sx1301Conf, "radio_0");
    radio0["enable"] = true;
    radio0["freq"] = layout.radio0Centre;
    radio0["tx_enable"] = true;
    // Only radio 0 transmits, within the layout's range, e.g. 863 to 870 MHz for EU868.
    radio0["tx_freq_min"] = layout.txMinimum;
    radio0["tx_freq_max"] = layout.txMaximum;
    radio0["rssi_offset"] = rssiOffset;
    // A notch left in the template is dropped first, so only regions with txNotch carry one.
    radio0.removeMember("tx_notch_freq");
    if (SingleChannelRuleFor(region).txNotch) radio0["tx_notch_freq"] = TxNotchHz;

    Json::Value& radio1 = WritableSection(sx1301Conf, "radio_1");
    radio1["enable"] = true;
    radio1["freq"] = layout.radio1Centre;
    radio1["tx_enable"] = false;
    radio1["rssi_offset"] = rssiOffset;
}

// A channel's frequency from its radio's centre and its IF; false when its
// radio is radio 1 and that counts as 0.
bool ChannelFrequency(const Json::Value& channel, uint32_t radio0Centre, uint32_t radio1Centre, int64_t& hz) {
    // Frequency is centre plus IF: radio 0 at 868.5 MHz with IF -400000 gives 868.1 MHz.
    const int64_t ifHz = Lora::IntegerOr(JsonMember(channel, "if"), 0);
    if (Lora::IntegerOr(JsonMember(channel, "radio"), 0) == 0) {
        hz = radio0Centre + ifHz;
        return true;
    }
    // Card 2 passes a listed radio 1 centre of 0 unless its layout was redone, so its radio 1
    // channels get no frequency in the record.
    if (radio1Centre == 0) return false;
    hz = radio1Centre + ifHz;
    return true;
}

Json::Value RecordEntry(const Json::Value& channel, uint32_t radio0Centre, uint32_t radio1Centre) {
    Json::Value entry(Json::objectValue);
    int64_t hz = 0;
    if (ChannelFrequency(channel, radio0Centre, radio1Centre, hz)) entry["frequency"] = static_cast<Json::Int64>(hz);
    entry["enabled"] = Lora::IsTrue(JsonMember(channel, "enable"));
    return entry;
}

// Appends ten entries in document order: chan_multiSF_0 to 7 at 125 kHz, the single-SF LoRa
// channel, then FSK with the text FSK as spreading factor. It reads the finished document, so it
// runs after all channels and radios are written.
void RecordChannels(Json::Value& channels, const Json::Value& sx1301Conf, uint32_t radio0Centre,
                    uint32_t radio1Centre) {
    for (uint32_t n = 0; n < 8; ++n) {
        Json::Value entry = RecordEntry(JsonMember(sx1301Conf, ("chan_multiSF_" + std::to_string(n)).c_str()),
                                        radio0Centre, radio1Centre);
        entry["bandwidth"] = MultiSfBandwidthHz;
        channels.append(entry);
    }
    const Json::Value& lora = JsonMember(sx1301Conf, "chan_Lora_std");
    Json::Value loraEntry = RecordEntry(lora, radio0Centre, radio1Centre);
    loraEntry["spread_factor"] = static_cast<Json::Int64>(Lora::IntegerOr(JsonMember(lora, "spread_factor"), 0));
    loraEntry["bandwidth"] = static_cast<Json::Int64>(Lora::IntegerOr(JsonMember(lora, "bandwidth"), 0));
    channels.append(loraEntry);
    const Json::Value& fsk = JsonMember(sx1301Conf, "chan_FSK");
    Json::Value fskEntry = RecordEntry(fsk, radio0Centre, radio1Centre);
    fskEntry["spread_factor"] = "FSK";
    fskEntry["bandwidth"] = static_cast<Json::Int64>(Lora::IntegerOr(JsonMember(fsk, "bandwidth"), 0));
    channels.append(fskEntry);
}

// The dual-band-capable card; the last three characters of its product id
// name its band.
const char* const DualBandCard = "ZEMB-LORA-1.5";

// The first lines of a slot's hw-version and product-id files; readable only when both were read.
struct CardIdentity {
    bool readable = false;
    std::string hardware;
    std::string product;
};

bool ReadFirstLine(const char* path, std::string& line) {
    std::string content;
    if (VDR::System::readFile(PlatformPaths::Resolve(path), content) != 0) return false;
    line = content.substr(0, content.find('\n'));
    return true;
}

CardIdentity ReadCardIdentity(const char* hardwarePath, const char* productPath) {
    CardIdentity card;
    const bool hardware = ReadFirstLine(hardwarePath, card.hardware);
    const bool product = ReadFirstLine(productPath, card.product);
    card.readable = hardware && product;
    return card;
}

// Band from the product id's last three characters: an id ending in 915 gives 915; any other
// ending, or an id under three characters, gives 0.
uint32_t ProductBand(const std::string& product) {
    if (product.size() < 3) return 0;
    const std::string suffix = product.substr(product.size() - 3);
    return suffix == "868" ? 868 : suffix == "915" ? 915 : 0;
}

// Where card 1's forwarder finds its card. `baseBoard` and `other` are the
// SPI devices on the QUVAR3-BB variant and on any other gateway (null: the
// template's stays).
struct SpiChoice {
    const char* baseBoard;
    const char* other;
    // Card 1's document serves card 2 (with card 2's EUI when `card2Identity`).
    bool servesCard2;
    bool card2Identity;
};

// No device is set and card 2 keeps a document of its own.
const SpiChoice KeepTemplate = {nullptr, nullptr, false, false};

struct DualCardChoice {
    uint32_t slot1Band;
    uint32_t slot2Band;
    uint32_t planBand;
    SpiChoice choice;
};

// Two dual-band cards of different bands: only the one whose band is the
// plan's is configured, in card 1's document.
const DualCardChoice DualCardChoices[] = {
    {868, 915, 915, {"/dev/spidev1.2", "/dev/spidev32765.2", true, true}},
    {868, 915, 868, {"/dev/spidev0.2", "/dev/spidev32766.2", true, false}},
    {915, 868, 915, {"/dev/spidev0.2", "/dev/spidev32766.2", true, false}},
    {915, 868, 868, {"/dev/spidev1.2", "/dev/spidev32765.2", true, true}},
};

// With exactly one dual-band card, card 1 opens spidev0.2 for slot 1's or spidev1.2 for slot 2's
// on the base board, keeps the template's device elsewhere, and card 2 keeps its own document.
SpiChoice ChooseBothReadable(const CardIdentity& slot1, const CardIdentity& slot2, uint32_t planBand) {
    const bool dual1 = slot1.hardware == DualBandCard;
    const bool dual2 = slot2.hardware == DualBandCard;
    if (dual1 && !dual2) return {"/dev/spidev0.2", nullptr, false, false};
    if (dual2 && !dual1) return {"/dev/spidev1.2", nullptr, false, false};
    if (!dual1) return KeepTemplate;
    // Both dual-band: slot 1 at 868, slot 2 at 915 and a 915 plan open spidev1.2 on the base board
    // with card 2's EUI; equal bands, or a plan band of 0 or 2400, match no row and keep the
    // template.
    for (const DualCardChoice& dual : DualCardChoices) {
        if (dual.slot1Band == ProductBand(slot1.product) && dual.slot2Band == ProductBand(slot2.product) &&
            dual.planBand == planBand)
            return dual.choice;
    }
    return KeepTemplate;
}

SpiChoice ChooseCard1Spi(const std::string& card2Eui, const std::string& planName) {
    // The LoRa16 variant always opens spidev0.0 and reads no identity files.
    if (PlatformFlags::GatewayVariantLora16) return {"/dev/spidev0.0", "/dev/spidev0.0", false, false};
    const CardIdentity slot1 =
        ReadCardIdentity("/sys/devices/platform/vdr-io/ap1/hw-version", "/sys/devices/platform/vdr-io/ap1/product-id");
    const CardIdentity slot2 =
        ReadCardIdentity("/sys/devices/platform/vdr-io/ap2/hw-version", "/sys/devices/platform/vdr-io/ap2/product-id");
    if (slot1.readable && slot2.readable) return ChooseBothReadable(slot1, slot2, BandBaseFrequency(planName));
    if (slot1.readable) return {"/dev/spidev0.2", nullptr, false, false};
    if (slot2.readable) return {"/dev/spidev1.2", nullptr, false, false};
    // With neither slot readable, a configured card 2 moves card 1 to these devices.
    if (!card2Eui.empty()) return {"/dev/spidev1.2", "/dev/spidev32766.2", false, false};
    return KeepTemplate;
}

// Sets card 1's `spi_device` (and, for a card 2 served by card 1's document,
// its `gateway_ID`); true when card 2 needs no document of its own.
bool SetCard1Spi(Json::Value& gatewayConf, const std::string& card2Eui, const std::string& planName) {
    const SpiChoice choice = ChooseCard1Spi(card2Eui, planName);
    // The base-board variant takes the first column, any other the second; null leaves the
    // template's device.
    const char* device = PlatformFlags::GatewayVariantBaseBoard ? choice.baseBoard : choice.other;
    if (device != nullptr) gatewayConf["spi_device"] = device;
    // Runs after SetV1GatewayConf has written card 1's EUI, so card 2's replaces it.
    if (choice.card2Identity) gatewayConf["gateway_ID"] = GatewayIdText(card2Eui);
    return choice.servesCard2;
}

const char* Card2Spi() {
    if (PlatformFlags::GatewayVariantBaseBoard) return "/dev/spidev1.2";
    if (PlatformFlags::GatewayVariantLora16) return "/dev/spidev1.0";
    return "/dev/spidev32765.2";
}

}  // namespace

uint32_t BandBaseFrequency(const std::string& planName) {
    const ForwarderRegion region = ForwarderRegionOf(planName);
    for (const BandOfRegion& band : Bands)
        if (band.region == region) return band.band;
    return 0;
}

ForwarderWriteResult WriteForwarderConfigV1(const std::string& outputDirectory, const std::string& card1Eui,
                                            const std::string& card2Eui, const std::string& planName,
                                            const ForwarderSources& sources) {
    ForwarderWriteResult result;
    // The configuration is changed here: the packetForwarders record is rebuilt and the layout may
    // store radio 1 defaults.
    Json::Value& configuration = sources.configuration;
    Json::Value document = LoadForwarderTemplate(TemplateMissLevel::Info);
    LOG_INFO("Setup for global_conf.json for %s", planName.c_str());
    const ForwarderRegion region = ForwarderRegionOf(planName);
    // An unknown plan returns before the record is reset, so no file is written and the record
    // keeps its previous content.
    if (region == ForwarderRegion::None) {
        LogUnknownPlan(planName);
        return result;
    }
    // ISM2400 has a region but no V1 layout rule, so LayOutV1Card1 returns a default layout.
    if (region == ForwarderRegion::ISM2400)
        LOG_WARNING("No V1 channel layout for channel plan [%s], radio centres left at 0", planName.c_str());

    // Reset here; card 1's channel list is filled only once the document is complete.
    Json::Value& card1Channels = ResetPacketForwarders(configuration);
    Json::Value& sx1301Conf = WritableSection(document, "SX1301_conf");
    SetUpListenBeforeTalk(sx1301Conf, configuration);
    const V1Layout card1 = LayOutV1Card1(sx1301Conf, planName, configuration);
    WriteSingleChannels(sx1301Conf, region);
    WriteRadios(sx1301Conf, card1, region, configuration);
    RecordChannels(card1Channels, sx1301Conf, card1.radio0Centre, card1.listedRadio1Centre);

    sx1301Conf["clksrc"] = 0;
    const Json::Value& antennaGain = ForwarderSetting(configuration, "antennaGain");
    // A gain that is not a 32-bit integer leaves the template's value.
    if (IsInteger32(antennaGain)) sx1301Conf["antenna_gain"] = antennaGain.asInt();
    SetV1GatewayConf(document, card1Eui, sources);
    Json::Value& gatewayConf = document["gateway_conf"];
    // Must follow SetV1GatewayConf, which would otherwise overwrite card 2's EUI in gateway_ID.
    const bool card2Served = SetCard1Spi(gatewayConf, card2Eui, planName);
    LOG_INFO("Write global_conf.json card 1");
    WriteForwarderDocument(ForwarderDocumentPath(outputDirectory, 1), document, result);
    // No card 2, or card 2 already served by card 1's document: one file only.
    if (card2Eui.empty() || card2Served) return result;

    // Logged before card 2's layout, whose warnings belong to card 2.
    LOG_INFO("Write global_conf.json card 2");
    // The document still holds card 1's settings; only the SPI device, gateway ID, radio centres
    // and whatever LayOutV1Card2 rewrites change.
    gatewayConf["spi_device"] = Card2Spi();
    gatewayConf["gateway_ID"] = GatewayIdText(card2Eui);
    const V1Layout card2 = LayOutV1Card2(sx1301Conf, planName, configuration, card1);
    // Only the centres change; the transmit range and the other radio settings stay card 1's.
    sx1301Conf["radio_0"]["freq"] = card2.radio0Centre;
    sx1301Conf["radio_1"]["freq"] = card2.radio1Centre;
    WriteForwarderDocument(ForwarderDocumentPath(outputDirectory, 2), document, result);
    // Element 1 of the record is card 2; it is filled whether or not the write succeeded.
    RecordChannels(ReplacePacketForwarder(configuration, 1), sx1301Conf, card2.radio0Centre, card2.listedRadio1Centre);
    return result;
}
