#pragma once
// A TCP port on 127.0.0.1 that takes connections into its backlog and never
// answers (a join server that hangs): a request to it waits for its time-out,
// until the port is closed.

#include <cstdint>

class SilentTcpPort {
public:
    SilentTcpPort();
    ~SilentTcpPort() { Close(); }
    SilentTcpPort(const SilentTcpPort&) = delete;
    SilentTcpPort& operator=(const SilentTcpPort&) = delete;

    // 0 when no port could be had.
    uint16_t Port() const { return port_; }
    // The connections made to the port and waiting in its backlog; 0 when
    // the system does not say.
    uint32_t ConnectionsWaiting() const;
    void Close();

private:
    int descriptor_;
    uint16_t port_ = 0;
};
