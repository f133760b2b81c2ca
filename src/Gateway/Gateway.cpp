#include "Gateway/Gateway.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "Device/MqttMessageQueue.h"
#include "Gateway/ConcentratorTime.h"
#include "Gateway/GatewayCloudReports.h"
#include "Gateway/GatewayConfiguration.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

bool DutyCycleOn() {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    return plan != nullptr && plan->DutyCycleEnabled();
}

uint32_t BandOf(uint32_t frequencyHz) {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    return plan != nullptr ? plan->DutyCycleBand(frequencyHz) : 0;
}

uint64_t Airtime(int32_t timeOnAirMs) { return timeOnAirMs > 0 ? static_cast<uint64_t>(timeOnAirMs) : 0; }

// Closed intervals [a, a + lengthA] and [b, b + lengthB] share a point.
bool Intersect(uint64_t a, uint64_t lengthA, uint64_t b, uint64_t lengthB) {
    return a <= b + lengthB && b <= a + lengthA;
}

// How far ahead of its air a transmission admitted so far was handed over
// (air start minus due time): of those timed on a concentrator counter, and
// of the others (GPS time; sent at once, 0). A booking that shares a
// transmission's air is due at most that much (and its air time) before the
// transmission's air starts. Every booking passes CheckTransmission first,
// but beacons, which go on the air at their due time.
std::atomic<uint64_t> longestCounterLeadMs{0};
std::atomic<uint64_t> longestOtherLeadMs{0};
// Room for a reference that moved since a booking was admitted.
constexpr uint64_t LeadSlackMs = 100;

void NoteLead(std::atomic<uint64_t>& longest, uint64_t leadMs) {
    uint64_t known = longest.load();
    while (leadMs > known && !longest.compare_exchange_weak(known, leadMs)) {
    }
}

uint64_t SaturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// One transmission on the gateway's air: on the server clock, and on the
// gateway's counter when it is timed there. On the server clock it may start
// up to earlyMs before startMs (a time placed through an uplink's arrival).
struct Air {
    uint64_t startMs = 0;
    uint64_t airtimeMs = 0;
    uint64_t earlyMs = 0;
    bool onCounter = false;
    uint64_t counterStartUs = 0;
};

bool Overlap(const Air& a, const Air& b) {
    if (a.onCounter && b.onCounter)
        return ConcentratorIntervalsIntersect(a.counterStartUs, 1000 * a.airtimeMs, b.counterStartUs,
                                              1000 * b.airtimeMs);
    const uint64_t aStart = SaturatingSub(a.startMs, a.earlyMs);
    const uint64_t bStart = SaturatingSub(b.startMs, b.earlyMs);
    return Intersect(aStart, a.startMs + a.airtimeMs - aStart, bStart, b.startMs + b.airtimeMs - bStart);
}

uint32_t MhzToHz(double frequencyMhz) {
    const double hz = frequencyMhz * 1000000.0;
    if (!(hz > 0.0)) return 0;
    if (hz >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(hz);
}

GatewayStatus FreshSums() {
    GatewayStatus sums;
    sums.rxCountSet = sums.rxOkSet = sums.rxForwardedSet = true;
    sums.downlinkCountSet = sums.txCountSet = true;
    sums.ackRate = 1.0f;
    sums.ackRateSet = true;
    return sums;
}

bool SameCounters(const GatewayStatus& a, const GatewayStatus& b) {
    return a.rxCountSet && b.rxCountSet && a.rxCount == b.rxCount && a.rxOkSet && b.rxOkSet && a.rxOk == b.rxOk &&
           a.rxForwardedSet && b.rxForwardedSet && a.rxForwarded == b.rxForwarded && a.ackRateSet &&
           b.ackRateSet && a.ackRate == b.ackRate && a.downlinkCountSet && b.downlinkCountSet &&
           a.downlinkCount == b.downlinkCount && a.txCountSet && b.txCountSet && a.txCount == b.txCount;
}

void AddTo(uint32_t& sum, bool& sumSet, uint32_t value, bool valueSet) {
    if (!valueSet) return;
    sum = sumSet ? sum + value : value;
    sumSet = true;
}

}  // namespace

Gateway::Gateway(uint64_t eui, uint32_t protocolVersion, const sockaddr_in* address)
    : ElementTemplate(eui),
      euiText_(U64ToHex(eui, 16, '-')),
      protocolVersion_(protocolVersion),
      bands_(GatewayConfiguration::Section("lora")),
      statistics_(FreshSums()) {
    if (address != nullptr) downlinkAddress_ = *address;
}

void Gateway::SetTotalChannelsIfUnknown(uint8_t channels) {
    uint8_t unknown = 0;
    totalChannels_.compare_exchange_strong(unknown, channels);
}

void Gateway::SetCounterReference(uint64_t tmst, uint64_t arrivalMs) {
    std::lock_guard<VDR::Lock> guard(lock_);
    counterReference_ = {tmst, arrivalMs};
    referencesPaired_ = false;
}

void Gateway::SetGpsReference(uint64_t tmms, uint64_t arrivalMs) {
    std::lock_guard<VDR::Lock> guard(lock_);
    gpsReference_ = {tmms, arrivalMs};
    referencesPaired_ = false;
}

void Gateway::SetReceptionReferences(uint64_t tmst, uint64_t tmms, uint64_t arrivalMs) {
    std::lock_guard<VDR::Lock> guard(lock_);
    counterReference_ = {tmst, arrivalMs};
    gpsReference_ = {tmms, arrivalMs};
    referencesPaired_ = true;
}

Gateway::TimeReference Gateway::CounterReference() const {
    std::lock_guard<VDR::Lock> guard(lock_);
    return counterReference_;
}

Gateway::TimeReference Gateway::GpsReference() const {
    std::lock_guard<VDR::Lock> guard(lock_);
    return gpsReference_;
}

uint64_t Gateway::ConcentratorTimeAt(uint64_t monotonicMs) const {
    std::lock_guard<VDR::Lock> guard(lock_);
    return ConcentratorTimeAtLocked(monotonicMs);
}

uint64_t Gateway::ConcentratorTimeAtLocked(uint64_t monotonicMs) const {
    const TimeReference counter = counterReference_;
    const TimeReference gps = gpsReference_;
    if (counter.value == 0 || counter.arrivalMs == 0) return 0;
    // Unsigned arithmetic wraps as the counter does, also backwards.
    if (gps.value != 0 && referencesPaired_) {
        // One reception gave both: the gateway's own pairing of its counter
        // with GPS time, which no delay on the way to the server shifts.
        // (Frames of one datagram share an arrival, so arrivals cannot tell.)
        const uint64_t gpsMs = GpsMsNow() + (monotonicMs - MonotonicMs());
        return ConcentratorTime(counter.value + 1000 * (gpsMs - gps.value));
    }
    return ConcentratorTime(counter.value + 1000 * (monotonicMs - counter.arrivalMs));
}

uint64_t Gateway::AirStartMs(uint64_t gatewayTime, uint8_t gpsTime, uint64_t handOverMs) const {
    if (gatewayTime == 0) return handOverMs;
    std::lock_guard<VDR::Lock> guard(lock_);
    const uint64_t now = MonotonicMs();
    int64_t aheadMs = 0;
    if (gpsTime != 0) {
        const TimeReference gps = gpsReference_;
        const uint64_t gpsNowMs = gps.value != 0 && gps.arrivalMs != 0 ? gps.value + (now - gps.arrivalMs) : GpsMsNow();
        aheadMs = static_cast<int64_t>(gatewayTime - gpsNowMs);
    } else {
        const uint64_t counter = ConcentratorTimeAtLocked(now);
        if (counter == 0) return handOverMs;
        // Both sides of the counter's wrap: the difference as a signed 32-bit count.
        aheadMs = static_cast<int32_t>(static_cast<uint32_t>(gatewayTime) - static_cast<uint32_t>(counter)) / 1000;
    }
    const uint64_t start = aheadMs >= 0 ? now + static_cast<uint64_t>(aheadMs) : SaturatingSub(now, -aheadMs);
    return std::max(start, handOverMs);
}

uint64_t Gateway::BackhaulAllowanceMs() { return NetworkLeadTimeMs; }

uint64_t Gateway::ArrivalSlackMs(uint64_t gatewayTime, uint8_t gpsTime) const {
    std::lock_guard<VDR::Lock> guard(lock_);
    return ArrivalSlackMsLocked(gatewayTime, gpsTime);
}

uint64_t Gateway::ArrivalSlackMsLocked(uint64_t gatewayTime, uint8_t gpsTime) const {
    // As AirStartMs places the time: at the hand-over, through the server's
    // GPS clock or the GPS pairing (exact), or through a reference's arrival.
    if (gatewayTime == 0) return 0;
    if (gpsTime != 0) return gpsReference_.value != 0 && gpsReference_.arrivalMs != 0 ? BackhaulAllowanceMs() : 0;
    if (counterReference_.value == 0 || counterReference_.arrivalMs == 0) return 0;
    return gpsReference_.value != 0 && referencesPaired_ ? 0 : BackhaulAllowanceMs();
}

void Gateway::ResetTimeReferences(uint64_t nowMs) {
    std::lock_guard<VDR::Lock> guard(lock_);
    counterReference_ = {0, nowMs};
    gpsReference_ = {0, nowMs};
    referencesPaired_ = false;
}

bool Gateway::CheckTransmission(uint64_t dueTimeMs, uint64_t gatewayTime, int32_t timeOnAirMs, uint32_t frequencyHz,
                                uint8_t displaceable, uint8_t gpsTime) {
    std::lock_guard<VDR::Lock> guard(lock_);
    const uint64_t now = MonotonicMs();
    if (now > dueTimeMs) {
        LOG_WARNING("Attempt to schedule downlink in the past");
        return false;
    }
    if (!GatewayConfiguration::Flag("test", "disableDutyCycle") && DutyCycleOn() &&
        bands_.BudgetMs(BandOf(frequencyHz)) < Airtime(timeOnAirMs))
        return false;

    const bool free = IsAirFree(dueTimeMs, gatewayTime, gpsTime, timeOnAirMs, [&](ScheduledTransmission& entry) {
        if (entry.displaceable <= displaceable) return false;
        ScheduledTransmissionList::Displace(entry);
        return true;
    });
    if (free) {
        const bool onCounter = gatewayTime != 0 && gpsTime == 0;
        NoteLead(onCounter ? longestCounterLeadMs : longestOtherLeadMs,
                 AirStartMs(gatewayTime, gpsTime, dueTimeMs) - dueTimeMs);
    }
    return free;
}

bool Gateway::IsSlotFree(uint64_t dueTimeMs, uint64_t gatewayTime, int32_t timeOnAirMs, uint8_t gpsTime) {
    std::lock_guard<VDR::Lock> guard(lock_);
    return IsAirFree(dueTimeMs, gatewayTime, gpsTime, timeOnAirMs, [&](ScheduledTransmission& entry) {
        // Its own entry, claimed for it.
        if (entry.dueTimeMs == dueTimeMs && entry.gatewayTime == gatewayTime && entry.gpsTime == gpsTime)
            return true;
        if (entry.displaceable == 0) return false;
        ScheduledTransmissionList::Displace(entry);
        return true;
    });
}

bool Gateway::IsAirFree(uint64_t dueTimeMs, uint64_t gatewayTime, uint8_t gpsTime, int32_t timeOnAirMs,
                        const std::function<bool(ScheduledTransmission&)>& givesWay) {
    const auto airOf = [this](uint64_t due, uint64_t time, uint8_t gps, int32_t airtimeMs) {
        Air air;
        air.startMs = AirStartMs(time, gps, due);
        air.airtimeMs = Airtime(airtimeMs);
        air.earlyMs = ArrivalSlackMsLocked(time, gps);
        air.onCounter = time != 0 && gps == 0;
        air.counterStartUs = ConcentratorTime(time);
        return air;
    };
    const Air air = airOf(dueTimeMs, gatewayTime, gpsTime, timeOnAirMs);
    // The bookings that can share this air: on the counter those whose
    // counter times meet it; on the server clock those due from the longest
    // lead before its start (only of the bookings not on the counter when it
    // is on the counter itself: the others meet it there), and as far after
    // its end as a booking may start before its placement.
    uint64_t leadMs = longestOtherLeadMs.load();
    if (!air.onCounter) leadMs = std::max(leadMs, longestCounterLeadMs.load());
    if (leadMs != 0) leadMs += LeadSlackMs;
    const uint64_t bookedEarlyMs = BackhaulAllowanceMs();
    ScheduledTransmissionList::Span span;
    span.dueTimeMs = SaturatingSub(SaturatingSub(air.startMs, air.earlyMs), leadMs);
    span.airtimeMs = air.startMs + air.airtimeMs + bookedEarlyMs - span.dueTimeMs;
    span.gatewayTime = air.onCounter ? gatewayTime : 0;
    return ScheduledTransmissions().VisitGatewayOverlapping(Eui(), span, [&](ScheduledTransmission& entry) {
        const Air booked = airOf(entry.dueTimeMs, entry.gatewayTime, entry.gpsTime, entry.timeOnAirMs);
        return !Overlap(booked, air) || givesWay(entry);
    });
}

void Gateway::UpdateDutyCycleBand(double frequencyMhz, int32_t timeOnAirMs) {
    std::lock_guard<VDR::Lock> guard(lock_);
    if (!DutyCycleOn()) return;
    const uint32_t band = BandOf(MhzToHz(frequencyMhz));
    if (band == 3 && TxPowerLimit <= 7) {
        LOG_INFO("Using Low Power Variable Duty Band, no restriction");
        return;
    }
    const uint64_t budget = bands_.Charge(band, Airtime(timeOnAirMs));
    LOG_INFO("Update DC Band: %d Duration: %d time-on-air available: %llu ms", static_cast<int>(band), timeOnAirMs,
             static_cast<unsigned long long>(budget));
}

void Gateway::RefreshDutyCycle() {
    if (!DutyCycleOn()) return;
    std::lock_guard<VDR::Lock> guard(lock_);
    bands_.Refresh(MonotonicMs());
}

uint64_t Gateway::BandBudgetMs(uint32_t band) const {
    std::lock_guard<VDR::Lock> guard(lock_);
    return bands_.BudgetMs(band);
}

std::array<uint64_t, DutyCycleBands::BandCount> Gateway::BandBudgets() const {
    std::lock_guard<VDR::Lock> guard(lock_);
    std::array<uint64_t, DutyCycleBands::BandCount> budgets{};
    for (uint32_t band = 0; band < DutyCycleBands::BandCount; ++band) budgets[band] = bands_.BudgetMs(band);
    return budgets;
}

bool Gateway::ReportStatistics(const GatewayStatus& status) {
    // A repeat of the last status (same time, same counters) would count its
    // frames twice. It is compared with that status, not with the sums.
    if (lastStatus_.time == status.time && SameCounters(lastStatus_, status)) return false;
    lastStatus_ = status;

    statistics_.time = status.time;
    AddTo(statistics_.rxCount, statistics_.rxCountSet, status.rxCount, status.rxCountSet);
    AddTo(statistics_.rxOk, statistics_.rxOkSet, status.rxOk, status.rxOkSet);
    AddTo(statistics_.rxForwarded, statistics_.rxForwardedSet, status.rxForwarded, status.rxForwardedSet);
    AddTo(statistics_.downlinkCount, statistics_.downlinkCountSet, status.downlinkCount, status.downlinkCountSet);
    AddTo(statistics_.txCount, statistics_.txCountSet, status.txCount, status.txCountSet);
    statistics_.ackRate = (statistics_.ackRate + status.ackRate) * 0.5f;
    statistics_.ackRateSet = true;
    ++statCounter_;

    if (statCounter_ % ReportInterval == 0 && GatewayConfiguration::Flag("network", "orrinEnabled") &&
        GatewayConfiguration::Flag("network", "orrinGatewayStats"))
        SendStatisticsReport();

    if (statCounter_ % StatResetInterval == 0) RestartStatistics();
    return true;
}

void Gateway::RestartStatistics() {
    statCounter_ = 0;
    statistics_ = FreshSums();
    statistics_.time.Now();
    counters.Reset();
    reported_ = statistics_;
    reportedCounters_ = GatewayCounters::Values{};
}

void Gateway::SendStatisticsReport() {
    // One reading serves both the deltas and the last-reported copy, so no
    // increment made meanwhile is lost between two reports.
    const GatewayCounters::Values current = counters.Read();
    Json::Value attributes(Json::objectValue);
    attributes["stelvar_serial"] = GatewaySerial;
    for (size_t i = 0; i < GatewayCounters::Count; ++i)
        attributes[GatewayCounters::Names()[i]] = static_cast<uint32_t>(current[i] - reportedCounters_[i]);
    attributes["rx_count"] = static_cast<uint32_t>(statistics_.rxCount - reported_.rxCount);
    attributes["rx_ok"] = static_cast<uint32_t>(statistics_.rxOk - reported_.rxOk);
    attributes["rx_forwarded"] = static_cast<uint32_t>(statistics_.rxForwarded - reported_.rxForwarded);
    attributes["downlink_count"] = static_cast<uint32_t>(statistics_.downlinkCount - reported_.downlinkCount);
    attributes["tx_count"] = static_cast<uint32_t>(statistics_.txCount - reported_.txCount);
    attributes["ack_rate"] = static_cast<double>(statistics_.ackRate);

    GatewayCloudReports::Send(GatewayCloudReports::StatisticsRequest(euiText_, attributes));
    QueueMqttMessage(euiText_, "gateway_stats", GatewayCloudReports::CompactText(attributes));

    if (positionSamples_ < PositionSamplesNeeded) {
        LOG_TRACE("Gateway position not valid");
    } else {
        Json::Value position(Json::objectValue);
        position["stelvar_serial"] = GatewaySerial;
        position["latitude"] = position_.latitude;
        position["longitude"] = position_.longitude;
        position["altitude"] = position_.altitude;
        LOG_TRACE("Update gateway position %f %f %f", position_.latitude, position_.longitude, position_.altitude);
        GatewayCloudReports::Send(GatewayCloudReports::GatewayRequest(euiText_, position));
    }

    reported_ = statistics_;
    reportedCounters_ = current;
}

bool Gateway::UpdatePosition(double latitude, double longitude, double altitude) {
    const bool jumped = std::fabs(position_.latitude - latitude) > PositionJumpDegrees ||
                        std::fabs(position_.longitude - longitude) > PositionJumpDegrees;
    if (jumped || positionSamples_ == 0) {
        position_.latitude = latitude;
        position_.longitude = longitude;
        position_.altitude = altitude;
        position_.latitudeSet = position_.longitudeSet = position_.altitudeSet = true;
        positionSamples_ = 1;
    } else {
        positionSamples_ = std::min<uint16_t>(positionSamples_ + 1, MaxPositionSamples);
        const double weight = PositionSamplesNeeded;
        position_.latitude = position_.latitude - position_.latitude / weight + latitude / weight;
        position_.longitude = position_.longitude - position_.longitude / weight + longitude / weight;
        position_.altitude = position_.altitude - position_.altitude / weight + altitude / weight;
    }
    return positionSamples_ >= PositionSamplesNeeded;
}
