#pragma once
// Stand-in for the gateway support library's logger.
//
// Every call site asks isPrintable() for its level first and then prints with
// printfGeneric(); the NIMBRA_LOG macros below do both. Output goes to the
// destinations of the current print mode. Thread-safe.

#include <cstdint>
#include <functional>
#include <string>

namespace VDR {

class Logger {
public:
    // Print levels: a message is printed when its level is at or below the
    // current print level. OFF is only a print level, never a message level.
    static constexpr int32_t FATAL_LEVEL = 0;
    static constexpr int32_t ERROR_LEVEL = 10;
    static constexpr int32_t WARNING_LEVEL = 20;
    static constexpr int32_t INFO_LEVEL = 30;
    static constexpr int32_t DEBUG_LEVEL = 50;
    static constexpr int32_t TRACE_LEVEL = 60;
    static constexpr int32_t OFF_LEVEL = -1;

    static constexpr const char* FATAL_LABEL = "FATAL";
    static constexpr const char* ERROR_LABEL = "ERROR";
    static constexpr const char* WARNING_LABEL = "WARNING";
    static constexpr const char* INFO_LABEL = "INFO";
    static constexpr const char* DEBUG_LABEL = "DEBUG";
    static constexpr const char* TRACE_LABEL = "TRACE";

    // Print modes: which destinations receive the lines.
    enum PrintMode : int32_t {
        PRINT_NONE = 0,              // nowhere
        PRINT_STDOUT = 1,            // console
        PRINT_FILE = 2,              // log file
        PRINT_SYSLOG = 3,            // syslog
        PRINT_STDOUT_AND_FILE = 4,   // console and log file
        PRINT_STDOUT_AND_SYSLOG = 5  // console and syslog
    };

    // Selects the destinations. `file` is used by the modes with a log file
    // and may be empty otherwise; a file that cannot be opened is reported on
    // stderr and the other destinations of the mode stay in use.
    static void setup(int32_t printMode, const std::string& file = std::string());

    // Sets the print level; with `enabled` false nothing is printed at all.
    static void setPrintLevel(int32_t level, bool enabled = true);
    static int32_t printLevel();

    static bool isPrintable(int32_t level);

    // Formats and prints one line at `level` with `label`, printf style.
    static void printfGeneric(int32_t level, const char* label, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    static const char* labelOf(int32_t level);

    // Test seam: every message that passes the print level (without time stamp
    // and label) is also handed to `observer`, whatever the print mode. Called
    // under the logger's mutex: the observer must not log. Empty to stop.
    using Observer = std::function<void(int32_t level, const std::string& message)>;
    static void setObserver(Observer observer);
};

}  // namespace VDR

#define NIMBRA_LOG(level, ...)                                                        \
    do {                                                                              \
        if (::VDR::Logger::isPrintable(level))                                        \
            ::VDR::Logger::printfGeneric(level, ::VDR::Logger::labelOf(level), __VA_ARGS__); \
    } while (0)

#define LOG_FATAL(...) NIMBRA_LOG(::VDR::Logger::FATAL_LEVEL, __VA_ARGS__)
#define LOG_ERROR(...) NIMBRA_LOG(::VDR::Logger::ERROR_LEVEL, __VA_ARGS__)
#define LOG_WARNING(...) NIMBRA_LOG(::VDR::Logger::WARNING_LEVEL, __VA_ARGS__)
#define LOG_INFO(...) NIMBRA_LOG(::VDR::Logger::INFO_LEVEL, __VA_ARGS__)
#define LOG_DEBUG(...) NIMBRA_LOG(::VDR::Logger::DEBUG_LEVEL, __VA_ARGS__)
#define LOG_TRACE(...) NIMBRA_LOG(::VDR::Logger::TRACE_LEVEL, __VA_ARGS__)
