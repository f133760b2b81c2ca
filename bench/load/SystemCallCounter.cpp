/*
 * Runs perf stat as a child process on another process and reads back one event count. Start forks
 * and execs perf with comma-separated output into the counter's file, then waits the attach time;
 * a child that has already exited by then means perf did not start, and Start returns false. Stop
 * interrupts perf so it writes its totals, waits for it, and parses the count from the line naming
 * the tracepoint. The destructor kills a child that Stop never ended.
 */
#include "SystemCallCounter.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

constexpr const char* Tracepoint = "raw_syscalls:sys_enter";
// How long perf may take to attach to every thread, and to write its count once told to stop.
constexpr auto AttachTime = std::chrono::milliseconds(300);
constexpr int StopWaitSteps = 100;
constexpr auto StopWaitStep = std::chrono::milliseconds(50);

}  // namespace

SystemCallCounter::~SystemCallCounter() {
    if (perf_ > 0) {
        kill(perf_, SIGKILL);
        waitpid(perf_, nullptr, 0);
    }
}

bool SystemCallCounter::Start(pid_t pid) {
    const std::string target = std::to_string(pid);
    perf_ = fork();
    if (perf_ < 0) return false;
    if (perf_ == 0) {
        execlp("perf", "perf", "stat", "-x", ",", "-e", Tracepoint, "-o", output_.c_str(), "-p", target.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when perf could not be executed; _exit leaves the parent's copied stdio
        // buffers and destructors untouched.
        _exit(127);
    }
    std::this_thread::sleep_for(AttachTime);
    int status = 0;
    if (waitpid(perf_, &status, WNOHANG) == perf_) {
        perf_ = -1;
        return false;
    }
    return true;
}

int64_t SystemCallCounter::Stop() {
    if (perf_ <= 0) return -1;
    kill(perf_, SIGINT);
    int status = 0;
    pid_t ended = 0;
    // Up to 100 polls 50 ms apart, so perf gets about 5 s to write its count before it is killed.
    for (int step = 0; step < StopWaitSteps && ended == 0; ++step) {
        ended = waitpid(perf_, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(StopWaitStep);
    }
    if (ended == 0) {
        kill(perf_, SIGKILL);
        waitpid(perf_, &status, 0);
    }
    perf_ = -1;
    // "count,unit,event,..." on the line of the tracepoint.
    std::ifstream file(output_);
    std::string line;
    while (std::getline(file, line)) {
        if (line.find(Tracepoint) == std::string::npos) continue;
        char* end = nullptr;
        const long long count = std::strtoll(line.c_str(), &end, 10);
        // A count field that does not start with a number gives -1.
        return end != line.c_str() ? count : -1;
    }
    return -1;
}
