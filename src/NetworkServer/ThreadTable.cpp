/*
 * Keeps the process-wide table of worker thread descriptors, one row per ThreadTableEntry in enum
 * order, and the text reported when an entry's thread fails to start. Both arrays are
 * function-local statics, so every caller gets the same storage, and the rows left null here can
 * be filled in later.
 */
#include "NetworkServer/ThreadTable.h"

#include "Clients/AppDataReceive.h"
#include "Clients/MqttThread.h"
#include "NetworkServer/GatewayReceive.h"
#include "NetworkServer/HousekeepingThreads.h"
#include "NetworkServer/TimeThread.h"

// Rows must stay in ThreadTableEntry order, because callers index the table by the enum. The null
// rows (command receive, orrin, spectral scan and both redundancy roles) get no routine here.
ThreadDescriptor* ThreadTable() {
    static ThreadDescriptor table[ThreadTableSize] = {
        {ServerThreadStackSize, {}, 0, nullptr},
        {ServerThreadStackSize, {}, 0, &BeaconThread},
        {ServerThreadStackSize, {}, 0, &TimeThread},
        {ServerThreadStackSize, {}, 0, &DbBackupThread},
        {ServerThreadStackSize, {}, 0, &MqttThread},
        {ServerThreadStackSize, {}, 0, nullptr},
        {ServerThreadStackSize, {}, 0, &MonitorThread},
        {ServerThreadStackSize, {}, 0, &AppDataReceive},
        {ServerThreadStackSize, {}, 0, nullptr},
        {ServerThreadStackSize, {}, 0, nullptr},
        {ServerThreadStackSize, {}, 0, nullptr},
        {ServerThreadStackSize, {}, 0, &GatewayDownstreamReceive},
    };
    return table;
}

const char* ThreadStartFailureText(ThreadTableEntry entry) {
    static const char* const texts[ThreadTableSize] = {
        "Unable to create command receive thread", "Unable to create beacon thread",
        "Unable to create time thread",            "Unable to create Db Backup thread",
        "Unable to create mqtt thread",            "Unable to create orrin thread",
        "Unable to create monitor thread",         "Unable to create appData thread",
        "Unable to create Spectral Scan thread",   "Unable to create Redundancy thread",
        "Unable to create Redundancy thread",      "Unable to create downstream receive thread",
    };
    // An entry at or past ThreadTableSize gets an empty text rather than a read past the array.
    // Both redundancy entries share one text.
    return entry < ThreadTableSize ? texts[entry] : "";
}
