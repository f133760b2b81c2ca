/*
 * Builds the array card's forwarder document for a plan and writes it to disk. It loads the
 * template, refuses plans with no known region, and lays out chip A and chip B through the layout
 * functions. It then mirrors their channels into the configuration, adds listen-before-talk, board
 * and gateway settings, and writes the file. The template's board, rf chain and chip are copied
 * out before the board array is rebuilt. SetArrayCardConf runs after both chips are in place
 * because it derives the board receive frequency from them. In diversity mode chip A is laid out a
 * second time as chip 1 and serves as both chips.
 */
#include "ForwarderConfig/ArrayCardWriter.h"

#include <algorithm>
#include <cctype>

#include "ForwarderConfig/ForwarderDocument.h"
#include "ForwarderConfig/ForwarderRegion.h"
#include "ForwarderConfig/ForwarderTemplate.h"
#include "ForwarderConfig/GatewaySettings.h"
#include "Lora/ConfigurationValue.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/ShellText.h"
#include "Vdr/Logger.h"
#include "Vdr/System.h"

namespace {

// The key the card ships with; a setting replaces it, the key tool's answer
// replaces both.
const char* const BuiltInAesKey = "7E6BF4DABD5648D2AE6EA1EA0C25E043";
// Used when fskSYNC is absent or fails the length check of 3 to 15 characters.
const char* const DefaultFskSync = "C194C1";
constexpr size_t FskSyncMinimumLength = 3;
constexpr size_t FskSyncMaximumLength = 15;
// Written into every LBT channel entry.
constexpr uint32_t LbtTransmitTimeMs = 4000;
constexpr uint32_t ChannelCount = 8;
// The receive bandwidth the board opens in Europe and everywhere else.
constexpr uint32_t EuropeBoardBandwidthHz = 7000000;
constexpr uint32_t BoardBandwidthHz = 13000000;

std::string ChannelKey(uint32_t index) { return "chan_multiSF_" + std::to_string(index); }

// The first element of an array member, an empty object when there is none or
// it is no object.
Json::Value FirstObject(const Json::Value& object, const char* key) {
    const Json::Value& array = JsonMember(object, key);
    if (!array.isArray() || array.empty() || !array[0].isObject()) return Json::Value(Json::objectValue);
    return array[0];
}

// A setting read as an integer (absent: `fallback`) cut to the low `bits` and
// taken as signed.
int32_t SignedBits(const Json::Value& lora, const char* key, int32_t fallback, uint32_t bits) {
    const Json::Value& value = JsonMember(lora, key);
    const int64_t raw = Lora::IntegerOr(value, fallback);
    // bits must be 1 to 63 for these shifts to be defined; the callers pass 8 and 16.
    const uint64_t mask = (1ULL << bits) - 1;
    const uint64_t low = static_cast<uint64_t>(raw) & mask;
    const uint64_t signBit = 1ULL << (bits - 1);
    // Example with 8 bits: 255 keeps 0xFF, has the sign bit set and becomes 255 - 256 = -1, while
    // 300 keeps 44 and stays 44.
    return static_cast<int32_t>((low & signBit) != 0 ? static_cast<int64_t>(low) - static_cast<int64_t>(mask + 1)
                                                     : static_cast<int64_t>(low));
}

std::string FskSync(const Json::Value& lora) {
    const Json::Value& value = JsonMember(lora, "fskSYNC");
    // Only an absent value takes the default silently. A non-string value counts as empty text, so
    // it fails the length check and is logged.
    if (value.isNull()) return DefaultFskSync;
    const std::string text = value.isString() ? value.asString() : std::string();
    if (text.size() >= FskSyncMinimumLength && text.size() <= FskSyncMaximumLength) return text;
    LOG_WARNING("FSK SYNC invalid. Using the Default value");
    return DefaultFskSync;
}

// Midway between the lowest and the highest multi-SF channel of both chips,
// starting from chip 0's channel 0.
uint32_t BoardReceiveFrequency(const Json::Value& chips) {
    // Seeded from chip 0's channel 0 so both bounds start at a real channel; when that channel is
    // missing, the lowest bound stays 0.
    const Json::Value& first = JsonMember(JsonMember(chips[0], ChannelKey(0).c_str()), "chan_rx_freq");
    uint64_t lowest = Lora::UnsignedOr(first, 0);
    uint64_t highest = lowest;
    for (const Json::Value& chip : chips) {
        for (uint32_t n = 0; n < ChannelCount; ++n) {
            const Json::Value& channel = JsonMember(chip, ChannelKey(n).c_str());
            // Removed channels are skipped rather than read as 0.
            if (channel.isNull()) continue;
            const uint64_t hz = Lora::UnsignedOr(JsonMember(channel, "chan_rx_freq"), 0);
            lowest = std::min(lowest, hz);
            highest = std::max(highest, hz);
        }
    }
    // Example: channels placed from 902300000 to 903700000 give 903000000.
    return static_cast<uint32_t>((lowest + highest) / 2);
}

std::string WithoutWhiteSpace(const std::string& text) {
    std::string kept;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) kept += c;
    return kept;
}

}  // namespace

std::string ArrayCardKey(const Json::Value& configuration) {
    // The chip-identity tool prints the chips' identifiers as 0x-prefixed hex;
    // the key tool takes them, without the prefix, as two arguments.
    const std::string command = ShellText::PlatformPath("/opt/lora/vorlak") + " $(" +
                                ShellText::PlatformPath("/opt/lora/yarnel/chip_id") +
                                " | grep -oe '0x.*' | sed -r 's/0x//g' | sed 'N;s/\\n/ /')";
    std::string output;
    const int32_t status = VDR::System::cmd(command, output);
    // All whitespace, including any newline, is stripped from the tool's output.
    const std::string key = WithoutWhiteSpace(output);
    // A zero status with empty output still counts as a failure.
    if (status == 0 && !key.empty()) return key;
    LOG_ERROR("Array card key tool failed: aes_key is the configured default key, not the card's own");
    // Falls back to lora.aesKey, or to the built-in key when that setting is absent.
    return ConfigText(JsonMember(configuration, "lora"), "aesKey", BuiltInAesKey);
}

// The range is 0 to 0 when no region matched the chip.
void SetRadioTxRange(Json::Value& rfChain, const ChipLayoutSettings& settings) {
    if (!rfChain.isObject()) rfChain = Json::Value(Json::objectValue);
    rfChain["rx_enable"] = true;
    rfChain["tx_enable"] = true;
    rfChain["tx_freq_min"] = settings.txMinimum;
    rfChain["tx_freq_max"] = settings.txMaximum;
}

void SetLbtConf(Json::Value& lbt, const Json::Value& chip0, const Json::Value& chip1,
                const Json::Value& configuration) {
    const Json::Value& lora = JsonMember(configuration, "lora");
    lbt = Json::Value(Json::objectValue);
    lbt["enable"] = true;
    lbt["rssi_target"] = ConfigInteger(lora, "lbtRssiTarget", 0);
    lbt["rssi_shift"] = ConfigInteger(lora, "lbtRssiOffset", 0);
    // Sixteen entries: chip 0's eight multi-SF channels, then chip 1's, in channel order.
    Json::Value& entries = lbt["chan_cfg"] = Json::Value(Json::arrayValue);
    for (const Json::Value* chip : {&chip0, &chip1}) {
        for (uint32_t n = 0; n < ChannelCount; ++n) {
            Json::Value entry(Json::objectValue);
            // Copies the chan_rx_freq member as read, with no fallback, unlike the other readers
            // in this code.
            entry["freq_hz"] = JsonMember(JsonMember(*chip, ChannelKey(n).c_str()), "chan_rx_freq");
            entry["scan_time_us"] = ConfigInteger(lora, "lbtScanTime", 0);
            entry["transmit_time_ms"] = LbtTransmitTimeMs;
            entries.append(entry);
        }
    }
}

void SetArrayCardConf(Json::Value& document, const std::string& planName, const ForwarderSources& sources) {
    const Json::Value& configuration = sources.configuration;
    const Json::Value& lora = JsonMember(configuration, "lora");
    // The board WriteForwarderConfigV2 appended; its SX1301_conf must already hold the chips
    // before the receive frequency below is read.
    Json::Value& board = document["SX1301_array_conf"][0];
    board["board_type"] = "MASTER";
    board["board_rx_bw"] = planName == "EU868" ? EuropeBoardBandwidthHz : BoardBandwidthHz;
    board["board_rx_freq"] = BoardReceiveFrequency(board["SX1301_conf"]);
    board["full_duplex"] = false;
    board["loramac_public"] = PublicNetwork(configuration);
    board["FSK_sync"] = FskSync(lora);
    // The defaults are 1 DSP, a room temperature of 22, an AD9361 code of 77 and version 1; each
    // value is cut to 8 or 16 bits and read as signed.
    board["nb_dsp"] = SignedBits(lora, "nbDSP", 1, 8);
    board["aes_key"] = ArrayCardKey(configuration);
    board["calibration_temperature_celsius_room"] = SignedBits(lora, "calTempRoom", 22, 16);
    board["calibration_temperature_code_ad9361"] = SignedBits(lora, "calAD9361", 77, 16);
    board["fts_version"] = SignedBits(lora, "ftsVersion", 1, 8);
    board["fts_match_crc_error"] = ReadsAsTrue(JsonMember(lora, "ftsMatchCRCError"));
    board["dsp_stat_interval"] = ConfigUnsigned(lora, "dspStatInterval", 10);
}

ForwarderWriteResult WriteForwarderConfigV2(const std::string& outputDirectory, const std::string& card1Eui,
                                            const std::string&, const std::string& planName,
                                            const ForwarderSources& sources) {
    Json::Value& configuration = sources.configuration;
    Json::Value document = LoadForwarderTemplate(TemplateMissLevel::Warning);
    LOG_INFO("Setup for global_conf.json for %s", planName.c_str());
    ForwarderWriteResult result;
    // An unknown plan is logged, and the default result is returned without writing a file.
    if (ForwarderRegionOf(planName) == ForwarderRegion::None) {
        LogUnknownPlan(planName);
        return result;
    }
    const bool diversity = ReadsAsTrue(ForwarderSetting(configuration, "diversity"));

    // Copied before the next statements replace the board array these values come from.
    const Json::Value templateBoard = FirstObject(document, "SX1301_array_conf");
    const Json::Value rfChainTemplate = FirstObject(templateBoard, "rf_chain_conf");
    const Json::Value chipTemplate = FirstObject(templateBoard, "SX1301_conf");
    Json::Value& boards = document["SX1301_array_conf"] = Json::Value(Json::arrayValue);
    Json::Value& board = boards.append(Json::Value(Json::objectValue));
    Json::Value& chips = board["SX1301_conf"] = Json::Value(Json::arrayValue);
    board["rf_chain_conf"] = Json::Value(Json::arrayValue);

    // Each chip starts as a copy of the template chip.
    Json::Value chipA = chipTemplate;
    ChipLayoutSettings settings1 = ReadChipLayoutSettings(configuration, planName, 0);
    SetChannelLayout(chipA, settings1, 0, sources);
    Json::Value rfChain = rfChainTemplate;
    SetRadioTxRange(rfChain, settings1);
    // append copies the value, so chips[0] keeps the chip 0 layout even though chipA is laid out
    // again below.
    chips.append(chipA);
    board["rf_chain_conf"].append(rfChain);

    if (diversity) {
        // Lays chipA out again as chip 1 with chip 0's settings; this overwrites their outputs
        // after the rf chain was built from them.
        SetChannelLayout(chipA, settings1, 1, sources);
        // Both halves of the channel list then describe the chip 1 layout.
        SetChannelList(configuration, chipA, chipA);
        chips.append(chipA);
    } else {
        Json::Value chipB = chipTemplate;
        ChipLayoutSettings settings2 = ReadChipLayoutSettings(configuration, planName, 1);
        SetChannelLayout(chipB, settings2, 1, sources);
        SetChannelList(configuration, chipA, chipB);
        chips.append(chipB);
    }

    if (ReadsAsTrue(ForwarderSetting(configuration, "lbtEnabled")) && chips.size() == 2) {
        Json::Value lbt;
        SetLbtConf(lbt, chips[0], chips[1], configuration);
        // lbt_conf becomes an array holding the single LBT object.
        board["lbt_conf"].append(lbt);
    }
    // Runs after the chips are appended because the board receive frequency is read from them.
    SetArrayCardConf(document, planName, sources);
    SetGatewayConf(document, card1Eui, sources);
    LOG_INFO("Write global_conf.json");
    // The result returned is the one WriteForwarderDocument filled in.
    WriteForwarderDocument(ForwarderDocumentPath(outputDirectory, 1), document, result);
    return result;
}
