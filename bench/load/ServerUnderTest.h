#pragma once
// The processes under load, in a temporary folder of their own: a mosquitto
// broker and the nimbra server, on free loopback ports. The stored devices
// are written to the server's database file through the database interface
// before the server starts. Both processes end with the object.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "LoadOptions.h"

class SimulatedDevices;

// CPU time and memory of a process as /proc tells them.
struct ProcessSample {
    double cpuSeconds = 0.0;  // user + system
    uint64_t rssKb = 0;
    uint64_t peakRssKb = 0;
    uint32_t threads = 0;
    // Summed over the threads alive at the sample (from each one's status).
    uint64_t voluntarySwitches = 0;
    uint64_t involuntarySwitches = 0;
    // Time on a CPU in nanoseconds, summed over the same threads (from each
    // one's schedstat): finer than the clock ticks of cpuSeconds.
    uint64_t runNs = 0;
};

class ServerUnderTest {
public:
    static constexpr const char* NetworkEui = "0011223344556677";
    static constexpr const char* NetworkKey = "000102030405060708090a0b0c0d0e0f";

    explicit ServerUnderTest(const LoadOptions& options);
    ~ServerUnderTest();
    ServerUnderTest(const ServerUnderTest&) = delete;
    ServerUnderTest& operator=(const ServerUnderTest&) = delete;

    // Starts the broker; false when it does not accept connections within 5 s.
    bool StartBroker();
    // Writes the stored devices of `devices` into a new database file; the
    // time it took in seconds, or a negative value on failure.
    double Provision(SimulatedDevices& devices);
    // Starts nimbra on the configuration the options give.
    bool StartServer();
    // SIGTERM, then the exit within `timeoutMs` (SIGKILL after); true when it
    // exited by itself with status 0.
    bool StopServer(uint32_t timeoutMs);
    ProcessSample SampleServer() const;

    pid_t ServerPid() const { return server_; }
    uint16_t BrokerPort() const { return brokerPort_; }
    uint16_t UpstreamPort() const { return upstreamPort_; }
    uint16_t DownstreamPort() const { return downstreamPort_; }
    const std::string& Folder() const { return folder_; }
    std::string LogFile() const { return folder_ + "/nimbra.log"; }
    // Sends one console command to the server's command port (the reply is not read).
    bool SendCommand(const std::string& text) const;
    // Lines of the server's log holding `text`.
    uint64_t CountLogLines(const std::string& text) const;

private:
    std::string WriteConfiguration() const;
    static void AddThreadFigures(const std::string& taskFolder, ProcessSample& sample);

    const LoadOptions& options_;
    std::string folder_;
    std::string runFolder_;
    uint16_t brokerPort_;
    uint16_t upstreamPort_;
    uint16_t downstreamPort_;
    uint16_t appPortUp_;
    uint16_t appPortDown_;
    uint16_t commandPort_;
    pid_t broker_ = -1;
    pid_t server_ = -1;
};
