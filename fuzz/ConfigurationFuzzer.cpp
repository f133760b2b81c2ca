// The configuration loader: the file text parsed as start-up parses it, then
// completed and checked (defaults, network identity, channel plan, radio
// keys) as start-up does before any thread runs.
//
// The `log` section's destinations are forced to the fixture's silent ones so
// that an input can neither write to the console nor to syslog; every other
// key reaches the sequence as the input gives it. A refused file or an exit
// status of 1 is a clean outcome; a sanitizer report, an uncaught exception
// or a crash is a fault.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FuzzFixture.h"
#include "Lora/ChannelPlan.h"
#include "Lora/ChannelPlanFactory.h"
#include "NetworkServer/ConfigurationFile.h"
#include "NetworkServer/RadioDefaults.h"
#include "NetworkServer/StartupConfiguration.h"
#include "Utilities/Configuration.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

void SilenceLogDestinations(Json::Value& document) {
    Json::Value& log = document["log"];
    if (!log.isObject()) return;
    log["console"] = false;
    log["syslog"] = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Initialise();
    Json::Value parsed;
    if (!ParseConfigurationText(std::string(reinterpret_cast<const char*>(data), size), parsed) ||
        !parsed.isObject())
        return 0;
    SilenceLogDestinations(parsed);

    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    Json::Value& document = ConfigurationDocument();
    const Json::Value saved = document;
    document = parsed;
    ResetStartupValues();

    // The plan is built as start-up builds it but kept here, so that the
    // fixture's plan stays the process-wide one.
    std::unique_ptr<Lora::ChannelPlan> plan;
    ConfigurationSteps steps;
    steps.createChannelPlan = [&] {
        plan = Lora::BuildChannelPlan(document);
        return plan != nullptr;
    };
    steps.applyRadioDefaults = [&] {
        if (plan) ApplyRadioDefaults(document, *plan);
    };
    CompleteConfiguration(document, StartupArguments(), steps);

    document = saved;
    ResetStartupValues();
    VDR::Logger::setup(VDR::Logger::PRINT_NONE);
    VDR::Logger::setPrintLevel(VDR::Logger::OFF_LEVEL, false);
    return 0;
}
