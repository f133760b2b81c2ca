#include "NetworkServer/SubsystemHooks.h"

#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/MessageProtocol.h"
#include "Gateway/RecentTextList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/RadioDefaults.h"
#include "NetworkServer/ServerDatabase.h"
#include "NetworkServer/StartupConfiguration.h"
#include "Utilities/Configuration.h"
#include "Vdr/Logger.h"

namespace {

// Beacons go out with a 10-symbol preamble.
constexpr int32_t BeaconPreambleSymbols = 10;
// The recent-packets list keeps this many texts.
constexpr size_t RecentPacketsKept = 30;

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

void InstallGatewaySide(SubsystemHooks& hooks) {
    hooks.processDatagram = [](const uint8_t* first, const uint8_t* last, const sockaddr_in& sender) {
        try {
            MessageProtocol(first, last, &sender).ProcessDatagram();
        } catch (const MessageProtocol::SyntaxError& e) {
            LOG_INFO("Message Protocol syntax error %s", e.what());
        }
    };
    hooks.setForwarderSockets = [](UdpSocket* upstream, UdpSocket* downstream) {
        GatewayLinks::SetForwarderSockets(upstream, downstream);
    };
    hooks.refreshDutyCycles = [] { Gateways().RefreshDutyCycles(); };
    hooks.trimRecentLists = [] { RecentPackets().TrimTo(RecentPacketsKept); };
    hooks.gatewayEuis = [] { return Gateways().Euis(); };
    hooks.loadLists = [] { Gateways().LoadFromDatabase(); };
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
    InstallGatewaySide(hooks);
}
