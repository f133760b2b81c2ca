/*
 * Keeps one spectral-scan schedule per process and drives it. Configure merges JSON settings into
 * a Settings record guarded by the record's mutex. The scan thread, through RunSpectralScan, waits
 * for the start time and then calls Pass once a second. Pass either closes a finished sweep or
 * calls Trigger, which builds the {"scan":...} object for the current range, wraps it in a request
 * datagram and sends it once to every gateway. TakeResult handles a gateway's answer: it marks the
 * current range done and moves to the next one, so the following Trigger asks for that range. When
 * the last range is done, Pass resets every range and returns either the pause before the next
 * sweep or -1 to stop.
 */
#include "NetworkServer/SpectralScan.h"

#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/Logger.h"

namespace {

// BuildScanObjectLocked checks these inclusive limits before it builds a request: bandwidth from
// 25 to 500 and step from 10000 to 1000000. A value outside either range means no request is sent
// for the range.
constexpr uint32_t MinimumBandwidth = 25;
constexpr uint32_t MaximumBandwidth = 500;
constexpr uint32_t MinimumStep = 10000;
constexpr uint32_t MaximumStep = 1000000;
// Configure takes duration and interval in minutes, so a duration of 30 becomes 1,800,000 ms.
constexpr uint32_t MsPerMinute = 60000;
// Each Pass adds this to elapsedMs, which the duration criterion compares against. The pauses
// returned after a sweep are not added.
constexpr uint32_t PassMs = 1000;
// A start time already past still gives the gateways this long after start-up.
constexpr uint32_t PastStartDelayMs = 10000;
// This is the longest single sleep while waiting for the start time; 86,400,000 ms fits in 32
// bits.
constexpr uint32_t SecondsPerDay = 86400;

constexpr uint8_t ProtocolVersion2 = 2;
constexpr uint8_t SpectralScanRequestIdentifier = 6;

// Calls store only when the member exists as an unsigned int. An absent member, or one of another
// type, leaves the setting as it was.
template <typename Store>
void IfUnsigned(const Json::Value& value, const char* key, Store store) {
    const Json::Value& member = value[key];
    if (member.isUInt()) store(member.asUInt());
}

// Works like IfUnsigned, but for signed int members such as floor, offset and stopCriteria.
template <typename Store>
void IfInteger(const Json::Value& value, const char* key, Store store) {
    const Json::Value& member = value[key];
    if (member.isInt()) store(member.asInt());
}

// Only entries with unsigned start and stop are kept; other entries are skipped without a log
// line. A range with start 0 or stop 0 passes here, and BuildScanObjectLocked refuses it later. A
// non-zero pair with start >= stop, such as 900 and 800, is logged and dropped.
std::vector<SpectralScan::Range> ReadRanges(const Json::Value& list) {
    std::vector<SpectralScan::Range> ranges;
    for (const Json::Value& entry : list) {
        if (!entry.isObject() || !entry["start"].isUInt() || !entry["stop"].isUInt()) continue;
        SpectralScan::Range range;
        range.start = entry["start"].asUInt();
        range.stop = entry["stop"].asUInt();
        if (range.start != 0 && range.stop != 0 && range.start >= range.stop) {
            LOG_ERROR("Spectral Scan Range Invalid - start: %d stop: %d", static_cast<int>(range.start),
                      static_cast<int>(range.stop));
            continue;
        }
        ranges.push_back(range);
    }
    return ranges;
}

}  // namespace

// A non-object value changes nothing. Members are applied one by one, so a partial update keeps
// every setting it does not name.
void SpectralScan::Configure(const Json::Value& value) {
    if (!value.isObject()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    Settings& s = settings_;
    if (value["enabled"].isBool()) s.enabled = value["enabled"].asBool() ? 1 : 0;
    IfUnsigned(value, "bandwidth", [&](uint32_t v) { s.bandwidth = v; });
    IfUnsigned(value, "duration", [&](uint32_t v) { s.durationMs = v * MsPerMinute; });
    IfInteger(value, "floor", [&](int32_t v) { s.floor = v; });
    IfUnsigned(value, "interval", [&](uint32_t v) { s.intervalMs = v * MsPerMinute; });
    IfInteger(value, "offset", [&](int32_t v) { s.offset = v; });
    IfUnsigned(value, "limit", [&](uint32_t v) { s.limit = v; });
    IfUnsigned(value, "samples", [&](uint32_t v) { s.samples = v; });
    IfUnsigned(value, "step", [&](uint32_t v) { s.step = v; });
    if (value["ranges"].isArray()) {
        s.ranges = ReadRanges(value["ranges"]);
        // The index goes back to 0 because the new list may be shorter than the old current index.
        s.currentRange = 0;
    }
    IfInteger(value, "stopCriteria", [&](int32_t v) { s.stopCriterion = static_cast<uint8_t>(v); });
    // startAt wins whenever it is present, even if it is not a string. start_at is read only when
    // startAt is absent.
    const Json::Value& startAt = value.isMember("startAt") ? value["startAt"] : value["start_at"];
    if (startAt.isString()) {
        DateTime start;
        start.Now();
        start.ParseDateOrTime(startAt.asCString());
        s.startTime = start;
    }
}

SpectralScan::Settings SpectralScan::Snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return settings_;
}

Json::Value SpectralScan::BuildScanObject() {
    std::lock_guard<std::mutex> guard(mutex_);
    return BuildScanObjectLocked();
}

// The caller must hold mutex_. This may set currentRange back to 0, so the range the object
// describes is the one at the index as it stands after the call.
Json::Value SpectralScan::BuildScanObjectLocked() {
    Settings& s = settings_;
    if (s.ranges.empty()) {
        LOG_WARNING("Scan config range is not valid.");
        return Json::Value();
    }
    // An index past the end wraps to the first range instead of reading out of bounds.
    if (s.currentRange >= s.ranges.size()) s.currentRange = 0;
    const Range& range = s.ranges[s.currentRange];
    // This refuses the zero start or stop that ReadRanges let through, and returns to the first
    // range.
    if (range.start == 0 || range.stop == 0) {
        LOG_WARNING("Scan config out of range, resetting range.");
        s.currentRange = 0;
        return Json::Value();
    }
    if (s.bandwidth < MinimumBandwidth || s.bandwidth > MaximumBandwidth) {
        LOG_WARNING("Scan config bandwidth is invalid.");
        return Json::Value();
    }
    // The floor must be zero or negative: -90 passes, and 5 is refused.
    if (s.floor > 0) {
        LOG_WARNING("Scan config floor is invalid.");
        return Json::Value();
    }
    if (s.step < MinimumStep || s.step > MaximumStep) {
        LOG_WARNING("Scan config step is invalid.");
        return Json::Value();
    }
    Json::Value scan(Json::objectValue);
    scan["start"] = range.start;
    scan["stop"] = range.stop;
    scan["bandwidth"] = s.bandwidth;
    scan["floor"] = s.floor;
    scan["offset"] = s.offset;
    scan["samples"] = s.samples;
    scan["step"] = s.step;
    Json::Value object(Json::objectValue);
    object["scan"] = scan;
    return object;
}

std::string SpectralScan::RequestDatagram(const Json::Value& scanObject) {
    // Four header bytes, 02 00 00 06: version 2, two zero bytes, then the request identifier. The
    // JSON text follows them.
    std::string datagram{static_cast<char>(ProtocolVersion2), 0, 0, static_cast<char>(SpectralScanRequestIdentifier)};
    // The compact writer's text, its line end included.
    datagram += Json::FastWriter().write(scanObject);
    // The datagram is cut to 1500 bytes. This also keeps its size within the uint16_t that
    // SendSpectralScanRequest passes to the socket.
    if (datagram.size() > MaximumScanRequestBytes) datagram.resize(MaximumScanRequestBytes);
    return datagram;
}

bool SpectralScan::Trigger(const GatewayAddresses& gateways, const Sender& send) {
    std::string datagram;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Settings& s = settings_;
        // A range that was already requested is not sent again, so one-second passes send each
        // range at most once until TakeResult moves on.
        if (s.currentRange < s.ranges.size() && s.ranges[s.currentRange].requested) return false;
        Json::Value object = BuildScanObjectLocked();
        if (object.isNull()) {
            LOG_ERROR("Spectral scan config invalid, ignoring.");
            return false;
        }
        LOG_TRACE("Scan Config: %s", object.toStyledString().c_str());
        datagram = RequestDatagram(object);
        // The requested mark is set only after a valid object was built. It goes on the index as
        // BuildScanObjectLocked left it.
        s.ranges[s.currentRange].requested = 1;
    }
    // Sent without the lock: a gateway may answer before the last send.
    for (const sockaddr_in& address : gateways()) send(address, datagram);
    return true;
}

// Answers for any range other than the current one are ignored and return false, as are answers
// that arrive when the index is past the list.
bool SpectralScan::TakeResult(uint32_t start, uint32_t stop) {
    std::lock_guard<std::mutex> guard(mutex_);
    Settings& s = settings_;
    if (s.ranges.empty() || s.currentRange >= s.ranges.size()) return false;
    Range& range = s.ranges[s.currentRange];
    if (range.start != start || range.stop != stop) return false;
    range.done = 1;
    // On the last range the index stays put, so Pass sees ranges.back().done and closes the sweep.
    if (static_cast<size_t>(s.currentRange) + 1 < s.ranges.size()) ++s.currentRange;
    return true;
}

int64_t SpectralScan::Pass(const GatewayAddresses& gateways, const Sender& send) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Settings& s = settings_;
        s.elapsedMs += PassMs;
        // A sweep is complete once the last range is done. Every flag is cleared and the index
        // returns to 0 before the stop criteria are checked.
        if (!s.ranges.empty() && s.ranges.back().done) {
            s.currentRange = 0;
            for (Range& range : s.ranges) range.requested = range.done = 0;
            ++s.sweepsCompleted;
            // A limit of 0 never stops the scan. With a limit of 3, the third completed sweep
            // returns -1.
            if (s.stopCriterion == StopAfterLimit && s.limit != 0 && s.sweepsCompleted >= s.limit) return -1;
            if (s.stopCriterion == StopAfterDuration && s.elapsedMs >= s.durationMs) return -1;
            return s.intervalMs;
        }
    }
    // Trigger's result is not used. A range that was already requested simply waits for its
    // answer, and the next pass tries again one second later.
    Trigger(gateways, send);
    return 0;
}

// A function-local static, so the single record is built on first use.
SpectralScan& ProcessSpectralScan() {
    static SpectralScan scan;
    return scan;
}

// A null downstream socket is handled like a failed send: it is logged as dropped and returns
// false.
bool SendSpectralScanRequest(const sockaddr_in& to, const std::string& datagram) {
    UdpSocket* socket = GatewayLinks::DownstreamSocket();
    if (socket != nullptr &&
        socket->Send(to, reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<uint16_t>(datagram.size()))) {
        LOG_TRACE("Spectral scan packet sent");
        return true;
    }
    LOG_WARNING("Spectral scan packet dropped, socket send failed");
    return false;
}

void RunSpectralScan(SpectralScan& scan, const SpectralScan::GatewayAddresses& gateways,
                     const SpectralScan::Sender& send, const std::function<bool(uint32_t ms)>& sleep) {
    // The settings are read once. enabled and startTime count only at thread start; later
    // Configure calls change what Pass uses, but not whether or when the thread starts.
    SpectralScan::Settings settings = scan.Snapshot();
    if (!settings.enabled) return;
    // A start time in the past gives negative seconds here and takes the fixed 10 s delay instead.
    int64_t secondsLeft = DateTime::SecondsFromNow(settings.startTime);
    if (secondsLeft >= 0) {
        LOG_DEBUG("Spectral Scan set for future time, snoozing for %ld seconds", static_cast<long>(secondsLeft));
        // In whole days at most, so that the milliseconds fit 32 bits.
        for (; secondsLeft > SecondsPerDay; secondsLeft -= SecondsPerDay)
            if (!sleep(SecondsPerDay * 1000)) return;
        // With 200000 seconds left, the loop sleeps two whole days and this line sleeps the
        // remaining 27200 s, which is 27,200,000 ms. With 0 seconds left it sleeps for zero.
        if (!sleep(static_cast<uint32_t>(secondsLeft * 1000))) return;
    } else if (!sleep(PastStartDelayMs)) {
        return;
    }
    // Each round sleeps 1 s and runs one pass; after a completed sweep it also sleeps the
    // interval. Any sleep that returns false, because the server is stopping, ends the thread.
    for (;;) {
        if (!sleep(PassMs)) return;
        int64_t pause = scan.Pass(gateways, send);
        if (pause < 0) return;
        if (pause > 0 && !sleep(static_cast<uint32_t>(pause))) return;
    }
}

void* SpectralScanThread(void*) {
    RunningThread running;
    // Copies the downlink addresses under the gateway list's lock each time Trigger asks. Gateways
    // added later are therefore included, and the lock is not held while sending.
    auto gateways = [] {
        std::vector<sockaddr_in> addresses;
        GatewayMemoryList& list = Gateways();
        std::lock_guard<VDR::Lock> guard(list.ListMutex());
        for (size_t index = 0; index < list.CountUnlocked(); ++index)
            addresses.push_back(list.AtUnlocked(index)->DownlinkAddress());
        return addresses;
    };
    RunSpectralScan(ProcessSpectralScan(), gateways, &SendSpectralScanRequest,
                    [](uint32_t ms) { return SleepUnlessStopped(ms); });
    return nullptr;
}
