#include "Device/JoinAcceptHandOver.h"

#include <atomic>

#include "Database/DatabaseMerge.h"
#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Device/Device.h"
#include "Device/JoinAcceptTiming.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "JoinRoad.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

// Takes back one count of a window that the accept was planned into; a count
// the console reset in between stays at 0.
void TakeBack(std::atomic<uint32_t>& counter) {
    uint32_t value = counter.load();
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1)) {
    }
}

}  // namespace

bool IsPlannedJoinAccept(const Device& device, const ScheduledTransmission& entry) {
    const auto& queue = device.transmitController.appQueue;
    return (entry.window == 1 || entry.window == 2) && !queue.empty() && queue.front().isJoinAccept != 0 &&
           queue.front().windowTime == entry.dueTimeMs;
}

bool DropJoinAcceptPastItsWindow(Device& device, const ScheduledTransmission& entry, uint64_t nowMs) {
    if (!IsPlannedJoinAccept(device, entry) || !IsJoinAcceptWindowMissed(entry.dueTimeMs, NetworkLeadTimeMs, nowMs))
        return false;
    const uint64_t lateMs = nowMs - entry.dueTimeMs;
    LOG_WARNING("ED:%s|TOO-LATE|Join Accept missed its window RX%u, handed over %llu ms late, not sent",
                device.session.deveui.text.c_str(), static_cast<unsigned>(entry.window),
                static_cast<unsigned long long>(lateMs));
    TakeBack(entry.window == 1 ? networkStatistics.tx_joins_1st_wnd : networkStatistics.tx_joins_2nd_wnd);
    TakeBack(entry.window == 1 ? networkStatistics.pkts_1st_wnd : networkStatistics.pkts_2nd_wnd);
    ++networkStatistics.pkts_dropped;
    JoinRoad::CountDroppedJoin(device.session.deveui, "Join Accept missed its window", lateMs);
    DropJoinAccept(device);
    device.rxWindowPending = false;
    return true;
}

void DropJoinAccept(Device& device) {
    device.transmitController.UnscheduleFrame();
    ++device.dropped;
    if (ILoraDatabase* db = ProcessDatabase())
        DatabaseMerge::MarkJoinAcceptUnsent(db->GetSqlDb(), device.session.deveui, device.GetNetworkSessionKey().text);
}
