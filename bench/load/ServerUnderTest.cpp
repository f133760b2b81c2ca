/*
 * Runs the mosquitto broker and the nimbra server as child processes, each in its own temporary
 * folder and on loopback ports chosen at construction. The expected order is: construct (which
 * makes the folders), StartBroker, Provision (which writes the stored devices straight into the
 * database file), StartServer (which writes the JSON configuration and then spawns). SampleServer,
 * SendCommand and CountLogLines can be used while the server runs, and StopServer ends it. The
 * destructor terminates whatever still runs, server first, and removes the folders. All process
 * figures come from /proc.
 */
#include "ServerUnderTest.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Database/LoraDatabase.h"
#include "SimulatedDevices.h"
#include "Support/FreePort.h"
#include "Vdr/PlatformPaths.h"

namespace {

bool Accepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Write failures are not reported; a broken file shows up later when the child fails to start or
// to read it.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Starts `argv` with its output in `logPath`; the child's pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath, const std::string& platformRoot,
            uint16_t commandPort = 0) {
    // The parent gets the child's pid, or -1 when fork fails. The child never returns: it reads
    // from /dev/null and appends stdout and stderr to `logPath`. It exits with 126 when that
    // redirection fails and with 127 when execvp fails. The environment variables are set only in
    // the child.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!freopen("/dev/null", "r", stdin) || !freopen(logPath.c_str(), "a", stdout) ||
        !freopen(logPath.c_str(), "a", stderr))
        _exit(126);
    // An empty root or a port of 0 means the variable is left out.
    if (!platformRoot.empty()) setenv("NIMBRA_PLATFORM_ROOT", platformRoot.c_str(), 1);
    if (commandPort != 0) setenv("NIMBRA_COMMAND_PORT", std::to_string(commandPort).c_str(), 1);
    std::vector<char*> pointers;
    for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    execvp(pointers[0], pointers.data());
    _exit(127);
}

// Sends SIGTERM, then polls every 20 ms until `timeoutMs` runs out, so 20000 ms gives up to 1000
// polls. If the process is still there, it is killed with SIGKILL, reaped, and `status` is forced
// to -1 so callers see a failure. Setting `pid` to -1 makes a second call a no-op.
void Terminate(pid_t& pid, uint32_t timeoutMs, int& status) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (uint32_t waited = 0; waited < timeoutMs; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
    pid = -1;
}

}  // namespace

ServerUnderTest::ServerUnderTest(const LoadOptions& options)
    : options_(options),
      brokerPort_(FreeTcpPort()),
      upstreamPort_(FreeUdpPort()),
      downstreamPort_(FreeUdpPort()),
      appPortUp_(FreeUdpPort()),
      appPortDown_(FreeUdpPort()),
      commandPort_(FreeUdpPort()) {
    char pattern[] = "/tmp/nimbra-load-XXXXXX";
    // `data` holds the database file that both Provision and the server's configuration name.
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    mkdir((folder_ + "/data").c_str(), 0700);
    // The work copy of the database lives in the run directory, which is a
    // RAM file system on the gateway: /dev/shm here when there is one.
    char runPattern[] = "/dev/shm/nimbra-load-XXXXXX";
    // /dev/shm is preferred. When it cannot be used, a `var` subfolder of the main folder is the
    // fallback, and `work` is created in whichever was chosen.
    if (mkdtemp(runPattern) != nullptr) {
        runFolder_ = runPattern;
    } else {
        runFolder_ = folder_ + "/var";
        mkdir(runFolder_.c_str(), 0700);
    }
    mkdir((runFolder_ + "/work").c_str(), 0700);
}

// The server gets 20 s to exit and the broker 5 s. The run folder is always removed; the main
// folder, with its logs and database, survives when keepFolder is set.
ServerUnderTest::~ServerUnderTest() {
    int status = 0;
    Terminate(server_, 20000, status);
    Terminate(broker_, 5000, status);
    std::system(("rm -rf '" + runFolder_ + "'").c_str());
    if (!options_.keepFolder) std::system(("rm -rf '" + folder_ + "'").c_str());
}

bool ServerUnderTest::StartBroker() {
    // No queue limits: a slow reader must not make the broker drop events.
    WriteFile(folder_ + "/mosquitto.conf", "listener " + std::to_string(brokerPort_) +
                                               " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                               "max_queued_messages 0\nmax_inflight_messages 0\n");
    // An empty platform root keeps NIMBRA_PLATFORM_ROOT out of the broker's environment.
    broker_ = Spawn({options_.mosquittoBinary, "-c", folder_ + "/mosquitto.conf"}, folder_ + "/mosquitto.log", "");
    // 250 polls of 20 ms each give the 5 s limit.
    for (int i = 0; i < 250; ++i) {
        if (Accepts(brokerPort_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// For the whole provisioning, the global PlatformPaths root points at the temporary folder and is
// restored afterwards. The inner block closes the database before that restore happens. The loop
// stops at the first device that cannot be added, and a backup call that does not return 0 also
// counts as failure. For example, 10000 stored devices written in 2.5 s return 2.5.
double ServerUnderTest::Provision(SimulatedDevices& devices) {
    const auto start = std::chrono::steady_clock::now();
    const std::string savedRoot = PlatformPaths::Root();
    PlatformPaths::SetRoot(folder_);
    bool stored = true;
    {
        // These are the same database path and work folder that WriteConfiguration and StartServer
        // later hand to the server.
        LoraDatabase db(folder_ + "/data/nimbra.db", runFolder_ + "/work");
        db.Initialize();
        const Lora::EUI appEui(std::string("70b3d57ed0000001"));
        for (uint32_t index = 0; index < devices.StoredCount() && stored; ++index) {
            const SimulatedDevice& device = devices.At(index);
            stored = db.AddDeviceSession(device.devAddr, Lora::EUI(device.devEui), appEui, appEui, 0x13,
                                         device.nwkSKey, device.appSKey, 0, 0, std::string(), std::string(),
                                         std::string());
        }
        stored = stored && db.Backup(true) == 0;
    }
    PlatformPaths::SetRoot(savedRoot);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return stored ? elapsed.count() : -1.0;
}

// The intervals are written only when nonzero, so 0 leaves the server's own defaults.
std::string ServerUnderTest::WriteConfiguration() const {
    Json::Value config(Json::objectValue);
    config["db"] = folder_ + "/data/nimbra.db";
    config["log"]["console"] = false;
    config["log"]["syslog"] = false;
    config["log"]["level"] = options_.logLevel;
    config["network"]["eui"] = NetworkEui;
    config["network"]["key"] = NetworkKey;
    config["lora"]["frequencyBand"] = "EU868";
    config["lora"]["reducedPacketUpdates"] = options_.reducedPacketUpdates;
    // Ten simulated gateways share a handful of channels; the load is about
    // the server, not about the regional airtime budget.
    config["test"]["disableDutyCycle"] = true;
    config["udp"]["upstreamPort"] = upstreamPort_;
    config["udp"]["downstreamPort"] = downstreamPort_;
    config["udp"]["appPortUp"] = appPortUp_;
    config["udp"]["appPortDown"] = appPortDown_;
    config["mqtt"]["enabled"] = true;
    config["mqtt"]["host"] = "127.0.0.1";
    config["mqtt"]["port"] = brokerPort_;
    if (options_.trimIntervalSeconds != 0) config["trimInterval"] = options_.trimIntervalSeconds;
    if (options_.backupIntervalSeconds != 0) config["backupInterval"] = options_.backupIntervalSeconds;
    const std::string path = folder_ + "/nimbra.conf";
    WriteFile(path, config.toStyledString());
    return path;
}

bool ServerUnderTest::StartServer() {
    const std::string config = WriteConfiguration();
    // The server's stdout and stderr go to nimbra.out, while its log goes to LogFile. Its
    // environment carries the platform root and the console command port.
    server_ = Spawn({options_.nimbraBinary, "-c", config, "--var-run", runFolder_, "-l", LogFile()},
                    folder_ + "/nimbra.out", folder_, commandPort_);
    // This only reports that fork succeeded; an exec failure or an early exit is not detected
    // here.
    return server_ > 0;
}

bool ServerUnderTest::StopServer(uint32_t timeoutMs) {
    int status = -1;
    Terminate(server_, timeoutMs, status);
    // A raw waitpid status of 0 means a normal exit with code 0. The SIGKILL path sets -1, and a
    // server that was never running leaves the initial -1.
    return status == 0;
}

ProcessSample ServerUnderTest::SampleServer() const {
    ProcessSample sample;
    // With no running server, every figure stays 0.
    if (server_ <= 0) return sample;
    const std::string base = "/proc/" + std::to_string(server_);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    const std::string::size_type close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long user = 0;
        unsigned long long system = 0;
        for (int number = 3; fields >> field; ++number) {
            if (number == 14) user = std::strtoull(field.c_str(), nullptr, 10);
            if (number == 15) {
                system = std::strtoull(field.c_str(), nullptr, 10);
                break;
            }
        }
        sample.cpuSeconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // These values are in kB. VmHWM is the peak over the process's whole life.
        if (line.compare(0, 6, "VmRSS:") == 0) sample.rssKb = std::strtoull(line.c_str() + 6, nullptr, 10);
        if (line.compare(0, 6, "VmHWM:") == 0) sample.peakRssKb = std::strtoull(line.c_str() + 6, nullptr, 10);
        if (line.compare(0, 8, "Threads:") == 0)
            sample.threads = static_cast<uint32_t>(std::strtoul(line.c_str() + 8, nullptr, 10));
    }
    AddThreadFigures(base + "/task", sample);
    return sample;
}

// Adds per-thread figures to whatever `sample` already holds. The "." and ".." entries are
// skipped. A thread that ends during the scan leaves files that cannot be read, so it adds
// nothing. The first number in schedstat is the thread's time on a CPU in nanoseconds.
void ServerUnderTest::AddThreadFigures(const std::string& taskFolder, ProcessSample& sample) {
    DIR* tasks = opendir(taskFolder.c_str());
    if (tasks == nullptr) return;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream schedstat(taskFolder + "/" + task->d_name + "/schedstat");
        unsigned long long runNs = 0;
        if (schedstat >> runNs) sample.runNs += runNs;
        std::ifstream status(taskFolder + "/" + task->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
                sample.voluntarySwitches += std::strtoull(line.c_str() + 24, nullptr, 10);
            if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
                sample.involuntarySwitches += std::strtoull(line.c_str() + 27, nullptr, 10);
        }
    }
    closedir(tasks);
}

bool ServerUnderTest::SendCommand(const std::string& text) const {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(commandPort_);
    // One UDP datagram; success means the whole text was handed to the socket, not that the server
    // received or accepted it.
    const bool sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
                      static_cast<ssize_t>(text.size());
    close(fd);
    return sent;
}

uint64_t ServerUnderTest::CountLogLines(const std::string& text) const {
    std::ifstream log(LogFile());
    std::string line;
    uint64_t count = 0;
    // Counts matching lines, not matches: a line holding `text` twice counts once. A missing log
    // gives 0.
    while (std::getline(log, line))
        if (line.find(text) != std::string::npos) ++count;
    return count;
}
