#pragma once
// A test's look at a socket's receive queue that the system's tables do not
// hide: where the kernel has no socket diagnostics (an emulator), a look reads
// the tables, and a socket another process closes during the read hides one
// listed after it (UdpReceiveQueue::Look::NotListed). Such a look is taken
// again, at most `tries` times; any other outcome is returned at once.

#include <cstdint>

#include "Utilities/SocketAddress.h"
#include "Utilities/UdpReceiveQueue.h"

UdpReceiveQueue::Look LookUnhidden(UdpReceiveQueue& queue, const SocketAddress& from, const SocketAddress& to,
                                   uint64_t& queued, uint32_t tries = 100);
