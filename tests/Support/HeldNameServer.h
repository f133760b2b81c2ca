#pragma once
// A name server for HostLookup (Clients/HostLookup.h) that answers once the
// test lets it: each lookup is counted and held until Answer() or Fail(),
// after which every lookup gets that result at once. Resolver() keeps the
// object alive, so a lookup still held when a test fails ends safely later.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Clients/HostLookup.h"

class HeldNameServer : public std::enable_shared_from_this<HeldNameServer> {
public:
    HostResolver Resolver();
    // Waits at most 30 s until `count` lookups were asked for.
    bool Asked(size_t count);
    // The names asked for so far, oldest first.
    std::vector<std::string> Names();
    // Lookups held at once, at most, so far.
    size_t MostHeldAtOnce();
    void Answer(std::vector<std::string> addresses);
    void Fail(const std::string& reason);

private:
    HostAddresses Resolve(const std::string& host);
    void Give(HostAddresses result);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    size_t held_ = 0;
    size_t mostHeld_ = 0;
    bool given_ = false;
    HostAddresses result_;
};
