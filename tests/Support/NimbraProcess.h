#pragma once
// Runs the real nimbra binary (path in NIMBRA_BINARY) for black-box tests:
// arguments, a platform root folder (NIMBRA_PLATFORM_ROOT), its standard
// output and error captured in files, signals, and a bounded wait for its exit.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Support/TempDir.h"

// How long a test waits for a server to start serving: a bound for one that
// hangs, not for a slow machine (a ThreadSanitizer build on a busy one that
// loads ten thousand sessions takes over two minutes); a server that starts
// returns the wait at once.
constexpr uint32_t StartUpBoundMs = 240000;

class NimbraProcess {
public:
    // Starts nimbra with `arguments`, the platform root `root`, extra
    // environment variables (e.g. PATH) and standard input read from `input`,
    // through `launcher` when it is not empty: a command that runs the
    // program that follows it in the same process (such as `ip netns exec
    // NAME`), so that Pid() is nimbra's. Unless the environment names one,
    // the server's command port is a free port of its own.
    NimbraProcess(const std::vector<std::string>& arguments, const std::string& root,
                  const std::map<std::string, std::string>& environment = {},
                  const std::string& input = "/dev/null", const std::vector<std::string>& launcher = {});
    // Kills the process when it still runs.
    ~NimbraProcess();
    NimbraProcess(const NimbraProcess&) = delete;
    NimbraProcess& operator=(const NimbraProcess&) = delete;

    // Waits at most `timeoutMs` for the exit; true and the exit status when it ended.
    bool WaitForExit(uint32_t timeoutMs, int& status);
    void Signal(int signalNumber);
    // Waits at most `timeoutMs` until standard output holds `text`.
    bool WaitForOutput(const std::string& text, uint32_t timeoutMs);
    // Waits at most `timeoutMs` until the server has started its receive
    // thread and that thread has bound `upstreamPort`.
    bool WaitUntilServing(uint16_t upstreamPort, uint32_t timeoutMs = StartUpBoundMs);

    std::string Output() const;
    // How many times standard output holds `text`.
    size_t OutputCount(const std::string& text) const;
    std::string Errors() const;
    pid_t Pid() const { return pid_; }

    // Runs to completion (at most `timeoutMs`) and returns the exit status (-1 on time-out).
    static int Run(const std::vector<std::string>& arguments, const std::string& root, std::string& output,
                   std::string& errors, uint32_t timeoutMs = 20000);

private:
    TempDir capture_;
    pid_t pid_ = -1;
};
