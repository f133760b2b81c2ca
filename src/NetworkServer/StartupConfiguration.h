#pragma once
// Completing and checking the configuration document at start-up: the device
// information file, the defaults written back into the document, and the
// process-wide values derived from it (Utilities/StartupValues.h). Runs once
// on the main thread after the second option pass, before any worker thread.

#include <json/json.h>

#include <functional>
#include <string>

#include "NetworkServer/CommandLineOptions.h"

// The steps of the sequence that other subsystems provide.
struct ConfigurationSteps {
    // Builds the process-wide channel plan from the "lora" section; false on failure.
    std::function<bool()> createChannelPlan;
    // Completes the radio keys of the "lora" section against the plan.
    std::function<void()> applyRadioDefaults;
};

enum class ConfigurationOutcome {
    Ready,
    // Start-up ends with exit status 1: a network identity error, a failed
    // channel plan or a redundancy setting error (the reason is logged).
    ExitFailure,
};

ConfigurationOutcome CompleteConfiguration(Json::Value& document, const StartupArguments& startup,
                                           const ConfigurationSteps& steps);

// A copy of `document` for the log: the values of the secret keys ("key",
// "passphrase", "baseKey", "gatewayKey", "password", "appkey", and the
// zero-touch key) replaced by "********" wherever they occur.
Json::Value MaskedForLog(const Json::Value& document);

// The styled text of the document with its secrets masked.
std::string StyledForLog(const Json::Value& document);

// The disk database path and the run directory as they are opened: the
// built-in defaults resolved under the platform root, given paths as they are.
std::string ResolvedDatabasePath();
std::string ResolvedRunDirectory();
