#include "NetworkServer/HousekeepingThreads.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/InitScriptRestart.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/BackgroundProgram.h"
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
constexpr uint64_t MsPerSecond = 1000;
constexpr int64_t BacklogLimitBytes = 160000;
constexpr uint64_t SilentMinutesBeforeRestart = 10;
// A refused restart is tried again after as many minutes as the silence
// before the first.
constexpr uint64_t MinutesAfterRefusedRestart = 10;
constexpr uint64_t MsPerMinute = 60000;

void RunBackup() {
    if (!NodeRole::IsActive()) return;
    const auto& backup = Subsystems().backupDatabase;
    if (!backup) return;
    if (backup(false) == 0)
        LOG_INFO("Database backup ok.");
    else if (StopFlag.load())
        LOG_INFO("Database backup left to the final save.");
    else
        LOG_ERROR("Database backup failed.");
}

void Trim(int32_t rows) {
    const auto& trim = Subsystems().trimPackets;
    if (trim) trim(rows);
}

void Cap(int32_t rows) {
    const auto& cap = Subsystems().capPackets;
    if (cap) cap(rows);
}

// The lengths the threads count in (HousekeepingLengths); only a test
// build's start changes them, before the threads start.
std::atomic<uint64_t> databaseSecondMs{MsPerSecond};
std::atomic<uint64_t> monitorMinuteMs{MsPerMinute};

// A shortened length: 1 ms up to the real one.
uint64_t Shortened(uint64_t lengthMs, uint64_t realMs) { return lengthMs > 0 && lengthMs < realMs ? lengthMs : realMs; }

// When the thread last trimmed and backed up (monotonic ms).
struct HousekeepingTimes {
    uint64_t lastTrimMs = 0;
    uint64_t lastBackupMs = 0;
};

// Trims at once, then every second deletes the rows above trimRows as they
// come, a few hundred per statement, so that no trim has hundreds of
// thousands to do; trims every trim interval and backs up every backup
// interval, each on its own clock (a backup due with a trim goes first).
// Returns when the stop flag is set.
void Housekeeping(const BackupSettings& settings, uint64_t secondMs, HousekeepingTimes& times) {
    const uint64_t trimEveryMs = settings.trimIntervalMs / MsPerSecond * secondMs;
    const uint64_t backupEveryMs = settings.backupIntervalMs / MsPerSecond * secondMs;
    times.lastTrimMs = MonotonicMs();
    Trim(settings.trimRows);
    while (SleepUnlessStopped(static_cast<uint32_t>(secondMs))) {
        const uint64_t now = MonotonicMs();
        if (now - times.lastBackupMs >= backupEveryMs) {
            times.lastBackupMs = now;
            RunBackup();
        }
        if (now - times.lastTrimMs >= trimEveryMs) {
            times.lastTrimMs = now;
            Trim(settings.trimRows);
        } else {
            Cap(settings.trimRows);
        }
    }
}

// Restarts the server; true when a new server takes over (this one stops).
// Otherwise (the restart said why) says "Error issuing restart" and marks
// that nothing can restart the server: a script that restarted nothing once
// will not the next time; or, when the restart was refused for its save,
// when the next may be tried.
bool IssueRestart(MonitorState& state) {
    std::string why;
    const RestartResult result = RestartThroughInitScript(why);
    if (result == RestartResult::HandedOver) return true;
    LOG_ERROR("Error issuing restart\r\n");
    if (result == RestartResult::Refused) {
        state.refused = true;
        state.refusedAtMs = MonotonicMs();
    } else {
        state.cannotRestart = true;
    }
    return false;
}

// No restart within ten minutes of a refused one.
bool RefusedLately(const MonitorState& state) {
    return state.refused && MonotonicMs() - state.refusedAtMs < MinutesAfterRefusedRestart * state.minuteMs;
}

// Off a gateway (or while it is being set up) there is no init script, and a
// script that may not be executed (a folder, say), or whose interpreter is
// missing, cannot restart anything either: the monitor says so once and the
// server goes on serving. True when the script can run.
bool RestartPossible(MonitorState& state) {
    if (state.cannotRestart) return false;
    const std::string script = InitScriptPath();
    std::string interpreter;
    int32_t error = 0;
    if (::access(script.c_str(), F_OK) != 0) {
        LOG_ERROR("Cannot restart the lora services: [%s] not found; serving on", script.c_str());
    } else if ((error = ProgramFileProblem(script, interpreter)) != 0) {
        if (interpreter.empty())
            LOG_ERROR("Cannot run [%s]: %s", script.c_str(), std::strerror(error));
        else
            LOG_ERROR("Cannot run [%s]: its interpreter [%s]: %s", script.c_str(), interpreter.c_str(),
                      std::strerror(error));
        LOG_ERROR("Error issuing restart\r\n");
    } else {
        return true;
    }
    state.cannotRestart = true;
    return false;
}

void LogSilentMinutes(uint64_t minutes) {
    if (minutes == 1)
        LOG_ERROR("Packet forwarder not seen in %llu minute", static_cast<unsigned long long>(minutes));
    else
        LOG_ERROR("Packet forwarder not seen in %llu minutes", static_cast<unsigned long long>(minutes));
}

}  // namespace

void ShortenHousekeepingForTests(const HousekeepingLengths& lengths) {
    databaseSecondMs = Shortened(lengths.databaseSecondMs, MsPerSecond);
    monitorMinuteMs = Shortened(lengths.monitorMinuteMs, MsPerMinute);
}

BackupSettings ReadBackupSettings() {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    Json::Value& document = ConfigurationDocument();
    BackupSettings settings;
    std::optional<uint64_t> rows =
        CheckedCount("Trim rows", JsonMember(document, "trimRows"), INT32_MAX, "using the default of 100 rows");
    if (rows) settings.trimRows = static_cast<int32_t>(*rows);
    std::optional<uint64_t> trimS = CheckedCount("Trim interval", JsonMember(document, "trimInterval"),
                                                 MaximumIntervalCount, "using the default of 600 seconds");
    if (trimS) settings.trimIntervalMs = *trimS * MsPerSecond;

    uint64_t backupS = DefaultBackupIntervalS;
    std::optional<uint64_t> configured = CheckedCount("Backup interval", JsonMember(document, "backupInterval"),
                                                      MaximumIntervalCount, "setting to default 1 hour");
    if (configured && *configured >= MinimumBackupIntervalS)
        backupS = *configured;
    else if (configured)
        LOG_WARNING("Backup interval below minimum of 10 minutes, setting to default 1 hour");
    settings.backupIntervalMs = backupS * MsPerSecond;
    if (document.isObject()) document["backupInterval"] = static_cast<Json::UInt64>(settings.backupIntervalMs);
    LOG_INFO("Database backup interval every %llu ms", static_cast<unsigned long long>(settings.backupIntervalMs));
    return settings;
}

void* DbBackupThread(void*) {
    RunningThread running;
    BackupSettings settings = ReadBackupSettings();
    const uint64_t secondMs = databaseSecondMs.load();
    HousekeepingTimes times;
    times.lastBackupMs = MonotonicMs();
    while (!StopFlag.load()) {
        try {
            Housekeeping(settings, secondMs, times);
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
    uint64_t minutes = (MonotonicMs() - LastForwarderActivityMs.load()) / state.minuteMs;
    std::string output;
    VDR::System::cmd(command, output);
    int64_t queue = std::strtoll(output.c_str(), nullptr, 10);
    LOG_TRACE("Upstream UDP backup this: %d last: %d", static_cast<int32_t>(queue),
              static_cast<int32_t>(state.previousQueue));
    MonitorOutcome outcome = MonitorOutcome::Continue;
    if (state.previousQueue > BacklogLimitBytes && queue >= state.previousQueue && !RefusedLately(state)) {
        LOG_WARNING("Upstream UDP backup detected, restarting network server... (%s)", output.c_str());
        if (RestartPossible(state) && IssueRestart(state))
            outcome = MonitorOutcome::RestartedForBacklog;
    } else if (minutes != 0) {
        const bool due = (!state.restartIssued || state.refused) && !RefusedLately(state);
        if (minutes >= SilentMinutesBeforeRestart && due && RestartPossible(state)) {
            LOG_ERROR("Packet forwarder not seen in 10 minutes, restarting all lora services");
            state.restartIssued = true;
            if (IssueRestart(state)) outcome = MonitorOutcome::RestartedForSilence;
        } else {
            LogSilentMinutes(minutes);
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
    state.minuteMs = monitorMinuteMs.load();
    while (SleepUnlessStopped(static_cast<uint32_t>(state.minuteMs))) {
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

// A gateway first heard after its next beacon was booked gets that beacon
// booked within this long, or at once when a frame comes through it.
constexpr uint32_t NewGatewayLookMs = 1000;

// The next beacon and the gateways it is booked on, shared by the beacon
// thread and the receive workers (BookNextBeacon).
struct NextBeacon {
    std::mutex mutex;
    uint64_t dueMs = 0;  // 0: the beacon is off or not started
    int32_t timeOnAirMs = 0;
    // Gateways booked, and whether the booking had the gateway's counter time.
    std::vector<std::pair<uint64_t, bool>> booked;
};

NextBeacon& Beacon() {
    static NextBeacon beacon;
    return beacon;
}

// Books the beacon at `dueMs` on the gateway `eui`, with the gateway's
// counter time of it where known, so that downlinks timed on that counter
// keep clear; a gateway booked before its counter was known is booked again
// once it is. With `counterOnly` a gateway is booked only with its counter
// time. Caller holds the beacon's mutex.
void ReserveBeaconOn(NextBeacon& beacon, uint64_t eui, bool counterOnly) {
    auto booking = std::find_if(beacon.booked.begin(), beacon.booked.end(),
                                [eui](const std::pair<uint64_t, bool>& booked) { return booked.first == eui; });
    if (booking != beacon.booked.end() && booking->second) return;
    const auto& gatewayTimeAt = Subsystems().gatewayTimeAt;
    const uint64_t gatewayTime = gatewayTimeAt ? gatewayTimeAt(eui, beacon.dueMs) : 0;
    if (gatewayTime == 0 && (counterOnly || booking != beacon.booked.end())) return;
    ScheduleTransmission(ScheduledTransmissions(), ScheduledTransmissionList::BeaconDevAddr, eui, beacon.dueMs,
                         gatewayTime, 0, beacon.timeOnAirMs, 0, 0);
    if (booking == beacon.booked.end()) {
        beacon.booked.emplace_back(eui, gatewayTime != 0);
    } else {
        booking->second = true;
    }
}

// Books the beacon at `dueMs` on every gateway (ReserveBeaconOn); a new
// `dueMs` starts a new list of booked gateways.
void ReserveBeacon(uint64_t dueMs, int32_t timeOnAirMs) {
    NextBeacon& beacon = Beacon();
    std::lock_guard<std::mutex> guard(beacon.mutex);
    if (beacon.dueMs != dueMs) beacon.booked.clear();
    beacon.dueMs = dueMs;
    beacon.timeOnAirMs = timeOnAirMs;
    const auto& gateways = Subsystems().gatewayEuis;
    if (!gateways) return;
    for (uint64_t eui : gateways()) ReserveBeaconOn(beacon, eui, false);
}

// The beacon thread ended: nothing more is booked.
void StopBeaconBookings() {
    NextBeacon& beacon = Beacon();
    std::lock_guard<std::mutex> guard(beacon.mutex);
    beacon.dueMs = 0;
    beacon.booked.clear();
}

}  // namespace

void BookNextBeacon(uint64_t gatewayEui) {
    NextBeacon& beacon = Beacon();
    std::lock_guard<std::mutex> guard(beacon.mutex);
    // A frame's gateway without a counter time is not listed (any sender's
    // EUI would pile up in the booked list) or sent no tmst; the thread's
    // look books a listed one within a second.
    if (beacon.dueMs != 0) ReserveBeaconOn(beacon, gatewayEui, true);
}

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
    const uint64_t elapsed = SinceLastBeaconMs(settings.intervalS);
    const uint64_t start = MonotonicMs();
    ReserveBeacon(start - elapsed, timeOnAirMs);
    uint64_t next = start + intervalMs - elapsed;
    LOG_DEBUG("BEACON| Waiting %lu ms for next beacon", static_cast<unsigned long>(intervalMs - elapsed));
    while (!StopFlag.load()) {
        try {
            const uint64_t now = MonotonicMs();
            if (now >= next) {
                LOG_DEBUG("BEACON| Update LastBeacon %lu ms", static_cast<unsigned long>(next));
                // The beacon after it, on the GPS clock; a GPS time that has
                // not quite reached the beacon just gone still means the next.
                const uint64_t synced = now + intervalMs - SinceLastBeaconMs(settings.intervalS);
                next = synced > next + intervalMs / 2 ? synced : synced + intervalMs;
                LOG_DEBUG("BEACON| Waiting %lu ms for next beacon", static_cast<unsigned long>(next - now));
            }
            ReserveBeacon(next, timeOnAirMs);
            const uint64_t left = next > now ? next - now : 0;
            if (!SleepUnlessStopped(static_cast<uint32_t>(std::min<uint64_t>(left, NewGatewayLookMs)))) break;
        } catch (const Exception& e) {
            LOG_ERROR("%s", e.ThreadText("Beacon Thread exception : ").c_str());
        }
    }
    StopBeaconBookings();
    return nullptr;
}
