/*
 * Tracks the time spans in which devices listen after an uplink. ClassBListeners keeps one span
 * per class-B DevAddr in a mutex-guarded map and counts the spans that overlap a given interval.
 */
#include "Device/ClassAWindows.h"

#include <algorithm>
#include <iterator>

void ClassAWindows::NoteUplink(uint64_t receivedAtMs, uint64_t uplinkUntilMs) {
    // An uplink arriving after the window has ended starts a new window; one arriving inside it
    // only pushes the end later.
    if (receivedAtMs >= untilMs) fromMs = receivedAtMs;
    untilMs = std::max(untilMs, uplinkUntilMs);
}

void ClassBListeners::Note(uint32_t devAddr, bool classB, const ClassAWindows& windows) {
    std::lock_guard<std::mutex> guard(mutex_);
    // On each note, spans that ended by the noted window's start are pruned, so the map holds no
    // stale listeners.
    for (auto kept = windows_.begin(); kept != windows_.end();)
        kept = kept->second.untilMs <= windows.fromMs ? windows_.erase(kept) : std::next(kept);
    if (classB) {
        windows_[devAddr] = windows;
    } else {
        windows_.erase(devAddr);
    }
}

size_t ClassBListeners::CountMeeting(uint64_t startMs, uint64_t endMs) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<size_t>(std::count_if(windows_.begin(), windows_.end(),
                                             [&](const auto& kept) { return kept.second.Meets(startMs, endMs); }));
}

void ClassBListeners::Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    windows_.clear();
}

ClassBListeners& ClassBListenerWindows() {
    static ClassBListeners listeners;
    return listeners;
}
