#pragma once
// A name server of the test's own on UDP 127.0.0.1:53 of the network
// namespace of the thread that makes it (one of the test's, where the port
// is free; Support/NetworkNamespace.h). It knows one name: an A query for it
// is answered with one IPv4 address, an AAAA query with none; any other name
// has none ("no such name"). Its mode says when: Silent reads queries and
// never answers, Refusing says "no such name" to every query at once,
// Answering answers after the delay. Read on a thread of its own; a mode
// holds for the queries read after it was set.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Utilities/WakeEvent.h"

class StandInNameServer {
public:
    enum class Mode { Silent, Refusing, Answering };

    // Throws std::runtime_error when port 53 cannot be bound.
    StandInNameServer(std::string name, std::string address);
    ~StandInNameServer();
    StandInNameServer(const StandInNameServer&) = delete;
    StandInNameServer& operator=(const StandInNameServer&) = delete;

    void Set(Mode mode, uint32_t delayMs = 0);
    // The A queries for the name read so far.
    uint32_t Queries() const { return queries_.load(); }
    // Waits at most `timeoutMs` until `count` A queries for the name were read.
    bool QueriesReach(uint32_t count, uint32_t timeoutMs);

private:
    void Serve();

    const std::string name_;
    const std::string address_;
    int fd_ = -1;
    WakeEvent closing_;
    std::mutex mutex_;
    std::condition_variable queried_;
    Mode mode_ = Mode::Silent;
    uint32_t delayMs_ = 0;
    std::atomic<uint32_t> queries_{0};
    std::thread thread_;
};
