/*
 * Lets two simulated nodes share one process. Each node's in-memory server state lives in its Kept
 * slot, and Enter puts the other node's state aside and moves this node's into the process-wide
 * lists. The constructor saves the subsystem hooks and installs the simulation's handlers and role
 * queries; the destructor clears them and restores the saved hooks.
 */
#include "Redundancy/PairSimulationNodeContext.h"

#include <arpa/inet.h>

#include <mutex>
#include <type_traits>

#include "Database/ProcessDatabase.h"
#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "Device/HeardJoinRequests.h"
#include "Device/JoinRequest.h"
#include "Device/ProfileListDirectory.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Utilities/NodeRole.h"

namespace PairSimulation {
namespace {

// What NodeRole answers for the node entered last.
Redundancy* actingShell = nullptr;
uint32_t actingPeer = 0;

bool ActingNodeIsActive() { return actingShell != nullptr && actingShell->IsActive(); }
bool IsActingNodesPeer(uint32_t address) { return address == actingPeer; }

// Every element of a process-wide list, which is then emptied.
template <typename List>
auto TakeAll(List& list) {
    std::vector<typename List::Pointer> elements;
    auto& mutex = list.ListMutex();
    // Holds the list's own mutex for the whole walk, hence the Unlocked accessors;
    // remove_reference_t gives lock_guard the mutex type rather than a reference.
    std::lock_guard<std::remove_reference_t<decltype(mutex)>> guard(mutex);
    for (size_t i = 0; i < list.CountUnlocked(); ++i) elements.push_back(list.AtUnlocked(i));
    return elements;
}

template <typename List, typename Elements>
void PutBack(List& list, Elements& elements) {
    for (auto& element : elements) list.AddOrReplace(std::move(element), true);
    elements.clear();
}

}  // namespace

uint32_t NodeContexts::Address(uint32_t node) { return htonl(0x0A000001u + node); }

NodeContexts::NodeContexts() : savedHooks_(Subsystems()) {
    SubsystemHooks& hooks = Subsystems();
    hooks = SubsystemHooks();
    hooks.handOverDue = &HandOverToDevice;
    hooks.dropMissed = &DropMissedEntry;
    hooks.endHeardJoinRequests = [](uint64_t nowMs) { HeardJoins().End(nowMs); };
    InstallProfileListDirectory();
    GatewayLinks::SetFrameHandler(
        [](Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) { ProcessReceivedFrame(frame, rxpk); });
    SetJoinRequestHandler(&ProcessJoinRequest);
    NodeRole::InstallActiveQuery(&ActingNodeIsActive);
    NodeRole::InstallPeerQuery(&IsActingNodesPeer);
    ForgetProcessWide();
}

NodeContexts::~NodeContexts() {
    ForgetProcessWide();
    current_ = -1;
    NodeRole::InstallActiveQuery(nullptr);
    NodeRole::InstallPeerQuery(nullptr);
    actingShell = nullptr;
    SetJoinRequestHandler(nullptr);
    GatewayLinks::SetFrameHandler(nullptr);
    SetProcessDatabase(nullptr);
    Subsystems() = savedHooks_;
}

void NodeContexts::ForgetProcessWide() {
    Devices().Clear();
    Gateways().Clear();
    // Each pass removes the head with the largest possible time as now; the loop ends when the
    // call returns false.
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
    JoinNonceCache().Clear();
    HeardJoins().Clear();
}

void NodeContexts::Leave() {
    if (current_ < 0) return;
    Kept& kept = kept_[current_];
    kept.devices = TakeAll(Devices());
    Devices().Clear();
    kept.gateways = TakeAll(Gateways());
    Gateways().Clear();
    // Swapping keeps a rule: while a node is entered, its slot holds whatever the process-wide
    // object held before. After leaving, the process-wide object holds that again.
    ScheduledTransmissions().Swap(kept.list);
    JoinNonceCache().Swap(kept.nonces);
    HeardJoins().Swap(kept.heardJoins);
    current_ = -1;
}

void NodeContexts::Enter(uint32_t node) {
    Kept& kept = kept_[node];
    // Entering the node that is already entered skips the moves. The database, shell and peer
    // below are still set, since Kill clears the acting shell without leaving.
    if (current_ != static_cast<int32_t>(node)) {
        Leave();
        PutBack(Devices(), kept.devices);
        PutBack(Gateways(), kept.gateways);
        ScheduledTransmissions().Swap(kept.list);
        JoinNonceCache().Swap(kept.nonces);
        HeardJoins().Swap(kept.heardJoins);
        current_ = static_cast<int32_t>(node);
    }
    SetProcessDatabase(kept.database);
    actingShell = kept.shell;
    actingPeer = Address(1 - node);
}

void NodeContexts::Kill(uint32_t node) {
    // Entering first makes ForgetProcessWide empty this node's state, not the other's; the node
    // stays entered afterwards.
    Enter(node);
    ForgetProcessWide();
    kept_[node].shell = nullptr;
    kept_[node].ticks = TimeThreadState();
    actingShell = nullptr;
}

void NodeContexts::Start(uint32_t node, LoraDatabase& database, Redundancy& shell, uint64_t nowMs) {
    // Kill runs first because it clears the slot's shell; the second Enter then only installs the
    // new database and shell, as the node is already entered.
    Kill(node);
    kept_[node].database = &database;
    kept_[node].shell = &shell;
    kept_[node].lastTickMs = nowMs;
    Enter(node);
    ReloadLists();
}

void NodeContexts::Tick(uint32_t node, uint64_t nowMs) {
    Enter(node);
    TimeThreadTick(ScheduledTransmissions(), nowMs, kept_[node].ticks);
    kept_[node].lastTickMs = nowMs;
}

const ScheduledTransmissionList& NodeContexts::ListOf(uint32_t node) const {
    return current_ == static_cast<int32_t>(node) ? ScheduledTransmissions() : kept_[node].list;
}

uint64_t NodeContexts::NextTickMs(uint32_t node) const {
    // An empty optional becomes UINT64_MAX, the header's value for no tick due.
    const std::optional<uint64_t> due = ListOf(node).NextDueAfter(kept_[node].lastTickMs);
    return due ? *due : UINT64_MAX;
}

}  // namespace PairSimulation
