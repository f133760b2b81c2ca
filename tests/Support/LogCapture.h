#pragma once
// Records the log lines printed while it lives (the print level is raised to
// TRACE for that time and restored afterwards).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    // Lines printed at exactly `level`.
    std::vector<std::string> LinesAt(int32_t level) const;
    // True when some line contains `fragment`.
    bool Contains(const std::string& fragment) const;
    // Number of lines containing `fragment`.
    size_t Count(const std::string& fragment) const;
    void Clear();
    // Waits until `count` lines contain `fragment`: false once `timeoutMs`
    // passed without them.
    bool WaitFor(const std::string& fragment, size_t count, uint32_t timeoutMs) const;

private:
    struct Entry {
        int32_t level;
        std::string text;
    };
    size_t CountLocked(const std::string& fragment) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable printed_;
    std::vector<Entry> entries_;
    int32_t savedLevel_;
};
