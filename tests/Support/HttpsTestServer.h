#pragma once
// An HTTP or HTTPS server of the test's own on 127.0.0.1 at a port the system
// picks: a small Python server started by the constructor and stopped by the
// destructor. For HTTPS it gets a certificate for 127.0.0.1 signed by a fresh
// CA made with openssl (CaPem()). Every request is recorded and answered by the
// handler, which runs on a thread of its own while the client waits, so that
// requests in flight together are answered each in its time.

#include <sys/types.h>

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support/TempDir.h"

class HttpsTestServer {
public:
    struct Options {
        bool tls = true;
        // The subjectAltName of the server certificate.
        std::string subjectAltName = "IP:127.0.0.1";
    };

    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::map<std::string, std::string> headers;  // names in lower case

        // The header's value; empty when absent.
        std::string Header(const std::string& name) const;
        // The body parsed as JSON (null when it is not JSON).
        Json::Value Json() const;
    };

    struct Answer {
        Answer() = default;
        Answer(int status, std::string body, std::map<std::string, std::string> headers = {})
            : status(status), body(std::move(body)), headers(std::move(headers)) {}
        // `head`, then `repeated` `repeats` times, then `tail`: large answers
        // are made so by the server process, not passed to it.
        static Answer Repeated(int status, std::string head, std::string repeated, uint32_t repeats,
                               std::string tail) {
            Answer answer(status, std::move(head));
            answer.repeated = std::move(repeated);
            answer.repeats = repeats;
            answer.tail = std::move(tail);
            return answer;
        }

        int status = 200;
        std::string body = "{}";
        std::map<std::string, std::string> headers;
        // Sent after `body`.
        std::string repeated;
        uint32_t repeats = 0;
        std::string tail;
    };

    using Handler = std::function<Answer(const Request&)>;

    HttpsTestServer() : HttpsTestServer(Options()) {}
    explicit HttpsTestServer(const Options& options);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    uint16_t Port() const { return port_; }
    // "https://127.0.0.1:<port>" (or "http://...") followed by `path`.
    std::string Url(const std::string& path) const;
    // The PEM text of the CA that signed the server certificate.
    const std::string& CaPem() const { return caPem_; }

    // Replaces the handler; the default answers 200 with "{}".
    void SetHandler(Handler handler);
    // The requests answered so far, oldest first.
    std::vector<Request> Requests() const;

private:
    void Stop();
    void Reply(const Json::Value& id, const Answer& answer);
    void MakeCertificates(const std::string& subjectAltName);

    TempDir folder_;
    bool tls_;
    std::string caPem_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
    std::thread thread_;
    // One thread per request answered.
    std::vector<std::thread> answering_;
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<Request> requests_;
};

// Makes a fresh CA certificate (PEM text) in `folder`; for tests that need a CA
// that signed nothing.
std::string MakeUnrelatedCaPem(const TempDir& folder);
