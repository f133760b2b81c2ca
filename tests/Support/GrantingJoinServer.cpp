/*
 * Test join server. JoinRequest counts DevNonces per DevEUI under the mutex and builds requests
 * through LorawanReference. Grant runs as the HttpsTestServer handler: it reads the DevEUI out of
 * the incoming PHYPayload, takes the last DevNonce counted for it, builds the accept with Granted,
 * and records which device number the accept belongs to. DeviceOfAccept looks up those records. A
 * device's nonce only matches if its JoinRequest came before the request reached Grant.
 */
#include "Support/GrantingJoinServer.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Support/LorawanReference.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"

namespace {

const char* const AppKey = "2b3f4c92420bce57e3989dce43c2c7c5";
const char* const JoinEui = "70b3d57ed0000001";
const char* const DevEuiPrefix = "00800000";

// Accepts are stored and looked up in lower case, so hex in either case matches.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The DevEUI of a join request's PHYPayload (hex): bytes 9 to 16, least
// significant first.
std::string DevEuiOf(const std::string& phyPayload) {
    std::string eui;
    // A payload needs at least 34 hex digits for its DevEUI, otherwise the result is empty. Each
    // byte is prepended, which turns the least-significant-first bytes into the usual
    // most-significant-first text.
    for (size_t byte = 0; byte < 8 && phyPayload.size() >= 34; ++byte) eui = phyPayload.substr(18 + 2 * byte, 2) + eui;
    return Lower(eui);
}

}  // namespace

GrantingJoinServer::GrantingJoinServer(HttpsTestServer& server) {
    server.SetHandler([this](const HttpsTestServer::Request& request) { return Grant(request); });
}

std::string GrantingJoinServer::DevEui(uint32_t number) {
    char text[9];
    // For example, number 5 gives "00000005", so DevEui(5) is "0080000000000005".
    std::snprintf(text, sizeof text, "%08x", number);
    return DevEuiPrefix + std::string(text);
}

std::string GrantingJoinServer::JoinRequest(uint32_t number) {
    const std::string devEui = DevEui(number);
    uint16_t devNonce;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The map's value starts at 0, so a device's first request uses DevNonce 1. The count
        // wraps to 0 after 65535.
        devNonce = ++devNonces_[devEui];
    }
    return LorawanReference::JoinRequest(AppKey, JoinEui, devEui, devNonce);
}

int64_t GrantingJoinServer::DeviceOfAccept(const std::string& phyPayload) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = accepted_.find(Lower(phyPayload));
    // Lookup is by lower-cased hex, and an unknown accept gives -1.
    return found == accepted_.end() ? -1 : found->second;
}

HttpsTestServer::Answer GrantingJoinServer::Grant(const HttpsTestServer::Request& request) {
    const Json::Value body = request.Json();
    // The request of start-up has no PHYPayload and gets a default-constructed Answer.
    if (!body.isMember("PHYPayload")) return HttpsTestServer::Answer();
    const std::string devEui = DevEuiOf(body["PHYPayload"].asString());
    uint16_t devNonce;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A DevEUI never used by JoinRequest is inserted with 0, so the accept is built with
        // DevNonce 0.
        devNonce = devNonces_[devEui];
    }
    std::string phyPayload;
    HttpsTestServer::Answer answer =
        Granted(static_cast<uint32_t>(HexToInteger(body["DevAddr"].asString(), 4)), devNonce, phyPayload);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The device number is read back from the last 8 hex digits of the DevEUI, the part DevEui
        // formatted from it.
        accepted_[Lower(phyPayload)] = static_cast<uint32_t>(std::stoul(devEui.substr(8), nullptr, 16));
    }
    return answer;
}

HttpsTestServer::Answer GrantingJoinServer::Granted(uint32_t devAddr, uint16_t devNonce, std::string& phyPayload) {
    const LorawanReference::BuiltJoinAccept accept =
        LorawanReference::BuildJoinAccept(AppKey, 0x123456, 0x13, devAddr, 0, 1, std::string(), devNonce);
    phyPayload = accept.phyPayload;
    // The session keys come back as hex in the answer beside the accept, each under an AESKey
    // member.
    Json::Value answer;
    answer["Result"]["ResultCode"] = "Success";
    answer["PHYPayload"] = accept.phyPayload;
    answer["NwkSKey"]["AESKey"] = accept.nwkSKey;
    answer["AppSKey"]["AESKey"] = accept.appSKey;
    return HttpsTestServer::Answer(200, CompactJsonText(answer));
}
