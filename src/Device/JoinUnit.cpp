#include "Device/JoinUnit.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t inside = 0;
    bool closed = false;
};

Gate& JoinGate() {
    static Gate gate;
    return gate;
}

}  // namespace

JoinUnit::JoinUnit() {
    Gate& gate = JoinGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [&gate] { return !gate.closed; });
    ++gate.inside;
}

JoinUnit::~JoinUnit() {
    Gate& gate = JoinGate();
    std::lock_guard<std::mutex> guard(gate.mutex);
    if (--gate.inside == 0) gate.changed.notify_all();
}

BetweenJoins::BetweenJoins() {
    Gate& gate = JoinGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [&gate] { return !gate.closed; });
    gate.closed = true;
    gate.changed.wait(lock, [&gate] { return gate.inside == 0; });
}

BetweenJoins::~BetweenJoins() {
    Gate& gate = JoinGate();
    std::lock_guard<std::mutex> guard(gate.mutex);
    gate.closed = false;
    gate.changed.notify_all();
}
