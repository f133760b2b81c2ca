/*
 * Keeps planned transmissions as shared entries, indexed several ways under one mutex. entries_
 * holds every entry by (due time, falling order number), and live_ holds only those not yet spent.
 * byGateway_ holds each gateway's entries by due time and, for concentrator times, by counter
 * time, together with the longest air time booked there. Insert adds a handle to each index that
 * applies. The time thread reads live_ through FindDue, FindAllDue and FindAllMissed, and Claim
 * then spends an entry; Release, Withdraw or head expiry later erases it from every index through
 * EraseLocked. Gateway checks walk byGateway_ with a visitor that may displace entries.
 */
#include "Gateway/ScheduledTransmissionList.h"

#include <algorithm>

#include "Gateway/ConcentratorTime.h"

namespace {

// A negative or zero time on air counts as no air time.
uint64_t Airtime(int32_t timeOnAirMs) { return timeOnAirMs > 0 ? static_cast<uint64_t>(timeOnAirMs) : 0; }

// Clamping at 0 and UINT64_MAX keeps window bounds near either end from wrapping.
uint64_t SaturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Closed intervals [a, a + lengthA] and [b, b + lengthB] share a point.
bool Intersect(uint64_t a, uint64_t lengthA, uint64_t b, uint64_t lengthB) {
    // Both ends count: [100, 150] and [150, 160] intersect, while [100, 150] and [151, 160] do
    // not.
    return a <= SaturatingAdd(b, lengthB) && b <= SaturatingAdd(a, lengthA);
}

// The key of an entry in its gateway's counter index.
uint64_t CounterKey(const ScheduledTransmission& entry) { return ConcentratorTime(entry.gatewayTime); }

}  // namespace

void ScheduledTransmissionList::Insert(const ScheduledTransmission& entry) {
    // Every index holds the same shared entry, so a change made through one of them, such as Claim
    // clearing devAddr, is seen by all.
    Handle handle = std::make_shared<ScheduledTransmission>(entry);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // nextOrder_ starts at UINT64_MAX and falls. Two entries due at 5000 and inserted in turn
        // get keys (5000, 2^64-1) and then (5000, 2^64-2), so the later one sorts first.
        const Key key{entry.dueTimeMs, nextOrder_--};
        GatewayIndex& gateway = byGateway_[entry.gatewayEui];
        gateway.byDue.emplace(key, handle);
        if (OnCounter(entry)) gateway.byCounterTime.emplace(std::make_pair(CounterKey(entry), key), handle);
        // The gateway's longest air time only grows, here and in SetAirtime. It goes back to 0
        // only when the gateway's last entry is erased together with its index.
        gateway.longestAirtimeMs = std::max(gateway.longestAirtimeMs, Airtime(entry.timeOnAirMs));
        // Only entries with a device address are live. One inserted with devAddr 0 books air time
        // but is never handed over.
        if (entry.devAddr != 0) live_.emplace(key, handle);
        entries_.emplace(key, std::move(handle));
    }
    // Due before the time thread looks again: it must wake for this one.
    if (entry.devAddr != 0 && entry.dueTimeMs < wakeBeforeMs_.load()) wakeUp_.Signal();
}

std::optional<uint64_t> ScheduledTransmissionList::NextDueAfter(uint64_t nowMs) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // upper_bound on (nowMs, UINT64_MAX) passes every key due at nowMs or earlier, whatever its
    // order number, so the result is due strictly later.
    auto next = live_.upper_bound(Key{nowMs, UINT64_MAX});
    if (next == live_.end()) return std::nullopt;
    return next->first.first;
}

ScheduledTransmissionList::Index::const_iterator ScheduledTransmissionList::FirstDueCandidate(uint64_t nowMs) const {
    // Starts at the first live entry due at nowMs - 999 or later; with nowMs 5000 that is 4001.
    // Near start-up the subtraction stops at 0.
    return live_.lower_bound(Key{SaturatingSub(nowMs, MaxLatenessMs), 0});
}

std::optional<ScheduledTransmissionList::DueEntry> ScheduledTransmissionList::FindDue(uint64_t nowMs) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto first = FirstDueCandidate(nowMs);
    // Only the first candidate is checked. live_ is ordered by due time, so if it is not yet due,
    // no later entry is either.
    if (first == live_.end() || first->first.first > nowMs) return std::nullopt;
    return DueEntry{first->second, *first->second};
}

std::vector<ScheduledTransmissionList::DueEntry> ScheduledTransmissionList::FindAllDue(uint64_t nowMs) const {
    std::vector<DueEntry> due;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto entry = FirstDueCandidate(nowMs); entry != live_.end() && entry->first.first <= nowMs; ++entry)
        due.push_back(DueEntry{entry->second, *entry->second});
    return due;
}

std::vector<ScheduledTransmissionList::DueEntry> ScheduledTransmissionList::FindAllMissed(uint64_t fromMs,
                                                                                       uint64_t nowMs) const {
    std::vector<DueEntry> missed;
    std::lock_guard<std::mutex> guard(mutex_);
    // Missed entries lie before the first FindDue candidate. With fromMs 1000 and nowMs 5000, the
    // walk takes entries due from 1000 to 4000 and stops at 4001.
    const uint64_t foundFromMs = SaturatingSub(nowMs, MaxLatenessMs);
    for (auto entry = live_.lower_bound(Key{fromMs, 0}); entry != live_.end() && entry->first.first < foundFromMs;
         ++entry)
        missed.push_back(DueEntry{entry->second, *entry->second});
    return missed;
}

std::optional<ScheduledTransmission> ScheduledTransmissionList::Claim(const Handle& handle) {
    // A null handle is refused before the lock is taken.
    if (!handle) return std::nullopt;
    std::lock_guard<std::mutex> guard(mutex_);
    // devAddr checked under the mutex decides between racing claimers: of two threads claiming one
    // handle, only the first gets values.
    if (handle->devAddr == 0) return std::nullopt;
    ScheduledTransmission values = *handle;
    handle->devAddr = 0;
    // Handed over: the frame will be on the air whatever is planned later.
    handle->displaceable = 0;
    // Only live_ loses the entry; entries_ and the gateway indexes keep it, so its air stays
    // booked. The walk starts at this due time and compares handles, because several entries can
    // share a due time.
    auto entry = live_.lower_bound(Key{values.dueTimeMs, 0});
    while (entry != live_.end() && entry->second != handle) ++entry;
    if (entry != live_.end()) live_.erase(entry);
    return values;
}

void ScheduledTransmissionList::Release(const Handle& handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> guard(mutex_);
    // devAddr 0 covers displaced entries as well as claimed ones, so both can be released; a live
    // entry is left alone.
    if (handle->devAddr != 0) return;
    // Searches the entries with the same due time for this handle. A handle that has already left
    // the list is not found, and nothing happens.
    auto entry = entries_.lower_bound(Key{handle->dueTimeMs, 0});
    while (entry != entries_.end() && entry->first.first == handle->dueTimeMs && entry->second != handle) ++entry;
    if (entry == entries_.end() || entry->second != handle) return;
    EraseLocked(entry->first, *handle);
}

bool ScheduledTransmissionList::RemoveExpiredHead(uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    return RemoveExpiredHeadLocked(nowMs);
}

size_t ScheduledTransmissionList::RemoveExpiredHeads(uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t removed = 0;
    while (RemoveExpiredHeadLocked(nowMs)) ++removed;
    return removed;
}

bool ScheduledTransmissionList::RemoveExpiredHeadLocked(uint64_t nowMs) {
    if (entries_.empty()) return false;
    // Key and values are copied because EraseLocked erases the map entries they would otherwise
    // refer to.
    const Key key = entries_.begin()->first;
    const ScheduledTransmission values = *entries_.begin()->second;
    // For example, an entry due at 10000 with 200 ms on air leaves once nowMs exceeds 11200.
    if (values.dueTimeMs + Airtime(values.timeOnAirMs) + RetentionMs >= nowMs) return false;
    EraseLocked(key, values);
    return true;
}

void ScheduledTransmissionList::EraseLocked(const Key& key, const ScheduledTransmission& values) {
    auto gateway = byGateway_.find(values.gatewayEui);
    if (gateway != byGateway_.end()) {
        GatewayIndex& own = gateway->second;
        own.byDue.erase(key);
        // The counter key is recomputed from gatewayTime, which nothing here changes after
        // insertion, so it matches the key used by Insert.
        if (OnCounter(values)) own.byCounterTime.erase(std::make_pair(CounterKey(values), key));
        // Dropping an emptied gateway index also resets its longest air time.
        if (own.byDue.empty()) byGateway_.erase(gateway);
    }
    // live_ is searched only when values still carry a devAddr. A head that expires while still
    // live leaves live_ here.
    if (values.devAddr != 0) live_.erase(key);
    entries_.erase(key);
}

size_t ScheduledTransmissionList::Withdraw(uint32_t devAddr, uint64_t dueTimeMs, uint8_t window) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Matches are collected first because EraseLocked erases from live_, which would invalidate
    // the walk's iterator.
    std::vector<std::pair<Key, ScheduledTransmission>> found;
    for (auto entry = live_.lower_bound(Key{dueTimeMs, 0}); entry != live_.end() && entry->first.first == dueTimeMs;
         ++entry) {
        const ScheduledTransmission& values = *entry->second;
        if (values.devAddr == devAddr && values.window == window) found.emplace_back(entry->first, values);
    }
    for (const auto& [key, values] : found) {
        // A hand-over that found the entry before claims nothing.
        entries_.at(key)->devAddr = 0;
        // values is the copy taken before devAddr was cleared, so EraseLocked still removes the
        // key from live_.
        EraseLocked(key, values);
    }
    return found.size();
}

bool ScheduledTransmissionList::SetAirtime(const ScheduledTransmission& booked, int32_t timeOnAirMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto gateway = byGateway_.find(booked.gatewayEui);
    if (gateway == byGateway_.end()) return false;
    GatewayIndex& own = gateway->second;
    // Only the gateway's entries with the booked due time are searched. gatewayTime, gpsTime and
    // window tell them apart.
    for (auto entry = own.byDue.lower_bound(Key{booked.dueTimeMs, 0});
         entry != own.byDue.end() && entry->first.first == booked.dueTimeMs; ++entry) {
        ScheduledTransmission& values = *entry->second;
        // A displaced entry (no air time) at the same time is another one.
        if (values.gatewayTime != booked.gatewayTime || values.gpsTime != booked.gpsTime ||
            values.window != booked.window || values.timeOnAirMs == 0)
            continue;
        // No re-keying is needed, because neither the due key nor the counter key depends on the
        // air time.
        values.timeOnAirMs = timeOnAirMs;
        own.longestAirtimeMs = std::max(own.longestAirtimeMs, Airtime(timeOnAirMs));
        return true;
    }
    return false;
}

bool ScheduledTransmissionList::VisitEntry(const Key& key, const Handle& handle, const Visitor& visit) {
    // Liveness is read before the visitor runs, so only a change made during this visit moves the
    // entry out of live_.
    const bool wasLive = handle->devAddr != 0;
    const bool goOn = visit(*handle);
    if (wasLive && handle->devAddr == 0) live_.erase(key);
    return goOn;
}

bool ScheduledTransmissionList::VisitGateway(uint64_t gatewayEui, const Visitor& visit) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto gateway = byGateway_.find(gatewayEui);
    // An unknown gateway has nothing to visit, which counts as a walk not stopped.
    if (gateway == byGateway_.end()) return true;
    for (const auto& [key, handle] : gateway->second.byDue)
        if (!VisitEntry(key, handle, visit)) return false;
    return true;
}

bool ScheduledTransmissionList::VisitGatewayOverlapping(uint64_t gatewayEui, const Span& span,
                                                        const Visitor& visit) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto gateway = byGateway_.find(gatewayEui);
    if (gateway == byGateway_.end()) return true;
    const GatewayIndex& own = gateway->second;

    // An overlapping entry starts at most the longest air time before the
    // span and at most at its end.
    std::vector<std::pair<Key, Handle>> overlapping;
    // For example, a span due at 10000 with 300 ms, on a gateway whose longest air time is 500,
    // scans due times 9500 to 10300. It keeps the entries whose interval meets [10000, 10300].
    const uint64_t dueTo = SaturatingAdd(span.dueTimeMs, span.airtimeMs);
    auto byDue = own.byDue.lower_bound(Key{SaturatingSub(span.dueTimeMs, own.longestAirtimeMs), 0});
    for (; byDue != own.byDue.end() && byDue->first.first <= dueTo; ++byDue) {
        const ScheduledTransmission& entry = *byDue->second;
        if (Intersect(entry.dueTimeMs, Airtime(entry.timeOnAirMs), span.dueTimeMs, span.airtimeMs))
            overlapping.emplace_back(*byDue);
    }
    if (span.gatewayTime != 0) {
        // On the counter's circle: from the longest air time before the span
        // to its end, in two pieces when that range crosses the wrap.
        const uint64_t length = 1000 * span.airtimeMs;
        const uint64_t before = 1000 * own.longestAirtimeMs;
        const uint64_t start = ConcentratorTime(span.gatewayTime);
        auto collect = [&](uint64_t from, uint64_t to) {
            for (auto byTime = own.byCounterTime.lower_bound(std::make_pair(from, Key{0, 0}));
                 byTime != own.byCounterTime.end() && byTime->first.first <= to; ++byTime) {
                const ScheduledTransmission& entry = *byTime->second;
                if (ConcentratorIntervalsIntersect(entry.gatewayTime, 1000 * Airtime(entry.timeOnAirMs), start,
                                                   length))
                    overlapping.emplace_back(byTime->first.second, byTime->second);
            }
        };
        // ConcentratorTime is applied to both ends. When from comes out greater than to, the range
        // crosses the wrap and is scanned in two pieces below.
        const uint64_t from = ConcentratorTime(start - before);
        const uint64_t to = ConcentratorTime(start + length);
        // A range at least as long as the whole counter covers every counter time, so the whole
        // index is scanned once.
        if (SaturatingAdd(before, length) >= ConcentratorCounterSpan) {
            collect(0, ConcentratorCounterSpan - 1);
        } else if (from <= to) {
            collect(from, to);
        } else {
            collect(from, ConcentratorCounterSpan - 1);
            collect(0, to);
        }
        // An entry found both ways is visited once, and all in list order.
        std::sort(overlapping.begin(), overlapping.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        // Sorting by Key puts the two copies of an entry found by both passes next to each other,
        // so unique drops the second one.
        overlapping.erase(std::unique(overlapping.begin(), overlapping.end(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; }),
                          overlapping.end());
    }
    // The visitor runs only after both scans, so displacing an entry cannot disturb them.
    for (const auto& [key, handle] : overlapping)
        if (!VisitEntry(key, handle, visit)) return false;
    return true;
}

void ScheduledTransmissionList::Swap(ScheduledTransmissionList& other) {
    if (&other == this) return;
    // scoped_lock takes both mutexes without deadlock, whichever order two concurrent swaps name
    // them in. The self-swap check above keeps it from locking one mutex twice.
    std::scoped_lock guard(mutex_, other.mutex_);
    // nextOrder_ moves with the entries, so later inserts keep sorting before the equal-time
    // entries they join.
    std::swap(nextOrder_, other.nextOrder_);
    entries_.swap(other.entries_);
    live_.swap(other.live_);
    byGateway_.swap(other.byGateway_);
}

std::vector<ScheduledTransmission> ScheduledTransmissionList::Snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<ScheduledTransmission> copies;
    copies.reserve(entries_.size());
    for (const auto& entry : entries_) copies.push_back(*entry.second);
    return copies;
}

bool ScheduledTransmissionList::HasLiveEntry(uint32_t devAddr, uint8_t window) const {
    // LiveEntries takes the mutex itself, so the search here runs on copies, outside the lock.
    const std::vector<ScheduledTransmission> live = LiveEntries(devAddr);
    return std::any_of(live.begin(), live.end(), [window](const ScheduledTransmission& entry) {
        return entry.window == window;
    });
}

std::vector<ScheduledTransmission> ScheduledTransmissionList::LiveEntries(uint32_t devAddr) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<ScheduledTransmission> copies;
    // A linear walk over every live entry, in due-time order.
    for (const auto& entry : live_) {
        if (entry.second->devAddr == devAddr) copies.push_back(*entry.second);
    }
    return copies;
}

size_t ScheduledTransmissionList::Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

void ScheduledTransmissionList::Displace(ScheduledTransmission& entry) {
    // No lock is taken here: the caller is inside a visit that holds the mutex, and VisitEntry
    // then removes the entry from live_. With zero air time, the entry still meets any span whose
    // interval contains its due time.
    entry.devAddr = 0;
    entry.timeOnAirMs = 0;
}

ScheduledTransmissionList& ScheduledTransmissions() {
    // Built once, on first use.
    static ScheduledTransmissionList list;
    return list;
}

void ScheduleTransmission(ScheduledTransmissionList& list, uint32_t devAddr, uint64_t gatewayEui,
                          uint64_t dueTimeMs, uint64_t gatewayTime, uint8_t window, int32_t timeOnAirMs,
                          uint8_t displaceable, uint8_t gpsTime, uint32_t answeredFcnt) {
    // Every field is set from the arguments, and the copy is inserted unchecked.
    ScheduledTransmission entry;
    entry.devAddr = devAddr;
    entry.gatewayEui = gatewayEui;
    entry.dueTimeMs = dueTimeMs;
    entry.gatewayTime = gatewayTime;
    entry.window = window;
    entry.timeOnAirMs = timeOnAirMs;
    entry.displaceable = displaceable;
    entry.gpsTime = gpsTime;
    entry.answeredFcnt = answeredFcnt;
    list.Insert(entry);
}
