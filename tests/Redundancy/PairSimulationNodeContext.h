#pragma once
// What a simulated node's server keeps in memory for the gateways and the
// devices: the device and gateway lists, the scheduled transmissions, the
// DevNonces of recent join requests, the time thread's state, its database
// and whether it serves. The server's code keeps all of these process-wide;
// the simulation runs two nodes in one process, so before the real code runs
// for a node (its join road and uplinks, its time thread, its redundancy
// loop with its installs), Enter makes that node's the process-wide ones and
// keeps the other's aside. A node that is killed forgets them; one that
// starts loads its lists from its database, as the server does.
//
// The simulation's thread, or a process's loop while it has its turn, calls
// it; one node's are in place at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Device/DevNonceCache.h"
#include "Device/HeardJoinRequests.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "Redundancy/Redundancy.h"

class Device;
class Gateway;

namespace PairSimulation {

class NodeContexts {
public:
    // The nodes' addresses as their peers see them (IPv4, network byte order).
    static uint32_t Address(uint32_t node);

    // Installs the server's join road, uplink dispatch and time-thread hooks
    // for the simulation's lifetime; the destructor gives the process its
    // own lists and hooks back.
    NodeContexts();
    ~NodeContexts();
    NodeContexts(const NodeContexts&) = delete;
    NodeContexts& operator=(const NodeContexts&) = delete;

    // Makes `node`'s state the process-wide one.
    void Enter(uint32_t node);
    // The node's process starts at `nowMs` with `database` and `shell`: it
    // forgets what it kept in memory and loads its lists from its database.
    void Start(uint32_t node, LoraDatabase& database, Redundancy& shell, uint64_t nowMs);
    // The node's process ends: what it kept in memory is gone.
    void Kill(uint32_t node);
    // The node's time thread ticks at `nowMs` (monotonic); the node is entered.
    void Tick(uint32_t node, uint64_t nowMs);
    // When the node's time thread must tick next: the first live entry due
    // after its last tick, or at once for entries it passed while it did not
    // tick (UINT64_MAX: none).
    uint64_t NextTickMs(uint32_t node) const;

private:
    struct Kept {
        std::vector<std::shared_ptr<Device>> devices;
        std::vector<std::shared_ptr<Gateway>> gateways;
        ScheduledTransmissionList list;
        DevNonceCache nonces;
        HeardJoinRequests heardJoins;
        TimeThreadState ticks;
        uint64_t lastTickMs = 0;
        LoraDatabase* database = nullptr;
        Redundancy* shell = nullptr;
    };

    // The node's list, wherever it is kept now.
    const ScheduledTransmissionList& ListOf(uint32_t node) const;
    void Leave();
    void ForgetProcessWide();

    Kept kept_[2];
    int32_t current_ = -1;
    SubsystemHooks savedHooks_;
};

}  // namespace PairSimulation
