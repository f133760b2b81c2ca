/*
 * Deals with join accepts planned for RX1 or RX2 that will not be sent. It drops one handed over
 * after its window was missed, moving an RX1 accept to RX2 when possible. It can drop all planned
 * accepts with a reason, and withdraws queued accepts behind the current one. A schedule entry is
 * the planned accept only while the device's queue head is a join accept whose windowTime equals
 * the entry's due time. Dropping takes back the window statistics counted when the accept was
 * planned, unschedules the frame and marks it unsent in the database.
 */
#include "Device/JoinAcceptHandOver.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Database/DatabaseMerge.h"
#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Device/Device.h"
#include "Device/DeviceMemoryList.h"
#include "Device/JoinAcceptBooking.h"
#include "Device/JoinAcceptTiming.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "JoinRoad.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Decrements without going below zero; on a failed exchange compare_exchange_weak reloads value
// and the loop retries.
void TakeBack(std::atomic<uint32_t>& counter) {
    uint32_t value = counter.load();
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
    }
}

// The accept at the head of the device's queue does not go out: logged with
// `why`, counted as dropped, "down_dropped" published with `event` and `ms`,
// and its session marked.
void DropNotSent(Device& device, const std::string& why, const char* event, uint64_t ms) {
    LOG_WARNING("ED:%s|TOO-LATE|Join Accept %s", device.session.deveui.text.c_str(), why.c_str());
    ++networkStatistics.pkts_dropped;
    JoinRoad::CountDroppedJoin(device.session.deveui, event, ms);
    DropJoinAccept(device);
    device.rxWindowPending = false;
}

// The same for the accept planned as `entry`, its window's count taken back.
void DropPlannedNotSent(Device& device, const ScheduledTransmission& entry, const std::string& why,
                        const char* event, uint64_t ms) {
    TakeBackJoinWindowCount(entry.window);
    DropNotSent(device, why, event, ms);
}

}  // namespace

// Window 1 takes back the first-window counters; any other value takes back the second-window
// ones.
void TakeBackJoinWindowCount(uint8_t window) {
    TakeBack(window == 1 ? networkStatistics.tx_joins_1st_wnd : networkStatistics.tx_joins_2nd_wnd);
    TakeBack(window == 1 ? networkStatistics.pkts_1st_wnd : networkStatistics.pkts_2nd_wnd);
}

// Only windows 1 and 2 qualify. Matching windowTime against the due time means an entry for an
// accept already handed over or replaced does not match.
bool IsPlannedJoinAccept(const Device& device, const ScheduledTransmission& entry) {
    const auto& queue = device.transmitController.appQueue;
    return (entry.window == 1 || entry.window == 2) && !queue.empty() && queue.front().isJoinAccept != 0 &&
           queue.front().windowTime == entry.dueTimeMs;
}

// Does nothing and returns false unless the entry is the planned accept and its window is missed
// given NetworkLeadTimeMs. Otherwise it releases the claimed slot and returns true whether the
// accept moved to RX2 or was dropped.
bool DropJoinAcceptPastItsWindow(Device& device, const ScheduledTransmissionList::Handle& claimed,
                                 const ScheduledTransmission& entry, uint64_t nowMs) {
    if (!IsPlannedJoinAccept(device, entry) || !IsJoinAcceptWindowMissed(entry.dueTimeMs, NetworkLeadTimeMs, nowMs))
        return false;
    // Nothing goes out in the lost window: its air (at SF12 reaching into
    // RX2's) is free for RX2.
    ScheduledTransmissions().Release(claimed);
    if (entry.window == 1 && MoveJoinAcceptToRx2(device, entry.gatewayEui, entry.dueTimeMs, entry.gatewayTime, nowMs))
        return true;
    const uint64_t lateMs = nowMs - entry.dueTimeMs;
    DropPlannedNotSent(device, entry,
                       "missed its window RX" + std::to_string(entry.window) + ", handed over " +
                           std::to_string(lateMs) + " ms late, not sent",
                       "Join Accept missed its window", lateMs);
    return true;
}

// Works on a snapshot, so the schedule may change while iterating. Entries without a device or
// outside windows 1 and 2 are skipped, and each device is locked before its entry is checked. A
// Withdraw result of 0 means the entry is gone, so nothing is dropped for it.
void DropPlannedJoinAccepts(const char* why) {
    const uint64_t nowMs = MonotonicMs();
    for (const ScheduledTransmission& entry : ScheduledTransmissions().Snapshot()) {
        if (entry.devAddr == 0 || (entry.window != 1 && entry.window != 2)) continue;
        const std::shared_ptr<Device> device = Devices().Find(entry.devAddr);
        if (!device) continue;
        std::lock_guard<Device> guard(*device);
        // Handed over meanwhile, or not a join accept.
        if (!IsPlannedJoinAccept(*device, entry) ||
            ScheduledTransmissions().Withdraw(entry.devAddr, entry.dueTimeMs, entry.window) == 0)
            continue;
        // This is 0 once the due time has passed.
        const uint64_t aheadMs = entry.dueTimeMs > nowMs ? entry.dueTimeMs - nowMs : 0;
        DropPlannedNotSent(*device, entry,
                           "for RX" + std::to_string(entry.window) + " not sent: " + why + " " +
                               std::to_string(aheadMs) + " ms before its hand-over",
                           "Join Accept not sent", aheadMs);
    }
}

// The queue head is kept; every later join accept is withdrawn from both windows' schedule,
// counted as dropped and erased. A windowTime of 0 means it was never scheduled, so nothing is
// withdrawn. Statistics are taken back only for windows actually withdrawn.
void WithdrawEarlierJoinAccepts(Device& device) {
    auto& queue = device.transmitController.appQueue;
    // Starting at begin() on an empty queue avoids stepping past its end.
    for (auto accept = queue.begin() + (queue.empty() ? 0 : 1); accept != queue.end();) {
        if (accept->isJoinAccept == 0) {
            ++accept;
            continue;
        }
        for (uint8_t window : {1, 2}) {
            if (accept->windowTime == 0 ||
                ScheduledTransmissions().Withdraw(device.key, accept->windowTime, window) == 0)
                continue;
            TakeBackJoinWindowCount(window);
        }
        ++networkStatistics.tx_joins_dropped;
        LOG_INFO("ED:%s|JOIN-ACCEPT|The accept of an earlier request withdrawn", device.session.deveui.text.c_str());
        accept = queue.erase(accept);
    }
}

// Unschedules the device's frame and counts the drop. When a process database exists, it marks the
// accept unsent under the DevEUI and network session key.
void DropJoinAccept(Device& device) {
    device.transmitController.UnscheduleFrame();
    ++device.dropped;
    if (ILoraDatabase* db = ProcessDatabase())
        DatabaseMerge::MarkJoinAcceptUnsent(db->GetSqlDb(), device.session.deveui, device.GetNetworkSessionKey().text);
}
