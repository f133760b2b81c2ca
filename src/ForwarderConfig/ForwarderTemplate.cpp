/*
 * Loads the shipped forwarder template from the first of two platform paths that holds a JSON
 * object. It logs which path served it, or that neither did, and otherwise returns an empty
 * object.
 */
#include "ForwarderConfig/ForwarderTemplate.h"

#include <string>

#include "Utilities/JsonText.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"
#include "Vdr/System.h"

namespace {

bool LoadTemplateFile(const char* path, Json::Value& document) {
    std::string text;
    // A failed read, reported as a non-zero result, returns before any parsing.
    if (VDR::System::readFile(PlatformPaths::Resolve(path), text) != 0) return false;
    Json::Value parsed;
    const JsonTextOutcome outcome = ReadJsonText(text, parsed, true);
    // Only a text nested too deeply gets its own warning. Other parse failures fall through
    // silently to the `false` below.
    if (outcome == JsonTextOutcome::TooDeep)
        LOG_WARNING("Template %s not read%s", path, JsonDepthNote(outcome).c_str());
    if (outcome != JsonTextOutcome::Parsed || !parsed.isObject()) return false;
    // Swapping only on success leaves `document` untouched after any failure, so the caller's
    // empty object survives.
    document.swap(parsed);
    return true;
}

}  // namespace

Json::Value LoadForwarderTemplate(TemplateMissLevel firstMiss) {
    Json::Value document(Json::objectValue);
    if (LoadTemplateFile("/var/config/lora/global_conf.json", document)) {
        LOG_INFO("Loaded default global_conf.json from /var/config/lora/");
        return document;
    }
    // The caller chooses how a miss on the first path is logged. A miss on the second path is
    // always a warning.
    if (firstMiss == TemplateMissLevel::Info)
        LOG_INFO("Did not find default global_conf.json in /var/config/lora/");
    else
        LOG_WARNING("Failed to load default global_conf.json from /var/config/lora/");
    if (LoadTemplateFile("/opt/lora/global_conf.json", document)) {
        LOG_INFO("Loaded default global_conf.json from /opt/lora/");
        return document;
    }
    LOG_WARNING("Failed to load default global_conf.json from /opt/lora/");
    // This is still the empty object built above, because failed loads never change it.
    return document;
}
