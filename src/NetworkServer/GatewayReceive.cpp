#include "NetworkServer/GatewayReceive.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "Gateway/UplinkOrder.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/Signals.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Thread.h"
#include "Utilities/Time.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/Logger.h"

namespace {

// The slots and the long-lived workers that take filled slots in turn. A
// worker that finds more filled slots goes on with the next one at once, and
// a sleeping worker is woken only for datagrams that no awake worker takes
// next: at once for those beyond every awake worker, and for those that only
// a worker handling a datagram would take next once they have waited
// BusyWorkerGraceMs (ClaimWorkerWakes). So a steady stream costs neither a
// thread start nor a wake-up per datagram, and a busy worker that waits (for
// its turn in the uplink order, for housekeeping) holds the next datagram up
// no longer than that. Workers end once the stop flag is set or the
// pool is prepared anew (the generation changes). A plain mutex, never taken
// twice by one thread, and wake-ups sent after it is released, so that a
// woken thread does not at once block on the lock its waker still holds.
struct WorkerPool {
    std::mutex lock;
    std::condition_variable filled;
    std::condition_variable freed;
    std::vector<WorkerSlot> slots;
    std::vector<ThreadDescriptor> descriptors;
    // Slots whose datagram waits for a worker, oldest first.
    std::deque<uint32_t> ready;
    uint32_t current = 0;
    uint32_t generation = 0;
    // Workers waiting for a datagram, wake-ups sent to them that none has
    // taken yet (those count as free), and workers handling a datagram.
    uint32_t sleeping = 0;
    uint32_t woken = 0;
    uint32_t busy = 0;
    // Since when datagrams wait that only busy workers would take next
    // (monotonic ms; 0: none).
    uint64_t waitingForBusySinceMs = 0;
    // True while the upstream loop waits for a freed slot.
    bool loopWaits = false;
};

// Never destroyed: a worker may still wait on it while the process exits.
WorkerPool& Pool() {
    static WorkerPool* pool = new WorkerPool;
    return *pool;
}

// Ends the workers of the current pool (they leave within one wait step).
void RetireWorkers() {
    WorkerPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.generation;
    pool.filled.notify_all();
}

constexpr auto SlotWaitStep = std::chrono::milliseconds(10);
// How long a datagram waits for a busy worker before a sleeping one is woken
// for it: a worker is done with an uplink well within it, unless it waits.
constexpr uint64_t BusyWorkerGraceMs = 2;
constexpr uint32_t UpstreamReceiveBufferBytes = 2u << 20;
// Datagrams taken off the upstream socket in one system call.
constexpr uint32_t UpstreamBatch = 16;

uint16_t ConfiguredPort(const char* key, uint16_t fallback) {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    return static_cast<uint16_t>(ConfigUnsigned(JsonMember(ConfigurationDocument(), "udp"), key, fallback));
}

void PreparePool() {
    WorkerPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.generation;
    pool.ready.clear();
    for (uint32_t i = 0; i < pool.slots.size(); ++i) {
        pool.slots[i].index = i;
        pool.slots[i].free = 1;
        pool.descriptors[i].stackSize = WorkerThreadStackSize;
        pool.descriptors[i].reserved = 0;
        pool.descriptors[i].start = &GatewayReceiveWorker;
        auto generation = reinterpret_cast<void*>(static_cast<uintptr_t>(pool.generation));
        if (StartThreadWithArgument(pool.descriptors[i], generation) != 0)
            LOG_ERROR("Unable to start receive worker %u", static_cast<unsigned>(i));
    }
    pool.filled.notify_all();
}

// How many sleeping workers to wake now (they are counted as woken): one for
// each datagram beyond the awake workers, and, once datagrams have waited
// BusyWorkerGraceMs for busy ones, one for each beyond the free workers
// (awake and not handling a datagram). The caller holds the pool lock and
// notifies `filled` that often once it has released it.
uint32_t ClaimWorkerWakes(WorkerPool& pool, uint64_t nowMs) {
    // Signed: workers of a pool made anew may still be counted as sleeping or busy.
    const int64_t ready = static_cast<int64_t>(pool.ready.size());
    const int64_t awake = static_cast<int64_t>(pool.slots.size()) - pool.sleeping + pool.woken;
    const int64_t beyondFree = ready - (awake - pool.busy);
    if (beyondFree <= 0) {
        pool.waitingForBusySinceMs = 0;
        return 0;
    }
    if (pool.waitingForBusySinceMs == 0) pool.waitingForBusySinceMs = nowMs;
    const bool graceOver = nowMs >= pool.waitingForBusySinceMs + BusyWorkerGraceMs;
    const int64_t wanted = std::min<int64_t>(graceOver ? beyondFree : ready - awake,
                                             static_cast<int64_t>(pool.sleeping) - pool.woken);
    if (wanted <= 0) return 0;
    pool.woken += static_cast<uint32_t>(wanted);
    if (wanted >= beyondFree) pool.waitingForBusySinceMs = 0;
    return static_cast<uint32_t>(wanted);
}

// How long the upstream loop may wait before ClaimWorkerWakes has a worker to
// wake for datagrams that wait for busy ones; -1 when none do or none sleeps.
int32_t WorkerWakeWaitMs(const WorkerPool& pool, uint64_t nowMs) {
    if (pool.waitingForBusySinceMs == 0 || pool.sleeping <= pool.woken) return -1;
    const uint64_t dueMs = pool.waitingForBusySinceMs + BusyWorkerGraceMs;
    return dueMs > nowMs ? static_cast<int32_t>(dueMs - nowMs) : 0;
}

void WakeWorkers(WorkerPool& pool, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) pool.filled.notify_one();
}

// Looks for a free slot once, starting at the current index, and fills the
// first one found for the next worker. True when the datagram was placed; the
// current index then stays on that slot, so the next datagram tries it first.
// The caller holds the pool lock.
bool TryFreeSlot(WorkerPool& pool, const uint8_t* data, uint32_t length, const sockaddr_in& sender,
                 uint64_t arrivalMs) {
    const uint32_t count = static_cast<uint32_t>(pool.slots.size());
    for (uint32_t tried = 0; tried < count; ++tried) {
        WorkerSlot& slot = pool.slots[pool.current];
        if (!slot.free) {
            pool.current = (pool.current + 1) % count;
            continue;
        }
        std::copy(data, data + length, slot.datagram);
        slot.datagram[length] = 0;
        slot.sender = sender;
        slot.length = static_cast<uint16_t>(length + 1);
        slot.arrivalMs = arrivalMs;
        slot.free = 0;
        pool.ready.push_back(pool.current);
        return true;
    }
    return false;
}

void LogException(const char* prefix, const Exception& e) { LOG_ERROR("%s", e.ThreadText(prefix).c_str()); }

void ProcessDatagram(const uint8_t* first, const uint8_t* last, const sockaddr_in& sender, uint64_t arrivalMs) {
    const auto& process = Subsystems().processDatagram;
    if (process) process(first, last, sender, arrivalMs);
}

void Relay(const uint8_t* data, size_t length, const sockaddr_in& sender, bool upstream, uint64_t arrivalMs) {
    const auto& relay = Subsystems().relay;
    if (relay) relay(data, length, sender, upstream, arrivalMs);
}

// The upstream loop on an open socket, until the stop flag is set. Every
// datagram waiting is taken at once and handed over in arrival order; while
// relaying, one at a time (`single`), since the relay reads the peer's answer
// from this socket itself. The role is looked at again once a datagram has
// come, as it may have changed during the wait.
void ReceiveUpstream(UdpSocket& socket, DatagramBatch& batch, DatagramBatch& single) {
    WorkerPool& pool = Pool();
    while (!StopFlag.load()) {
        ServicePendingSignals();
        DatagramBatch& received = NodeRole::IsActive() ? batch : single;
        int32_t waitMs;
        {
            std::lock_guard<std::mutex> guard(pool.lock);
            waitMs = WorkerWakeWaitMs(pool, MonotonicMs());
        }
        const int32_t count = socket.ReceiveBatchWithin(received, waitMs);
        if (waitMs >= 0) {
            std::unique_lock<std::mutex> guard(pool.lock);
            const uint32_t wakes = ClaimWorkerWakes(pool, MonotonicMs());
            guard.unlock();
            WakeWorkers(pool, wakes);
        }
        if (count <= 0) continue;
        for (uint32_t i = 0; i < received.Count(); ++i) {
            if (received.Length(i) == 0) continue;
            if (NodeRole::IsActive())
                HandToWorkerSlot(received.Data(i), received.Length(i), received.Sender(i), received.ArrivalMs(i));
            else
                Relay(received.Data(i), received.Length(i), received.Sender(i), true, received.ArrivalMs(i));
        }
    }
}

void ReceiveDownstream(UdpSocket& socket, std::vector<uint8_t>& buffer) {
    while (!StopFlag.load()) {
        std::fill(buffer.begin(), buffer.end(), 0);
        sockaddr_in sender{};
        uint64_t arrivalMs = 0;
        int32_t length = socket.Receive(&sender, buffer.data(), MaximumDatagramSize, &arrivalMs);
        if (length <= 0) continue;
        LastForwarderActivityMs = arrivalMs;
        buffer[static_cast<size_t>(length)] = 0;
        if (NodeRole::IsActive())
            ProcessDatagram(buffer.data(), buffer.data() + length, sender, arrivalMs);
        else
            Relay(buffer.data(), static_cast<size_t>(length), sender, false, arrivalMs);
    }
}

}  // namespace

void AllocateWorkerPool(uint32_t count) {
    WorkerPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.generation;
    pool.ready.clear();
    pool.slots = std::vector<WorkerSlot>(count);
    pool.descriptors = std::vector<ThreadDescriptor>(count, ThreadDescriptor{WorkerThreadStackSize, {}, 0, nullptr});
}

void FreeWorkerPool() {
    WorkerPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    ++pool.generation;
    pool.ready.clear();
    pool.slots.clear();
    pool.slots.shrink_to_fit();
    pool.descriptors.clear();
}

uint32_t WorkerCount() {
    std::lock_guard<std::mutex> guard(Pool().lock);
    return static_cast<uint32_t>(Pool().slots.size());
}

UdpSocket& UpstreamSocket() {
    static UdpSocket socket;
    return socket;
}

UdpSocket& DownstreamSocket() {
    static UdpSocket socket;
    return socket;
}

bool HandToWorkerSlot(const uint8_t* data, uint32_t length, const sockaddr_in& sender, uint64_t arrivalMs) {
    if (length > MaximumDatagramSize) return false;
    // While every slot is busy the loop waits for a worker to free one, at
    // most 10 ms at a time so that it sees the stop flag.
    WorkerPool& pool = Pool();
    for (;;) {
        if (StopFlag.load()) return false;
        std::unique_lock<std::mutex> guard(pool.lock);
        if (pool.slots.empty()) return false;
        const uint64_t nowMs = MonotonicMs();
        const bool placed = TryFreeSlot(pool, data, length, sender, arrivalMs);
        const uint32_t wakes = ClaimWorkerWakes(pool, nowMs);
        if (placed || wakes > 0) {
            guard.unlock();
            WakeWorkers(pool, wakes);
            if (placed) return true;
            continue;
        }
        bool anyFree = false;
        for (const WorkerSlot& slot : pool.slots) anyFree = anyFree || slot.free;
        if (anyFree) continue;
        const int32_t wakeWaitMs = WorkerWakeWaitMs(pool, nowMs);
        pool.loopWaits = true;
        pool.freed.wait_for(guard, wakeWaitMs >= 0 ? std::min<std::chrono::milliseconds>(
                                                         SlotWaitStep, std::chrono::milliseconds(wakeWaitMs))
                                                   : SlotWaitStep);
        pool.loopWaits = false;
    }
}

int32_t GatewayReceive() {
    uint16_t port = ConfiguredPort("upstreamPort", 1780);
    PreparePool();
    UdpSocket& socket = UpstreamSocket();
    socket.SetWakeDescriptors(StopFlag.Descriptor(), PendingSignalsDescriptor());
    DatagramBatch batch(UpstreamBatch, MaximumDatagramSize);
    DatagramBatch single(1, MaximumDatagramSize);
    while (!StopFlag.load()) {
        try {
            if (!socket.Open(port, 1, nullptr))
                throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer", socket.LastErrorText(),
                                socket.LastErrorCode());
            // Room for a burst of every forwarder at once while all workers are busy.
            socket.SetReceiveBufferSize(UpstreamReceiveBufferBytes);
            ReceiveUpstream(socket, batch, single);
        } catch (const Exception& e) {
            LogException("Rx Msg exception : ", e);
            socket.Close();
            if (!StopFlag.load()) SleepUnlessStopped(1000);
        }
    }
    ServicePendingSignals();
    socket.Close();
    RetireWorkers();
    return 0;
}

void* GatewayDownstreamReceive(void*) {
    RunningThread running;
    uint16_t port = ConfiguredPort("downstreamPort", 1782);
    UdpSocket& socket = DownstreamSocket();
    socket.SetWakeDescriptors(StopFlag.Descriptor());
    while (!StopFlag.load()) {
        std::vector<uint8_t> buffer(MaximumDatagramSize + 1);
        try {
            if (!socket.Open(port, 1, nullptr))
                throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, "src/NetworkServer", socket.LastErrorText(),
                                socket.LastErrorCode());
            ReceiveDownstream(socket, buffer);
        } catch (const Exception& e) {
            LogException("GatewayDownstreamReceive Msg exception : ", e);
            socket.Close();
            SleepUnlessStopped(1000);
        }
    }
    socket.Close();
    return nullptr;
}

void* GatewayReceiveWorker(void* argument) {
    const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
    WorkerPool& pool = Pool();
    std::unique_lock<std::mutex> guard(pool.lock);
    while (!StopFlag.load() && pool.generation == generation) {
        if (pool.ready.empty()) {
            // Woken by a datagram, or by RetireWorkers once the receive loop ends.
            ++pool.sleeping;
            pool.filled.wait(guard);
            --pool.sleeping;
            if (pool.woken > 0) --pool.woken;
            continue;
        }
        const uint32_t index = pool.ready.front();
        pool.ready.pop_front();
        WorkerSlot& slot = pool.slots[index];
        ++pool.busy;
        // Counted as running while it handles a datagram (the closing
        // sequence waits for that), not while it waits for one.
        std::optional<RunningThread> running;
        running.emplace();
        // Places are taken under the pool lock, so in the order the
        // datagrams came: a device's uplinks are checked in that order.
        std::optional<HeldPlace> place;
        place.emplace(ReceiveOrder());
        // A busy slot belongs to its worker alone: the datagram is read without the pool lock.
        guard.unlock();
        try {
            ProcessDatagram(slot.datagram, slot.datagram + slot.length - 1, slot.sender, slot.arrivalMs);
        } catch (const Exception& e) {
            LogException("Rx Msg exception : ", e);
        } catch (...) {
            LOG_ERROR("Catch-all packet thread exception");
        }
        place.reset();
        guard.lock();
        --pool.busy;
        running.reset();
        if (pool.generation == generation) pool.slots[index].free = 1;
        if (pool.loopWaits) pool.freed.notify_one();
    }
    return nullptr;
}
