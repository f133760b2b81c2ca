#pragma once
// A join server of the test's own on an HttpsTestServer that grants every
// join request of the devices it makes (one AppKey, one JoinEUI): it answers
// a JoinReq with the join accept the LoRaWAN reference builds for the
// request's DevAddr and DevNonce (Support/LorawanReference.h), and keeps
// each accept, so that a test can tell which device a downlink accepts. The
// empty request of start-up gets "{}". Any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Support/HttpsTestServer.h"

class GrantingJoinServer {
public:
    // Becomes `server`'s handler; `server` must outlive it.
    explicit GrantingJoinServer(HttpsTestServer& server);
    GrantingJoinServer(const GrantingJoinServer&) = delete;
    GrantingJoinServer& operator=(const GrantingJoinServer&) = delete;

    // The DevEUI of device `number` (16 hex digits).
    static std::string DevEui(uint32_t number);
    // A join request (PHYPayload, hex) of device `number` with its next DevNonce.
    std::string JoinRequest(uint32_t number);
    // The number of the device whose accept `phyPayload` (hex) is; -1 for none.
    int64_t DeviceOfAccept(const std::string& phyPayload) const;

    // The answer the server's handler gives `request`: a grant, or "{}" for
    // a request without a PHYPayload. For a handler of the test's own that
    // answers some requests otherwise.
    HttpsTestServer::Answer Grant(const HttpsTestServer::Request& request);

    // The answer that grants a join request of this server's AppKey and
    // JoinEUI asking for `devAddr`, sent with `devNonce`; `phyPayload` gets
    // its accept (hex).
    static HttpsTestServer::Answer Granted(uint32_t devAddr, uint16_t devNonce, std::string& phyPayload);

private:
    mutable std::mutex mutex_;
    std::map<std::string, uint16_t> devNonces_;  // by DevEUI
    std::map<std::string, uint32_t> accepted_;   // device numbers by accept (hex)
};
