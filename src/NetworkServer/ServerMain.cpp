#include "NetworkServer/ServerMain.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Clients/HttpsRequest.h"
#include "Clients/MqttThread.h"
#include "NetworkServer/CommandLineOptions.h"
#include "NetworkServer/ConfigurationFile.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/GatewayReceive.h"
#include "NetworkServer/InitScriptRestart.h"
#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/PlatformDetection.h"
#include "NetworkServer/RunDirectoryLock.h"
#include "NetworkServer/ShellText.h"
#include "NetworkServer/Signals.h"
#include "NetworkServer/StartupMemory.h"
#include "NetworkServer/StartupConfiguration.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/ThreadTable.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Clock.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/NodeRole.h"
#include "Utilities/PlatformFlags.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Utilities/UdpSocket.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/Logger.h"
#include "Vdr/System.h"
#include "Vdr/Text.h"

namespace {

// How long the closing sequence waits for the worker threads to end (the MQTT
// thread among them, which stops the client as it ends).
constexpr uint32_t ThreadEndWaitMs = 7000;
// How long a server waits for one of an earlier version, which says nothing,
// to end and free its run directory. One that says it is stopping is waited
// for until it ends: its closing ends by itself, after its final save, which
// takes minutes for a large database on worn flash.
constexpr uint32_t EarlierHolderWaitMs = 120000;
constexpr uint64_t JoinServerWarmUpTimeoutMs = 20000;
// A server that handed its run directory over ends within this once this
// one says it serves: it answers its restart's senders and exits.
constexpr uint32_t PreviousHolderEndWaitMs = 5000;

// What start-up has built, so that the closing sequence frees only that.
struct ServerState {
    bool curlInitialised = false;
    bool databaseOpen = false;
    bool workerPool = false;
    // The closing gave up waiting for a thread, which still runs.
    bool threadsLeft = false;
    std::unique_ptr<HttpsHandle> https;
};

bool AlwaysActive() { return true; }

void FileOnlyLogging() {
    if (!LogFilePath().empty()) VDR::Logger::setup(VDR::Logger::PRINT_FILE, LogFilePath());
}

// First-generation cards scan the spectrum on the schedule of the
// configuration's `spectralScan` section.
void ConfigureSpectralScan(const std::string& hardware) {
    const Json::Value& document = ConfigurationDocument();
    const auto& configure = Subsystems().configureSpectralScan;
    if (hardware == "ZEMB-LORA-2.1" || hardware == "ZEMB-LORA-2G4-0.0") return;
    if (document.isMember("spectralScan") && configure) configure(document["spectralScan"]);
}

ForwarderWriteResult WriteForwarderConfiguration(const StartupArguments& startup, const std::string& planText) {
    const auto& write = Subsystems().writeForwarderConfiguration;
    const std::string& hardware = startup.card1HwVersion;
    if (!write) {
        LOG_WARNING("Forwarder configuration writer is not part of this build");
        ConfigureSpectralScan(hardware);
        return ForwarderWriteResult();
    }
    const Json::Value& document = ConfigurationDocument();
    if (hardware == "ZEMB-LORA-2G4-0.0") LOG_INFO("Generating configuration for 2G4.");
    ForwarderWriteResult written = write(hardware, startup.forwarderOutputDirectory, startup.card1Eui,
                                         startup.card2Eui, planText, JsonMember(document, "spectralScan"));
    if (hardware == "ZEMB-LORA-2.1")
        LOG_INFO("Generating configuration for V2.");
    else if (hardware != "ZEMB-LORA-2G4-0.0")
        LOG_INFO("Generating configuration for V1.");
    ConfigureSpectralScan(hardware);
    return written;
}

enum class ForwarderMode { None, WrittenAndExit, WrittenAndServe, PlanFailed, NotAllWritten };

ForwarderMode RunForwarderMode(const StartupArguments& startup) {
    Json::Value& document = ConfigurationDocument();
    if (startup.forwarderOutputDirectory.empty() || startup.card1Eui.empty() || !document.isMember("lora"))
        return ForwarderMode::None;
    const Json::Value& lora = document["lora"];
    if (ConfigFlag(lora, "packetForwarderMode") && JsonMember(lora, "packetForwarderMode").isBool()) {
        Json::Value forwarder = JsonMember(document, "packetForwarder");
        document["lora"] = forwarder;
        WritableSection(document, "network")["public"] = ConfigFlag(forwarder, "public") ? 1 : 0;
        const auto& createPlan = Subsystems().configuration.createChannelPlan;
        if (!createPlan || !createPlan()) return ForwarderMode::PlanFailed;
        // Only writing was asked for: a card left without its file is a failed run.
        ForwarderWriteResult written =
            WriteForwarderConfiguration(startup, ConfigText(document["lora"], "channelPlan"));
        for (const std::string& failure : written.failures) std::cerr << failure << std::endl;
        if (written.written == 0) {
            std::string text =
                "No packet forwarder configuration written to [" + startup.forwarderOutputDirectory + "]";
            LOG_ERROR("%s", text.c_str());
            std::cerr << text << std::endl;
        }
        if (written.written == 0 || !written.failures.empty()) return ForwarderMode::NotAllWritten;
        LOG_INFO("Exiting.");
        return ForwarderMode::WrittenAndExit;
    }
    if (JsonMember(lora, "frequencyBand").isNull()) return ForwarderMode::None;
    WriteForwarderConfiguration(startup, ConfigText(lora, "frequencyBand"));
    return ForwarderMode::WrittenAndServe;
}

void ReadFirmwareVersion() {
    std::string output;
    if (VDR::System::cmd("cat " + ShellText::PlatformPath("/etc/issue") + " 2>/dev/null | grep Version", output) != 0) {
        LOG_ERROR("Failed to retrieve version info for Helmar");
        return;
    }
    std::string::size_type separator = output.find(": ");
    if (separator != std::string::npos) FirmwareVersion = VDR::Text::trim(output.substr(separator + 2));
}

void OpenDatabase(ServerState& state) {
    std::string path = ResolvedDatabasePath();
    if (!std::ifstream(path)) LOG_INFO("Failed to open database [%s].", path.c_str());
    const SubsystemHooks& hooks = Subsystems();
    if (hooks.resetNetworkStatistics) hooks.resetNetworkStatistics();
    LOG_TRACE("Connect to db");
    if (!hooks.openDatabase) return;
    // Before the load, which would take the memory: a database that cannot
    // fit is refused, not loaded until the kernel kills the server.
    CheckDatabaseMemory(path, ResolvedRunDirectory());
    if (!hooks.openDatabase(path)) {
        const std::string problem = hooks.databaseLoadProblem ? hooks.databaseLoadProblem() : std::string();
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer",
                        "Unable to load database [" + path + "]" + (problem.empty() ? "" : ": " + problem),
                        Exception::NoCode);
    }
    state.databaseOpen = true;
}

// The start-up request to the join server, whose answer is dropped. It waits
// up to JoinServerWarmUpTimeoutMs for a server that does not answer; a stop
// meanwhile ends the wait. The request runs on a worker thread of its own, so
// the closing waits for it within its bound and keeps the handle while it runs.
void WarmUpJoinServer(CURL* handle, const std::string& url) {
    struct WarmUp {
        std::atomic<bool> counted{false};
        std::atomic<bool> done{false};
        WakeEvent wake;
    };
    auto warmUp = std::make_shared<WarmUp>();
    try {
        std::thread([handle, url, warmUp] {
            RunningThread running;
            warmUp->counted = true;
            warmUp->wake.Signal();
            Json::Value answer;
            HttpsRequest(handle, url, Json::Value(Json::objectValue), answer, false, "POST",
                         JoinServerWarmUpTimeoutMs);
            warmUp->done = true;
            warmUp->wake.Signal();
        }).detach();
    } catch (const std::system_error& error) {
        LOG_ERROR("Join server warm-up without a thread of its own: %s", error.what());
        Json::Value answer;
        HttpsRequest(handle, url, Json::Value(Json::objectValue), answer, false, "POST", JoinServerWarmUpTimeoutMs);
        return;
    }
    while (!warmUp->counted.load()) WaitReadable({warmUp->wake.Descriptor()}, 100);
    warmUp->wake.Clear();
    while (!warmUp->done.load() && !StopFlag.load())
        WaitReadable({warmUp->wake.Descriptor(), StopFlag.Descriptor()}, 100);
}

void SetUpHttps(ServerState& state) {
    state.https = std::make_unique<HttpsHandle>();
    const Json::Value& document = ConfigurationDocument();
    const Json::Value& enabled = JsonMember(JsonMember(document, "whitelist"), "enabled");
    if (enabled.isBool() && !enabled.asBool())
        WarmUpJoinServer(state.https->Easy(), ConfigText(JsonMember(document, "network"), "joinServer"));
}

void ConnectMqtt() {
    LOG_TRACE("Connect to MQTT");
    Json::Value& document = ConfigurationDocument();
    const Json::Value& mqtt = JsonMember(document, "mqtt");
    if (mqtt.isObject() && JsonMember(mqtt, "enabled").isBool() && mqtt["enabled"].asBool()) {
        SetMqttClient(CreateConfiguredMqttClient());
        return;
    }
    WritableSection(document, "mqtt")["enabled"] = false;
}

// A second server on the same run directory would load its database into
// the work copy the first one runs on. One that is stopping (a restart whose
// stop only signals it, or that hands over to this one), or one of an
// earlier version, which never says that it stops, is waited for: its final
// save ends before this server loads the disk file.
void ClaimRunDirectory() {
    const std::string directory = ResolvedRunDirectory();
    RunDirectoryLock& lock = ServerRunDirectory();
    const auto waiting = [&directory](RunDirectoryLock::WaitedHolder holder) {
        if (holder == RunDirectoryLock::WaitedHolder::Stopping)
            LOG_WARNING("Run directory [%s] is in use by a nimbra that is stopping, waiting for it to end",
                        directory.c_str());
        else
            LOG_WARNING("Run directory [%s] is in use by a nimbra of an earlier version, waiting up to %u s for it "
                        "to end",
                        directory.c_str(), EarlierHolderWaitMs / 1000);
    };
    std::string problem;
    const RunDirectoryLock::HolderWaits waits{RunDirectoryLock::NoBound, EarlierHolderWaitMs};
    switch (lock.AcquireOnceFree(directory, waits, StopFlag.Descriptor(), waiting,
                                 RunDirectoryLock::HolderState::Starting)) {
        case RunDirectoryLock::Outcome::Taken:
            return;
        case RunDirectoryLock::Outcome::HeldByAnother:
            problem = "Run directory [" + directory + "] is in use by another nimbra";
            break;
        case RunDirectoryLock::Outcome::HolderStillStopping:
            problem = "Run directory [" + directory + "] is still in use by a nimbra that is stopping";
            break;
        case RunDirectoryLock::Outcome::Failed:
            throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer",
                            "Cannot lock run directory [" + RunDirectoryLock::LockFilePath(directory) +
                                "]: " + std::strerror(lock.ErrorCode()),
                            lock.ErrorCode());
    }
    throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer", problem, Exception::NoCode);
}

void TestUpstreamPort() {
    LOG_TRACE("Testing Upstream UDP Port");
    uint16_t port = static_cast<uint16_t>(
        ConfigUnsigned(JsonMember(ConfigurationDocument(), "udp"), "upstreamPort", 1780));
    UdpSocket& socket = UpstreamSocket();
    if (!socket.Open(port, 0, "127.0.0.1")) {
        SleepMs(10000);
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer",
                        "Cannot open Upstream UDP socket on port " + std::to_string(port) + ".  " +
                            socket.LastErrorText(),
                        socket.LastErrorCode());
    }
    socket.Close();
}

void StartEntry(ThreadTableEntry entry, const char* traceLine) {
    ThreadDescriptor& descriptor = ThreadTable()[entry];
    if (descriptor.start == nullptr) return;
    LOG_TRACE("%s", traceLine);
    int32_t result = StartThread(descriptor);
    if (result != 0)
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer", ThreadStartFailureText(entry),
                        result);
}

void StartWorkerThreads() {
    const SubsystemHooks& hooks = Subsystems();
    ThreadDescriptor* table = ThreadTable();
    table[OrrinEntry].start = hooks.orrinThread;
    table[SpectralScanEntry].start = hooks.spectralScanThread;
    table[RedundancyPrimaryEntry].start = hooks.redundancyPrimaryThread;
    table[RedundancySecondaryEntry].start = hooks.redundancySecondaryThread;

    StartEntry(CommandReceiveEntry, "Start Command Receive thread");
    StartEntry(BeaconEntry, "Start Beacon thread");
    StartEntry(TimeEntry, "Start Time thread");
    StartEntry(DbBackupEntry, "Start Db Backup thread");
    StartEntry(MqttEntry, "Start Mqtt thread");
    StartEntry(OrrinEntry, "Start Orrin thread");
    StartEntry(MonitorEntry, "Start Monitor thread");
    StartEntry(AppDataEntry, "Start appData thread");
    StartEntry(SpectralScanEntry, "Start Spectral Scan thread");
}

void StartRedundancy() {
    const Json::Value& redundancy = JsonMember(ConfigurationDocument(), "redundancy");
    const auto& create = Subsystems().createRedundancy;
    const bool enabled = ConfigFlag(redundancy, "enabled");
    std::string role = enabled ? VDR::Text::toLowerCase(ConfigText(redundancy, "role")) : std::string();
    if (!create)
        NodeRole::InstallActiveQuery(&AlwaysActive);
    else if (!enabled || role == "primary" || role == "secondary")
        create(role);
    if (!enabled) return;
    if (role == "primary")
        StartEntry(RedundancyPrimaryEntry, "Start Redundancy thread");
    else if (role == "secondary")
        StartEntry(RedundancySecondaryEntry, "Start Redundancy thread");
    else
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer", "Redundancy role not set",
                        Exception::NoCode);
}

void Serve(ServerState& state) {
    // Both checks come before the database and the broker are touched: a start
    // that fails on them leaves a running server's work copy and its MQTT
    // connection (same client id) alone.
    ClaimRunDirectory();
    TestUpstreamPort();
    ReadFirmwareVersion();
    OpenDatabase(state);
    // The start-up checks passed: a server that handed its run directory
    // over waits for this to answer its restart. A stop signal says Stopping
    // after its request, so either the flag is seen here or its Stopping
    // comes after this.
    ServerRunDirectory().Announce(RunDirectoryLock::HolderState::Serving);
    if (StopFlag.load()) ServerRunDirectory().Announce(RunDirectoryLock::HolderState::Stopping);
    ServerRunDirectory().AwaitPreviousHolderEnd(PreviousHolderEndWaitMs);
    SetUpHttps(state);
    ConnectMqtt();

    LOG_TRACE("Start Command Thread");
    const SubsystemHooks& hooks = Subsystems();
    bool console = ConfigFlag(JsonMember(ConfigurationDocument(), "log"), "console");
    ThreadTable()[CommandReceiveEntry].start = console ? hooks.consoleCommandReceive : hooks.remoteCommandReceive;

    LOG_TRACE("Initialize Lists");
    if (hooks.loadLists) hooks.loadLists();

    bool largeGateway = PlatformFlags::GatewayVariantBaseBoard || PlatformFlags::GatewayVariantLora16;
    AllocateWorkerPool(largeGateway ? 20 : 5);
    state.workerPool = true;
    if (hooks.setForwarderSockets) hooks.setForwarderSockets(&UpstreamSocket(), &DownstreamSocket());

    StartWorkerThreads();
    StartRedundancy();
    StartEntry(DownstreamReceiveEntry, "Start GatewayDownstreamReceive thread");
    LOG_TRACE("Start GatewayReceive thread");
    GatewayReceive();
}

// False when the final save of the database failed: said in the log and, as
// the terminal may show nothing else, on standard error.
bool SaveDatabase(const SubsystemHooks& hooks) {
    LOG_DEBUG("Start DB Backup");
    if (hooks.backupDatabase && hooks.backupDatabase(true) != 0) {
        const std::string problem = hooks.databaseSaveProblem ? hooks.databaseSaveProblem() : std::string();
        const std::string text = "Final database backup failed" + (problem.empty() ? "" : ": " + problem);
        LOG_ERROR("%s", text.c_str());
        std::cerr << text << std::endl;
        return false;
    }
    LOG_DEBUG("DB Backup complete");
    return true;
}

// Ends the process at once: a thread the closing gave up waiting for may
// still use what the destructors of static objects would free. The log is
// written line by line; standard output and error are flushed first, and
// only they: the left thread may hold another stream's lock while it waits
// (a platform tool's output it reads).
[[noreturn]] void EndWithThreadsLeft(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// False when something the server held could not be kept.
bool CloseDown(ServerState& state) {
    StopFlag = true;
    // A server started meanwhile (by a restart) waits for this one to end.
    ServerRunDirectory().Announce(RunDirectoryLock::HolderState::Stopping);
    ServicePendingSignals();
    LOG_DEBUG("Program closing");
    bool threadsEnded = WaitForWorkerThreads(ThreadEndWaitMs);
    if (!threadsEnded) LOG_WARNING("Worker threads still running at shutdown, shared objects are kept");
    state.threadsLeft = !threadsEnded;
    // The MQTT thread stopped the client as it ended; this stops one it never
    // took (a start-up that failed before the threads ran). Before the save,
    // so that no message from the broker is handled after it.
    if (!StopMqttClient(Mosquitto::NetworkThreadEndWaitMs))
        LOG_WARNING("Shutdown: stopped waiting for the MQTT client's network thread after %u ms",
                    Mosquitto::NetworkThreadEndWaitMs);
    // A client whose network thread a message handler still holds ends by itself.
    if (Mosquitto::RunningNetworkThreads() != 0) state.threadsLeft = true;
    const SubsystemHooks& hooks = Subsystems();
    if (state.databaseOpen) {
        if (ReducedPacketUpdates && hooks.saveUplinkCounters) hooks.saveUplinkCounters();
        if (hooks.saveStatistics) hooks.saveStatistics();
    }
    UpstreamSocket().Close();
    const bool saved = !state.databaseOpen || SaveDatabase(hooks);
    if (threadsEnded) {
        if (hooks.setForwarderSockets) hooks.setForwarderSockets(nullptr, nullptr);
        if (state.workerPool) FreeWorkerPool();
        if (state.databaseOpen && hooks.closeDatabase) hooks.closeDatabase();
        NodeRole::InstallActiveQuery(nullptr);
        if (hooks.destroyRedundancy) hooks.destroyRedundancy();
    }
    if (threadsEnded) state.https.reset();
    if (state.curlInitialised && threadsEnded) curl_global_cleanup();
    LOG_DEBUG("Program closed");
    return saved;
}

}  // namespace

int RunServer(const std::vector<std::string>& arguments) {
    PrepareRestarts(arguments);
    DetectPlatform();
    ServerState state;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        LOG_FATAL("Failed to init curl library");
        return 1;
    }
    state.curlInitialised = true;
    std::srand(static_cast<unsigned>(Clock::Realtime().tv_sec));

    int status = 0;
    try {
        StartupArguments startup;
        if (ReadOptionsFirstPass(arguments, startup, std::cout) == FirstPassResult::ExitSuccess) return 0;

        Json::Value& document = ConfigurationDocument();
        ConfigurationFileResult loaded = LoadConfigurationFile(startup.configurationPath, document);
        if (loaded != ConfigurationFileResult::Loaded) {
            FileOnlyLogging();
            if (loaded == ConfigurationFileResult::Missing)
                LOG_ERROR("Configuration file not found [%s]", startup.configurationPath.c_str());
            else
                LOG_ERROR("Failed to parse config file [%s]%s", startup.configurationPath.c_str(),
                          ConfigurationFileProblem(loaded).c_str());
            return 1;
        }
        if (!document.isObject()) {
            FileOnlyLogging();
            LOG_ERROR("Failed to parse config file [%s], invalid JSON", startup.configurationPath.c_str());
            return 1;
        }
        if (!ReadOptionsSecondPass(arguments, document, startup, std::cerr)) return 1;

        InstallSignalHandlers();
        InstallSubsystems();
        if (CompleteConfiguration(document, startup, Subsystems().configuration) != ConfigurationOutcome::Ready)
            return 1;
        LogStartedByRestartGuard();
        StartSignalService();

        switch (RunForwarderMode(startup)) {
            case ForwarderMode::PlanFailed:
            case ForwarderMode::NotAllWritten:
                return 1;
            case ForwarderMode::WrittenAndExit:
                return 0;
            case ForwarderMode::None:
            case ForwarderMode::WrittenAndServe:
                break;
        }
        Serve(state);
    } catch (const Exception& e) {
        std::string text = e.StartupText();
        std::cerr << text << std::flush;
        LOG_ERROR("%s", text.c_str());
        status = 1;
    }
    const bool saved = CloseDown(state);
    if (!saved) status = 1;
    // A restart that stopped this server may run it again in place.
    if (!FinishRestartAfterClosing(saved, !state.threadsLeft)) status = 1;
    if (state.threadsLeft) EndWithThreadsLeft(status);
    return status;
}
