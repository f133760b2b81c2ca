#include "Support/FreePort.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <stdexcept>

namespace {

// Below the ephemeral ports (32768 and up by default on Linux).
constexpr int FirstPort = 20000;
constexpr int LastPort = 32767;
constexpr int Draws = 1000;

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

uint16_t FreePort(int type) {
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> guard(mutex);
    std::uniform_int_distribution<int> draw(FirstPort, LastPort);
    for (int attempt = 0; attempt < Draws; ++attempt) {
        const auto port = static_cast<uint16_t>(draw(random));
        if (CanBind(type, port)) return port;
    }
    throw std::runtime_error("no free port");
}

}  // namespace

uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }

uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }
