#pragma once
// The fixed table of the server's twelve worker threads, started by start-up
// in table order (the redundancy entries only for their role, the downstream
// receive loop last). An entry whose routine is not part of the build stays
// null and is not started.

#include <cstddef>

#include "Utilities/Thread.h"

enum ThreadTableEntry : size_t {
    CommandReceiveEntry,
    BeaconEntry,
    TimeEntry,
    DbBackupEntry,
    MqttEntry,
    OrrinEntry,
    MonitorEntry,
    AppDataEntry,
    SpectralScanEntry,
    RedundancyPrimaryEntry,
    RedundancySecondaryEntry,
    DownstreamReceiveEntry,
    ThreadTableSize
};

// The table; routines set from the build's threads and the subsystem hooks.
ThreadDescriptor* ThreadTable();

// The text of the exception thrown when the entry's thread cannot be started.
const char* ThreadStartFailureText(ThreadTableEntry entry);
