#pragma once
// The server's clock thread. It sleeps until the next due scheduled
// transmission, the earliest device timer (at most one sweep of them per
// 10 ms), 100 ms after the oldest queued packet record, or the next second,
// whichever comes first; a new entry or device timer due before its wake-up,
// or a record queued on an empty queue, wakes it. On every wake it services
// the devices (1,000 devices a second, spread over the wakes, and every
// device whose timer is due), hands every due scheduled transmission to its
// device, hands the entries it was held up past (too late for any hand-over)
// to their devices to be given up, and writes the queued packet records; once a second it refreshes the
// gateways' duty cycles, trims the recent lists and ends the join requests
// whose copies can no longer be answered; every 300 s it produces
// the network statistics report.

#include <cstdint>

class ScheduledTransmissionList;

// What the thread keeps between its ticks.
struct TimeThreadState {
    bool started = false;
    uint64_t lastServiceMs = 0;
    uint64_t nextSecondMs = 0;
    uint64_t nextReportMs = 0;
    uint64_t lastDueSweepMs = 0;
    // Devices stayed due after the last sweep: the next comes a tick later.
    bool devicesHeldDue = false;
    // Entries due before this were looked at as missed already.
    uint64_t missedFromMs = 0;
};

// One tick at millisecond count `nowMs`; the hand-over and head removal act
// on `list`. The first tick of a state refreshes and reports.
void TimeThreadTick(ScheduledTransmissionList& list, uint64_t nowMs, TimeThreadState& state);

void* TimeThread(void*);
