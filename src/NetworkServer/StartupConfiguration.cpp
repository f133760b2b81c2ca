/*
 * Turns the parsed configuration document into the values the server runs with, in one ordered
 * pass, CompleteConfiguration. It reads the device identity file, fills defaults and writes
 * normalized values back into the document. It also sets process-wide globals such as delays, lead
 * time, lease time and paths, and starts logging once the log path is known. A value that cannot
 * be accepted is logged and ends the pass with ConfigurationOutcome::ExitFailure; softer problems
 * are logged and replaced by a default. The finished document is logged with secret-looking
 * members masked by MaskedForLog, which other callers use as well.
 */
#include "NetworkServer/StartupConfiguration.h"

#include <cctype>
#include <iostream>
#include <mutex>
#include <optional>

#include "NetworkServer/ConfigurationFile.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/Version.h"
#include "Lora/CypherKey.h"
#include "Lora/Security.h"
#include "Redundancy/RedundancyAddresses.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"
#include "Vdr/System.h"
#include "Vdr/Text.h"

namespace {

const char* const DefaultDatabasePath = "/var/config/lora/nimbra.db";
const char* const DefaultRunDirectory = "/var/run";
const char* const Mask = "********";

// Returns false for a non-object section, so an absent section reads as not present without being
// created.
bool Present(const Json::Value& section, const char* key) { return section.isObject() && section.isMember(key); }

// The check ignores case and matches passphrase, password, or any name ending in key, such as
// baseKey, gatewayKey or zeroTouchKey.
bool IsSecretKey(const std::string& name) {
    std::string lower = VDR::Text::toLowerCase(name);
    if (lower == "passphrase" || lower == "password") return true;
    return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "key") == 0;
}

// Recurses into objects and arrays. A secret-named member that is itself an object or array is
// searched inside rather than replaced, and a null one stays null.
void MaskInPlace(Json::Value& value) {
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            if (IsSecretKey(name) && !member.isObject() && !member.isArray() && !member.isNull())
                member = Mask;
            else
                MaskInPlace(member);
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value) MaskInPlace(element);
    }
}

// The text with ":", "-" and "." removed, lower-cased.
std::string CleanHex(const std::string& text) {
    // For example, "AA:bb-CC.dd" gives "aabbccdd". Any other character is kept, lower-cased.
    std::string clean;
    for (char c : text)
        if (c != ':' && c != '-' && c != '.') clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return clean;
}

// An unreadable or unparsable file leaves a null document, so the serial, product and vendor keep
// their current values through the fallbacks passed to ConfigText. This must run before any step
// that uses GatewaySerial or MachineInfo.
void ReadDeviceInformation() {
    std::string text;
    VDR::System::readFile(ResolvedRunDirectory() + "/config/device_info.json", text);
    Json::Value info;
    if (!ParseConfigurationText(text, info)) info = Json::Value();
    GatewaySerial = ConfigText(info, "deviceId", GatewaySerial);
    GatewayProductId = ConfigText(info, "productId", GatewayProductId);
    GatewayVendorId = ConfigText(info, "vendorId", GatewayVendorId);
    MachineInfo = VDR::Text::toLowerCase(ConfigText(info, "uuid"));
    DeviceInformation() = info;
}

// The check-in interval is handled in three cases. A missing or unreadable value becomes 3600. A
// value from 0 to 59 becomes 60, so 30 gives 60. Anything larger is written back as a number.
void ApplyNetworkDefaults(Json::Value& document) {
    Json::Value& network = WritableSection(document, "network");
    std::optional<uint64_t> interval = ConfigCount(JsonMember(network, "orrinCheckinInterval"), MaximumIntervalCount);
    if (!interval) {
        network["orrinCheckinInterval"] = 3600;
    } else if (*interval <= 59) {
        LOG_INFO("Orrin Check-in interval below 60 second minimum, setting to 60 seconds");
        network["orrinCheckinInterval"] = 60;
    } else {
        network["orrinCheckinInterval"] = static_cast<Json::UInt64>(*interval);
    }
    if (!JsonMember(network, "orrinKivrel").isBool()) network["orrinKivrel"] = false;
}

void ApplyTimingDefaults(Json::Value& document) {
    Json::Value& lora = WritableSection(document, "lora");
    Json::Value& network = WritableSection(document, "network");
    const Json::Value& rx1 = JsonMember(lora, "rx1Delay");
    // An rx1Delay that is not an unsigned 32-bit value, or that exceeds 15, becomes 1.
    if (!IsUnsigned32(rx1) || rx1.asUInt() > 15) lora["rx1Delay"] = 1;

    if (!Present(network, "public")) {
        LOG_INFO("Setting to Public LoRaWAN Network Mode");
        network["public"] = 1;
    }
    // A boolean public becomes 1 or 0, so the join-delay choice below and any later reader see a
    // number.
    if (network["public"].isBool()) network["public"] = network["public"].asBool() ? 1 : 0;

    const Json::Value& join = JsonMember(lora, "joinDelay");
    if (!IsUnsigned32(join) || join.asUInt() > 15) {
        // A mode beyond the signed 64-bit range is no mode of its own (and
        // would make the reader throw): it counts like any other non-zero one.
        const Json::Value& publicMode = network["public"];
        int64_t mode = publicMode.isInt64() ? publicMode.asInt64() : 1;
        if (mode == 2) {
            LOG_INFO("Network Mode Private LoRaWAN, Join Delay is not configured, setting Join Delay to 5 seconds");
            lora["joinDelay"] = 5;
        } else if (mode != 0) {
            LOG_INFO("Network Mode Public LoRaWAN, Join Delay is not configured, setting Join Delay to 5 seconds");
            lora["joinDelay"] = 5;
        } else {
            LOG_INFO("Network Mode Private VDR, Join Delay is not configured, setting Join Delay to 1 second");
            lora["joinDelay"] = 1;
        }
    }
    // The conversion runs after the defaults, so both units come from the final values: a join
    // delay of 5 gives 5000 ms and 5,000,000 us.
    uint64_t joinDelay = lora["joinDelay"].asUInt();
    uint64_t rx1Delay = lora["rx1Delay"].asUInt();
    JoinAcceptDelayMs = joinDelay * 1000;
    JoinAcceptDelayUs = joinDelay * 1000000;
    Rx1DelayMs = rx1Delay * 1000;
    Rx1DelayUs = rx1Delay * 1000000;

    const Json::Value& netId = JsonMember(lora, "netID");
    if (netId.isString()) {
        std::string text = netId.asString();
        uint8_t bytes[3];
        // Accepts only 6 or 8 characters that HexToBytes decodes into 3 bytes. Anything else, like
        // a non-string, becomes "000000".
        bool valid = (text.size() == 6 || text.size() == 8) && HexToBytes(text, bytes, sizeof bytes, false);
        if (!valid) {
            LOG_WARNING("Invalid NetID, must be valid hex string. Changing to '000000'");
            lora["netID"] = "000000";
        }
    } else {
        lora["netID"] = "000000";
    }
}

void ApplyLogFile(const Json::Value& document) {
    // A log path that is already set is kept; the document's log/path only fills an empty one.
    // When log/path is missing, the masked document is logged. CompleteConfiguration calls this
    // before SetupLogging so that the path is in place.
    if (!LogFilePath().empty()) return;
    const Json::Value& path = JsonMember(JsonMember(document, "log"), "path");
    if (path.isString())
        LogFilePath() = path.asString();
    else
        LOG_ERROR("['%s']['%s'] not found in config: \r\n%s", "log", "path", StyledForLog(document).c_str());
}

// Every port setting that is given must be one (a value that is no port
// would be bound or sent to wrapped around); it is written back as a number,
// the form its readers take. False, with the first bad one logged, ends
// start-up.
bool PortSettingsValid(Json::Value& document) {
    const std::pair<const char*, const char*> settings[] = {
        {"udp", "upstreamPort"}, {"udp", "downstreamPort"}, {"udp", "appPortUp"}, {"udp", "appPortDown"},
        {"udp", "orrinPort"},    {"mqtt", "port"},          {"redundancy", "port"}};
    for (const auto& [section, key] : settings) {
        const Json::Value& value = JsonMember(JsonMember(document, section), key);
        if (value.isNull()) continue;
        const std::optional<uint16_t> port = ConfigPort(value);
        if (!port) {
            Json::StreamWriterBuilder writer;
            writer["indentation"] = "";
            LOG_ERROR("Invalid %s %s %s, a port is a whole number from 1 to 65535", section, key,
                      Json::writeString(writer, value).c_str());
            return false;
        }
        document[section][key] = *port;
    }
    return true;
}

bool RedundancySettingsValid(const Json::Value& document) {
    const Json::Value& redundancy = JsonMember(document, "redundancy");
    // When redundancy is not enabled, every other check is skipped.
    if (!ConfigFlag(redundancy, "enabled")) return true;
    if (!RedundancyAddressValid(redundancy, "primaryAddress", "primary")) return false;
    if (!RedundancyAddressValid(redundancy, "secondaryAddress", "secondary")) return false;
    std::string role = VDR::Text::toLowerCase(ConfigText(redundancy, "role"));
    if (role != "primary" && role != "secondary") {
        LOG_ERROR("Invalid redundancy role");
        return false;
    }
    // A secondary role also needs PrimaryAddressElsewhere to accept the section.
    return role == "primary" || PrimaryAddressElsewhere(redundancy);
}

// A time in seconds into `valueMs`; a value that is no such time is said and
// the time kept.
void ApplyDeviceTime(const char* name, const Json::Value& value, uint64_t& valueMs) {
    // For example, with valueMs at 300000 the message says "keeping 300 seconds", and a valid 600
    // sets 600000.
    const std::string keeping = "keeping " + std::to_string(valueMs / 1000) + " seconds";
    std::optional<uint64_t> seconds = CheckedCount(name, value, MaximumIntervalCount, keeping.c_str());
    if (seconds) valueMs = *seconds * 1000;
}

void ApplySchedulingValues(Json::Value& document) {
    Json::Value& lora = WritableSection(document, "lora");
    // The current NetworkLeadTimeMs acts as the minimum. An absent value gives 500, which is also
    // written back. A configured 200 against a minimum of 500 stays 500 and the document is
    // corrected; a configured 800 is taken as is.
    if (!Present(lora, "networkLeadTime")) {
        NetworkLeadTimeMs = 500;
        lora["networkLeadTime"] = 500;
    } else {
        uint64_t value = ConfigUnsigned(lora, "networkLeadTime", 0);
        if (value < NetworkLeadTimeMs) {
            LOG_WARNING("Configured network-lead-time is below the minimum, setting to %llu ms.",
                        static_cast<unsigned long long>(NetworkLeadTimeMs));
            lora["networkLeadTime"] = static_cast<Json::Int64>(NetworkLeadTimeMs);
        } else {
            NetworkLeadTimeMs = value;
        }
    }
    // Padding and the two flags change only when they are present; otherwise their globals keep
    // their prior values.
    if (Present(lora, "schedulePaddingMs")) SchedulePaddingMs = ConfigUnsigned(lora, "schedulePaddingMs", 50);
    if (Present(lora, "reducedPacketUpdates")) ReducedPacketUpdates = ConfigFlag(lora, "reducedPacketUpdates");
    if (Present(lora, "skipPacketForwarderFieldCheck"))
        SkipPacketForwarderFieldCheck = ConfigFlag(lora, "skipPacketForwarderFieldCheck");
    ApplyDeviceTime("Device reset time", JsonMember(lora, "deviceResetTime"), DeviceResetTimeMs);
    ApplyDeviceTime("Device lost time", JsonMember(lora, "deviceLostTime"), DeviceLostTimeMs);
}

// The root key of the zero-touch key derivation: network/zeroTouchKey (32 hex
// digits) when given, else the built-in default.
void ApplyZeroTouchRootKey(const Json::Value& network) {
    std::string text = ConfigText(network, "zeroTouchKey");
    if (text.empty()) return;
    Lora::CypherKey root;
    // Only a cleaned text of exactly 32 characters that CypherKey accepts replaces the root key.
    // Anything else is logged and leaves the default in place.
    if (CleanHex(text).size() == 32 && root.SetText(CleanHex(text)))
        SetZeroTouchRootKey(root);
    else
        LOG_ERROR("Invalid zero-touch key, must be 32 hex chars; using the default");
}

// Step of the network identity: false ends start-up (the reason is logged).
bool ApplyNetworkIdentity(Json::Value& document) {
    Json::Value& network = WritableSection(document, "network");
    // Set first so that the DeriveZeroTouchKey call below works from the configured root key.
    ApplyZeroTouchRootKey(network);
    if (!JsonMember(network, "vendorId").isString()) network["vendorId"] = "0E5A3C";

    std::string eui = ConfigText(network, "eui");
    if (!eui.empty()) {
        std::string clean = CleanHex(eui);
        // The cleaned eui must be 16 characters and is stored in its cleaned form, so
        // "00-11-22-33-44-55-66-77" becomes "0011223344556677".
        if (clean.size() != 16) {
            LOG_ERROR("Invalid network eui, must be 16 hex chars [%s]", clean.c_str());
            return false;
        }
        network["eui"] = clean;
    } else {
        if (!Present(network, "name")) {
            LOG_ERROR("Must supply network eui or name");
            return false;
        }
        std::string name = ConfigText(network, "name");
        // An empty name defaults to VDR- plus the serial. The name, default included, must be at
        // least 8 characters.
        if (name.empty()) name = "VDR-" + GatewaySerial;
        if (name.size() < 8) {
            LOG_ERROR("Network name must be at least 8 characters in length");
            return false;
        }
        LOG_TRACE("Generating Network Id...");
        uint8_t bytes[8];
        network["eui"] = NetworkIdFromName(name, bytes);
    }

    std::string key = ConfigText(network, "key");
    if (!key.empty()) {
        std::string clean = CleanHex(key);
        if (clean.size() != 32) {
            // The key itself never reaches the log; the mask is printed in its place.
            LOG_ERROR("Invalid network key, must be 32 hex chars [%s]", Mask);
            return false;
        }
        network["key"] = clean;
    } else {
        if (!Present(network, "passphrase")) {
            LOG_ERROR("Must supply network key or passphrase");
            return false;
        }
        std::string passphrase = ConfigText(network, "passphrase");
        // As with the name, an empty passphrase defaults to VDR- plus the serial and must still
        // reach 8 characters.
        if (passphrase.empty()) passphrase = "VDR-" + GatewaySerial;
        if (passphrase.size() < 8) {
            LOG_ERROR("Network passphrase must be at least 8 characters in length");
            return false;
        }
        LOG_TRACE("Generating Network Key...");
        Lora::CypherKey derived;
        network["key"] = DeriveZeroTouchKey(passphrase, derived);
    }
    return true;
}

void ApplyBaseKey(Json::Value& document) {
    Json::Value& network = WritableSection(document, "network");
    std::string text = ConfigText(network, "baseKey");
    if (text.empty()) return;
    uint8_t key[16];
    // Accepts 32 hex digits, or 47 characters, which is 16 pairs with one separator between each.
    // The value is stored back as BytesToHex of the 16 bytes.
    if ((text.size() == 32 || text.size() == 47) && HexToBytes(text, key, sizeof key, true)) {
        network["baseKey"] = BytesToHex(key, sizeof key);
    } else {
        // This goes to standard output, not through the logger, and the base key is blanked so
        // later readers see it as absent.
        std::cout << "Failed to parse Base Key\r\n" << std::flush;
        network["baseKey"] = "";
    }
}

void ApplyListDefaults(Json::Value& document) {
    // A whitelist without a devices array is replaced whole with an enabled, empty one, which
    // drops its other members. trafficManager is added only when absent.
    if (!JsonMember(JsonMember(document, "whitelist"), "devices").isArray()) {
        Json::Value whitelist(Json::objectValue);
        whitelist["devices"] = Json::Value(Json::arrayValue);
        whitelist["enabled"] = true;
        document["whitelist"] = whitelist;
    }
    if (!Present(document, "trafficManager")) {
        Json::Value manager(Json::objectValue);
        manager["enabled"] = false;
        manager["join_eui_filters"] = Json::Value(Json::arrayValue);
        manager["dev_eui_filters"] = Json::Value(Json::arrayValue);
        document["trafficManager"] = manager;
    }
}

void ApplyMachineInfo(const Json::Value& document) {
    std::string id = MachineInfo;
    const Json::Value& gatewayKey = JsonMember(JsonMember(document, "network"), "gatewayKey");
    if (gatewayKey.isString()) {
        std::string key = VDR::Text::trim(VDR::Text::toLowerCase(gatewayKey.asString()));
        // Only a gatewayKey of 32 or 36 characters, after trimming, replaces the uuid from the
        // device information.
        if (key.size() == 32 || key.size() == 36) id = key;
    }
    // An id with no dash and more than 20 characters is split 8-4-4-4-rest, so a 32-character key
    // takes the 8-4-4-4-12 form. Each call appends the serial again, so this step runs once.
    if (id.size() > 20 && id.find('-') == std::string::npos)
        id = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
             id.substr(20);
    MachineInfo = id + GatewaySerial;
}

void ApplyDeviceValues(Json::Value& document) {
    Json::Value& lora = WritableSection(document, "lora");
    if (Present(lora, "deviceQueueSize")) {
        // A bad size is logged and DeviceQueueSize stays as it was. An absent size writes the
        // current value into the document.
        std::optional<uint64_t> size =
            CheckedCount("Device queue size", lora["deviceQueueSize"], UINT16_MAX, "using the default of 16");
        if (size) DeviceQueueSize = static_cast<uint16_t>(*size);
    } else {
        lora["deviceQueueSize"] = DeviceQueueSize;
    }

    const Json::Value& network = JsonMember(document, "network");
    const Json::Value& lease = JsonMember(network, "leasetime");
    bool neverExpire = false;
    std::optional<uint64_t> leaseMinutes =
        CheckedCount("Lease time", lease, MaximumIntervalCount, "using the default of 1440 minutes");
    // Minutes become ms, so 1440 gives 86,400,000. A value of 0 means leases never expire and
    // skips the expiry log line below.
    if (leaseMinutes) {
        LeaseTimeMs = *leaseMinutes * 60000;
        if (LeaseTimeMs == 0) {
            LOG_INFO("Devices leases will not expire.");
            neverExpire = true;
        }
    } else {
        LeaseTimeMs = 86400000;
    }
    if (!neverExpire)
        LOG_INFO("Devices leases expire %llu ms after last contact", static_cast<unsigned long long>(LeaseTimeMs));

    if (IsInteger32(JsonMember(lora, "antennaGain"))) AntennaGain = lora["antennaGain"].asInt();
    // The antenna gain is read first because the limit adds it: a maxTxPower of 27 with a gain of
    // 3 gives 30.
    if (Present(lora, "maxTxPower")) TxPowerLimit = ConfigInteger(lora, "maxTxPower", 0) + AntennaGain;

    DatabasePath = ConfigText(document, "db", DefaultDatabasePath);
}

}  // namespace

Json::Value MaskedForLog(const Json::Value& document) {
    Json::Value copy = document;
    MaskInPlace(copy);
    return copy;
}

std::string StyledForLog(const Json::Value& document) { return MaskedForLog(document).toStyledString(); }

// Only the default path goes through PlatformPaths::Resolve; a configured path is used as given.
// ResolvedRunDirectory follows the same rule.
std::string ResolvedDatabasePath() {
    return DatabasePath == DefaultDatabasePath ? PlatformPaths::Resolve(DatabasePath) : DatabasePath;
}

std::string ResolvedRunDirectory() {
    return RunDirectory == DefaultRunDirectory ? PlatformPaths::Resolve(RunDirectory) : RunDirectory;
}

ConfigurationOutcome CompleteConfiguration(Json::Value& document, const StartupArguments& startup,
                                           const ConfigurationSteps& steps) {
    // Device information is read first because GatewaySerial appears in the start-up log line and
    // in the name and passphrase defaults.
    ReadDeviceInformation();
    const Json::Value& level = JsonMember(JsonMember(document, "log"), "level");
    if (IsUnsigned32(level)) VDR::Logger::setPrintLevel(static_cast<int32_t>(level.asUInt()));

    std::string netIdText = ConfigText(JsonMember(document, "lora"), "netID");
    // NetIdValue comes from netID as given, before ApplyTimingDefaults may replace an invalid one
    // with "000000".
    NetIdValue = ParseNetId(netIdText, NetId);

    ApplyNetworkDefaults(document);
    ApplyTimingDefaults(document);
    ApplyLogFile(document);
    // Runs after ApplyLogFile so that the configured path is in place.
    SetupLogging();
    LOG_INFO("Nimbra started, Version: %s GwSerial: %s", NetworkServer::VersionText, GatewaySerial.c_str());

    if (!PortSettingsValid(document)) return ConfigurationOutcome::ExitFailure;
    Json::Value& udp = WritableSection(document, "udp");
    const std::pair<const char*, int32_t> ports[] = {{"upstreamPort", 1780},
                                                     {"downstreamPort", 1782},
                                                     {"appPortUp", 1784},
                                                     {"appPortDown", 1786},
                                                     {"orrinPort", 1790}};
    // Defaults fill only missing ports. The ports that were given have already been checked and
    // written back as numbers.
    for (const auto& [key, port] : ports)
        if (!Present(udp, key)) udp[key] = port;

    // A missing channel-plan step counts as a failure, whereas applyRadioDefaults below is
    // optional.
    if (!steps.createChannelPlan || !steps.createChannelPlan()) return ConfigurationOutcome::ExitFailure;
    if (!RedundancySettingsValid(document)) return ConfigurationOutcome::ExitFailure;

    ApplySchedulingValues(document);
    if (!ApplyNetworkIdentity(document)) return ConfigurationOutcome::ExitFailure;

    // An empty card1Eui gives UINT64_MAX.
    CardEuiValue = startup.card1Eui.empty() ? UINT64_MAX : HexToInteger(startup.card1Eui, 8);
    ApplyBaseKey(document);
    if (steps.applyRadioDefaults) steps.applyRadioDefaults();
    ApplyListDefaults(document);
    ApplyMachineInfo(document);

    LOG_INFO("Lora Card AP 1: %s %s", ConfigText(LoraCardIdentity(1), "productId").c_str(),
             ConfigText(LoraCardIdentity(1), "hwVersion").c_str());
    LOG_INFO("Lora Card AP 2: %s %s", ConfigText(LoraCardIdentity(2), "productId").c_str(),
             ConfigText(LoraCardIdentity(2), "hwVersion").c_str());
    // Logged after the normalizing steps, so the dump shows the values as corrected, with secrets
    // masked.
    LOG_INFO("Network Server Config --------------------- \r\n%s", StyledForLog(document).c_str());
    LOG_INFO("-------------------------------------------");

    // Runs after the dump, so a deviceQueueSize that it writes back does not appear there.
    ApplyDeviceValues(document);
    return ConfigurationOutcome::Ready;
}
