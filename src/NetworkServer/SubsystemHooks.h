#pragma once
// The calls the runtime makes into the subsystems it drives: storage, the
// device lists, the gateway protocol, the statistics report, redundancy and
// the threads of the console, cloud link and spectral scan. InstallSubsystems()
// wires each hook to its subsystem's own function; a subsystem that is not
// part of the build leaves its hook empty and the runtime skips the call
// (a thread routine left null is not started). Tests replace single hooks.
//
// Hooks are set on the main thread before the worker threads start and are
// not changed while they run.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ForwarderConfig/ForwarderWriteResult.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "NetworkServer/StartupConfiguration.h"

class UdpSocket;

struct SubsystemHooks {
    ConfigurationSteps configuration;

    // Forwarder-configuration writer: (card 1 hardware version, output folder,
    // card 1 EUI, card 2 EUI, channel plan text, spectral-scan section or null);
    // returns the forwarder files written and those that failed.
    std::function<ForwarderWriteResult(const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&, const Json::Value&)>
        writeForwarderConfiguration;

    // Storage. openDatabase loads the disk file into the process-wide
    // database, creates or upgrades the schema and loads the statistics
    // (false: no database; databaseLoadProblem says why, or is empty).
    // backupDatabase saves to disk (0: success; a stepped save, `allAtOnce`
    // false, ends early once a stop is requested); saveDatabaseForSuccessor
    // saves for a server that takes over and loads the disk file (0: the
    // disk file holds all the work copy holds; from then on every save is
    // judged so); databaseSaveProblem says why the last save failed (empty:
    // it did not).
    // trimPackets keeps the newest `rows` rows of each packet table and gives
    // the free space back; capPackets only deletes the rows above `rows`, for
    // the seconds between two trims.
    std::function<bool(const std::string& diskPath)> openDatabase;
    std::function<std::string()> databaseLoadProblem;
    std::function<int32_t(bool allAtOnce)> backupDatabase;
    std::function<int32_t(bool allAtOnce)> saveDatabaseForSuccessor;
    std::function<std::string()> databaseSaveProblem;
    std::function<void(int32_t rows)> trimPackets;
    std::function<void(int32_t rows)> capPackets;
    std::function<void()> saveStatistics;
    std::function<void()> closeDatabase;
    std::function<void()> resetNetworkStatistics;
    std::function<void()> reportNetworkStatistics;
    // Database hand-over between the nodes of a redundant pair (redundancy
    // thread): snapshotDatabase writes a consistent copy to `path`;
    // installDatabase puts a received file in place of the database, with
    // `keepOwnRows` after merging this node's rows into it, and reloads it
    // and the lists (false: the old database stays).
    std::function<bool(const std::string& path)> snapshotDatabase;
    std::function<bool(const std::string& receivedFile, bool keepOwnRows)> installDatabase;

    // Device side: lists loaded from the database at start-up (profiles,
    // gateways, devices, application networks, ADR policies, in this order;
    // what is wrong with the address range is said before the devices);
    // the periodic device sweep; the sweep of the devices whose timer is due;
    // the hand-over of one due scheduled entry to its device (find by DevAddr,
    // lock, claim, transmit; false when no device has that DevAddr); an entry
    // found too late for any hand-over (its device drops a join accept
    // planned for it as not sent, and gives up a queued record's plan on
    // it); the uplink counters saved at shutdown.
    std::function<void()> loadLists;
    std::function<void(uint32_t count)> serviceDevices;
    // True while devices stay due and are to be looked at again next tick.
    std::function<bool(uint64_t nowMs)> serviceDueDevices;
    std::function<bool(const ScheduledTransmissionList::DueEntry& entry)> handOverDue;
    std::function<void(const ScheduledTransmissionList::DueEntry& entry)> dropMissed;
    // Once a second: the join requests whose copies can no longer be
    // answered end, and a join none of whose gateways had room is said.
    std::function<void(uint64_t nowMs)> endHeardJoinRequests;
    std::function<void()> saveUplinkCounters;

    // Gateway side: one datagram (the bytes only) from `sender`, which
    // reached its socket at `arrivalMs` (monotonic); a malformed datagram is
    // logged by the hook; Exception passes up. Upstream datagrams come from a
    // worker slot, downstream ones from the downstream loop.
    std::function<void(const uint8_t* first, const uint8_t* last, const sockaddr_in& sender, uint64_t arrivalMs)>
        processDatagram;
    std::function<void()> refreshDutyCycles;
    std::function<void()> trimRecentLists;
    std::function<std::vector<uint64_t>()> gatewayEuis;
    // A gateway's concentrator time (µs) at server time `monotonicMs`
    // (Gateway::ConcentratorTimeAt); 0 when the gateway or its counter
    // reference is unknown.
    std::function<uint64_t(uint64_t eui, uint64_t monotonicMs)> gatewayTimeAt;
    // Time on air of one beacon at `datarate` in ms.
    std::function<int32_t(uint32_t datarate)> beaconTimeOnAirMs;
    // Installs or removes the forwarder sockets the gateway side sends on.
    std::function<void(UdpSocket* upstream, UdpSocket* downstream)> setForwarderSockets;

    // Redundancy: relays a forwarder datagram that reached its socket at
    // `arrivalMs` (monotonic) to the peer while this node is not active
    // (upstream true: the upstream loop); empty: dropped.
    std::function<void(const uint8_t* data, size_t length, const sockaddr_in& sender, bool upstream,
                       uint64_t arrivalMs)>
        relay;
    // Builds and publishes the role object ("primary", "secondary", or empty
    // for a node without a pair) and makes it answer whether this node is
    // active; throws Exception when its socket cannot be made. Empty: the
    // node is always active. destroyRedundancy withdraws and deletes it.
    std::function<void(const std::string& role)> createRedundancy;
    std::function<void()> destroyRedundancy;
    // The console's "failover start" (true) or "failover stop": the reply.
    std::function<std::string(bool start)> requestFailover;
    // Spectral scan: applies a `spectralScan` settings object (configuration
    // or cloud); postSpectralScan passes a gateway's scan result (compact
    // JSON) to the cloud link, empty: the result is only taken.
    std::function<void(const Json::Value& settings)> configureSpectralScan;
    std::function<void(uint64_t gatewayEui, const std::string& result)> postSpectralScan;
    // Text for the operator's command channel.
    std::function<void(const std::string& text)> writeCommandChannel;

    // The console's requests to redundancy and the cloud link: whether
    // redundancy is enabled (its failover requests go through
    // requestFailover), a cloud check-in queued, an end device reported to
    // the cloud.
    std::function<bool()> redundancyEnabled;
    std::function<void()> cloudCheckIn;
    std::function<void(const Json::Value& device)> reportEndDevice;

    // Thread routines of the console, cloud link, spectral scan and redundancy.
    void* (*consoleCommandReceive)(void*) = nullptr;
    void* (*remoteCommandReceive)(void*) = nullptr;
    void* (*orrinThread)(void*) = nullptr;
    void* (*spectralScanThread)(void*) = nullptr;
    void* (*redundancyPrimaryThread)(void*) = nullptr;
    void* (*redundancySecondaryThread)(void*) = nullptr;
};

SubsystemHooks& Subsystems();

// The device side's hooks of the time thread (handOverDue, dropMissed).
bool HandOverToDevice(const ScheduledTransmissionList::DueEntry& due);
// An entry the time thread came too late for: a join accept is dropped
// (DropMissedJoinAccept); a plan of a queued record gives its air back and is
// given up (DeviceTransmitController::GiveUpMissedPlan): a class C group's
// turn is planned again on its gateway or told dropped, any other record
// waits for its next window (a class B/C one is planned again by its
// device's service); any other entry is left to expire.
void DropMissedEntry(const ScheduledTransmissionList::DueEntry& missed);
void DropMissedJoinAccept(const ScheduledTransmissionList::DueEntry& missed);
// Reads every list again from the process database (after a transfer
// installed another); threads holding elements of the old lists keep them
// until they let go.
void ReloadLists();

// Wires every hook of a subsystem that is part of the build.
void InstallSubsystems();
