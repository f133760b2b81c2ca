#pragma once
// The server's clock thread: every 10 ms it services the devices' timers and
// hands the next due scheduled transmission to its device; once a second it
// refreshes the gateways' duty cycles and trims the recent lists; every 300 s
// it produces the network statistics report.

#include <cstdint>

class ScheduledTransmissionList;

// One tick at millisecond count `nowMs` with tick count `tick` (both kept by
// the thread); the hand-over and head removal act on `list`.
void TimeThreadTick(ScheduledTransmissionList& list, uint64_t nowMs, uint32_t tick);

void* TimeThread(void*);
