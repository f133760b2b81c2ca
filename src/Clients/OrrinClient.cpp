// The requests to the cloud connector: their texts, the check-in and the
// builders of each kind of request.

#include "Clients/OrrinClient.h"

#include <atomic>
#include <mutex>

#include "Clients/CloudLink.h"
#include "Device/AdrPolicy.h"
#include "Device/ApplicationNetwork.h"
#include "Device/DeviceProfile.h"
#include "Device/NetworkProfile.h"
#include "Lora/ConfigurationValue.h"
#include "Lora/EUI.h"
#include "Utilities/Configuration.h"
#include "Utilities/DateTime.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

namespace OrrinClient {
namespace {

// Until the link opens with the configured interval.
constexpr uint64_t DefaultCheckInIntervalMs = 3600000;

// Atomic because CheckIn reads it on the link thread while check-in answers set it from the answer
// threads; the default is one hour (3600000 ms).
std::atomic<uint64_t> checkInIntervalMs{DefaultCheckInIntervalMs};

std::mutex peersMutex;
// The installed peers live in a function-local static built on first use; every read and write
// goes through SetPeers or CurrentPeers under peersMutex.
Peers& InstalledPeers() {
    static Peers peers;
    return peers;
}

// Guards spectralScanSettingsTime, written by ApplySpectralScan and read by
// SpectralScanSettingsTime.
std::mutex spectralScanMutex;
DateTime spectralScanSettingsTime;

Json::Value Request(const std::string& path, const char* method) {
    Json::Value request;
    request["path"] = path;
    request["method"] = method;
    // An empty object rather than null, so a request given no further members still writes
    // "request": {}.
    request["request"] = Json::Value(Json::objectValue);
    return request;
}

// {"uuid", "updated_at"} of every listed record with an id, each read under
// the list's mutex and its own.
template <typename List>
Json::Value UpdateTimes(List& list) {
    Json::Value entries(Json::arrayValue);
    typename List::Walk walk;
    for (;;) {
        // Next with true hands back the record already locked; the guard adopts that lock so it is
        // released at the end of each pass, the skipping continue included.
        auto record = list.Next(walk, true);
        if (!record) break;
        std::lock_guard<typename List::ElementType> guard(*record, std::adopt_lock);
        if (record->key.empty()) continue;
        Json::Value entry;
        entry["uuid"] = record->key;
        entry["updated_at"] = record->updated_at;
        entries.append(entry);
    }
    return entries;
}

Json::Value CheckInAttributes() {
    Json::Value attributes;
    attributes["stelvar_serial"] = GatewaySerial;
    attributes["vendor_id"] = GatewayVendorId;
    attributes["product_id"] = GatewayProductId;
    // Milliseconds to whole seconds, truncated: 3600000 ms is sent as 3600.
    attributes["check_in_interval"] = static_cast<Json::UInt64>(CheckInIntervalMs() / 1000);
    attributes["helmar_version"] = FirmwareVersion;
    attributes["device_profiles"] = UpdateTimes(DeviceProfiles());
    attributes["network_profiles"] = UpdateTimes(NetworkProfiles());
    attributes["application_networks"] = UpdateTimes(ApplicationNetworks());
    Json::Value policies = UpdateTimes(AdrPolicies());
    // The ADR policies are left out when none has an id, while the three profile lists are sent
    // even when empty.
    if (!policies.empty()) attributes["adr_policies"] = policies;
    Json::Value filter;
    filter["type"] = "join-request-filter";
    filter["updated_at"] = Lora::ConfigurationValue(ConfigurationDocument(), "trafficManager", "updated_at");
    attributes["policies"].append(filter);
    attributes["spectral_scan"]["updated_at"] = SpectralScanSettingsTime();
    // A copy, so the callback runs without peersMutex held; a null answer leaves "redundancy" out.
    Peers peers = CurrentPeers();
    if (peers.redundancyStatus) {
        Json::Value redundancy = peers.redundancyStatus();
        if (!redundancy.isNull()) attributes["redundancy"] = redundancy;
    }
    return attributes;
}

void QueueFetch(const char* collection, const std::string& id) {
    // For collection "device_profiles" and id "abc" the path is "m1/device_profiles/abc".
    Json::Value request = Request(std::string("m1/") + collection + "/" + id, "GET");
    QueueRequest(request);
}

}  // namespace

std::string RequestText(const Json::Value& request) {
    Json::FastWriter writer;
    return writer.write(request);
}

std::string IdentityText() { return Lora::EUI(CardEuiValue).text; }

uint64_t CheckInIntervalMs() { return checkInIntervalMs.load(); }
void SetCheckInIntervalMs(uint64_t intervalMs) { checkInIntervalMs = intervalMs; }

bool QueueRequest(Json::Value& request) {
    // Only an object with "path" goes out; the serial is set after that check, replacing any
    // serial the caller put there, and the path text travels with the datagram text to
    // CloudLink::Queue.
    if (!request.isObject() || !request.isMember("path")) return false;
    request["request"]["stelvar_serial"] = GatewaySerial;
    CloudLink::Queue(RequestText(request), Lora::TextOf(request["path"]));
    return true;
}

void CheckIn() {
    const std::string identity = IdentityText();
    Json::Value request = Request("m1/gateways/" + identity + "/check_in", "POST");
    request["request"]["id"] = identity;
    request["request"]["data"]["type"] = "check_in";
    request["request"]["data"]["attributes"] = CheckInAttributes();
    QueueRequest(request);
}

void PostSpectralScan(uint64_t gatewayEui, const std::string& text) {
    Json::Value result;
    // The text is parsed first so an invalid result builds no request; the path uses the given
    // gateway's EUI, not the card identity.
    if (!ParseJsonText(text, result)) {
        LOG_INFO("ORRIN Spectral scan json is invalid, ignoring");
        return;
    }
    Json::Value request = Request("m1/gateways/" + Lora::EUI(gatewayEui).text + "/spectral_scans", "POST");
    request["request"]["data"]["type"] = "spectral_scans";
    request["request"]["data"]["attributes"] = result;
    LOG_INFO("ORRIN: Posting scan result: %s", LogSafeText(CompactJsonText(request), PeerMessageLogLimit).c_str());
    QueueRequest(request);
}

void FetchDeviceProfile(const std::string& id) { QueueFetch("device_profiles", id); }
void FetchNetworkProfile(const std::string& id) { QueueFetch("network_profiles", id); }
void FetchApplicationNetwork(const std::string& id) { QueueFetch("application_networks", id); }

void ReportEndDevice(const Json::Value& device) {
    // Skips the queue: the text goes straight to CloudLink::Send on the caller's thread, so the
    // serial that QueueRequest would add is set here by hand, in the request and again in the
    // attributes after the device copy replaces them; a failed send is logged at debug level only
    // and not retried.
    if (!device.isObject()) return;
    const std::string identity = IdentityText();
    Json::Value request =
        Request("m1/gateways/" + identity + "/end_devices/" + Lora::TextOf(device["deveui"]), "PUT");
    request["request"]["stelvar_serial"] = GatewaySerial;
    request["request"]["id"] = identity;
    request["request"]["data"]["type"] = "gateways";
    Json::Value& attributes = request["request"]["data"]["attributes"];
    attributes = device;
    attributes["stelvar_serial"] = GatewaySerial;
    if (!CloudLink::Send(RequestText(request))) LOG_DEBUG("ORRIN request failed");
}

void SetPeers(Peers peers) {
    std::lock_guard<std::mutex> guard(peersMutex);
    InstalledPeers() = std::move(peers);
}

Peers CurrentPeers() {
    std::lock_guard<std::mutex> guard(peersMutex);
    return InstalledPeers();
}

std::string SpectralScanSettingsTime() {
    std::lock_guard<std::mutex> guard(spectralScanMutex);
    return DateTime::FormatIso(spectralScanSettingsTime);
}

void ApplySpectralScan(const Json::Value& value) {
    // Peers are copied so the callback runs with neither mutex held.
    Peers peers = CurrentPeers();
    if (peers.configureSpectralScan) peers.configureSpectralScan(AttributeObject(value));
    DateTime now;
    now.Now();
    // Microseconds are dropped so the stored time is whole seconds; the time is noted even when no
    // configureSpectralScan peer is installed.
    now.microseconds = 0;
    std::lock_guard<std::mutex> guard(spectralScanMutex);
    spectralScanSettingsTime = now;
}

}  // namespace OrrinClient
