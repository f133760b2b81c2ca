#pragma once
// Records the log lines printed while it lives (the print level is raised to
// TRACE for that time and restored afterwards).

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

private:
    struct Entry {
        int32_t level;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    int32_t savedLevel_;
};
