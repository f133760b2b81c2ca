/*
 * Writes the 2.4 GHz card's forwarder documents. One template document is filled for card 1,
 * written, and recorded as packet forwarder 0. For a second card, the same document is then
 * changed in place (serial device, gateway ID and frequencies), recorded as packet forwarder 1 and
 * written as card 2's file. Because card 2 reuses card 1's document, a channel with no card-2
 * frequency setting keeps card 1's frequency. The recorded channels are read back from the
 * document, so they match what was written.
 */
#include "ForwarderConfig/Ism2400CardWriter.h"

#include "ForwarderConfig/ForwarderDocument.h"
#include "ForwarderConfig/ForwarderTemplate.h"
#include "ForwarderConfig/GatewaySettings.h"
#include "ForwarderConfig/PacketForwardersRecord.h"
#include "NetworkServer/ConfigurationValues.h"
#include "Vdr/Logger.h"

namespace {

// Sizes the channel-key table and both frequency-key tables.
constexpr uint32_t ChannelCount = 3;
// The bandwidth and spreading factor go only into the recorded channels, never into the document.
constexpr uint32_t ChannelBandwidthHz = 812000;
constexpr uint32_t ChannelSpreadingFactor = 12;
// The forwarder quits sooner on this card when the server stops answering.
constexpr uint32_t AutoquitDefault = 10;
// Only card 2's document gets this device path; card 1 keeps the template's `tty_path`.
const char* const Card2SerialDevice = "/dev/ttyACM1";

const char* const ChannelKeys[ChannelCount] = {"chan_0", "chan_1", "chan_2"};
const char* const Card1FrequencyKeys[ChannelCount] = {"frequencyISM2400", "frequencyISM2400_2", "frequencyISM2400_3"};
const char* const Card2FrequencyKeys[ChannelCount] = {"frequencyISM2400_2_1", "frequencyISM2400_2_2",
                                                      "frequencyISM2400_2_3"};

// Sets each channel's `freq` whose setting is present and unsigned; the
// others keep the document's.
void SetFrequencies(Json::Value& radioConf, const Json::Value& configuration, const char* const keys[]) {
    const Json::Value& lora = JsonMember(configuration, "lora");
    for (uint32_t n = 0; n < ChannelCount; ++n) {
        const Json::Value& setting = JsonMember(lora, keys[n]);
        // `WritableSection` creates `chan_n` when the template lacks it. A negative or non-numeric
        // setting is ignored.
        if (IsUnsigned32(setting)) WritableSection(radioConf, ChannelKeys[n])["freq"] = setting.asUInt();
    }
}

void RecordChannels(Json::Value& channels, const Json::Value& radioConf) {
    for (uint32_t n = 0; n < ChannelCount; ++n) {
        Json::Value entry(Json::objectValue);
        // Read from the document, so the frequency is null when neither the template nor the
        // configuration gave one.
        entry["frequency"] = JsonMember(JsonMember(radioConf, ChannelKeys[n]), "freq");
        entry["enabled"] = true;
        entry["bandwidth"] = ChannelBandwidthHz;
        entry["spreading_factor"] = ChannelSpreadingFactor;
        channels.append(entry);
    }
}

}  // namespace

ForwarderWriteResult WriteForwarderConfig2G4(const std::string& outputDirectory, const std::string& card1Eui,
                                             const std::string& card2Eui, const ForwarderSources& sources) {
    ForwarderWriteResult result;
    Json::Value& configuration = sources.configuration;
    Json::Value document = LoadForwarderTemplate(TemplateMissLevel::Warning);
    Json::Value& radioConf = WritableSection(document, "radio_conf");
    Json::Value& gatewayConf = WritableSection(document, "gateway_conf");
    radioConf["lorawan_public"] = PublicNetwork(configuration);
    SetFrequencies(radioConf, configuration, Card1FrequencyKeys);
    // Autoquit default of 10, where the array-card writer passes 60.
    SetCoreGatewayKeys(gatewayConf, configuration, card1Eui, AutoquitDefault);
    LOG_INFO("Write global_conf.json");
    WriteForwarderDocument(ForwarderDocumentPath(outputDirectory, 1), document, result);
    // Recorded whether or not the write above succeeded.
    RecordChannels(ReplacePacketForwarder(configuration, 0), radioConf);
    // An empty `card2Eui` means only card 1 is written.
    if (card2Eui.empty()) return result;

    LOG_INFO("Write global_conf.json card 2");
    Json::Value& card2Channels = ReplacePacketForwarder(configuration, 1);
    // Only `tty_path`, `gateway_ID` and the frequencies change; every other key stays as written
    // for card 1.
    radioConf["tty_path"] = Card2SerialDevice;
    gatewayConf["gateway_ID"] = GatewayIdText(card2Eui);
    SetFrequencies(radioConf, configuration, Card2FrequencyKeys);
    RecordChannels(card2Channels, radioConf);
    // Card 2 is written even when card 1's write failed; each failure is added to `result`
    // separately.
    WriteForwarderDocument(ForwarderDocumentPath(outputDirectory, 2), document, result);
    return result;
}
