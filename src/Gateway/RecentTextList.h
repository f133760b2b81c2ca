#pragma once
// A short history of texts, oldest first, under its own lock: the compact
// JSON of every `rxpk` object received (RecentPackets), kept for the console
// and trimmed by the time thread. Thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class RecentTextList {
public:
    RecentTextList() = default;
    RecentTextList(const RecentTextList&) = delete;
    RecentTextList& operator=(const RecentTextList&) = delete;

    void Append(std::string text);
    // Drops the oldest texts until at most `count` remain.
    void TrimTo(size_t count);
    // The texts, oldest first.
    std::vector<std::string> Snapshot() const;
    // The texts, oldest first, leaving the list empty.
    std::vector<std::string> TakeAll();
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> texts_;
};

// Every `rxpk` object that reached the frame parser, whatever became of it.
RecentTextList& RecentPackets();
