/*
 * Saves the current print level, raises it to TRACE and installs a logger observer that appends
 * each printed line with its level to entries_ under mutex_. The query methods copy or count
 * entries_ under that same mutex. WaitFor sleeps on printed_, which the observer signals after
 * each append. The destructor removes the observer before restoring the saved level.
 */
#include "Support/LogCapture.h"

#include <chrono>

#include "Vdr/Logger.h"

LogCapture::LogCapture() : savedLevel_(VDR::Logger::printLevel()) {
    VDR::Logger::setPrintLevel(VDR::Logger::TRACE_LEVEL);
    // The observer runs on whichever thread logs, so the append is guarded by mutex_; notify_all
    // is called after the lock is released, so a woken waiter can take the mutex at once.
    VDR::Logger::setObserver([this](int32_t level, const std::string& text) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            entries_.push_back({level, text});
        }
        printed_.notify_all();
    });
}

LogCapture::~LogCapture() {
    // Clearing the observer first means no callback can reach this object's members once they are
    // gone.
    VDR::Logger::setObserver(nullptr);
    VDR::Logger::setPrintLevel(savedLevel_, savedLevel_ != VDR::Logger::OFF_LEVEL);
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> lines;
    for (const Entry& entry : entries_) lines.push_back(entry.text);
    return lines;
}

std::vector<std::string> LogCapture::LinesAt(int32_t level) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> lines;
    for (const Entry& entry : entries_)
        if (entry.level == level) lines.push_back(entry.text);
    return lines;
}

bool LogCapture::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

size_t LogCapture::Count(const std::string& fragment) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return CountLocked(fragment);
}

bool LogCapture::WaitFor(const std::string& fragment, size_t count, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first wait and after every wake-up: with count 0 this
    // returns true at once, and at time-out it returns the predicate's last result.
    return printed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return CountLocked(fragment) >= count; });
}

// The caller must hold mutex_. Lines are counted, not occurrences: a line containing the fragment
// twice counts once.
size_t LogCapture::CountLocked(const std::string& fragment) const {
    size_t count = 0;
    for (const Entry& entry : entries_)
        if (entry.text.find(fragment) != std::string::npos) ++count;
    return count;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.clear();
}
