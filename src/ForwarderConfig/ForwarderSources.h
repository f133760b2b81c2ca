#pragma once
// What the forwarder writers read besides their arguments, and the typed reads
// of the configuration keys they use. The writers run once, on the main thread,
// before any worker thread exists, so they read and write the configuration
// document without its mutex.

#include <json/json.h>

#include "Lora/ChannelPlan.h"

struct ForwarderSources {
    // The configuration document. Writers store some defaults back into its
    // `lora` section and record the channels they configured under
    // `packetForwarders`.
    Json::Value& configuration;
    // The channel plan built from `configuration` (its regional rules and the
    // channel grid).
    const Lora::ChannelPlan& plan;
    // The gateway's device-information document; any JSON value.
    const Json::Value& deviceInformation;
};

// The member `key` of the configuration's `lora` section; null when either is
// absent.
const Json::Value& ForwarderSetting(const Json::Value& configuration, const char* key);

// Stores `value` as the `lora` section's `key` (the section is made an object).
void StoreForwarderSetting(Json::Value& configuration, const char* key, const Json::Value& value);

// A JSON boolean as it is, a number as non-zero; anything else false.
bool ReadsAsTrue(const Json::Value& value);

// The value of a JSON number (booleans are no numbers), else `fallback`.
double NumberOr(const Json::Value& value, double fallback);
