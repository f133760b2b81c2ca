#include "NetworkServer/SubsystemHooks.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <memory>
#include <optional>

#include "Clients/ApplicationMessages.h"
#include "Clients/CloudLink.h"
#include "Clients/JoinServerClient.h"
#include "Console/CommandReceive.h"
#include "Clients/NetworkStatisticsReport.h"
#include "Clients/OrrinClient.h"
#include "Clients/OrrinThread.h"
#include "Device/AdrPolicy.h"
#include "Device/ApplicationDownlinks.h"
#include "Device/ApplicationEvents.h"
#include "Device/ApplicationNetwork.h"
#include "Device/DevAddrAllocator.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Device/FrameDispatch.h"
#include "Device/HeardJoinRequests.h"
#include "Device/JoinAcceptHandOver.h"
#include "Device/JoinServerExchange.h"
#include "Device/JoinRequest.h"
#include "Device/NetworkProfile.h"
#include "Device/ProfileListDirectory.h"
#include "ForwarderConfig/ForwarderConfigWriter.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/MessageProtocol.h"
#include "Gateway/RecentTextList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/HousekeepingThreads.h"
#include "NetworkServer/RadioDefaults.h"
#include "NetworkServer/ServerDatabase.h"
#include "NetworkServer/SpectralScan.h"
#include "Utilities/Time.h"
#include "Redundancy/RedundancyRelay.h"
#include "Redundancy/Redundancy_Disabled.h"
#include "Redundancy/Redundancy_Primary.h"
#include "Redundancy/Redundancy_Secondary.h"
#include "Utilities/NodeRole.h"
#include "NetworkServer/StartupConfiguration.h"
#include "Utilities/Configuration.h"
#include "Utilities/StartupValues.h"
#include "Utilities/DateTime.h"
#include "Vdr/Logger.h"

// The time thread's hand-over: the device list's mutex is held for the lookup
// only; the entry is claimed under the device's lock, so that a downlink is
// sent once even when the entry was displaced meanwhile. A claimed entry
// keeps its air while its frame is with the forwarder; when the device sent
// nothing, the air is given back.
bool HandOverToDevice(const ScheduledTransmissionList::DueEntry& due) {
    std::shared_ptr<Device> device = Devices().Find(due.values.devAddr);
    if (!device) return false;
    std::lock_guard<Device> guard(*device);
    ScheduledTransmissionList& list = ScheduledTransmissions();
    std::optional<ScheduledTransmission> claimed = list.Claim(due.handle);
    if (!claimed) return true;
    bool sent = false;
    const uint64_t nowMs = MonotonicMs();
    if (!DropJoinAcceptPastItsWindow(*device, due.handle, *claimed, nowMs)) {
        if (!device->GiveUpAnswerPastItsWindow(*claimed, nowMs))
            sent = device->TransmitScheduled(claimed->gatewayEui, *claimed);
        device->rxWindowPending = false;
    }
    if (!sent) list.Release(due.handle);
    return true;
}

void DropMissedEntry(const ScheduledTransmissionList::DueEntry& missed) {
    DropMissedJoinAccept(missed);
    std::shared_ptr<Device> device = Devices().Find(missed.values.devAddr);
    if (!device) return;
    std::lock_guard<Device> guard(*device);
    DeviceTransmitController& controller = device->transmitController;
    ScheduledTransmissionList& list = ScheduledTransmissions();
    if (!controller.IsMissedHeadPlan(missed.values)) {
        // An answer to an uplink that holds no record: given up, and said
        // when the uplink asked for it.
        if (IsPlannedJoinAccept(*device, missed.values)) return;
        std::optional<ScheduledTransmission> claimed = list.Claim(missed.handle);
        if (!claimed) return;
        list.Release(missed.handle);
        device->GiveUpAnswerPastItsWindow(*claimed, MonotonicMs());
        return;
    }
    // Its air is given back first: the record may be planned beside it.
    std::optional<ScheduledTransmission> claimed = list.Claim(missed.handle);
    if (!claimed) return;
    list.Release(missed.handle);
    if (claimed->window == Lora::WindowRx1 || claimed->window == Lora::WindowRx2)
        device->SayUplinkUnanswered(*claimed, MonotonicMs());
    controller.GiveUpMissedPlan(*claimed);
}

// Entries that hold no plan of a queued record (an answer that carries only
// MAC commands, a beacon) are left to expire.
void DropMissedJoinAccept(const ScheduledTransmissionList::DueEntry& missed) {
    std::shared_ptr<Device> device = Devices().Find(missed.values.devAddr);
    if (!device) return;
    std::lock_guard<Device> guard(*device);
    if (!IsPlannedJoinAccept(*device, missed.values)) return;
    std::optional<ScheduledTransmission> claimed = ScheduledTransmissions().Claim(missed.handle);
    if (claimed) DropJoinAcceptPastItsWindow(*device, missed.handle, *claimed, MonotonicMs());
}

// After a database transfer every list is read again from the new copy;
// threads holding elements of the old lists keep them until they let go.
void ReloadLists() {
    DeviceProfiles().Clear();
    DeviceProfiles().LoadFromDatabase();
    NetworkProfiles().Clear();
    NetworkProfiles().LoadFromDatabase();
    Gateways().Clear();
    Gateways().LoadFromDatabase();
    Devices().Clear();
    Devices().LoadFromDatabase();
    ApplicationNetworks().Clear();
    ApplicationNetworks().LoadFromDatabase();
    AdrPolicies().Clear();
    AdrPolicies().LoadFromDatabase();
}

namespace {

// Beacons go out with a 10-symbol preamble.
constexpr int32_t BeaconPreambleSymbols = 10;
// The recent-packets list keeps this many texts, the recent join reports this many.
constexpr size_t RecentPacketsKept = 30;
constexpr size_t RecentJoinReportsKept = 20;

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

void InstallForwarderConfigWriter(SubsystemHooks& hooks) {
    hooks.writeForwarderConfiguration = [](const std::string& hardware, const std::string& directory,
                                           const std::string& card1Eui, const std::string& card2Eui,
                                           const std::string& planName, const Json::Value&) {
        const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
        if (plan == nullptr) {
            LOG_ERROR("No channel plan, no packet forwarder configuration written");
            return ForwarderWriteResult();
        }
        ForwarderSources sources{ConfigurationDocument(), *plan, DeviceInformation()};
        return WriteForwarderConfig(hardware, directory, card1Eui, card2Eui, planName, sources);
    };
}

void InstallStorage(SubsystemHooks& hooks) {
    hooks.openDatabase = [](const std::string& diskPath) {
        return OpenServerDatabase(diskPath, ResolvedRunDirectory());
    };
    hooks.databaseLoadProblem = [] { return ServerDatabaseLoadProblem(); };
    hooks.backupDatabase = [](bool allAtOnce) { return BackupServerDatabase(allAtOnce); };
    hooks.saveDatabaseForSuccessor = [](bool allAtOnce) { return BackupServerDatabaseForSuccessor(allAtOnce); };
    hooks.databaseSaveProblem = [] { return ServerDatabaseSaveProblem(); };
    hooks.trimPackets = [](int32_t rows) { TrimServerPackets(rows); };
    hooks.capPackets = [](int32_t rows) { CapServerPackets(rows); };
    hooks.saveStatistics = [] { SaveServerStatistics(); };
    hooks.closeDatabase = [] { CloseServerDatabase(); };
    hooks.resetNetworkStatistics = [] { ResetNetworkStatistics(); };
}

void InstallGatewaySide(SubsystemHooks& hooks) {
    hooks.processDatagram = [](const uint8_t* first, const uint8_t* last, const sockaddr_in& sender,
                               uint64_t arrivalMs) {
        try {
            MessageProtocol(first, last, &sender, arrivalMs).ProcessDatagram();
        } catch (const MessageProtocol::SyntaxError& e) {
            LOG_INFO("Message Protocol syntax error %s", e.what());
        }
    };
    hooks.setForwarderSockets = [](UdpSocket* upstream, UdpSocket* downstream) {
        GatewayLinks::SetForwarderSockets(upstream, downstream);
    };
    hooks.refreshDutyCycles = [] { Gateways().RefreshDutyCycles(); };
    hooks.trimRecentLists = [] {
        RecentPackets().TrimTo(RecentPacketsKept);
        TrimRecentJoinReports(RecentJoinReportsKept);
    };
    hooks.gatewayEuis = [] { return Gateways().Euis(); };
    hooks.gatewayTimeAt = [](uint64_t eui, uint64_t monotonicMs) -> uint64_t {
        const GatewayMemoryList::Pointer gateway = Gateways().Find(eui);
        return gateway ? gateway->ConcentratorTimeAt(monotonicMs) : 0;
    };
}

// Loading the lists reads every stored row as text; the heap those rows took
// goes back to the system instead of staying with the process.
void ReleaseFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void InstallDeviceSide(SubsystemHooks& hooks) {
    InstallProfileListDirectory();
    GatewayLinks::SetFrameHandler([](Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
        BookNextBeacon(frame.gatewayEui);
        ProcessReceivedFrame(frame, rxpk);
    });
    SetJoinRequestHandler(&ProcessJoinRequest);
    // The join server is reached on a thread of its own, never a receive worker's.
    InstallJoinServerClient();
    SetAppMessageHandler(&DispatchAppMessage);
    hooks.loadLists = [] {
        DeviceProfiles().LoadFromDatabase();
        NetworkProfiles().LoadFromDatabase();
        Gateways().LoadFromDatabase();
        // Once, before the load that keeps or deletes stored devices by it.
        ReportAddressRange();
        Devices().LoadFromDatabase();
        ApplicationNetworks().LoadFromDatabase();
        AdrPolicies().LoadFromDatabase();
        ReleaseFreedMemory();
    };
    hooks.serviceDevices = [](uint32_t count) { Devices().Service(count); };
    hooks.serviceDueDevices = [](uint64_t nowMs) { return Devices().ServiceDue(nowMs); };
    hooks.handOverDue = &HandOverToDevice;
    hooks.dropMissed = &DropMissedEntry;
    hooks.endHeardJoinRequests = [](uint64_t nowMs) { HeardJoins().End(nowMs); };
    hooks.saveUplinkCounters = [] { Devices().SaveUplinkCounters(); };
}

void InstallSpectralScan(SubsystemHooks& hooks) {
    hooks.configureSpectralScan = [](const Json::Value& settings) { ProcessSpectralScan().Configure(settings); };
    hooks.spectralScanThread = &SpectralScanThread;
    GatewayLinks::SetSpectralScanHandler(
        [](uint64_t gatewayEui, uint32_t start, uint32_t stop, const std::string& result) {
            if (!ProcessSpectralScan().TakeResult(start, stop)) return false;
            const auto& post = Subsystems().postSpectralScan;
            if (post) post(gatewayEui, result);
            return true;
        });
}

std::unique_ptr<Redundancy>& RedundancyObject() {
    static std::unique_ptr<Redundancy> object;
    return object;
}

void InstallRedundancy(SubsystemHooks& hooks) {
    hooks.snapshotDatabase = [](const std::string& path) { return SnapshotServerDatabase(path); };
    hooks.installDatabase = [](const std::string& receivedFile, bool keepOwnRows) {
        // The merge compares counters: those held back in memory are written first.
        if (keepOwnRows && ReducedPacketUpdates) Devices().SaveUplinkCounters();
        if (!InstallReceivedServerDatabase(receivedFile, keepOwnRows)) return false;
        ReloadLists();
        return true;
    };
    hooks.createRedundancy = [](const std::string& role) {
        std::unique_ptr<Redundancy> object;
        if (role == "primary")
            object = std::make_unique<Redundancy_Primary>();
        else if (role == "secondary")
            object = std::make_unique<Redundancy_Secondary>();
        else
            object = std::make_unique<Redundancy_Disabled>();
        SetProcessRedundancy(object.get());
        RedundancyObject() = std::move(object);
        NodeRole::InstallActiveQuery(&RedundancyIsActive);
        NodeRole::InstallPeerQuery(&IsRedundancyPeer);
    };
    hooks.destroyRedundancy = [] {
        NodeRole::InstallActiveQuery(nullptr);
        NodeRole::InstallPeerQuery(nullptr);
        SetProcessRedundancy(nullptr);
        RedundancyObject().reset();
    };
    hooks.redundancyEnabled = [] {
        const Redundancy* role = ProcessRedundancy();
        return role != nullptr && role->IsEnabled();
    };
    hooks.requestFailover = [](bool start) { return RequestFailover(start); };
    hooks.relay = [](const uint8_t* data, size_t length, const sockaddr_in& sender, bool upstream,
                     uint64_t arrivalMs) {
        Redundancy* role = ProcessRedundancy();
        UdpSocket* socket = upstream ? GatewayLinks::UpstreamSocket() : GatewayLinks::DownstreamSocket();
        if (role != nullptr && role->IsEnabled() && socket != nullptr)
            RelayForwarderDatagram(*role, *socket, data, length, sender, upstream, arrivalMs);
    };
    hooks.redundancyPrimaryThread = &RedundancyPrimaryThread;
    hooks.redundancySecondaryThread = &RedundancySecondaryThread;
}

void InstallConsole(SubsystemHooks& hooks) {
    hooks.consoleCommandReceive = &ConsoleCommandReceive;
    hooks.remoteCommandReceive = &RemoteCommandReceive;
    hooks.writeCommandChannel = &WriteCommandChannel;
}

// The check-in's redundancy object: only for an enabled role whose peer's
// machine information has been exchanged; null otherwise.
Json::Value RedundancyCheckInStatus() {
    Redundancy* role = ProcessRedundancy();
    if (role == nullptr || !role->IsEnabled() || !role->HasMachineInfo()) return Json::Value();
    Json::Value status;
    status["role"] = role->GetRole();
    status["state"] = role->GetStateName();
    status["paired"] = role->IsPaired();
    status["last_db_sync"] = DateTime::FormatIsoMicroseconds(role->LastDbSync());
    status["last_heartbeat"] = DateTime::FormatIsoMicroseconds(role->LastHeartbeat());
    return status;
}

// The cloud link: its thread, the statistics report, every cloud request of
// the gateway and device sides on the cloud socket, the answers from MQTT,
// the profile fetches and end-device attributes of the remote join, spectral
// scans both ways and the redundancy state in the check-in.
void InstallCloudLink(SubsystemHooks& hooks) {
    hooks.orrinThread = &OrrinThread;
    hooks.cloudCheckIn = &OrrinClient::CheckIn;
    hooks.reportEndDevice = &OrrinClient::ReportEndDevice;
    hooks.postSpectralScan = [](uint64_t gatewayEui, const std::string& result) {
        OrrinClient::PostSpectralScan(gatewayEui, result);
    };
    OrrinClient::Peers peers;
    peers.redundancyStatus = &RedundancyCheckInStatus;
    peers.configureSpectralScan = [](const Json::Value& settings) {
        const auto& configure = Subsystems().configureSpectralScan;
        if (configure) configure(settings);
    };
    OrrinClient::SetPeers(std::move(peers));
    hooks.reportNetworkStatistics = [] { ReportNetworkStatistics(); };
    GatewayLinks::SetCloudSender([](const std::string& request) { return CloudLink::Send(request); });
    SetCloudAnswerHandler(&OrrinClient::HandleMessage);
    JoinServerCloudLinks links;
    links.fetchDeviceProfile = &OrrinClient::FetchDeviceProfile;
    links.fetchNetworkProfile = &OrrinClient::FetchNetworkProfile;
    links.fetchApplicationNetwork = &OrrinClient::FetchApplicationNetwork;
    links.parseEndDeviceInfo = &OrrinClient::ParseEndDeviceInfo;
    SetJoinServerCloudLinks(std::move(links));
}

}  // namespace

SubsystemHooks& Subsystems() {
    static SubsystemHooks hooks;
    return hooks;
}

void InstallSubsystems() {
    SubsystemHooks& hooks = Subsystems();
    InstallChannelPlan(hooks);
    InstallForwarderConfigWriter(hooks);
    InstallStorage(hooks);
    InstallGatewaySide(hooks);
    InstallDeviceSide(hooks);
    InstallSpectralScan(hooks);
    InstallRedundancy(hooks);
    InstallConsole(hooks);
    InstallCloudLink(hooks);
}
