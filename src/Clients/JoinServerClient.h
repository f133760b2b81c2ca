#pragma once
// The remote join server's requests on a thread of their own: each POST is a
// transfer of its own on libcurl's multi interface, so that the exchanges in
// flight (at most the join road's bound) run at once, none waits for another,
// and none holds a thread that serves the gateway. libcurl ends each transfer
// by its time; the thread then reads the answer as HttpsRequest does and
// hands it to the exchange, whose work on it (the join's writes and its
// accept) runs on this thread too.
//
// The thread starts with the first request and ends once the stop flag is
// set or the client is destroyed: its transfers are then dropped whole
// (connections closed, no answer handed on). It counts as a running thread
// (NetworkServer/WorkerThreads.h) for its whole run, so the closing waits
// for it, and it sees the stop flag at once, however long a join server
// takes. A name lookup still running when a transfer ends is not waited for.
//
// Threads: Post from any thread; the rest is the client's own thread.

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "Device/JoinServerExchange.h"
#include "Utilities/WakeEvent.h"

class JoinServerClient {
public:
    JoinServerClient() = default;
    // Ends the thread and waits for it: the transfers running are dropped.
    ~JoinServerClient();
    JoinServerClient(const JoinServerClient&) = delete;
    JoinServerClient& operator=(const JoinServerClient&) = delete;

    // The transport of the exchange (Device/JoinServerExchange.h): starts the
    // POST and returns at once. False, logged, when the thread cannot run
    // (it could not be started, or the stop flag is set).
    bool Post(const std::string& url, const Json::Value& request, uint64_t timeoutMs, JoinServerAnswered answered);

private:
    struct Request {
        std::string url;
        Json::Value body;
        uint64_t timeoutMs;
        JoinServerAnswered answered;
    };
    static void* Run(void* client);
    void Serve();
    // Moves the requests posted since the last look into `taken`, oldest
    // first; false once the client is to end.
    bool TakePosted(std::deque<Request>& taken);
    void MarkEnded();

    std::mutex mutex_;
    std::condition_variable stateChanged_;
    std::deque<Request> posted_;
    enum class State : uint8_t { NotStarted, Running, Ending, Ended } state_ = State::NotStarted;
    WakeEvent wake_;
};

// Makes a new client the transport of the remote join server exchange;
// SetJoinServerTransport(nullptr) ends it.
void InstallJoinServerClient();
