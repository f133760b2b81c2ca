#include "NetworkServer/HousekeepingThreads.h"

#include <cstdlib>
#include <mutex>

#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/ShellText.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"
#include "Vdr/System.h"

namespace {

constexpr uint64_t MinimumBackupIntervalS = 600;
constexpr uint64_t DefaultBackupIntervalS = 3600;
constexpr int64_t BacklogLimitBytes = 160000;
constexpr uint64_t SilentMinutesBeforeRestart = 10;

void RunBackup() {
    if (!NodeRole::IsActive()) return;
    const auto& backup = Subsystems().backupDatabase;
    if (!backup) return;
    if (backup(false) != 0)
        LOG_ERROR("Database backup failed.");
    else
        LOG_INFO("Database backup ok.");
}

void Trim(int32_t rows) {
    const auto& trim = Subsystems().trimPackets;
    if (trim) trim(rows);
}

void Cap(int32_t rows) {
    const auto& cap = Subsystems().capPackets;
    if (cap) cap(rows);
}

// One cycle: trim, then trims every trim interval until the backup is due.
// In the seconds between, the rows above trimRows are deleted as they come,
// a few hundred per statement, so no trim has hundreds of thousands to do.
void BackupCycle(const BackupSettings& settings) {
    uint64_t cycleStart = MonotonicMs();
    uint64_t lastTrim = cycleStart;
    Trim(settings.trimRows);
    while (SleepUnlessStopped(1000)) {
        uint64_t now = MonotonicMs();
        if (now - lastTrim < settings.trimIntervalMs) {
            Cap(settings.trimRows);
            continue;
        }
        if (now - cycleStart >= settings.backupIntervalMs) {
            RunBackup();
            return;
        }
        Trim(settings.trimRows);
        lastTrim = now;
    }
}

void RestartServer() {
    if (std::system((ShellText::PlatformPath("/etc/init.d/nimbra") + " restart &").c_str()) != 0)
        LOG_ERROR("Error issuing restart\r\n");
}

}  // namespace

BackupSettings ReadBackupSettings() {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    Json::Value& document = ConfigurationDocument();
    BackupSettings settings;
    const Json::Value& rows = JsonMember(document, "trimRows");
    if (IsUnsigned32(rows)) settings.trimRows = static_cast<int32_t>(std::min<uint32_t>(rows.asUInt(), INT32_MAX));
    const Json::Value& trim = JsonMember(document, "trimInterval");
    if (IsUnsigned32(trim)) settings.trimIntervalMs = static_cast<uint64_t>(trim.asUInt()) * 1000;

    uint64_t backupS = DefaultBackupIntervalS;
    const Json::Value& backup = JsonMember(document, "backupInterval");
    if (IsUnsigned32(backup))
        backupS = backup.asUInt();
    else if (backup.isString())
        backupS = std::strtoull(backup.asCString(), nullptr, 10);
    if (backupS < MinimumBackupIntervalS) {
        LOG_WARNING("Backup interval below minimum of 10 minutes, setting to default 1 hour");
        backupS = DefaultBackupIntervalS;
    }
    settings.backupIntervalMs = backupS * 1000;
    if (document.isObject()) document["backupInterval"] = static_cast<Json::Int64>(settings.backupIntervalMs);
    LOG_INFO("Database backup interval every %lu ms", static_cast<unsigned long>(settings.backupIntervalMs));
    return settings;
}

void* DbBackupThread(void*) {
    RunningThread running;
    BackupSettings settings = ReadBackupSettings();
    while (!StopFlag.load()) {
        try {
            BackupCycle(settings);
        } catch (const Exception& e) {
            std::string text = e.ThreadText("Db Backup thread exception : ");
            NIMBRA_LOG(e.level, "%s", text.c_str());
            const auto& write = Subsystems().writeCommandChannel;
            if (write) write(text + "\n");
        }
    }
    return nullptr;
}

std::string MonitorCommand(uint16_t upstreamPort) {
    return "netstat -aupn | awk '{print $2,$4}' | grep -e \":" + std::to_string(upstreamPort) + "$\"";
}

MonitorOutcome MonitorCheck(MonitorState& state, const std::string& command) {
    uint64_t minutes = (MonotonicMs() - LastForwarderActivityMs.load()) / 60000;
    std::string output;
    VDR::System::cmd(command, output);
    int64_t queue = std::strtoll(output.c_str(), nullptr, 10);
    LOG_TRACE("Upstream UDP backup this: %d last: %d", static_cast<int32_t>(queue),
              static_cast<int32_t>(state.previousQueue));
    MonitorOutcome outcome = MonitorOutcome::Continue;
    if (state.previousQueue > BacklogLimitBytes && queue >= state.previousQueue) {
        LOG_WARNING("Upstream UDP backup detected, restarting network server... (%s)", output.c_str());
        RestartServer();
        outcome = MonitorOutcome::RestartedForBacklog;
    } else if (minutes != 0) {
        if (minutes >= SilentMinutesBeforeRestart && !state.restartIssued) {
            LOG_ERROR("Packet forwarder not seen in 10 minutes, restarting all lora services");
            state.restartIssued = true;
            StopFlag = true;
            SleepMs(5000);
            RestartServer();
            outcome = MonitorOutcome::RestartedForSilence;
        } else if (minutes == 1) {
            LOG_ERROR("Packet forwarder not seen in %llu minute", static_cast<unsigned long long>(minutes));
        } else {
            LOG_ERROR("Packet forwarder not seen in %llu minutes", static_cast<unsigned long long>(minutes));
        }
    }
    state.previousQueue = queue;
    return outcome;
}

void* MonitorThread(void*) {
    RunningThread running;
    uint16_t port;
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        port = static_cast<uint16_t>(ConfigUnsigned(JsonMember(ConfigurationDocument(), "udp"), "upstreamPort", 1780));
    }
    std::string command = MonitorCommand(port);
    LastForwarderActivityMs = MonotonicMs();
    MonitorState state;
    while (SleepUnlessStopped(60000)) {
        if (MonitorCheck(state, command) == MonitorOutcome::RestartedForBacklog) break;
    }
    return nullptr;
}

namespace {

struct BeaconSettings {
    uint32_t intervalS = 128;
    uint32_t datarate = 0;
};

BeaconSettings ReadBeaconSettings() {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    const Json::Value& lora = JsonMember(ConfigurationDocument(), "lora");
    BeaconSettings settings;
    settings.intervalS = ConfigUnsigned(lora, "beaconInterval", settings.intervalS);
    settings.datarate = ConfigUnsigned(lora, "beaconDatarate", settings.datarate);
    return settings;
}

// Milliseconds since the last beacon time (GPS times that are whole multiples
// of the interval).
uint64_t SinceLastBeaconMs(uint32_t intervalS) {
    GpsTime now = GpsTimeNow();
    return static_cast<uint64_t>(now.seconds % intervalS) * 1000 + static_cast<uint64_t>(now.fraction) * 4;
}

// Books the beacon's air time on every gateway, with the gateway's counter
// time of it where known, so that downlinks timed on that counter keep clear.
void ReserveBeacon(uint64_t dueMs, int32_t timeOnAirMs) {
    const auto& gateways = Subsystems().gatewayEuis;
    if (!gateways) return;
    const auto& gatewayTimeAt = Subsystems().gatewayTimeAt;
    for (uint64_t eui : gateways()) {
        const uint64_t gatewayTime = gatewayTimeAt ? gatewayTimeAt(eui, dueMs) : 0;
        ScheduleTransmission(ScheduledTransmissions(), ScheduledTransmissionList::BeaconDevAddr, eui, dueMs,
                             gatewayTime, 0, timeOnAirMs, 0, 0);
    }
}

}  // namespace

void* BeaconThread(void*) {
    RunningThread running;
    BeaconSettings settings = ReadBeaconSettings();
    if (settings.intervalS == 0) {
        LOG_INFO("Beacon is disabled");
        return nullptr;
    }
    const auto& airtime = Subsystems().beaconTimeOnAirMs;
    int32_t timeOnAirMs = airtime ? airtime(settings.datarate) : 0;
    uint64_t intervalMs = static_cast<uint64_t>(settings.intervalS) * 1000;
    uint64_t elapsed = SinceLastBeaconMs(settings.intervalS);
    uint64_t lastBeacon = MonotonicMs() - elapsed;
    ReserveBeacon(lastBeacon, timeOnAirMs);
    ReserveBeacon(lastBeacon + intervalMs, timeOnAirMs);
    LOG_DEBUG("BEACON| Waiting %lu ms for next beacon", static_cast<unsigned long>(intervalMs - elapsed));
    SleepUnlessStopped(static_cast<uint32_t>(intervalMs - elapsed));
    while (!StopFlag.load()) {
        try {
            elapsed = SinceLastBeaconMs(settings.intervalS);
            uint64_t next = MonotonicMs() + intervalMs - elapsed;
            ReserveBeacon(next, timeOnAirMs);
            uint64_t now = MonotonicMs();
            uint64_t left = next > now ? next - now : 0;
            LOG_DEBUG("BEACON| Waiting %lu ms for next beacon", static_cast<unsigned long>(left));
            if (!SleepUnlessStopped(static_cast<uint32_t>(left))) break;
            LOG_DEBUG("BEACON| Update LastBeacon %lu ms", static_cast<unsigned long>(next));
            lastBeacon = next;
        } catch (const Exception& e) {
            LOG_ERROR("%s", e.ThreadText("Beacon Thread exception : ").c_str());
        }
    }
    return nullptr;
}
