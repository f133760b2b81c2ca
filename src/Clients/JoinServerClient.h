#pragma once
// The remote join server's requests on a thread of their own: each POST is a
// transfer of its own on libcurl's multi interface, so that the exchanges in
// flight (at most the join road's bound) run at once, none waits for another,
// and none holds a thread that serves the gateway. libcurl ends each transfer
// by its time; the thread then reads the answer as HttpsRequest does and
// hands it to the exchange, whose work on it (the join's writes and its
// accept) runs on this thread too.
//
// A join server named by a host name is reached at the addresses of a
// lookup on the lookup thread (Clients/HostLookup.h), one at a time, shared
// by the requests that wait for it; libcurl looks nothing up itself. A
// request waiting for the lookup ends by its own time (TimedOut), one whose
// lookup failed at once (Failed). A lookup that outlives every request that
// waited for it keeps the last one's `answered`, and so that exchange's place
// in the bound (Device/JoinServerExchange.h), until it ends: lookups count
// with the exchanges.
//
// The thread starts with the first request and ends once the stop flag is
// set or the client is destroyed: its transfers and waits are then dropped
// whole (connections closed, no answer handed on, places given back). It
// counts as a running thread (NetworkServer/WorkerThreads.h) for its whole
// run, so the closing waits for it, and it sees the stop flag at once,
// however long a join server or a name server takes.
//
// Threads: Post from any thread; the rest is the client's own thread.

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "Clients/HostLookup.h"
#include "Device/JoinServerExchange.h"
#include "Utilities/WakeEvent.h"

class JoinServerClient {
public:
    // `lookup` must outlive the client.
    explicit JoinServerClient(HostLookup& lookup = ProcessHostLookup()) : lookup_(lookup) {}
    // Ends the thread and waits for it: the transfers running are dropped.
    ~JoinServerClient();
    JoinServerClient(const JoinServerClient&) = delete;
    JoinServerClient& operator=(const JoinServerClient&) = delete;

    // The transport of the exchange (Device/JoinServerExchange.h): starts the
    // POST and returns at once. False, logged, when the thread cannot run
    // (it could not be started, or the stop flag is set).
    bool Post(const std::string& url, const Json::Value& request, uint64_t timeoutMs, JoinServerAnswered answered);

    // A request as posted; it ends at `deadlineMs` (MonotonicMs()).
    struct Request {
        std::string url;
        Json::Value body;
        uint64_t deadlineMs;
        JoinServerAnswered answered;
    };

private:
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
    // Shared with the lookups the thread waits for, which signal it as they end.
    const std::shared_ptr<WakeEvent> wake_ = std::make_shared<WakeEvent>();
    HostLookup& lookup_;
};

// Makes a new client on `lookup` the transport of the remote join server
// exchange; SetJoinServerTransport(nullptr) ends it.
void InstallJoinServerClient(HostLookup& lookup = ProcessHostLookup());
