/*
 * The first look counts as one try, and only NotListed is retried, 2 ms apart: with 100 tries the
 * sleeps add up to at most 198 ms.
 */
#include "Support/ReceiveQueueLook.h"

#include <chrono>
#include <thread>

UdpReceiveQueue::Look LookUnhidden(UdpReceiveQueue& queue, const SocketAddress& from, const SocketAddress& to,
                                   uint64_t& queued, uint32_t tries) {
    UdpReceiveQueue::Look look = queue.Queued(from, to, queued);
    for (uint32_t tried = 1; look == UdpReceiveQueue::Look::NotListed && tried < tries; ++tried) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        look = queue.Queued(from, to, queued);
    }
    return look;
}
