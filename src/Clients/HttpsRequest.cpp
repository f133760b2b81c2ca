#include "Clients/HttpsRequest.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>

#include "Clients/AnswerBounds.h"
#include "Clients/HostLookup.h"
#include "NetworkServer/StopFlag.h"
#include "Utilities/HeapGivenBack.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

namespace {

const char* const CaFile = "/etc/ssl/certs/DigiCert_Global_Root_CA.pem";

std::mutex& HttpsLock() {
    static std::mutex lock;
    return lock;
}

// Resets the handle when the request ends, however it ends.
struct HandleReset {
    CURL* handle;
    ~HandleReset() { curl_easy_reset(handle); }
};

// A copy of `value` with the values of its "AESKey" members (at any depth)
// replaced, for the log.
Json::Value WithoutKeys(const Json::Value& value) {
    Json::Value copy = value;
    if (copy.isObject()) {
        for (const std::string& name : copy.getMemberNames())
            copy[name] = name == "AESKey" ? Json::Value("********") : WithoutKeys(copy[name]);
    } else if (copy.isArray()) {
        for (Json::ArrayIndex i = 0; i < copy.size(); ++i) copy[i] = WithoutKeys(copy[i]);
    }
    return copy;
}

// The answer text for one log line, escaped and cut (LogSafeText), so that no
// byte of the peer's makes or fakes a line: masked when it is JSON, else as
// received; one past the bounds is not parsed and shown only by its size, as
// its keys could not be masked.
std::string AnswerForLog(const std::string& text) {
    if (!AnswerRefusal(text, HttpsAnswerBounds).empty()) return std::to_string(text.size()) + " bytes, not shown";
    Json::Value parsed;
    if (text.empty() || !ParseJsonText(text, parsed)) return LogSafeText(text, PeerAnswerLogLimit);
    return LogSafeText(CompactJsonText(WithoutKeys(parsed)), PeerAnswerLogLimit);
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Takes `member` out of `body` as text; false when it is absent.
bool TakeMember(Json::Value& body, const char* member, std::string& out) {
    if (!body.isObject() || !body.isMember(member)) return false;
    out = body[member].asString();
    body.removeMember(member);
    return true;
}

// How a transfer ended: libcurl's result, the answer's status and the URL
// whose host libcurl was refused to look up (empty when none was).
struct Transfer {
    CURLcode result = CURLE_OK;
    long status = 0;
    const std::string* refusedUrl = nullptr;
};

// Judges and parses the answer read; the result of HttpsRequest.
bool ReadAnswer(const Transfer& transfer, const HttpsAnswer& answer, const std::string& url, const std::string& method,
                Json::Value& response, bool& timedOut) {
    if (transfer.refusedUrl != nullptr) {
        LOG_WARNING("%s redirect to [%s] not followed, only the host and port of [%s] are looked up", method.c_str(),
                    LogSafeText(*transfer.refusedUrl, PeerAnswerLogLimit).c_str(), url.c_str());
        return false;
    }
    if (answer.tooLarge) {
        LOG_WARNING("%s answer from [%s] refused, larger than %u bytes", method.c_str(), url.c_str(),
                    static_cast<uint32_t>(HttpsAnswerBounds.bytes));
        return false;
    }
    if (transfer.result != CURLE_OK) {
        timedOut = transfer.result == CURLE_OPERATION_TIMEDOUT;
        LogRequestFailure(transfer.result);
        return false;
    }
    const int status = static_cast<int>(transfer.status);
    if (status != 200 && status != 201) {
        LOG_ERROR("%s failed CODE:%d BODY:[%s]", method.c_str(), status, AnswerForLog(answer.text).c_str());
        return false;
    }
    // Text nested too deep is no JSON to the reader below, however dense.
    const bool withinNesting = JsonNestingWithinLimit(answer.text.data(), answer.text.size());
    const std::string refusal = withinNesting ? AnswerRefusal(answer.text, HttpsAnswerBounds) : std::string();
    if (!refusal.empty()) {
        LOG_WARNING("%s answer from [%s] of %u bytes refused, %s", method.c_str(), url.c_str(),
                    static_cast<uint32_t>(answer.text.size()), refusal.c_str());
        return false;
    }
    Json::Value parsed;
    const JsonTextOutcome outcome = ReadJsonText(answer.text, parsed);
    if (outcome != JsonTextOutcome::Parsed) {
        LOG_TRACE("%s code: %d Unable parse text as JSON%s [%s]", method.c_str(), status,
                  JsonDepthNote(outcome).c_str(), LogSafeText(answer.text, PeerAnswerLogLimit).c_str());
        return true;
    }
    response.swap(parsed);
    LOG_TRACE("%s code: %d response:[%s]", method.c_str(), status,
              LogSafeText(CompactJsonText(WithoutKeys(response)), PeerAnswerLogLimit).c_str());
    return true;
}

// The CURLOPT_RESOLVE entry of the URL's host name, looked up on the
// process's lookup thread within `timeoutMs` from `calledAt` (0: no limit);
// empty when the host is an address or libcurl finds none. False, logged,
// when the lookup failed or did not end in time (`timedOut`) or before the
// stop flag.
bool AwaitAddresses(const std::string& url, uint64_t calledAt, uint64_t timeoutMs, std::string& entry,
                    bool& timedOut) {
    UrlHost host;
    if (!HostOfUrl(url, host) || host.numeric) return true;
    const std::shared_ptr<NameLookup> lookup = ProcessHostLookup().Find(host.name);
    const auto ended = std::make_shared<WakeEvent>();
    lookup->WakeOnEnd(ended);
    while (!lookup->Ended()) {
        if (StopFlag.load()) {
            LOG_DEBUG("Request to [%s] given up at the stop, its host name still looked up", url.c_str());
            return false;
        }
        int32_t waitMs = -1;
        if (timeoutMs != 0) {
            const uint64_t waited = MonotonicMs() - calledAt;
            if (waited >= timeoutMs) {
                timedOut = true;
                LogRequestFailure(CURLE_OPERATION_TIMEDOUT);
                return false;
            }
            waitMs = static_cast<int32_t>(std::min<uint64_t>(timeoutMs - waited, INT32_MAX));
        }
        WaitReadable({ended->Descriptor(), StopFlag.Descriptor()}, waitMs);
    }
    entry = lookup->ResolveEntry(host.port);
    if (!entry.empty()) return true;
    lookup->SayFailureOnce();
    LogRequestFailure(CURLE_COULDNT_RESOLVE_HOST);
    return false;
}

}  // namespace

void LogRequestFailure(CURLcode code) { LOG_ERROR("CURL call to Server failed - %s", curl_easy_strerror(code)); }

HttpsHandle::HttpsHandle() : easy_(curl_easy_init()), share_(curl_share_init()) {
    if (share_ != nullptr) {
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (easy_ != nullptr && share_ != nullptr) curl_easy_setopt(easy_, CURLOPT_SHARE, share_);
}

HttpsHandle::~HttpsHandle() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (share_ != nullptr) curl_share_cleanup(share_);
}

size_t HttpsWriteCallback(char* data, size_t size, size_t count, void* answer) {
    HttpsAnswer& read = *static_cast<HttpsAnswer*>(answer);
    const size_t length = size * count;
    if (length > HttpsAnswerBounds.bytes - read.bytes) {
        read.tooLarge = true;
        return 0;
    }
    if (read.collect) {
        try {
            read.text.append(data, length);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    read.bytes += length;
    return length;
}

HttpsTransfer::HttpsTransfer(std::string url, std::string method, bool collect)
    : url_(std::move(url)), method_(std::move(method)) {
    answer_.collect = collect;
}

HttpsTransfer::~HttpsTransfer() {
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
}

int HttpsTransfer::RefuseLookup(void*, void*, void* transfer) {
    HttpsTransfer& self = *static_cast<HttpsTransfer*>(transfer);
    char* url = nullptr;
    curl_easy_getinfo(self.handle_, CURLINFO_EFFECTIVE_URL, &url);
    UrlHost host;
    try {
        if (url != nullptr && self.serverHostRead_ && HostOfUrl(url, host) && host.numeric &&
            IsSameHostAndPort(host, self.serverHost_)) {
            return 0;
        }
        self.refusedUrl_ = url != nullptr ? url : "";
    } catch (const std::bad_alloc&) {
        // Refused all the same, unnamed.
    }
    self.lookupRefused_ = true;
    return 1;
}

void HttpsTransfer::AddHeader(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    headers_ = grown;
}

bool HttpsTransfer::Prepare(CURL* handle, const Json::Value& body, uint64_t timeoutMs,
                            const std::string& resolveEntry) {
    Json::Value payload = body;
    std::string serial = GatewaySerial;
    TakeMember(payload, "stelvar_serial", serial);
    std::string token;
    std::string timestamp;
    bool hasToken = TakeMember(payload, "token", token);
    bool hasTimestamp = TakeMember(payload, "timestamp", timestamp);
    if (HasLineBreak(serial) || HasLineBreak(token) || HasLineBreak(timestamp)) {
        LOG_ERROR("CURL call to Server failed - %s", "header value holds a line break");
        return false;
    }

    AddHeader("Accept: application/json");
    AddHeader("Content-Type: application/json");
    AddHeader("charsets: utf-8");
    AddHeader("X-API-SERIAL: " + serial);
    if (hasToken) AddHeader("X-API-HASH: " + token);
    if (hasTimestamp) AddHeader("X-API-TIMESTAMP: " + timestamp);
    LOG_TRACE("Server URL: [%s]", url_.c_str());

    serverHostRead_ = HostOfUrl(url_, serverHost_);
    std::string caFile = PlatformPaths::Resolve(CaFile);
    curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Every answer is read within the bound, also one that is not collected.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, HttpsWriteCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_);
    // Peers are always verified; HTTPS URLs against the platform's CA file.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (url_.find("https:") != std::string::npos) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    if (timeoutMs != 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    handle_ = handle;
    if (!resolveEntry.empty()) {
        resolve_ = curl_slist_append(nullptr, resolveEntry.c_str());
        if (resolve_ == nullptr) throw std::bad_alloc();
        curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve_);
    }
    curl_easy_setopt(handle, CURLOPT_RESOLVER_START_FUNCTION, &HttpsTransfer::RefuseLookup);
    curl_easy_setopt(handle, CURLOPT_RESOLVER_START_DATA, this);
    // A proxy's name would be looked up by libcurl: none is used.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");

    posted_ = CompactJsonText(payload);
    LOG_TRACE("request body: %s", posted_.c_str());
    if (method_ == "PUT") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, posted_.c_str());
    } else if (method_ != "GET") {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, posted_.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    return true;
}

void HttpsTransfer::Ended(CURL* handle, CURLcode result) {
    result_ = result;
    if (result == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status_);
}

bool HttpsTransfer::Read(Json::Value& response, bool& timedOut) const {
    response = Json::Value();
    timedOut = false;
    Transfer transfer;
    transfer.result = result_;
    transfer.status = status_;
    if (lookupRefused_) transfer.refusedUrl = &refusedUrl_;
    return ReadAnswer(transfer, answer_, url_, method_, response, timedOut);
}

bool HttpsRequest(CURL* handle, const std::string& url, const Json::Value& body, Json::Value& response,
                  bool collect, const std::string& method, uint64_t timeoutMs, bool* timedOut, size_t* answerBytes) {
    response = Json::Value();
    bool unread = false;
    bool& ranOut = timedOut != nullptr ? *timedOut : unread;
    ranOut = false;
    size_t uncounted = 0;
    size_t& bytesRead = answerBytes != nullptr ? *answerBytes : uncounted;
    bytesRead = 0;
    if (handle == nullptr) return false;
    uint64_t calledAt = MonotonicMs();
    try {
        std::string addresses;
        if (!AwaitAddresses(url, calledAt, timeoutMs, addresses, ranOut)) return false;
        // Runs once the answer's text and what its parse left are freed.
        HeapGivenBack givenBack(0);
        HttpsTransfer transfer(url, method, collect);
        {
            std::lock_guard<std::mutex> guard(HttpsLock());
            HandleReset reset{handle};
            if (timeoutMs != 0) {
                uint64_t waited = MonotonicMs() - calledAt;
                if (waited >= timeoutMs) {
                    ranOut = true;
                    LogRequestFailure(CURLE_OPERATION_TIMEDOUT);
                    return false;
                }
                timeoutMs -= waited;
            }
            if (!transfer.Prepare(handle, body, timeoutMs, addresses)) return false;
            // The shared handle keeps no connection open between its requests.
            curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
            transfer.Ended(handle, curl_easy_perform(handle));
        }
        bytesRead = transfer.AnswerBytes();
        givenBack.SetAnswerBytes(bytesRead);
        return transfer.Read(response, ranOut);
    } catch (const std::exception& error) {
        LOG_ERROR("Exception caught during CURL call to [%s]", url.c_str());
        LOG_DEBUG("CURL call exception: %s", error.what());
        response = Json::Value();
        return false;
    }
}
