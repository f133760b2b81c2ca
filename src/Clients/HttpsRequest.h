#pragma once
// JSON requests over HTTP or HTTPS with libcurl, used for the join server.
// One request at a time in the whole process (the HTTPS lock); every caller
// passes the one process-wide handle that start-up creates.

#include <curl/curl.h>
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One libcurl easy handle with a share handle for DNS and SSL-session data
// attached. Start-up creates one and passes Easy() to every HttpsRequest;
// Valid() is false when libcurl could not create the handles. Not copyable.
class HttpsHandle {
public:
    HttpsHandle();
    ~HttpsHandle();
    HttpsHandle(const HttpsHandle&) = delete;
    HttpsHandle& operator=(const HttpsHandle&) = delete;

    bool Valid() const { return easy_ != nullptr && share_ != nullptr; }
    CURL* Easy() const { return easy_; }

private:
    CURL* easy_;
    CURLSH* share_;
};

// Sends `body` to `url` and reads the answer. True when the server answered
// with status 200 or 201; false without a handle, on a transfer error (also a
// time-out), on any other status and on an exception, each logged at ERROR.
//
// - `body`: a JSON object; its members "stelvar_serial" (else the gateway
//   serial), "token" and "timestamp" travel as the headers X-API-SERIAL,
//   X-API-HASH and X-API-TIMESTAMP and are left out of the posted JSON. The
//   caller's value is not changed. A header value holding a line break makes
//   the call fail without sending.
// - `response`: set to null first; with `collect` and status 200 or 201, the
//   answer parsed as JSON (null when it is not JSON).
// - `method`: "GET" (no body), "PUT" or anything else (POST).
// - `timeoutMs`: 0 for no limit, else the most the call may take, counted from
//   the call (time spent waiting for the HTTPS lock included).
// - `timedOut`: may be null; else set to whether the call failed because
//   `timeoutMs` ran out.
//
// HTTPS peers are verified (certificate chain and host name) against the CA
// file /etc/ssl/certs/DigiCert_Global_Root_CA.pem of the platform. The handle
// is reset after every request, so options set on it beforehand apply to the
// next request only. Values of "AESKey" members are masked in the log.
bool HttpsRequest(CURL* handle, const std::string& url, const Json::Value& body, Json::Value& response,
                  bool collect, const std::string& method, uint64_t timeoutMs = 0, bool* timedOut = nullptr);

// libcurl's write callback: appends size × count bytes to the std::string at
// `text` and returns that number (0 when memory runs out, which fails the transfer).
size_t HttpsWriteCallback(char* data, size_t size, size_t count, void* text);

// Makes HttpsRequest (a POST with the answer collected) on the handle that
// `handle` gives at each request the transport of the remote join server
// exchange (Device/JoinServerExchange.h); a null handle fails the request.
// An empty `handle` uninstalls the transport.
void InstallJoinServerTransport(std::function<CURL*()> handle);
