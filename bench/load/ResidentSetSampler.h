#pragma once
// Samples a process's resident set once a second on a thread of its own, so a
// long run shows what housekeeping (trims, backups) does to the server's memory.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ResidentSetSummary {
    uint64_t samples = 0;
    uint64_t startKb = 0;   // first sample
    uint64_t maximumKb = 0;
    uint64_t endKb = 0;     // last sample
    double maximumAtSeconds = 0.0;  // since the first sample
    uint64_t highWaterKb = 0;  // VmHWM at the last sample: the peak over the process's whole life
};

class ResidentSetSampler {
public:
    ResidentSetSampler() = default;
    ~ResidentSetSampler() { Stop(); }
    ResidentSetSampler(const ResidentSetSampler&) = delete;
    ResidentSetSampler& operator=(const ResidentSetSampler&) = delete;

    // Takes a first sample at once, then one every `periodMs`.
    void Start(pid_t pid, uint32_t periodMs = 1000);
    // Takes a last sample and ends the thread.
    void Stop();
    ResidentSetSummary Summary() const;
    // Writes every sample as "<seconds> <kB>" lines; false when the file cannot be written.
    bool WriteSamples(const std::string& path) const;

private:
    void Sample();

    pid_t pid_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    int64_t firstSampleUs_ = 0;
    ResidentSetSummary summary_;  // guarded by mutex_
    std::vector<std::pair<double, uint64_t>> samples_;  // guarded by mutex_
};
