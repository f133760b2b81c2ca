#pragma once
// The server's side of the cloud service Orrin, reached only through the
// local cloud connector: requests go out as JSON datagrams over the cloud
// link (Clients/CloudLink.h).
//
// A request is {"path": "m1/...", "method": ..., "request": {...}}, written
// compactly with sorted members and a closing line feed. Queued requests
// leave with OrrinThread; reports go out at once from the caller's thread.
//
// All operations are thread-safe.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

namespace OrrinClient {

// ---- requests

// Sets `request`'s "request"."stelvar_serial" to the gateway serial and
// queues it: true. Without a "path" member nothing is queued: false.
bool QueueRequest(Json::Value& request);
// Queues the check-in (gateway identity, check-in interval, firmware, the
// profile lists with their update times, policies, spectral-scan and
// redundancy state).
void CheckIn();
// Queues a gateway's spectral-scan result (JSON text); an invalid text is
// logged and ignored.
void PostSpectralScan(uint64_t gatewayEui, const std::string& text);
// Queue the GET requests for one record by its id.
void FetchDeviceProfile(const std::string& id);
void FetchNetworkProfile(const std::string& id);
void FetchApplicationNetwork(const std::string& id);
// Sends the end-device report for `device` (an object with at least
// "deveui") at once.
void ReportEndDevice(const Json::Value& device);

// The datagram text of a request: compact, members sorted, closing line feed.
std::string RequestText(const Json::Value& request);
// The gateway's identity in paths and ids: card 1's EUI as an EUI text
// (all "ff" without one).
std::string IdentityText();

// The check-in interval in ms: set from the configuration when the link
// opens, changed by check-in answers.
uint64_t CheckInIntervalMs();
void SetCheckInIntervalMs(uint64_t intervalMs);

// ---- subsystems the client reports on or hands settings to, installed at
// start-up; empty ones are skipped.
struct Peers {
    // The check-in's "redundancy" object, or null when there is none to report.
    std::function<Json::Value()> redundancyStatus;
};
void SetPeers(Peers peers);
Peers CurrentPeers();

// When spectral-scan settings last came from the cloud, YYYY-MM-DDTHH:MM:SSZ.
std::string SpectralScanSettingsTime();

}  // namespace OrrinClient
