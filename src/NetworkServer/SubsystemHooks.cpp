#include "NetworkServer/SubsystemHooks.h"

#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/RadioDefaults.h"
#include "NetworkServer/ServerDatabase.h"
#include "NetworkServer/StartupConfiguration.h"
#include "Utilities/Configuration.h"

namespace {

// Beacons go out with a 10-symbol preamble.
constexpr int32_t BeaconPreambleSymbols = 10;

void InstallChannelPlan(SubsystemHooks& hooks) {
    hooks.configuration.createChannelPlan = [] { return CreateChannelPlan(); };
    hooks.configuration.applyRadioDefaults = [] {
        Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
        if (plan) ApplyRadioDefaults(ConfigurationDocument(), *plan);
    };
    hooks.beaconTimeOnAirMs = [](uint32_t datarate) -> int32_t {
        Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
        if (!plan) return 0;
        Lora::Modulation modulation = plan->DatarateToModulation(static_cast<uint8_t>(datarate));
        return static_cast<int32_t>(TimeOnAirMs(modulation.spreadingFactor, modulation.bandwidth,
                                                BeaconPreambleSymbols, plan->BeaconLength()));
    };
}

void InstallStorage(SubsystemHooks& hooks) {
    hooks.openDatabase = [](const std::string& diskPath) {
        return OpenServerDatabase(diskPath, ResolvedRunDirectory());
    };
    hooks.backupDatabase = [](bool allAtOnce) { return BackupServerDatabase(allAtOnce); };
    hooks.trimPackets = [](int32_t rows) { TrimServerPackets(rows); };
    hooks.saveStatistics = [] { SaveServerStatistics(); };
    hooks.closeDatabase = [] { CloseServerDatabase(); };
    hooks.resetNetworkStatistics = [] { ResetNetworkStatistics(); };
}

}  // namespace

SubsystemHooks& Subsystems() {
    static SubsystemHooks hooks;
    return hooks;
}

void InstallSubsystems() {
    SubsystemHooks& hooks = Subsystems();
    InstallChannelPlan(hooks);
    InstallStorage(hooks);
}
