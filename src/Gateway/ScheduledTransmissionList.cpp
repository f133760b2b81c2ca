#include "Gateway/ScheduledTransmissionList.h"

// Before the first entry whose due time is equal or later. New entries are
// mostly due after all others, so the place is looked for from the tail.
void ScheduledTransmissionList::InsertOrdered(std::list<Handle>& entries, Handle handle) {
    auto position = entries.end();
    while (position != entries.begin() && (*std::prev(position))->dueTimeMs >= handle->dueTimeMs) --position;
    entries.insert(position, std::move(handle));
}

void ScheduledTransmissionList::Insert(const ScheduledTransmission& entry) {
    Handle handle = std::make_shared<ScheduledTransmission>(entry);
    std::lock_guard<std::mutex> guard(mutex_);
    InsertOrdered(byGateway_[entry.gatewayEui], handle);
    InsertOrdered(entries_, std::move(handle));
}

std::optional<ScheduledTransmissionList::DueEntry> ScheduledTransmissionList::FindDue(uint64_t nowMs) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Handle& entry : entries_) {
        if (entry->devAddr == 0) continue;
        // Written as an addition so that no time before the clock's zero is formed.
        if (entry->dueTimeMs + MaxLatenessMs < nowMs) continue;
        if (entry->dueTimeMs > nowMs) return std::nullopt;
        return DueEntry{entry, *entry};
    }
    return std::nullopt;
}

std::vector<ScheduledTransmissionList::DueEntry> ScheduledTransmissionList::FindAllDue(uint64_t nowMs) const {
    std::vector<DueEntry> due;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Handle& entry : entries_) {
        if (entry->devAddr == 0) continue;
        if (entry->dueTimeMs + MaxLatenessMs < nowMs) continue;
        if (entry->dueTimeMs > nowMs) break;
        due.push_back(DueEntry{entry, *entry});
    }
    return due;
}

std::optional<ScheduledTransmission> ScheduledTransmissionList::Claim(const Handle& handle) {
    if (!handle) return std::nullopt;
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle->devAddr == 0) return std::nullopt;
    ScheduledTransmission values = *handle;
    handle->devAddr = 0;
    return values;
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
    const ScheduledTransmission& head = *entries_.front();
    const uint64_t airtime = head.timeOnAirMs > 0 ? static_cast<uint64_t>(head.timeOnAirMs) : 0;
    if (head.dueTimeMs + airtime + RetentionMs >= nowMs) return false;
    // The head of the whole list heads its gateway's list too, unless a
    // gateway walk has already passed it over for good.
    auto gateway = byGateway_.find(head.gatewayEui);
    if (gateway != byGateway_.end()) {
        std::list<Handle>& own = gateway->second;
        if (!own.empty() && own.front() == entries_.front()) own.pop_front();
        if (own.empty()) byGateway_.erase(gateway);
    }
    entries_.pop_front();
    return true;
}

bool ScheduledTransmissionList::VisitGateway(uint64_t gatewayEui,
                                             const std::function<bool(ScheduledTransmission&)>& visit,
                                             uint64_t endedBeforeMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto gateway = byGateway_.find(gatewayEui);
    if (gateway == byGateway_.end()) return true;
    std::list<Handle>& own = gateway->second;
    for (auto entry = own.begin(); entry != own.end();) {
        const ScheduledTransmission& values = **entry;
        const uint64_t airtime = values.timeOnAirMs > 0 ? static_cast<uint64_t>(values.timeOnAirMs) : 0;
        if (endedBeforeMs != 0 && values.dueTimeMs + airtime < endedBeforeMs) {
            entry = own.erase(entry);
            continue;
        }
        if (!visit(**entry)) return false;
        ++entry;
    }
    return true;
}

std::vector<ScheduledTransmission> ScheduledTransmissionList::Snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<ScheduledTransmission> copies;
    copies.reserve(entries_.size());
    for (const Handle& entry : entries_) copies.push_back(*entry);
    return copies;
}

size_t ScheduledTransmissionList::Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

void ScheduledTransmissionList::Displace(ScheduledTransmission& entry) {
    entry.devAddr = 0;
    entry.timeOnAirMs = 0;
}

ScheduledTransmissionList& ScheduledTransmissions() {
    static ScheduledTransmissionList list;
    return list;
}

void ScheduleTransmission(ScheduledTransmissionList& list, uint32_t devAddr, uint64_t gatewayEui,
                          uint64_t dueTimeMs, uint64_t gatewayTime, uint8_t window, int32_t timeOnAirMs,
                          uint8_t displaceable, uint8_t gpsTime) {
    ScheduledTransmission entry;
    entry.devAddr = devAddr;
    entry.gatewayEui = gatewayEui;
    entry.dueTimeMs = dueTimeMs;
    entry.gatewayTime = gatewayTime;
    entry.window = window;
    entry.timeOnAirMs = timeOnAirMs;
    entry.displaceable = displaceable;
    entry.gpsTime = gpsTime;
    list.Insert(entry);
}
