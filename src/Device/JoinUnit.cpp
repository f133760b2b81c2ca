/*
 * Coordinates many concurrent joins with exclusive phases that run between them, through one
 * shared gate. Each JoinUnit holds a shared slot while it lives, and each BetweenJoins holds the
 * gate alone. A closed gate stops new joins from entering, so a waiting exclusive phase is not
 * starved. Exclusive phases that install also record when they finished.
 */
#include "Device/JoinUnit.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Utilities/Time.h"

namespace {

// Shared state guarded by mutex; inside counts live JoinUnit objects, and closed is set while a
// BetweenJoins owns or is claiming the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t inside = 0;
    bool closed = false;
};

std::atomic<uint64_t> lastInstallEndMs{0};

// Function-local static, so the gate is created on first use.
Gate& JoinGate() {
    static Gate gate;
    return gate;
}

}  // namespace

JoinUnit::JoinUnit() {
    Gate& gate = JoinGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    // Blocks while an exclusive phase holds the gate, then counts itself in.
    gate.changed.wait(lock, [&gate] { return !gate.closed; });
    ++gate.inside;
}

JoinUnit::~JoinUnit() {
    Gate& gate = JoinGate();
    std::lock_guard<std::mutex> guard(gate.mutex);
    // Only the last departing join wakes waiters, since a BetweenJoins is waiting for inside to
    // reach zero.
    if (--gate.inside == 0) gate.changed.notify_all();
}

BetweenJoins::BetweenJoins(bool installs) : installs_(installs) {
    Gate& gate = JoinGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    // Waits for any other exclusive phase to finish first, then closes the gate so no new JoinUnit
    // can enter.
    gate.changed.wait(lock, [&gate] { return !gate.closed; });
    gate.closed = true;
    // The gate stays closed while joins already inside drain out.
    gate.changed.wait(lock, [&gate] { return gate.inside == 0; });
}

BetweenJoins::~BetweenJoins() {
    // The timestamp is stored before the gate reopens, so a join admitted afterwards sees the new
    // value.
    if (installs_) lastInstallEndMs = MonotonicMs();
    Gate& gate = JoinGate();
    std::lock_guard<std::mutex> guard(gate.mutex);
    gate.closed = false;
    gate.changed.notify_all();
}

uint64_t LastInstallEndMs() { return lastInstallEndMs.load(); }
