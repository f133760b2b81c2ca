#pragma once
// Command line of the load tool: what to simulate and for how long.

#include <cstdint>
#include <iosfwd>
#include <string>

struct LoadOptions {
    std::string nimbraBinary;           // the server under test
    std::string mosquittoBinary = "mosquitto";
    uint32_t gateways = 10;
    uint32_t devices = 10000;
    uint32_t joins = 0;                 // devices that join over the air first (not stored beforehand)
    double uplinksPerSecond = 1000.0;
    double seconds = 10.0;              // length of the load phase
    double confirmedShare = 0.0;        // share of uplinks sent confirmed, 0..1
    double downlinksPerSecond = 0.0;    // application downlinks published on MQTT
    uint32_t drainSeconds = 10;         // longest wait for the last events after the load phase
    uint32_t idleSeconds = 0;           // quiet phase after the gateways stopped, measured (0: none)
    uint32_t payloadBytes = 10;
    int32_t logLevel = 30;              // the server's log level; its log goes to a file
    bool reducedPacketUpdates = false;
    bool keepFolder = false;            // keep the temporary folder (database, logs) for inspection
    bool quiet = false;                 // only the final report
    bool countSystemCalls = false;      // the server's system calls in the load phase, counted by perf
    // Housekeeping of the server: 0 leaves the server's default.
    uint32_t trimIntervalSeconds = 0;
    uint32_t backupIntervalSeconds = 0;  // the server raises anything below 600 s to 3600 s
    double backupAtSeconds = -1.0;       // console "database backup" this far into the load phase (< 0: none)
    // One cloud answer published on "lora/orrin" this far into the load phase (< 0: none).
    double cloudAnswerAtSeconds = -1.0;
    uint32_t cloudAnswerBytes = 4000000;
};

// Reads the options; false (with a message on `errors`) when they are
// malformed, or when --help was given (usage on `errors`, `help` set).
bool ParseLoadOptions(int argc, char** argv, LoadOptions& options, std::ostream& errors, bool& help);
