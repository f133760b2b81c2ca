/*
 * Derives each join-accept window's monotonic due time and gateway counter time from a request's
 * reception times. Both are offset by the join delay, plus 1000 ms for RX2, and the due time is
 * moved earlier by the lead. The first window whose due time is still after now is chosen.
 */
#include "Device/JoinAcceptTiming.h"

#include "Gateway/ConcentratorTime.h"

namespace {

constexpr uint64_t Rx2AfterRx1Ms = 1000;

}  // namespace

JoinWindowTime JoinWindowAt(const JoinAcceptTimes& times, JoinWindow window) {
    JoinWindowTime at;
    if (window == JoinWindow::None) return at;
    const uint64_t afterRequestMs = times.joinDelayMs + (window == JoinWindow::Rx2 ? Rx2AfterRx1Ms : 0);
    const uint64_t onAirMs = times.heardMs + afterRequestMs;
    // For example, heardMs 10,000, joinDelayMs 5,000 and leadMs 200 give RX1 due at 14,800 and RX2
    // at 15,800; a lead larger than the on-air time clamps to 0.
    at.dueMs = onAirMs > times.leadMs ? onAirMs - times.leadMs : 0;
    at.gatewayTime = ConcentratorTime(times.heardCounterUs + afterRequestMs * 1000);
    return at;
}

JoinWindow FirstReachableJoinWindow(const JoinAcceptTimes& times, uint64_t nowMs, bool rx1Usable, bool rx2Usable) {
    if (rx1Usable && JoinWindowAt(times, JoinWindow::Rx1).dueMs > nowMs) return JoinWindow::Rx1;
    if (rx2Usable && JoinWindowAt(times, JoinWindow::Rx2).dueMs > nowMs) return JoinWindow::Rx2;
    return JoinWindow::None;
}

bool IsJoinAcceptTooLate(const JoinAcceptTimes& times, uint64_t nowMs) {
    return FirstReachableJoinWindow(times, nowMs, false, true) == JoinWindow::None;
}

bool IsJoinAcceptWindowMissed(uint64_t dueMs, uint64_t leadMs, uint64_t nowMs) { return nowMs >= dueMs + leadMs; }
