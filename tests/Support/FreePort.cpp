/*
 * Hands out loopback ports to tests. FreePort draws a random port in a fixed range, takes an
 * exclusive file lock on that port's number in a folder shared by test processes, and returns the
 * port only if a socket of the requested type can also bind it. FreeTcpPort and FreeUdpPort share
 * one mutex, generator and folder, so threads of one process draw in turn. WaitUntilUdpPortBound
 * polls UdpReceiveQueue every 10 ms until a bound socket shows up for the port.
 */
#include "Support/FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "Utilities/UdpReceiveQueue.h"

namespace {

// Below the ephemeral ports (32768 and up by default on Linux).
constexpr int FirstPort = 20000;
// Both bounds are inclusive, so there are 12768 ports to draw from.
constexpr int LastPort = 32767;
// A port that is locked or busy costs one draw, and the same port can be drawn more than once.
constexpr int Draws = 1000;

// The probe socket is closed before returning, so the caller's server can bind the port next. A
// failure to create the socket throws, which keeps it from being mistaken for a busy port.
bool CanBind(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// An empty TMPDIR counts as unset. A failing mkdir, for example because the folder already exists,
// is ignored.
std::string ReservationFolder() {
    const char* temporary = std::getenv("TMPDIR");
    std::string folder = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                         "/nimbra-test-ports";
    mkdir(folder.c_str(), 0777);
    return folder;
}

// The descriptor holding the lock stays open until the process ends.
bool Reserve(const std::string& folder, uint16_t port) {
    const std::string path = folder + "/" + std::to_string(port);
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of child processes the test
    // starts.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // flock locks belong to the open file description. A port already locked by this process
    // through an earlier descriptor is therefore refused too, so no port is handed out twice.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    close(fd);
    return false;
}

uint16_t FreePort(int type) {
    // Created on the first call and shared by every later call from any thread.
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    static const std::string folder = ReservationFolder();
    std::lock_guard<std::mutex> guard(mutex);
    std::uniform_int_distribution<int> draw(FirstPort, LastPort);
    for (int attempt = 0; attempt < Draws; ++attempt) {
        const auto port = static_cast<uint16_t>(draw(random));
        // A port that is reserved but does not bind stays reserved: it is busy.
        if (Reserve(folder, port) && CanBind(type, port)) return port;
    }
    // Reached only after every draw in a row was locked or busy.
    throw std::runtime_error("no free port");
}

}  // namespace

uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }

uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }

bool WaitUntilUdpPortBound(uint16_t port, uint32_t timeoutMs) {
    SocketAddress from;
    SocketAddress bound;
    SocketAddress::Parse("127.0.0.1", 0, from);
    SocketAddress::Parse("127.0.0.1", port, bound);
    UdpReceiveQueue queue;
    uint64_t queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The check runs once before the deadline is tested, so a timeout of 0 still reports a socket
    // that is already bound.
    while (queue.Queued(from, bound, queued) != UdpReceiveQueue::Look::Queued) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
