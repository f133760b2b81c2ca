/*
 * Records a process's resident set over time. Start resets all state, takes one sample
 * synchronously and then launches a thread. That thread sleeps on a condition variable for one
 * period at a time and samples after each timeout. Stop sets the stop flag, wakes the thread,
 * joins it and takes a last sample. Each sample reads VmRSS and VmHWM in kB from
 * /proc/<pid>/status and appends to the sample list and the summary under the same mutex that
 * Summary and WriteSamples take.
 */
#include "ResidentSetSampler.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void ResidentSetSampler::Start(pid_t pid, uint32_t periodMs) {
    // Any earlier thread must be joined before `thread_` is reassigned below, because assigning to
    // a joinable std::thread calls std::terminate.
    Stop();
    pid_ = pid;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = false;
        summary_ = ResidentSetSummary();
        samples_.clear();
        firstSampleUs_ = NowUs();
    }
    Sample();
    thread_ = std::thread([this, periodMs] {
        std::unique_lock<std::mutex> lock(mutex_);
        // `wait_for` with a predicate returns false on a timeout while `stop_` is still unset,
        // which triggers a sample. It returns true as soon as Stop sets the flag. The lock is
        // dropped around Sample because Sample locks the same non-recursive mutex itself.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(periodMs), [this] { return stop_; })) {
            lock.unlock();
            Sample();
            lock.lock();
        }
    });
}

void ResidentSetSampler::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    Sample();
}

ResidentSetSummary ResidentSetSampler::Summary() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return summary_;
}

bool ResidentSetSampler::WriteSamples(const std::string& path) const {
    std::ofstream out(path);
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& sample : samples_) out << sample.first << ' ' << sample.second << '\n';
    return static_cast<bool>(out);
}

void ResidentSetSampler::Sample() {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    uint64_t rss = 0;
    uint64_t hwm = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) rss = std::strtoull(line.c_str() + 6, nullptr, 10);
        if (line.compare(0, 6, "VmHWM:") == 0) hwm = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    // A missing or unreadable status file also leaves `rss` at 0, so such a read adds no sample
    // and leaves the summary unchanged.
    if (rss == 0) return;  // the process is gone
    std::lock_guard<std::mutex> guard(mutex_);
    // Times are measured from the `firstSampleUs_` that Start set, so the first sample lands at
    // about 0 s.
    const double seconds = static_cast<double>(NowUs() - firstSampleUs_) / 1e6;
    samples_.emplace_back(seconds, rss);
    if (summary_.samples == 0) summary_.startKb = rss;
    if (rss > summary_.maximumKb) {
        summary_.maximumKb = rss;
        summary_.maximumAtSeconds = seconds;
    }
    summary_.endKb = rss;
    summary_.highWaterKb = hwm;
    ++summary_.samples;
}
