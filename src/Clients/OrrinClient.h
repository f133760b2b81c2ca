#pragma once
// The server's side of the cloud service Orrin, reached only through the
// local cloud connector: requests go out as JSON datagrams over the cloud
// link (Clients/CloudLink.h), answers come back on MQTT "lora/orrin".
//
// A request is {"path": "m1/...", "method": ..., "request": {...}}, written
// compactly with sorted members and a closing line feed. Queued requests
// leave with OrrinThread; reports go out at once from the caller's thread.
//
// Answers come on the MQTT client's thread and as datagrams on the
// application port; they are applied one at a time, under one lock. A cloud
// member is copied into a record only when it has the type the record
// needs or is null (null clears the field); one of any other type is logged
// and skipped. Every record is checked whole before the database or a list
// is touched, and a list follows the database only when its write
// succeeded. Values reach SQL as bound parameters only.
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

// ---- answers

// One message on "lora/orrin": {"path": ..., "result": ...}, handed to the
// handlers its path names. Bad messages are logged and change nothing.
void HandleMessage(const std::string& topic, const std::string& payload);
// A check-in answer: interval, remote management, moved devices, profiles,
// application networks, spectral-scan settings and join-request filters.
void HandleCheckInResult(const Json::Value& result);
// Add or update one record from a cloud answer (or its "data"."attributes").
void UpdateDeviceProfile(const Json::Value& value);
void UpdateNetworkProfile(const Json::Value& value);
void UpdateApplicationNetwork(const Json::Value& value);
// A "join-request-filter" policy with both filter lists replaces the
// configuration's `trafficManager` section.
void UpdateTrafficManager(const Json::Value& policy);
// Hands spectral-scan settings on and notes the time they came.
void ApplySpectralScan(const Json::Value& value);
// Copies a join server's end-device attributes (serial number, product id,
// name, hardware and firmware versions; texts only, double quotes removed)
// into an `end_devices` record; a text holding a NUL character is left out
// with a WARNING. A record without class gets "A".
void ParseEndDeviceInfo(const Json::Value& source, Json::Value& record);

// ---- subsystems the client reports on or hands settings to, installed at
// start-up; empty ones are skipped.
struct Peers {
    // The check-in's "redundancy" object, or null when there is none to report.
    std::function<Json::Value()> redundancyStatus;
    // Applies spectral-scan settings from the cloud.
    std::function<void(const Json::Value& settings)> configureSpectralScan;
};
void SetPeers(Peers peers);
Peers CurrentPeers();

// When spectral-scan settings last came from the cloud, YYYY-MM-DDTHH:MM:SSZ.
std::string SpectralScanSettingsTime();
// An answer's "data"."attributes" when "data" is an object that has them,
// else the answer itself.
const Json::Value& AttributeObject(const Json::Value& value);

}  // namespace OrrinClient
