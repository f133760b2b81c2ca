#pragma once
// Host names looked up for libcurl's transfers on one thread of our own.
// getaddrinfo cannot be stopped: libcurl runs each lookup on a thread of its
// own and leaves it running when its transfer gives up first, for as long as
// the name server takes (a minute and more when it never answers), one thread
// for every transfer. Here one lookup runs at a time, however many transfers
// wait for it. The addresses it found are kept for HostAddressLifetimeMs from
// its end and reach libcurl as a CURLOPT_RESOLVE entry (HttpsTransfer, which
// refuses every lookup of libcurl's own), so TLS still checks the host name.
// A lookup that found no address is not kept: the next transfer to the host
// starts another; its failure is said once (WARNING "Name lookup of [<host>]
// failed: <reason>") by the first that sees it.
//
// The lookup thread is no worker thread (NetworkServer/WorkerThreads.h):
// nothing waits for it to end, the closing neither. It touches only the
// lookups it runs and the state it shares with its HostLookup, which it
// co-owns, and logs nothing, so it may outlive both and the process's
// static objects.
//
// Threads: any thread may use a HostLookup and its NameLookups.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/WakeEvent.h"

// How long the addresses of a lookup are used: a host's changed address is
// taken by the first transfer this long after the lookup before.
constexpr uint64_t HostAddressLifetimeMs = 60000;
// The most addresses kept of one lookup; a name server may give hundreds.
constexpr size_t HostAddressesTaken = 8;

// What a lookup found: addresses as text (IPv4 dotted, IPv6 without
// brackets), or none and the reason.
struct HostAddresses {
    std::vector<std::string> addresses;
    std::string failure;
};

// Looks `host` up; runs on the lookup thread. May block for as long as the
// name server takes.
using HostResolver = std::function<HostAddresses(const std::string& host)>;
// getaddrinfo: the system's resolver, as its configuration (resolv.conf) says.
HostAddresses ResolveWithSystem(const std::string& host);

// The host of a URL as libcurl reads it, and the port it connects to.
// `numeric` when the host is an IPv4 or IPv6 address, which libcurl takes as
// it is, without a lookup.
struct UrlHost {
    std::string name;
    uint16_t port = 0;
    bool numeric = false;
};
// False when libcurl would find no host in `url` (it then fails the transfer
// itself, without a lookup).
bool HostOfUrl(const std::string& url, UrlHost& host);
// Whether two URLs' hosts are one and the same as written, at the same port:
// two names equal but for case, or two addresses of the same family and
// bytes (so 127.0.0.1 is 127.0.0.1 only, never a name that has that address).
bool IsSameHostAndPort(const UrlHost& a, const UrlHost& b);

// One lookup of a host name, shared by whatever waits for it, ended once by
// the lookup thread.
class NameLookup {
public:
    explicit NameLookup(std::string host) : host_(std::move(host)) {}
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    const std::string& Host() const { return host_; }
    bool Ended() const;
    // Once ended: the addresses found (none when it failed) and, on
    // MonotonicMs(), when it ended.
    HostAddresses Result() const;
    uint64_t EndedAtMs() const;
    // libcurl's CURLOPT_RESOLVE entry giving the addresses for `port`:
    // "<host>:<port>:<address>,..." with IPv6 addresses in brackets; empty
    // while the lookup runs and when it found none.
    std::string ResolveEntry(uint16_t port) const;
    // Logs the failure (WARNING) the first time any caller asks.
    void SayFailureOnce();
    // Signals `wake` once the lookup has ended; at once when it has.
    void WakeOnEnd(const std::shared_ptr<WakeEvent>& wake);

    // The lookup thread's: the result, at `nowMs`.
    void End(HostAddresses result, uint64_t nowMs);

private:
    const std::string host_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    HostAddresses result_;
    uint64_t endedAtMs_ = 0;
    bool failureSaid_ = false;
    std::vector<std::shared_ptr<WakeEvent>> wakes_;
};

class HostLookup {
public:
    explicit HostLookup(HostResolver resolver = ResolveWithSystem);
    // A lookup still running goes on and ends by itself.
    ~HostLookup() = default;
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // The lookup of `host` for a transfer that wants to connect now: the last
    // one while it runs or waits to, or when it found addresses less than
    // HostAddressLifetimeMs ago; else a new one, started at once or, while
    // another host's lookup runs, after it. Never null: a lookup whose
    // thread could not start has ended without addresses. An ended failure
    // that no caller said is said here before it is replaced. May throw
    // std::bad_alloc.
    std::shared_ptr<NameLookup> Find(const std::string& host);

private:
    struct Shared;
    static void* RunLookups(void* shared);
    std::shared_ptr<Shared> shared_;
};

// The process's lookup, on the system's resolver: the join server's client
// and HttpsRequest share it, so that one lookup runs at a time in the process.
HostLookup& ProcessHostLookup();
