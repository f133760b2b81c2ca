/*
 * Remembers recently heard join requests, keyed by their exact bytes, with at most one reception
 * per gateway up to GatewayCount, so a join accept can be planned on the gateways that heard it.
 * Entries are kept in arrival order in order_ and end after their RX2 window plus KeptAfterRx2Ms,
 * or earlier when more than MaxRequests are held. A request set aside as unanswered keeps its
 * verdict, which JoinRoad::SayNoGatewayFree reports when the entry ends, unless Answered clears it
 * first. All state is guarded by mutex_, and verdicts are reported only after the lock is
 * released.
 */
#include "Device/HeardJoinRequests.h"

#include <cstring>

#include "Device/DevNonceCache.h"
#include "JoinRoad.h"
#include "Lora/EUI.h"
#include "Lora/ReceivedFrame.h"
#include "Utilities/Time.h"

// Accept timing derives from the local receive time and the gateway's tmst.
JoinAcceptTimes JoinReception::Times() const { return JoinRoad::AcceptTimesOf(heardMs, radio.tmst); }

// Only frames exactly the key's size are kept; the whole frame is the key, so one request heard by
// several gateways maps to one entry.
bool HeardJoinRequests::KeyOf(const Lora::Frame& request, Key& key) {
    if (request.length != key.size()) return false;
    std::memcpy(key.data(), request.bytes, key.size());
    return true;
}

void HeardJoinRequests::Add(const Lora::ReceivedFrame& frame) {
    Key key;
    if (!KeyOf(frame, key)) return;
    JoinReception reception;
    reception.radio = DeviceTransmitController::ReceptionOf(frame);
    reception.heardMs = frame.receivedAtMs;
    std::vector<UnansweredJoin> ended;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Room for a request not kept yet.
        ended = TakeEndedLocked(MonotonicMs(), requests_.count(key) != 0 ? MaxRequests : MaxRequests - 1);
        auto [found, added] = requests_.try_emplace(key);
        Request& request = found->second;
        if (added) {
            order_.push_back(key);
            // The end time is fixed by the first reception of the request; later receptions do not
            // extend it.
            request.endMs = JoinWindowAt(reception.Times(), JoinWindow::Rx2).dueMs + KeptAfterRx2Ms;
        }
        // A second reception from the same gateway is ignored, and receptions stop being added at
        // GatewayCount.
        bool known = false;
        for (const JoinReception& heard : request.receptions)
            known = known || heard.radio.gatewayEui == frame.gatewayEui;
        if (!known && request.receptions.size() < DeviceTransmitController::GatewayCount)
            request.receptions.push_back(reception);
    }
    // Verdicts are reported outside mutex_, so JoinRoad is never called with the lock held.
    Say(ended);
}

std::vector<JoinReception> HeardJoinRequests::ReceptionsOf(const Lora::Frame& request) {
    Key key;
    if (!KeyOf(request, key)) return {};
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = requests_.find(key);
    return found != requests_.end() ? found->second.receptions : std::vector<JoinReception>();
}

// If more receptions arrived than the caller tried, nothing changes and NewerReceptions is
// returned. Otherwise the DevNonce is forgotten from the nonce cache, even when the request is no
// longer kept. Only the first verdict of a kept request is stored.
HeardJoinRequests::SetAside HeardJoinRequests::SetAsideUnanswered(const Lora::Frame& request, size_t tried,
                                                                 const UnansweredJoin& join) {
    Key key;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = KeyOf(request, key) ? requests_.find(key) : requests_.end();
    if (found != requests_.end() && found->second.receptions.size() > tried) return SetAside::NewerReceptions;
    JoinNonceCache().Forget(Lora::EUI(join.devEui).text, join.devNonce);
    if (found == requests_.end()) return SetAside::RequestNotKept;
    if (!found->second.unanswered) {
        found->second.unanswered = true;
        found->second.verdict = join;
    }
    return SetAside::Kept;
}

// Records the DevAddr given in the answer and returns whether the request had been set aside.
// Clearing the flag stops its verdict from being reported when the entry ends.
bool HeardJoinRequests::Answered(const Lora::Frame& request, uint32_t devAddr) {
    Key key;
    if (!KeyOf(request, key)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = requests_.find(key);
    if (found == requests_.end()) return false;
    found->second.answeredDevAddr = devAddr;
    const bool setAside = found->second.unanswered;
    found->second.unanswered = false;
    return setAside;
}

// Scans all kept requests for one answered with devAddr that has a reception on gatewayEui whose
// RX1 due time equals rx1DueMs. It returns all receptions of the first match, or none.
std::vector<JoinReception> HeardJoinRequests::ReceptionsOfAnswer(uint32_t devAddr, uint64_t gatewayEui,
                                                                 uint64_t rx1DueMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [key, request] : requests_) {
        if (request.answeredDevAddr != devAddr) continue;
        for (const JoinReception& heard : request.receptions) {
            if (heard.radio.gatewayEui == gatewayEui && JoinWindowAt(heard.Times(), JoinWindow::Rx1).dueMs == rx1DueMs)
                return request.receptions;
        }
    }
    return {};
}

void HeardJoinRequests::End(uint64_t nowMs) {
    std::vector<UnansweredJoin> ended;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ended = TakeEndedLocked(nowMs, MaxRequests);
    }
    Say(ended);
}

// Caller holds mutex_. Pops from the front while the oldest entry has ended or more than `most`
// are held, e.g. with most 3 and five held, the two oldest go whether ended or not. It stops at
// the first oldest entry that is still running and fits, so an ended entry behind it waits.
std::vector<UnansweredJoin> HeardJoinRequests::TakeEndedLocked(uint64_t nowMs, size_t most) {
    std::vector<UnansweredJoin> verdicts;
    while (!order_.empty()) {
        // Each kept request has one place in the order.
        const auto oldest = requests_.find(order_.front());
        if (oldest->second.endMs > nowMs && requests_.size() <= most) break;
        if (oldest->second.unanswered) verdicts.push_back(oldest->second.verdict);
        requests_.erase(oldest);
        order_.pop_front();
    }
    return verdicts;
}

void HeardJoinRequests::Say(const std::vector<UnansweredJoin>& verdicts) {
    for (const UnansweredJoin& join : verdicts) JoinRoad::SayNoGatewayFree(join);
}

// Drops every entry without reporting any stored verdicts.
void HeardJoinRequests::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
    order_.clear();
}

// scoped_lock takes both mutexes without deadlock. Self-swap returns early because locking one
// mutex twice is undefined.
void HeardJoinRequests::Swap(HeardJoinRequests& other) {
    if (&other == this) return;
    std::scoped_lock guard(mutex_, other.mutex_);
    requests_.swap(other.requests_);
    order_.swap(other.order_);
}

size_t HeardJoinRequests::Size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_.size();
}

// A function-local static, built on first use and shared by the whole process.
HeardJoinRequests& HeardJoins() {
    static HeardJoinRequests registry;
    return registry;
}
