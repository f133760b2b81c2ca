#pragma once
// A mosquitto broker of the test's own on 127.0.0.1 at a free port, started
// by the constructor and stopped by the destructor. Stop() and Start() take it
// away and bring it back on the same port.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "Support/TempDir.h"

class MosquittoBroker {
public:
    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    uint16_t Port() const { return port_; }
    // Starts the broker and waits (at most 5 s) until it accepts connections.
    bool Start();
    void Stop();

private:
    TempDir folder_;
    uint16_t port_;
    pid_t pid_ = -1;
};
