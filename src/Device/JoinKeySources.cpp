/*
 * Looks up a join request's root key in the configuration document, reading it under
 * ConfigurationMutex. It offers the local join server's network key when its EUI matches, a
 * whitelist entry's appkey along with that entry's EUI, class and profiles, or a key derived from
 * the configured base key and salt. Each lookup returns AllOnesKey when it has no key.
 */
#include "Device/JoinKeySources.h"

#include <json/json.h>

#include <mutex>

#include "Lora/HeaderConstants.h"
#include "Lora/Security.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Vdr/Logger.h"

namespace {

// A section of the configuration document, read without adding it.
const Json::Value& Section(const char* name) {
    // When the document is not an object, a static null value is returned; const operator[] on an
    // absent member yields null without inserting it.
    const Json::Value& document = ConfigurationDocument();
    static const Json::Value none;
    return document.isObject() ? document[name] : none;
}

bool HasText(const Json::Value& object, const char* name) {
    return object.isObject() && object.isMember(name) && object[name].isString();
}

// The member's text; empty when absent or not a text.
std::string TextOf(const Json::Value& object, const char* name) {
    return HasText(object, name) ? object[name].asString() : std::string();
}

bool IsTrue(const Json::Value& object, const char* name) {
    return object.isObject() && object.isMember(name) && object[name].isBool() && object[name].asBool();
}

bool IsFalse(const Json::Value& object, const char* name) {
    return object.isObject() && object.isMember(name) && object[name].isBool() && !object[name].asBool();
}

Lora::CypherKey KeyOfHex(const std::string& text, bool allowSeparators) {
    Lora::CypherKey key;
    HexToBytes(text, key.bytes, sizeof key.bytes, allowSeparators);
    key.Refresh();
    return key;
}

}  // namespace

Lora::CypherKey LocalJoinServerFindKey(const Lora::EUI& joinEui) {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& network = Section("network");
    // Only an explicit false disables the local join server; an absent or non-boolean flag leaves
    // it on.
    if (IsFalse(network, "localJoinServerEnabled")) return AllOnesKey;
    // The configured EUI must equal BytesToHex's text of the JoinEUI exactly, letter case and
    // format included.
    if (TextOf(network, "eui") != BytesToHex(joinEui.bytes, sizeof joinEui.bytes)) return AllOnesKey;
    // The text is not checked here: start-up validates the network key.
    return KeyOfHex(TextOf(network, "key"), false);
}

Lora::CypherKey WhitelistFindDevice(const Lora::EUI& devEui, Lora::EUI& appEui, std::string& deviceClass,
                                    std::string& deviceProfileId, std::string& networkProfileId) {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& whitelist = Section("whitelist");
    // The whitelist requires "enabled" to be exactly true and a "devices" member to exist.
    if (!IsTrue(whitelist, "enabled") || !whitelist.isMember("devices")) return AllOnesKey;
    const Json::Value& devices = whitelist["devices"];
    if (!devices.isArray()) return AllOnesKey;

    for (const Json::Value& entry : devices) {
        if (!entry.isObject()) continue;
        Lora::EUI listed;
        // Separators are allowed in the listed deveui, and the comparison uses the text Refresh
        // produces, not the raw configured text.
        HexToBytes(TextOf(entry, "deveui"), listed.bytes, sizeof listed.bytes, true);
        listed.Refresh();
        if (listed.text != devEui.text) continue;

        LOG_INFO("ED:%s|WL-SEARCH|Device found in whitelist", devEui.text.c_str());
        // An entry without an appkey still fills the outputs but returns AllOnesKey.
        Lora::CypherKey key = AllOnesKey;
        if (HasText(entry, "appkey")) key = KeyOfHex(entry["appkey"].asString(), true);
        if (HasText(entry, "appeui")) appEui.SetText(entry["appeui"].asString());
        if (HasText(entry, "class")) deviceClass = entry["class"].asString();
        if (HasText(entry, "device_profile_id")) deviceProfileId = entry["device_profile_id"].asString();
        if (HasText(entry, "network_profile_id")) networkProfileId = entry["network_profile_id"].asString();
        // The first matching entry wins; later entries with the same DevEUI are never read.
        return key;
    }
    return AllOnesKey;
}

Lora::CypherKey DeriveDeviceKey(const Lora::EUI& devEui, const Lora::EUI& joinEui) {
    std::string baseKey;
    std::string salt;
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        const Json::Value& network = Section("network");
        baseKey = TextOf(network, "baseKey");
        salt = TextOf(network, "salt");
    }
    // An empty base key turns off derivation; an empty salt simply adds nothing to the message.
    if (baseKey.empty()) return AllOnesKey;
    std::string message = BytesToHex(devEui.bytes, sizeof devEui.bytes) +
                          BytesToHex(joinEui.bytes, sizeof joinEui.bytes) + baseKey + salt;
    Lora::CypherKey key;
    DeriveZeroTouchKey(message, key);
    return key;
}
