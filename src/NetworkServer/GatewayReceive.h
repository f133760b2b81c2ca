#pragma once
// The packet forwarders' two sockets. GatewayReceive (main thread) owns the
// upstream socket and hands every datagram to a worker through a fixed pool
// of worker slots, so a slow datagram never holds up the socket: one
// long-lived worker thread per slot takes filled slots in turn, so at most as
// many datagrams as there are slots are handled at once. Workers take the
// filled slots in the order the datagrams came and hold their place in the
// uplink order (Gateway/UplinkOrder.h) while they handle one, so that each
// device's data uplinks are checked in that order. GatewayDownstreamReceive
// (a worker thread) owns the downstream socket and handles each datagram on
// its own thread. Both relay instead while this node is not the active one.
// A datagram is handed on with when it reached its socket, so that what it
// carries is timed from then, however late a busy or paused node reads it.

#include <netinet/in.h>

#include <cstdint>

class UdpSocket;

constexpr uint32_t MaximumDatagramSize = 16384;

// One slot of the pool. A busy slot (free == 0) belongs to its worker alone.
struct WorkerSlot {
    uint32_t index = 0;
    uint8_t datagram[MaximumDatagramSize + 1] = {};
    sockaddr_in sender{};
    // Datagram length plus one: it counts the terminating zero.
    uint16_t length = 0;
    // When the datagram reached the socket (monotonic ms).
    uint64_t arrivalMs = 0;
    uint8_t free = 1;
};

// Creates the pool of `count` slots (5, or 20 on the larger gateway variants)
// before the threads start; GatewayReceive starts one worker per slot.
void AllocateWorkerPool(uint32_t count);
// Frees the pool; only once no worker runs any more (workers end as soon as
// GatewayReceive has returned).
void FreeWorkerPool();
uint32_t WorkerCount();

UdpSocket& UpstreamSocket();
UdpSocket& DownstreamSocket();

// Runs until the stop flag is set; returns 0.
int32_t GatewayReceive();
void* GatewayDownstreamReceive(void*);
// A worker of the pool: handles filled slots until the stop flag is set or
// the pool is made anew. Its argument is the pool generation it serves. It
// counts as a running thread (WorkerThreads.h) only while it handles a
// datagram.
void* GatewayReceiveWorker(void* generation);

// Copies one datagram, with when it reached the socket, into a free slot for
// the workers (waiting while every slot is busy); false when the stop flag
// ended the wait and the datagram was dropped. Upstream loop only.
bool HandToWorkerSlot(const uint8_t* data, uint32_t length, const sockaddr_in& sender, uint64_t arrivalMs);
