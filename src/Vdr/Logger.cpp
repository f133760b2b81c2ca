/*
 * Keeps one logger for the whole process: the level threshold sits in an atomic, and the print
 * mode, open log file, observer and syslog flag sit in a state object built on first use. setup()
 * picks the destinations. printfGeneric() formats the message and drops it if it is above the
 * threshold. Under the state mutex it then hands the message to the observer and to syslog, and
 * after that it builds a time-stamped line for the console and the file. setup() takes the mutex
 * and then the file lock exclusively; printfGeneric() takes them one after the other and never
 * holds both.
 */
#include "Vdr/Logger.h"

#include <fcntl.h>
#include <syslog.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace VDR {
namespace {

struct LoggerState {
    std::mutex mutex;
    int32_t printMode = Logger::PRINT_STDOUT;
    // Replaced under both locks; lines are written to it under the shared lock.
    std::shared_mutex fileLock;
    FILE* file = nullptr;
    Logger::Observer observer;
    bool syslogOpen = false;
};

LoggerState& State() {
    // A function-local static is built at its first use, so a log call made while another file's
    // statics are being initialised still finds it.
    static LoggerState state;
    return state;
}

// It lives outside the state and its mutex, so every isPrintable() check reads it without taking a
// lock.
std::atomic<int32_t> currentLevel{Logger::INFO_LEVEL};

bool ModeHasStdout(int32_t mode) {
    return mode == Logger::PRINT_STDOUT || mode == Logger::PRINT_STDOUT_AND_FILE ||
           mode == Logger::PRINT_STDOUT_AND_SYSLOG;
}
bool ModeHasFile(int32_t mode) {
    return mode == Logger::PRINT_FILE || mode == Logger::PRINT_STDOUT_AND_FILE;
}
bool ModeHasSyslog(int32_t mode) {
    return mode == Logger::PRINT_SYSLOG || mode == Logger::PRINT_STDOUT_AND_SYSLOG;
}

// A level between the named ones falls to the next one up: 40, past INFO (30), maps to LOG_DEBUG,
// and labelOf() labels it DEBUG.
int SyslogPriority(int32_t level) {
    if (level <= Logger::FATAL_LEVEL) return LOG_CRIT;
    if (level <= Logger::ERROR_LEVEL) return LOG_ERR;
    if (level <= Logger::WARNING_LEVEL) return LOG_WARNING;
    if (level <= Logger::INFO_LEVEL) return LOG_INFO;
    return LOG_DEBUG;
}

// Writes `value` as `digits` decimal digits, zeros in front.
char* WriteDigits(char* out, int value, int digits) {
    // Fills from the right, so value 7 with 2 digits gives "07". Higher digits beyond the width
    // are dropped, which is why the year is taken modulo 10000.
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of now, UTC. Written digit by digit: the line's
// time stamp is formatted for every printed line.
std::string TimeStamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm utc{};
    time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &utc);
    char text[32];
    char* out = WriteDigits(text, (utc.tm_year + 1900) % 10000, 4);
    *out++ = '-';
    out = WriteDigits(out, utc.tm_mon + 1, 2);
    *out++ = '-';
    out = WriteDigits(out, utc.tm_mday, 2);
    *out++ = 'T';
    out = WriteDigits(out, utc.tm_hour, 2);
    *out++ = ':';
    out = WriteDigits(out, utc.tm_min, 2);
    *out++ = ':';
    out = WriteDigits(out, utc.tm_sec, 2);
    *out++ = '.';
    // Microseconds are cut to milliseconds, not rounded: 123999 gives "123".
    out = WriteDigits(out, static_cast<int>(now.tv_usec / 1000), 3);
    *out++ = 'Z';
    return std::string(text, static_cast<size_t>(out - text));
}

std::string Format(const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf uses up a va_list, so it runs on a copy and keeps the original for the
    // second pass.
    va_copy(copy, args);
    char small[512];
    int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return std::string();
    // For a 600-character message, needed is 600, which does not fit in 512 bytes. The heap buffer
    // then takes 601 bytes with the terminator, and the string keeps the 600 characters.
    if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
    std::vector<char> large(static_cast<size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    return std::string(large.data(), static_cast<size_t>(needed));
}

// Writes the whole line, continuing after a short write or a signal.
void WriteLine(int descriptor, const std::string& line) {
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t result = ::write(descriptor, line.data() + written, line.size() - written);
        // A signal restarts the write. An error or a zero-byte write drops the rest of the line.
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return;
        written += static_cast<size_t>(result);
    }
}

// Appends to `path`; close-on-exec, so that programs the server starts (the
// init script, the tools) do not hold the log file open.
FILE* OpenLogFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor < 0) return nullptr;
    FILE* file = ::fdopen(descriptor, "a");
    // If fdopen fails, no FILE owns the descriptor, so it is closed here.
    if (file == nullptr) ::close(descriptor);
    return file;
}

}  // namespace

void Logger::setup(int32_t printMode, const std::string& file) {
    LoggerState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    // The lock is exclusive, so no thread can be writing to the old file while it is closed.
    std::unique_lock<std::shared_mutex> fileGuard(state.fileLock);
    if (state.file) {
        std::fclose(state.file);
        state.file = nullptr;
    }
    state.printMode = printMode;
    // A file mode with an empty path writes no file, but its console part still prints.
    if (ModeHasFile(printMode) && !file.empty()) {
        state.file = OpenLogFile(file);
        if (!state.file) std::fprintf(stderr, "Unable to open log file %s\n", file.c_str());
    }
    // syslog is opened only once and never closed. Leaving a syslog mode only stops the calls.
    if (ModeHasSyslog(printMode) && !state.syslogOpen) {
        openlog("nimbra", LOG_PID, LOG_DAEMON);
        state.syslogOpen = true;
    }
}

void Logger::setPrintLevel(int32_t level, bool enabled) {
    // Disabling stores OFF_LEVEL (-1), and isPrintable() then rejects every message level.
    currentLevel = enabled ? level : OFF_LEVEL;
}

int32_t Logger::printLevel() { return currentLevel; }

bool Logger::isPrintable(int32_t level) {
    // The atomic is read once, so both tests use the same value even if setPrintLevel() runs in
    // between.
    int32_t threshold = currentLevel;
    return threshold != OFF_LEVEL && level <= threshold;
}

const char* Logger::labelOf(int32_t level) {
    if (level <= FATAL_LEVEL) return FATAL_LABEL;
    if (level <= ERROR_LEVEL) return ERROR_LABEL;
    if (level <= WARNING_LEVEL) return WARNING_LABEL;
    if (level <= INFO_LEVEL) return INFO_LABEL;
    if (level <= DEBUG_LEVEL) return DEBUG_LABEL;
    return TRACE_LABEL;
}

void Logger::printfGeneric(int32_t level, const char* label, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = Format(format, args);
    va_end(args);

    // The level is tested again after formatting, so a direct call at a filtered level prints
    // nothing.
    if (!isPrintable(level)) return;
    LoggerState& state = State();
    int32_t mode;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.observer) state.observer(level, message);
        // The mode is copied under the mutex, so the rest of the call works with one mode even if
        // setup() changes it meanwhile.
        mode = state.printMode;
        if (ModeHasSyslog(mode)) syslog(SyslogPriority(level), "%s", message.c_str());
    }
    const bool toStdout = ModeHasStdout(mode);
    const bool toFile = ModeHasFile(mode);
    if (!toStdout && !toFile) return;
    // Only the console and the file get the stamped, labelled form "stamp|INFO|text" plus a line
    // end. Syslog and the observer get the bare message.
    std::string line = TimeStamp();
    line.reserve(line.size() + std::strlen(label) + message.size() + 3);
    line.append(1, '|').append(label).append(1, '|').append(message).append(1, '\n');
    if (toStdout) {
        // Writing and flushing under the mutex keeps each thread's console line whole.
        std::lock_guard<std::mutex> guard(state.mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (toFile) {
        // The file is opened for appending and each line is one write, which
        // the system does not interleave with another thread's: the threads
        // that log need not wait for each other.
        std::shared_lock<std::shared_mutex> guard(state.fileLock);
        // The line goes straight to the descriptor, past the FILE buffer, as one write. The file
        // is null after a failed open.
        if (state.file) WriteLine(fileno(state.file), line);
    }
}

void Logger::setObserver(Observer observer) {
    LoggerState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.observer = std::move(observer);
}

}  // namespace VDR
