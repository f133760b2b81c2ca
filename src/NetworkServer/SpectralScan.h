#pragma once
// The spectral-scan schedule: the gateways are asked to scan one frequency
// range at a time (a version 2 datagram with identifier 6 and a {"scan":...}
// object on the downstream socket); a gateway's `spectral_scan` answer marks
// the range done and the next range follows. SpectralScanThread paces the
// sweeps over all ranges and ends when a stop criterion is met.
//
// One process-wide record (ProcessSpectralScan()). Every member is guarded by
// the record's own mutex: the MQTT thread (cloud settings), the gateway
// workers (answers) and the scan thread use it at once.

#include <json/json.h>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/DateTime.h"

class SpectralScan {
public:
    // What the stop criterion byte means.
    static constexpr uint8_t StopAfterDuration = 1;
    static constexpr uint8_t StopAfterLimit = 2;

    struct Range {
        uint8_t requested = 0;
        uint8_t done = 0;
        uint32_t start = 0;
        uint32_t stop = 0;
    };

    // A copy of the settings, taken under the lock.
    struct Settings {
        uint32_t bandwidth = 0;
        uint32_t durationMs = 0;
        uint8_t enabled = 0;
        uint8_t currentRange = 0;
        uint32_t intervalMs = 0;
        int32_t floor = 0;
        uint32_t elapsedMs = 0;
        int32_t offset = 0;
        uint32_t sweepsCompleted = 0;
        uint32_t limit = 0;
        uint32_t samples = 0;
        DateTime startTime;
        uint32_t step = 0;
        uint8_t stopCriterion = 0;
        std::vector<Range> ranges;
    };

    // Sends one request datagram (the bytes) to one gateway's downstream
    // address; true when it went.
    using Sender = std::function<bool(const sockaddr_in& to, const std::string& datagram)>;
    // The downstream addresses of the listed gateways.
    using GatewayAddresses = std::function<std::vector<sockaddr_in>()>;

    SpectralScan() = default;
    SpectralScan(const SpectralScan&) = delete;
    SpectralScan& operator=(const SpectralScan&) = delete;

    // Applies the members of `value` that are present with the expected type;
    // `ranges` replaces the list and restarts at its first range. Never fails.
    void Configure(const Json::Value& value);
    Settings Snapshot() const;

    // {"scan":{start, stop, bandwidth, floor, offset, samples, step}} for the
    // current range, or null with a WARNING naming what is invalid.
    Json::Value BuildScanObject();

    // Sends the request for the current range to every gateway once and marks
    // it requested; false when it was requested already or the settings are
    // invalid.
    bool Trigger(const GatewayAddresses& gateways, const Sender& send);

    // A gateway's result for [start, stop]: true (and the range marked done,
    // the index moved to the next range) when it is the current range.
    bool TakeResult(uint32_t start, uint32_t stop);

    // One pass of the scan thread after its 1 s sleep: counts the second,
    // completes a finished sweep or triggers the current range. Returns the
    // milliseconds to sleep before the next pass's second (the interval after
    // a completed sweep, else 0), or -1 when a stop criterion ended the scan.
    int64_t Pass(const GatewayAddresses& gateways, const Sender& send);

    // The datagram of a request: 02 00 00 06 and the object as compact JSON,
    // ending with the compact writer's line end.
    static std::string RequestDatagram(const Json::Value& scanObject);

private:
    Json::Value BuildScanObjectLocked();

    mutable std::mutex mutex_;
    Settings settings_;
};

SpectralScan& ProcessSpectralScan();

// Request datagrams are at most this long.
constexpr size_t MaximumScanRequestBytes = 1500;

// Sends the request on the forwarders' downstream socket; logs TRACE "Spectral
// scan packet sent" or WARNING "Spectral scan packet dropped, socket send
// failed".
bool SendSpectralScanRequest(const sockaddr_in& to, const std::string& datagram);

// The scan thread: ends at once when the scan is not enabled, else waits for
// the start time and runs passes until the stop flag or a stop criterion.
// `sleep` sleeps the milliseconds given and returns false once stopped.
void RunSpectralScan(SpectralScan& scan, const SpectralScan::GatewayAddresses& gateways,
                     const SpectralScan::Sender& send, const std::function<bool(uint32_t ms)>& sleep);
void* SpectralScanThread(void*);
