/*
 * Looks up host names one at a time on a single detached thread and parses and compares URL hosts
 * through libcurl. Find keeps the last NameLookup of each host in a map and queues new ones,
 * starting the thread when none runs. RunLookups runs the queue's front without the lock, ends it
 * (which wakes its waiters) and only then pops it, so the front is always the lookup running.
 * Ended lookups that found nothing or have aged past HostAddressLifetimeMs leave the map at the
 * next Find, which says their failure once. The thread co-owns Shared through a heap-held
 * shared_ptr, so it can outlive its HostLookup.
 */
#include "Clients/HostLookup.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <utility>

#include "Utilities/Thread.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// getaddrinfo runs the C library's name services, whose buffers on the stack
// take tens of KB; more than a server thread's stack.
constexpr uint32_t LookupThreadStackSize = 128 * 1024;

// The unsigned subtraction needs nowMs on the same monotonic clock as EndedAtMs, and the lookup
// must have ended. Ended at 1000: still fresh at 60999 (59999 < 60000), no longer fresh at 61000.
bool IsFresh(const NameLookup& lookup, uint64_t nowMs) {
    return !lookup.Result().addresses.empty() && nowMs - lookup.EndedAtMs() < HostAddressLifetimeMs;
}

// An IPv4 or IPv6 address (in brackets or not) as its family and bytes;
// family 0 for a name.
struct AddressBytes {
    int family = 0;
    unsigned char bytes[sizeof(in6_addr)] = {};
};

// IPv4 is tried on the text as given. For IPv6 the brackets are stripped only when both are there
// around something, so "[::1]" is read as "::1". "[]" is tried as it stands and fails, giving
// family 0.
AddressBytes AddressOf(const std::string& host) {
    AddressBytes address;
    if (inet_pton(AF_INET, host.c_str(), address.bytes) == 1) {
        address.family = AF_INET;
        return address;
    }
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string inner = bracketed ? host.substr(1, host.size() - 2) : host;
    if (inet_pton(AF_INET6, inner.c_str(), address.bytes) == 1) address.family = AF_INET6;
    return address;
}

bool IsAddress(const std::string& host) { return AddressOf(host).family != 0; }

// The address of one getaddrinfo entry as text; empty for another family.
std::string AddressText(const addrinfo& entry) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (entry.ai_family == AF_INET)
        address = &reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr;
    else if (entry.ai_family == AF_INET6)
        address = &reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr;
    // Entries of another family, or ones inet_ntop cannot write, come back empty, and the caller
    // skips them.
    if (address == nullptr || inet_ntop(entry.ai_family, address, text, sizeof text) == nullptr) return std::string();
    return text;
}

}  // namespace

HostAddresses ResolveWithSystem(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // SOCK_STREAM keeps getaddrinfo from repeating each address once for every socket type.
    const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    HostAddresses addresses;
    if (result != 0) {
        // With EAI_SYSTEM the reason is in errno, not in gai_strerror.
        addresses.failure = result == EAI_SYSTEM ? std::generic_category().message(errno) : gai_strerror(result);
        return addresses;
    }
    // The loop stops at HostAddressesTaken distinct addresses and drops repeats. freeaddrinfo
    // still frees the whole list.
    for (const addrinfo* entry = found; entry != nullptr && addresses.addresses.size() < HostAddressesTaken;
         entry = entry->ai_next) {
        const std::string text = AddressText(*entry);
        auto& taken = addresses.addresses;
        if (!text.empty() && std::find(taken.begin(), taken.end(), text) == taken.end()) taken.push_back(text);
    }
    freeaddrinfo(found);
    // Success without a usable address counts as failure, so an empty address list always comes
    // with a failure text.
    if (addresses.addresses.empty()) addresses.failure = "no address";
    return addresses;
}

bool HostOfUrl(const std::string& url, UrlHost& host) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    char* name = nullptr;
    char* port = nullptr;
    unsigned int hostFlags = 0;
#ifdef CURLU_PUNYCODE
    // An international name as libcurl looks it up.
    hostFlags = CURLU_PUNYCODE;
#endif
    const bool read = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
                      curl_url_get(parsed, CURLUPART_HOST, &name, hostFlags) == CURLUE_OK &&
                      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (read) {
        host.name = name;
        host.port = static_cast<uint16_t>(std::strtoul(port, nullptr, 10));
        host.numeric = IsAddress(host.name);
    }
    curl_free(name);
    curl_free(port);
    curl_url_cleanup(parsed);
    // A URL whose host reads as empty counts as having no host.
    return read && !host.name.empty();
}

bool IsSameHostAndPort(const UrlHost& a, const UrlHost& b) {
    // A name never equals an address, even one it resolves to.
    if (a.port != b.port || a.numeric != b.numeric) return false;
    if (!a.numeric) {
        return a.name.size() == b.name.size() &&
               std::equal(a.name.begin(), a.name.end(), b.name.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    }
    // Addresses are compared by bytes, so "::1" and "0:0::1" are the same host.
    const AddressBytes first = AddressOf(a.name);
    const AddressBytes second = AddressOf(b.name);
    const size_t length = first.family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    return first.family == second.family && std::memcmp(first.bytes, second.bytes, length) == 0;
}

bool NameLookup::Ended() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ended_;
}

HostAddresses NameLookup::Result() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return result_;
}

uint64_t NameLookup::EndedAtMs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return endedAtMs_;
}

std::string NameLookup::ResolveEntry(uint16_t port) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ended_ || result_.addresses.empty()) return std::string();
    std::string entry = host_ + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < result_.addresses.size(); ++i) {
        const std::string& address = result_.addresses[i];
        const bool v6 = address.find(':') != std::string::npos;
        entry += (i == 0 ? "" : ",") + (v6 ? "[" + address + "]" : address);
    }
    return entry;
}

void NameLookup::SayFailureOnce() {
    std::string failure;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Nothing is said while the lookup runs, after a success, or a second time.
        if (!ended_ || !result_.addresses.empty() || failureSaid_) return;
        failureSaid_ = true;
        failure = result_.failure;
    }
    LOG_WARNING("Name lookup of [%s] failed: %s", host_.c_str(), failure.c_str());
}

void NameLookup::WakeOnEnd(const std::shared_ptr<WakeEvent>& wake) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Both the registration and the ended_ check happen under the lock. A wake added before
        // End is signalled by End, and one added after is signalled here, so no waiter is missed.
        if (!ended_) {
            wakes_.push_back(wake);
            return;
        }
    }
    wake->Signal();
}

void NameLookup::End(HostAddresses result, uint64_t nowMs) {
    std::vector<std::shared_ptr<WakeEvent>> wakes;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        result_ = std::move(result);
        endedAtMs_ = nowMs;
        ended_ = true;
        // Waiters are signalled outside the lock, once ended_ and the result are set, so a woken
        // waiter reads the final result.
        wakes.swap(wakes_);
    }
    for (const std::shared_ptr<WakeEvent>& wake : wakes) wake->Signal();
}

struct HostLookup::Shared {
    explicit Shared(HostResolver resolve) : resolver(std::move(resolve)) {}

    const HostResolver resolver;
    std::mutex mutex;
    // The last lookup of each host, and those not yet ended, oldest first:
    // the lookup thread runs the first.
    std::map<std::string, std::shared_ptr<NameLookup>> latest;
    std::deque<std::shared_ptr<NameLookup>> queued;
    bool threadRunning = false;
};

HostLookup::HostLookup(HostResolver resolver) : shared_(std::make_shared<Shared>(std::move(resolver))) {}

std::shared_ptr<NameLookup> HostLookup::Find(const std::string& host) {
    const uint64_t nowMs = MonotonicMs();
    std::vector<std::shared_ptr<NameLookup>> replaced;
    std::shared_ptr<NameLookup> lookup;
    bool startThread = false;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        // Running lookups and fresh successes stay in the map. Ended failures and aged successes
        // are erased, and their failure is said after the lock is released.
        for (auto entry = shared_->latest.begin(); entry != shared_->latest.end();) {
            const bool used = entry->second->Ended() && !IsFresh(*entry->second, nowMs);
            if (used) replaced.push_back(entry->second);
            entry = used ? shared_->latest.erase(entry) : std::next(entry);
        }
        const auto latest = shared_->latest.find(host);
        if (latest != shared_->latest.end()) {
            lookup = latest->second;
        } else {
            lookup = std::make_shared<NameLookup>(host);
            shared_->latest.emplace(host, lookup);
            // If queuing throws, the map entry is undone, so no unqueued lookup is left for later
            // callers to wait on forever.
            try {
                shared_->queued.push_back(lookup);
            } catch (...) {
                shared_->latest.erase(host);
                throw;
            }
            // Only the caller that flips threadRunning from false starts a thread. RunLookups
            // clears the flag under the same mutex only when the queue is empty, so a queued
            // lookup is always either taken by the running thread or given a new one.
            startThread = !shared_->threadRunning;
            shared_->threadRunning = true;
        }
    }
    for (const std::shared_ptr<NameLookup>& old : replaced) old->SayFailureOnce();
    if (!startThread) return lookup;

    ThreadDescriptor descriptor{LookupThreadStackSize, {}, 0, &HostLookup::RunLookups};
    // The thread takes ownership of this heap copy and frees it. It is deleted here only when the
    // thread could not start.
    auto* owner = new std::shared_ptr<Shared>(shared_);
    const int32_t result = StartThreadWithArgument(descriptor, owner);
    if (result == 0) return lookup;
    delete owner;
    // Lookups that can never run are ended without addresses, so their waiters wake. They stay in
    // the map until the next Find drops them as failures.
    std::deque<std::shared_ptr<NameLookup>> unrun;
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        shared_->threadRunning = false;
        unrun.swap(shared_->queued);
    }
    HostAddresses none;
    none.failure = "no thread for the lookup, error " + std::to_string(result);
    for (const std::shared_ptr<NameLookup>& failed : unrun) failed->End(none, MonotonicMs());
    return lookup;
}

void* HostLookup::RunLookups(void* shared) {
    const std::unique_ptr<std::shared_ptr<Shared>> owner(static_cast<std::shared_ptr<Shared>*>(shared));
    Shared& lookups = **owner;
    for (;;) {
        std::shared_ptr<NameLookup> lookup;
        {
            std::lock_guard<std::mutex> guard(lookups.mutex);
            if (lookups.queued.empty()) {
                lookups.threadRunning = false;
                return nullptr;
            }
            lookup = lookups.queued.front();
        }
        HostAddresses result;
        try {
            // The resolver runs without the mutex, so Find is not blocked for as long as the name
            // server takes.
            result = lookups.resolver(lookup->Host());
        } catch (...) {
            // Memory ran out; a text this short takes none.
            result = HostAddresses();
            result.failure = "out of memory";
        }
        lookup->End(std::move(result), MonotonicMs());
        std::lock_guard<std::mutex> guard(lookups.mutex);
        // The lookup is popped only after End, so a Find meanwhile sees the queue non-empty and
        // starts no second thread.
        lookups.queued.pop_front();
    }
}

HostLookup& ProcessHostLookup() {
    // Never destroyed: the join server's client, a static's, may use it while the process ends.
    static HostLookup* const lookup = new HostLookup();
    return *lookup;
}
