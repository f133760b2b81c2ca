/*
 * Opens a listening loopback socket that never accepts, so connecting clients stay queued in its
 * backlog until Close. A failed socket leaves descriptor_ at -1 and Port() at 0.
 */
#include "Support/SilentTcpPort.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

SilentTcpPort::SilentTcpPort() : descriptor_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
    if (bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(descriptor_, 4) == 0 &&
        getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

void SilentTcpPort::Close() {
    if (descriptor_ >= 0) close(descriptor_);
    // Reset so that a second Close, such as the destructor's, closes nothing.
    descriptor_ = -1;
}

uint32_t SilentTcpPort::ConnectionsWaiting() const {
    // For a listening socket the system reports its backlog's length as the unacknowledged count.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (descriptor_ < 0 || getsockopt(descriptor_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_unacked;
}
