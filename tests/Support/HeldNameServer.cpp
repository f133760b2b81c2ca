/*
 * Resolve runs on the lookup's own thread. It records the name, tracks how many lookups are held,
 * wakes any Asked waiter, and blocks on the shared condition until Give has set a result. Answer
 * and Fail both go through Give, which wakes every held lookup. given_ is never reset, so every
 * lookup after the first result returns at once with that same result.
 */
#include "Support/HeldNameServer.h"

#include <chrono>
#include <utility>

HostResolver HeldNameServer::Resolver() {
    // shared_from_this needs the object to be owned by a shared_ptr already; otherwise it throws
    // std::bad_weak_ptr.
    std::shared_ptr<HeldNameServer> self = shared_from_this();
    return [self](const std::string& host) { return self->Resolve(host); };
}

HostAddresses HeldNameServer::Resolve(const std::string& host) {
    std::unique_lock<std::mutex> lock(mutex_);
    names_.push_back(host);
    ++held_;
    if (held_ > mostHeld_) mostHeld_ = held_;
    // Wakes Asked so that it checks the new count of names.
    changed_.notify_all();
    changed_.wait(lock, [this] { return given_; });
    --held_;
    return result_;
}

bool HeldNameServer::Asked(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if fewer than `count` names have arrived after 30 s.
    return changed_.wait_for(lock, std::chrono::seconds(30), [this, count] { return names_.size() >= count; });
}

std::vector<std::string> HeldNameServer::Names() {
    std::lock_guard<std::mutex> guard(mutex_);
    return names_;
}

size_t HeldNameServer::MostHeldAtOnce() {
    std::lock_guard<std::mutex> guard(mutex_);
    return mostHeld_;
}

void HeldNameServer::Answer(std::vector<std::string> addresses) {
    HostAddresses result;
    result.addresses = std::move(addresses);
    Give(std::move(result));
}

void HeldNameServer::Fail(const std::string& reason) {
    HostAddresses result;
    result.failure = reason;
    Give(std::move(result));
}

void HeldNameServer::Give(HostAddresses result) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        result_ = std::move(result);
        given_ = true;
    }
    changed_.notify_all();
}
