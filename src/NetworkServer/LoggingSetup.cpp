/*
 * Chooses the logger's print mode from the configuration's "log" flags and the process-wide
 * log-file path, then gives the logger that mode and the path.
 */
#include "NetworkServer/LoggingSetup.h"

#include <mutex>

#include "NetworkServer/ConfigurationValues.h"
#include "Utilities/Configuration.h"
#include "Vdr/Logger.h"

// A function-local static, built on first call; each caller gets a reference to the same string.
std::string& LogFilePath() {
    static std::string path;
    return path;
}

int32_t LoggingPrintMode(bool syslog, bool fileGiven, bool console) {
    // Syslog takes precedence over a file: with syslog set, a given path yields no file mode.
    if (syslog) return console ? VDR::Logger::PRINT_STDOUT_AND_SYSLOG : VDR::Logger::PRINT_SYSLOG;
    if (fileGiven) return console ? VDR::Logger::PRINT_STDOUT_AND_FILE : VDR::Logger::PRINT_FILE;
    return console ? VDR::Logger::PRINT_STDOUT : VDR::Logger::PRINT_NONE;
}

void SetupLogging() {
    bool syslog;
    bool console;
    {
        // The lock is held only while the flags are read; the logger is set up after it is
        // released.
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        const Json::Value& log = JsonMember(ConfigurationDocument(), "log");
        syslog = ConfigFlag(log, "syslog");
        console = ConfigFlag(log, "console");
    }
    const std::string& file = LogFilePath();
    int32_t mode = LoggingPrintMode(syslog, !file.empty(), console);
    bool withFile = mode == VDR::Logger::PRINT_FILE || mode == VDR::Logger::PRINT_STDOUT_AND_FILE;
    // Modes without a file get an empty path, so a path given together with syslog is not passed
    // on.
    VDR::Logger::setup(mode, withFile ? file : std::string());
}
