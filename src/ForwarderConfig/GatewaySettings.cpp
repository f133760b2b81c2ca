/*
 * Fills the forwarder's `gateway_conf` from the configuration's `lora` section. The core keys
 * every writer shares come from small tables of forwarder key, setting key and fallback.
 * Card-specific helpers then add duty-cycle, beacon and GPS keys. The beacon helper writes into
 * whatever object and key names it is given, so the array card nests the beacon in `beacon_conf`
 * while the V1 card keeps it flat with prefixed names. The V1 sync-word step also writes back into
 * the configuration.
 */
#include "ForwarderConfig/GatewaySettings.h"

#include "ForwarderConfig/ForwarderDocument.h"
#include "Lora/ConfigurationValue.h"
#include "NetworkServer/ConfigurationValues.h"

namespace {

// Beacon frequencies of a hopping beacon are this far apart.
constexpr uint32_t BeaconFrequencyStepHz = 600000;
// LoRa synchronisation words of public and private networks.
constexpr uint32_t PublicSyncWord = 52;
// PublicNetwork chooses between 52 and 18 unless `syncWord` overrides the choice.
constexpr uint32_t PrivateSyncWord = 18;

struct FlagKey {
    const char* forwarderKey;
    const char* settingKey;
    bool fallback;
};

// A flag takes its setting only when that setting is a JSON boolean. For example, "fwdCrcError": 0
// still gives `forward_crc_error` true.
const FlagKey CrcFlags[] = {
    {"forward_crc_disabled", "fwdCrcDisabled", false},
    {"forward_crc_error", "fwdCrcError", true},
    {"forward_crc_valid", "fwdCrcValid", true},
};

struct UnsignedKey {
    const char* forwarderKey;
    const char* settingKey;
    uint32_t fallback;
};

// The third field is the fallback handed to ConfigUnsigned. For example, with no `pushTimeout`,
// `push_timeout_ms` falls back to 120.
const UnsignedKey Intervals[] = {
    {"keepalive_interval", "keepAliveInterval", 10},
    {"push_timeout_ms", "pushTimeout", 120},
    {"stat_interval", "statInterval", 20},
};

struct PortKey {
    const char* forwarderKey;
    const char* settingKey;
    uint32_t fallback;
};

// Port 0 counts as unset. Each port is looked up in `lora`, then in `udp`, and only then falls
// back to these values.
const PortKey Ports[] = {
    {"serv_port_down", "downstreamPort", 1782},
    {"serv_port_up", "upstreamPort", 1780},
};

// Names of the beacon keys: the array card keeps them in `beacon_conf`, the V1
// card in `gateway_conf` with a "beacon_" prefix.
struct BeaconKeys {
    const char* period;
    const char* frequency;
    const char* frequencyCount;
    const char* frequencyStep;
    const char* power;
    const char* infoDescriptor;
    const char* datarate;
    const char* bandwidth;
};

// The names are given by position, so their order must follow BeaconKeys' field order.
const BeaconKeys ArrayCardBeaconKeys = {"period", "freq_hz",  "freq_nb",  "freq_step",
                                        "power",  "infodesc", "datarate", "bw_hz"};
const BeaconKeys V1BeaconKeys = {"beacon_period", "beacon_freq_hz",  "beacon_freq_nb",  "beacon_freq_step",
                                 "beacon_power",  "beacon_infodesc", "beacon_datarate", "beacon_bw_hz"};

bool BeaconConfigured(const Json::Value& configuration) {
    // An absent or zero `beaconInterval` means no beacon is written.
    return Lora::UnsignedOr(ForwarderSetting(configuration, "beaconInterval"), 0) != 0;
}

void WriteBeacon(Json::Value& target, const BeaconKeys& keys, const ForwarderSources& sources) {
    const Json::Value& configuration = sources.configuration;
    // The plan's beacon datarate supplies the spreading factor and bandwidth written below.
    const Lora::Modulation modulation = sources.plan.DatarateToModulation(sources.plan.BeaconDatarate());
    const bool hopping = ReadsAsTrue(ForwarderSetting(configuration, "beaconFreqHop"));
    const Json::Value& lora = JsonMember(configuration, "lora");
    target[keys.period] = ForwarderSetting(configuration, "beaconInterval");
    target[keys.frequency] = ForwarderSetting(configuration, "beaconFrequency");
    // A hopping beacon uses the plan's beacon channel count; otherwise `freq_nb` is 1. For
    // example, 8 channels give freq_nb 8, each 600000 Hz apart starting from freq_hz.
    target[keys.frequencyCount] = hopping ? static_cast<Json::UInt>(sources.plan.BeaconChannelCount()) : 1u;
    target[keys.frequencyStep] = BeaconFrequencyStepHz;
    // Antenna gain is subtracted from the beacon power. For example, beaconPower 27 and
    // antennaGain 3 give 24.
    target[keys.power] = ConfigInteger(lora, "beaconPower", 0) - ConfigInteger(lora, "antennaGain", 0);
    target[keys.infoDescriptor] = ForwarderSetting(configuration, "beaconInfoDesc");
    target[keys.datarate] = modulation.spreadingFactor;
    // The modulation bandwidth is multiplied by 1000. For example, 125 becomes 125000.
    target[keys.bandwidth] = modulation.bandwidth * 1000u;
}

void SetArrayCardDutyCycle(Json::Value& gatewayConf, const Json::Value& configuration) {
    if (!ForwarderSetting(configuration, "dutyCycleEnabled").isBool()) {
        gatewayConf["duty_cycle_enabled"] = false;
        return;
    }
    gatewayConf["duty_cycle_enabled"] = true;
    const Json::Value& period = ForwarderSetting(configuration, "dutyCyclePeriod");
    // Period and ratio are written only when they have a usable type; otherwise the template's
    // values stay.
    if (IsInteger32(period)) gatewayConf["duty_cycle_period"] = period.asInt();
    const Json::Value& ratio = ForwarderSetting(configuration, "dutyCycleRatio");
    if (ratio.isNumeric()) gatewayConf["duty_cycle_ratio"] = ratio.asDouble();
}

// The V1 card's duty cycle is off in the mode that writes and serves, and
// follows `dutyCycleEnabled` otherwise; its period is configured in minutes.
void SetV1DutyCycle(Json::Value& gatewayConf, const Json::Value& configuration) {
    const Json::Value& mode = ForwarderSetting(configuration, "packetForwarderMode");
    const Json::Value& enabled = ForwarderSetting(configuration, "dutyCycleEnabled");
    // A mode that is the boolean false disables the duty cycle regardless of `dutyCycleEnabled`.
    // Any other mode defers to `dutyCycleEnabled`.
    if ((mode.isBool() && !mode.asBool()) || !Lora::IsTrue(enabled)) {
        gatewayConf["duty_cycle_enabled"] = false;
        return;
    }
    gatewayConf["duty_cycle_enabled"] = true;
    const Json::Value& period = ForwarderSetting(configuration, "dutyCyclePeriod");
    // Converts minutes to seconds in 64 bits. For example, 60 minutes gives 3600, and a large
    // minute count cannot overflow `int`.
    if (IsInteger32(period)) gatewayConf["duty_cycle_period"] = static_cast<Json::Int64>(period.asInt()) * 60;
    const Json::Value& ratio = ForwarderSetting(configuration, "dutyCycleRatio");
    if (ratio.isNumeric()) gatewayConf["duty_cycle_ratio"] = ratio.asDouble();
}

void SetV1Gps(Json::Value& gatewayConf, const ForwarderSources& sources) {
    const Json::Value& configuration = sources.configuration;
    // GPS is on only when the device information reports the capability and `test.disableGPS` does
    // not read as true.
    const bool capable = Lora::IsTrue(JsonMember(JsonMember(sources.deviceInformation, "capabilities"), "gps"));
    const bool disabled = ReadsAsTrue(JsonMember(JsonMember(configuration, "test"), "disableGPS"));
    if (capable && !disabled) {
        gatewayConf["gps"] = true;
        gatewayConf["ref_latitude"] = NumberOr(ForwarderSetting(configuration, "beaconLatitude"), 0.0);
        gatewayConf["ref_longitude"] = NumberOr(ForwarderSetting(configuration, "beaconLongitude"), 0.0);
    } else {
        gatewayConf["gps"] = false;
        gatewayConf["ref_latitude"] = 0;
        gatewayConf["ref_longitude"] = 0;
    }
    gatewayConf["ref_altitude"] = 0;
}

void SetV1SyncWord(Json::Value& document, Json::Value& configuration) {
    const bool publicNetwork = PublicNetwork(configuration);
    // `lorawan_public` is decided before the `syncWord` override below, so it reflects the
    // `network` section as it was on entry.
    WritableSection(document, "SX1301_conf")["lorawan_public"] = publicNetwork;
    Json::Value& gatewayConf = WritableSection(document, "gateway_conf");
    gatewayConf["synch_word"] = publicNetwork ? PublicSyncWord : PrivateSyncWord;
    const Json::Value& syncWord = ForwarderSetting(configuration, "syncWord");
    // A missing, negative or non-integer `syncWord` keeps the default chosen above.
    if (!IsUnsigned32(syncWord)) return;
    const uint32_t word = syncWord.asUInt();
    // Writing into the configuration is why `configuration` is non-const here. Later PublicNetwork
    // calls then see a public network.
    if (word == PublicSyncWord) WritableSection(configuration, "network")["public"] = 1;
    gatewayConf["synch_word"] = word;
}

}  // namespace

bool PublicNetwork(const Json::Value& configuration) {
    const Json::Value& value = JsonMember(JsonMember(configuration, "network"), "public");
    if (value.isBool()) return value.asBool();
    // True or 1 mean public. 2, the string "1" or an absent member mean private.
    return IsUnsigned32(value) && value.asUInt() == 1;
}

void SetCoreGatewayKeys(Json::Value& gatewayConf, const Json::Value& configuration, const std::string& euiText,
                        uint32_t autoquitDefault) {
    const Json::Value& lora = JsonMember(configuration, "lora");
    gatewayConf["gateway_ID"] = GatewayIdText(euiText);
    for (const FlagKey& key : CrcFlags) {
        const Json::Value& value = JsonMember(lora, key.settingKey);
        gatewayConf[key.forwarderKey] = value.isBool() ? value.asBool() : key.fallback;
    }
    gatewayConf["autoquit_threshold"] = ConfigUnsigned(lora, "autoquitThreshold", autoquitDefault);
    for (const UnsignedKey& key : Intervals)
        gatewayConf[key.forwarderKey] = ConfigUnsigned(lora, key.settingKey, key.fallback);
    // With no `serverAddress`, the server address defaults to the loopback address.
    gatewayConf["server_address"] = ConfigText(lora, "serverAddress", "127.0.0.1");
    const Json::Value& udp = JsonMember(configuration, "udp");
    for (const PortKey& key : Ports) {
        uint32_t port = ConfigUnsigned(lora, key.settingKey, 0);
        if (port == 0) port = ConfigUnsigned(udp, key.settingKey, 0);
        gatewayConf[key.forwarderKey] = port != 0 ? port : key.fallback;
    }
}

void SetGatewayConf(Json::Value& document, const std::string& euiText, const ForwarderSources& sources) {
    const Json::Value& configuration = sources.configuration;
    Json::Value& gatewayConf = WritableSection(document, "gateway_conf");
    SetCoreGatewayKeys(gatewayConf, configuration, euiText, 60);
    SetArrayCardDutyCycle(gatewayConf, configuration);
    // Removing the member keeps a template's `beacon_conf` from reaching the output when no beacon
    // is configured.
    if (BeaconConfigured(configuration))
        WriteBeacon(WritableSection(gatewayConf, "beacon_conf"), ArrayCardBeaconKeys, sources);
    else
        gatewayConf.removeMember("beacon_conf");

    Json::Value& gps = WritableSection(document, "gps_conf");
    // The GPS reference position reuses the beacon latitude and longitude. The altitude is always
    // written as 0 with `fixed_altitude` false.
    gps["gw_latitude"] = NumberOr(ForwarderSetting(configuration, "beaconLatitude"), 0.0);
    gps["gw_longitude"] = NumberOr(ForwarderSetting(configuration, "beaconLongitude"), 0.0);
    gps["gw_altitude"] = 0;
    gps["fixed_altitude"] = false;
}

void SetV1GatewayConf(Json::Value& document, const std::string& euiText, const ForwarderSources& sources) {
    Json::Value& configuration = sources.configuration;
    Json::Value& gatewayConf = WritableSection(document, "gateway_conf");
    const Json::Value& maxTxPower = ForwarderSetting(configuration, "maxTxPower");
    // A `maxTxPower` that is not a 32-bit integer leaves the template's `max_tx_power` in place.
    if (IsInteger32(maxTxPower)) gatewayConf["max_tx_power"] = maxTxPower.asInt();
    SetV1SyncWord(document, configuration);
    SetCoreGatewayKeys(gatewayConf, configuration, euiText, 60);
    SetV1DutyCycle(gatewayConf, configuration);
    SetV1Gps(gatewayConf, sources);
    if (BeaconConfigured(configuration)) WriteBeacon(gatewayConf, V1BeaconKeys, sources);
}
