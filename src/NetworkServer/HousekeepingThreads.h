#pragma once
// The housekeeping threads: the database trim and backup, the packet-forwarder
// monitor and the class B beacon reservations.

#include <cstdint>
#include <string>

// The lengths the threads count in: the database thread's second (its trim
// and backup intervals are whole numbers of them) and the monitor's minute
// (between two checks, and ten of them of silence before a restart).
struct HousekeepingLengths {
    uint64_t databaseSecondMs = 1000;
    uint64_t monitorMinuteMs = 60000;
};

// Shortens the lengths (a length of 0, or longer than the real one, keeps the
// real one) so that tests need not wait minutes. Called only by the start of
// the test build's server (tests/Support/ServerWithTestClocks.cpp), before the
// threads start: the installed server has no way to change them.
void ShortenHousekeepingForTests(const HousekeepingLengths& lengths);

// Trim and backup settings as the thread uses them.
struct BackupSettings {
    int32_t trimRows = 100;
    uint64_t trimIntervalMs = 600000;
    uint64_t backupIntervalMs = 3600000;
};

// Reads "trimRows", "trimInterval" and "backupInterval" (seconds), each a
// whole number or a text of decimal digits (ConfigCount); a value that cannot
// be read keeps the default with a warning that says what is wrong with it,
// as does a backup interval below 600 s. Writes the effective backup interval
// in ms back into "backupInterval".
BackupSettings ReadBackupSettings();

// Trims at once and then every trim interval, deleting the rows above
// trimRows in the seconds between; backs up (while this node is active)
// every backup interval from the thread's start, whatever the trim interval.
void* DbBackupThread(void*);

// What the monitor keeps between its checks.
struct MonitorState {
    int64_t previousQueue = 0;
    bool restartIssued = false;
    // The init script is missing, cannot run or failed (said once in the log).
    bool cannotRestart = false;
    // A restart was refused (its save before the stop failed) at
    // `refusedAtMs` (monotonic): the next comes no sooner than ten minutes
    // later, for silence or a backlog that still holds then.
    bool refused = false;
    uint64_t refusedAtMs = 0;
    // The length of a minute and of the time between checks.
    uint64_t minuteMs = 60000;
};
enum class MonitorOutcome { Continue, RestartedForBacklog, RestartedForSilence };

// The receive-queue command for the upstream port.
std::string MonitorCommand(uint16_t upstreamPort);
// One check of the monitor (run every minute): the upstream receive backlog
// and the minutes since a packet forwarder was last heard. A restart, for a
// growing backlog or for forwarders silent ten minutes, runs the init
// script's "restart" and hands over to the server it starts
// (RestartThroughInitScript, which blocks the check until it is decided):
// the server then stops, or, when no new one takes over, the check says so
// and the server goes on serving. Where the script is missing, cannot run (a
// folder, not executable, its interpreter missing), ends at once with a
// failure or restarts nothing, the check says so once and tries no further
// restart. A restart refused because its save before the stop failed (a full
// disk) is tried again, every ten minutes while the silence or the backlog
// holds: the disk may have room by then.
MonitorOutcome MonitorCheck(MonitorState& state, const std::string& command);

void* MonitorThread(void*);

// Books the next beacon on the gateway `gatewayEui` with the gateway's
// counter time unless it is booked there so already, and nothing while that
// time is unknown (a gateway not listed); called for every received frame
// before the frame is handled, so that an answer planned on a gateway heard
// for the first time keeps clear of its beacon. Does nothing while no beacon
// thread runs. Takes no device lock; the caller holds none.
void BookNextBeacon(uint64_t gatewayEui);

// Books every gateway's beacons (the one just gone and the next) on the
// scheduled-transmission list, a gateway first heard later within a second.
void* BeaconThread(void*);
