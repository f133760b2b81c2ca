#pragma once
// JSON requests over HTTP or HTTPS with libcurl, used for the join server.
// HttpsRequest makes one request at a time in the whole process (the HTTPS
// lock) on the process-wide handle that start-up creates; the join server's
// client (Clients/JoinServerClient.h) runs its requests as HttpsTransfers on
// handles of its own.

#include <curl/curl.h>
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Clients/HostLookup.h"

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
// time-out), on any other status and on an exception, each logged at ERROR,
// and for an answer past HttpsAnswerBounds (Clients/AnswerBounds.h), logged
// at WARNING ("POST answer from [<url>] refused, larger than 1048576 bytes"):
// a transfer is stopped once it passes the size bound.
//
// - `body`: a JSON object; its members "stelvar_serial" (else the gateway
//   serial), "token" and "timestamp" travel as the headers X-API-SERIAL,
//   X-API-HASH and X-API-TIMESTAMP and are left out of the posted JSON. The
//   caller's value is not changed. A header value holding a line break makes
//   the call fail without sending.
// - `response`: set to null first; with `collect` and status 200 or 201, the
//   answer parsed as JSON (null when it is not JSON). Without `collect` the
//   answer is read within the same bound and dropped.
// - `method`: "GET" (no body), "PUT" or anything else (POST).
// - `timeoutMs`: 0 for no limit, else the most the call may take, counted from
//   the call (time spent waiting for the HTTPS lock included).
// - `timedOut`: may be null; else set to whether the call failed because
//   `timeoutMs` ran out.
// - `answerBytes`: may be null; else set to the bytes of the answer read (at
//   most the size bound).
//
// A host name in `url` is looked up on the process's lookup thread
// (Clients/HostLookup.h), waited for within `timeoutMs`; a failed lookup
// fails the call ("CURL call to Server failed - Couldn't resolve host name"),
// and a stop (the stop flag) ends the wait at once, false, logged at DEBUG.
// libcurl looks nothing up itself (HttpsTransfer).
//
// HTTPS peers are verified (certificate chain and host name) against the CA
// file /etc/ssl/certs/DigiCert_Global_Root_CA.pem of the platform. The handle
// is reset after every request, so options set on it beforehand apply to the
// next request only. The HTTPS lock is held while the request is sent and the
// answer read, not while the answer is parsed. Values of "AESKey" members are
// masked in the log.
bool HttpsRequest(CURL* handle, const std::string& url, const Json::Value& body, Json::Value& response,
                  bool collect, const std::string& method, uint64_t timeoutMs = 0, bool* timedOut = nullptr,
                  size_t* answerBytes = nullptr);

// An answer as libcurl hands it over: at most HttpsAnswerBounds.bytes are taken, and
// kept in `text` when `collect` is set.
struct HttpsAnswer {
    bool collect = true;
    std::string text;
    size_t bytes = 0;
    bool tooLarge = false;  // more came than the bound: the transfer was stopped
};

// libcurl's write callback: takes size × count bytes into the HttpsAnswer at
// `answer` and returns that number; returns 0, which makes libcurl fail the
// transfer, when they would pass the bound (`tooLarge` is then set) or
// memory runs out.
size_t HttpsWriteCallback(char* data, size_t size, size_t count, void* answer);

// Logs a request that failed before libcurl ran it as libcurl's own failure
// of `code` is logged: ERROR "CURL call to Server failed - <libcurl's text>".
void LogRequestFailure(CURLcode code);

// One request as HttpsRequest makes it, on a libcurl easy handle of the
// caller's: the header list, the posted text and the answer, which libcurl
// reads and writes while the transfer runs, so the object must outlive the
// transfer.
//
// libcurl starts no name lookup of its own for it: getaddrinfo cannot be
// stopped, and libcurl would leave each lookup its transfer gave up on
// running on a thread. The caller gives the addresses of the URL's host name
// (a CURLOPT_RESOLVE entry from Clients/HostLookup.h), which serve that host
// and port only. A redirect is followed only within the URL's host and port
// as written (IsSameHostAndPort): libcurl asks to look up every other host
// and port, and is refused, also for an address (a join server named by a
// name is never followed to an address, not even its own); the transfer then
// fails (WARNING "<method> redirect to [<url>] not followed, only the host
// and port of [<url>] are looked up", the redirect's URL escaped and cut as a
// peer's answer, Utilities/TextUtilities.h). Proxies named in the environment
// are not used. Prepare sets the handle up, the caller runs the transfer
// (curl_easy_perform, or a multi handle), Ended takes its result before the
// handle is reset or freed, and Read judges and parses the answer. Not
// copyable: the handle holds pointers into it.
class HttpsTransfer {
public:
    // `method` and `collect` as for HttpsRequest.
    HttpsTransfer(std::string url, std::string method, bool collect);
    ~HttpsTransfer();
    HttpsTransfer(const HttpsTransfer&) = delete;
    HttpsTransfer& operator=(const HttpsTransfer&) = delete;

    // Sets `handle` (new or reset) up to send `body`, as HttpsRequest does,
    // ended by libcurl after `timeoutMs` (0: no limit), connecting to the
    // addresses of `resolveEntry` (empty when the URL's host is an address).
    // False, logged, when a header value holds a line break: the request is
    // not to be sent. May throw std::bad_alloc.
    bool Prepare(CURL* handle, const Json::Value& body, uint64_t timeoutMs, const std::string& resolveEntry);
    // The transfer on `handle` ended with `result`.
    void Ended(CURL* handle, CURLcode result);
    // HttpsRequest's result for the ended transfer, with its log lines:
    // `response` the answer parsed (null when it is not JSON or was not
    // read), `timedOut` whether libcurl ended it for its time.
    bool Read(Json::Value& response, bool& timedOut) const;
    // The bytes of the answer read (at most the size bound).
    size_t AnswerBytes() const { return answer_.bytes; }

private:
    void AddHeader(const std::string& line);
    // libcurl's call before a lookup of its own, for a host and port its
    // cache does not hold: refused (non-zero) unless they are the URL's own,
    // written as an address.
    static int RefuseLookup(void* resolver, void* reserved, void* transfer);

    std::string url_;
    // The host and port of url_, when libcurl finds one in it.
    UrlHost serverHost_;
    bool serverHostRead_ = false;
    std::string method_;
    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
    curl_slist* resolve_ = nullptr;
    // The URL whose host libcurl was refused to look up.
    bool lookupRefused_ = false;
    std::string refusedUrl_;
    std::string posted_;
    HttpsAnswer answer_;
    CURLcode result_ = CURLE_OK;
    long status_ = 0;
};
