#pragma once
// Process-wide values that start-up derives from the configuration document,
// the device-information file and the command line. Start-up writes them once,
// on the main thread, before any worker thread starts; afterwards every thread
// reads them without a lock and nothing changes them (a later console change
// of the document's keys does not reach them). The initial values below are
// the ones in force before start-up has run (and in unit tests).

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <string>

// Gateway identity from the device-information file ("deviceId", "productId",
// "vendorId"); empty when unknown.
extern std::string GatewaySerial;
extern std::string GatewayProductId;
extern std::string GatewayVendorId;
// Machine uuid (8-4-4-4-12 form when it was written without dashes) followed
// directly by the serial.
extern std::string MachineInfo;
// MachineInfo read and replaced once worker threads run (the secondary of a
// redundant pair takes the primary's), under one mutex.
std::string MachineInfoText();
void ReplaceMachineInfo(const std::string& text);
// Text after "Version: " in /etc/issue; empty when unknown.
extern std::string FirmwareVersion;

// NetID: three bytes, most significant first, and their 24-bit value.
extern uint8_t NetId[3];
extern uint32_t NetIdValue;

// Join-accept delay and RX1 delay (configured in seconds).
extern uint64_t JoinAcceptDelayMs;   // 5000 until start-up sets it
extern uint64_t JoinAcceptDelayUs;   // 5000000
extern uint64_t Rx1DelayMs;          // 1000
extern uint64_t Rx1DelayUs;          // 1000000

// Time a downlink needs to reach the packet forwarder; 500 is also the minimum.
extern uint64_t NetworkLeadTimeMs;
// Padding added to time on air when planning transmissions.
extern uint64_t SchedulePaddingMs;
// Uplink counters and packet records written only now and then (and at shutdown).
extern bool ReducedPacketUpdates;
extern bool SkipPacketForwarderFieldCheck;
extern uint64_t DeviceResetTimeMs;   // 10000
extern uint64_t DeviceLostTimeMs;    // 600000
// Downlinks a device's queue may hold.
extern uint16_t DeviceQueueSize;     // 16
// Session lease after the last contact; 0: leases never expire.
extern uint64_t LeaseTimeMs;         // 86400000
// Antenna gain (dB) and the downlink power cap (dBm, maxTxPower + gain).
extern int32_t AntennaGain;          // 3
extern int32_t TxPowerLimit;         // 14
// Time-out for a confirmed class C downlink.
extern int64_t ClassCAckTimeoutMs;   // 5000
// Beacon frequency of the network in Hz (lora/beaconFrequency after defaults).
extern uint32_t BeaconFrequencyHz;
// The gateway's own EUI: card 1 EUI of the command line, all ones when not given.
extern uint64_t CardEuiValue;

// Disk database path (top-level "db"; "/var/config/lora/nimbra.db").
extern std::string DatabasePath;
// Run directory (option --var-run; "/var/run"). Fixed production paths go
// through PlatformPaths::Resolve when they are opened.
extern std::string RunDirectory;

// The device-information document as read at start-up (null when the file
// was missing or no JSON).
Json::Value& DeviceInformation();

// Card identity documents ({"productId": ..., "hwVersion": ...}) of card 1 and
// card 2, filled only by the command-line options. `card` is 1 or 2.
Json::Value& LoraCardIdentity(uint32_t card);

// Monotonic ms of the last sign of life of a packet forwarder; written by the
// gateway receive paths, read by the monitor.
extern std::atomic<uint64_t> LastForwarderActivityMs;

// Puts every value above back to its initial value (tests).
void ResetStartupValues();
