#include "Console/ServiceCommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "Console/CommandChannel.h"
#include "Console/CommandReceive.h"
#include "Console/Replies.h"
#include "Database/NetworkStatistics.h"
#include "Device/DeviceMemoryList.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "Lora/TimeOnAir.h"
#include "NetworkServer/InitScriptRestart.h"
#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/StartupConfiguration.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/Configuration.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace Console {

namespace {

// The configuration is sent in pieces of this size, with a pause after each.
constexpr size_t ConfigPieceBytes = 1024;
constexpr uint32_t ConfigPiecePauseMs = 1;
// A join accept's header, MIC and options around its payload.
constexpr int32_t FrameOverheadBytes = 13;
constexpr int32_t PreambleSymbols = 8;
constexpr double EuDutyCycle = 0.1;

void ResetDeviceStatistics(Device& device) {
    device.pktsUp = device.pktsDown = device.pkts1st = device.pkts2nd = device.pktsPing = 0;
    device.dropped = device.missedTotal = 0;
    device.rssiSamples = device.rssiMin = device.rssiMax = device.rssiAvg = 0;
    device.snrSamples = device.snrMin = device.snrMax = device.snrAvg = 0;
}

void ResetAllStatistics() {
    const SubsystemHooks& hooks = Subsystems();
    if (hooks.resetNetworkStatistics) hooks.resetNetworkStatistics();
    DeviceMemoryList::Walk walk;
    for (;;) {
        std::shared_ptr<Device> device = Devices().Next(walk);
        if (!device) break;
        std::lock_guard<Device> guard(*device);
        ResetDeviceStatistics(*device);
    }
    std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
    for (size_t i = 0; i < Gateways().CountUnlocked(); ++i) Gateways().AtUnlocked(i)->RestartStatistics();
}

void ConfigPlan(CommandParser& parser) {
    if (parser.NextWord() != "rx2") parser.RaiseSyntaxError();
    Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan == nullptr) {
        ReplyFail("No channel plan");
        return;
    }
    const Lora::DownlinkWindowParameters window = plan->DownlinkWindow(nullptr, false, 0, 0, Lora::WindowRx2);
    Lora::Modulation modulation;
    modulation.bandwidth = window.bandwidth;
    modulation.spreadingFactor = window.spreadingFactor;
    const uint8_t datarate = DatarateOfModulation(modulation, false);
    const int32_t tableValue = plan->ChannelTableByte(datarate);

    Json::Value figures(Json::objectValue);
    figures["datarate"] = datarate;
    figures["frequency"] = window.frequency;
    figures["max_payload"] = tableValue - FrameOverheadBytes;
    figures["duration"] = TimeOnAirMs(window.spreadingFactor, window.bandwidth, PreambleSymbols, tableValue);
    double dutyCycle = 1.0;
    const Json::Value band = Lora::LoraSetting("frequencyBand");
    const Json::Value ratio = Lora::LoraSetting("dutyCycleRatio");
    if (band.isString() && band.asString() == "EU868")
        dutyCycle = EuDutyCycle;
    else if (Lora::IsTrue(Lora::LoraSetting("dutyCycleEnabled")) && ratio.isNumeric())
        dutyCycle = ratio.asDouble();
    figures["duty_cycle"] = dutyCycle;
    Channel().Write(IndentedText(figures));
}

}  // namespace

void Stats(CommandParser& parser) {
    if (parser.NextWord() == "reset") {
        ResetAllStatistics();
        ReplyOk();
        return;
    }
    Json::Value statistics;
    StatisticsToJson(statistics, networkStatistics);
    // The disk file's last save: when, and how the last save ended.
    if (const auto& saves = Subsystems().databaseSaves) {
        std::string savedAt;
        std::string lastSave;
        saves(savedAt, lastSave);
        statistics["db_saved_at"] = savedAt;
        statistics["db_last_save"] = lastSave;
    }
    Channel().Write(IndentedText(statistics));
}

void Ping(CommandParser&) { Channel().Write("VDR ORRIN Server is alive\n"); }

// Logs to a regular file or a new one: a FIFO would hold every thread that
// logs, and a device or a folder is no log. One that cannot be opened
// (besides those) is answered too, and logging stays as it was.
void Log(CommandParser& parser) {
    if (parser.NextWord() != "file") parser.RaiseSyntaxError();
    const std::string path = parser.NextWord();
    if (path.empty()) parser.RaiseSyntaxError();
    int32_t descriptor = -1;
    const FileOpening opening = OpenRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644, descriptor);
    if (opening != FileOpening::Regular) {
        ReplyUnopenedFile("log", path, opening);
        return;
    }
    close(descriptor);
    VDR::Logger::setup(VDR::Logger::PRINT_STDOUT_AND_FILE, path);
    ReplyOk();
}

void Debug(CommandParser& parser) {
    struct LevelWord {
        const char* word;
        int32_t level;
    };
    static const LevelWord kLevels[] = {{"error", VDR::Logger::ERROR_LEVEL},
                                        {"warning", VDR::Logger::WARNING_LEVEL},
                                        {"info", VDR::Logger::INFO_LEVEL},
                                        {"debug", VDR::Logger::DEBUG_LEVEL},
                                        {"trace", VDR::Logger::TRACE_LEVEL}};
    const std::string word = parser.NextWord();
    if (word == "help") {
        Channel().Write("debug 'error|warning|info|debug|trace'\n");
        return;
    }
    if (word == "none") {
        VDR::Logger::setPrintLevel(VDR::Logger::OFF_LEVEL, false);
    } else if (word == "display" || word == "console") {
        const std::string state = parser.NextWord();
        if (state == "on" || state.empty())
            VDR::Logger::setup(VDR::Logger::PRINT_STDOUT_AND_FILE, LogFilePath());
        else if (state == "off")
            VDR::Logger::setup(VDR::Logger::PRINT_FILE, LogFilePath());
        else
            parser.RaiseSyntaxError();
    } else {
        const LevelWord* found = std::find_if(std::begin(kLevels), std::end(kLevels),
                                              [&word](const LevelWord& entry) { return word == entry.word; });
        if (found == std::end(kLevels)) parser.RaiseSyntaxError();
        VDR::Logger::setPrintLevel(found->level);
    }
    ReplyOk();
}

void Failover(CommandParser& parser) {
    const SubsystemHooks& hooks = Subsystems();
    if (!hooks.redundancyEnabled || !hooks.requestFailover || !hooks.redundancyEnabled()) {
        Channel().Write("Redundancy is not enabled\r\n");
        return;
    }
    const std::string word = parser.NextWord();
    if (word != "start" && word != "stop") parser.RaiseSyntaxError();
    Channel().Write(hooks.requestFailover(word == "start"));
}

void Database(CommandParser& parser) {
    if (parser.NextWord() != "backup") parser.RaiseSyntaxError();
    const auto& backup = Subsystems().backupDatabase;
    const int32_t result = backup ? backup(false) : -1;
    if (result != 0) {
        LOG_ERROR("Database backup failed.");
        Channel().Write("ERROR\r\n");
        return;
    }
    ReplyOk();
}

void Orrin(CommandParser& parser) {
    const std::string word = parser.NextWord();
    if (word == "checkin") {
        const auto& checkIn = Subsystems().cloudCheckIn;
        if (!checkIn) {
            Channel().Write("ERROR\r\n");
            return;
        }
        checkIn();
        ReplyOk();
    } else if (word == "restart") {
        // OK once a new server takes over (this one then stops, or starts
        // again in place), or once this one stops for a script whose stop
        // waits for it (its guard starts this program again should the
        // script start none); ERROR when the restart gave up and this server
        // serves on (a missing script, one that fails, restarts nothing or
        // hangs: the restart logs why). The remote console serves other
        // senders meanwhile. A server that is stopping (a command held for
        // the answer to a restart runs then) starts no second restart.
        if (StopFlag.load()) {
            LOG_WARNING("Restart not issued: the server is stopping");
            Channel().Write("ERROR\r\n");
            return;
        }
        if (Channel().remote.load()) {
            RestartForRemoteSender();
            return;
        }
        std::string why;
        Channel().Write(RestartThroughInitScript(why) == RestartResult::HandedOver ? "OK\r\n" : "ERROR\r\n");
    } else {
        parser.RaiseSyntaxError();
    }
}

void Config(CommandParser& parser) {
    if (parser.NextWord() == "plan") {
        ConfigPlan(parser);
        return;
    }
    // Secrets are shown masked, as in the log.
    Json::Value document;
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        document = MaskedForLog(ConfigurationDocument());
    }
    const std::string text = IndentedText(document);
    for (size_t offset = 0; offset < text.size(); offset += ConfigPieceBytes) {
        Channel().Write(text.substr(offset, ConfigPieceBytes));
        SleepMs(ConfigPiecePauseMs);
    }
}

void IncludeFile(CommandParser& parser) { parser.Include(); }

void Quit(CommandParser&) { throw CommandParser::QuitCommand{}; }

}  // namespace Console
