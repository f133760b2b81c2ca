#pragma once
// One packet forwarder that the server has heard from: its downlink address
// and protocol version, the references that turn its counters into server
// time, its transmitter's duty-cycle budgets and transmit checks, and its
// status, position and statistics.
//
// Gateways are shared: the gateway list holds them by std::shared_ptr and a
// thread that found one keeps it alive while it works with it, also when the
// console removes it from the list meanwhile.
//
// Locking (order: gateway list lock -> gateway lock -> scheduled-transmission
// list mutex):
// - the gateway list lock guards the downlink address, the status sums, the
//   last-reported copy, the stat counter and the position; members marked
//   "list lock" must be called with it held;
// - the gateway's own lock (taken inside these members) guards the time
//   references, the duty-cycle budgets and the transmit checks;
// - counters, protocol version, last-seen time and channel count are atomic
//   and may be read and raised anywhere.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Gateway/DutyCycleBands.h"
#include "Gateway/GatewayStatistics.h"
#include "Utilities/BinarySearchVector.h"
#include "Vdr/Lock.h"

struct ScheduledTransmission;

class Gateway : public BinarySearchVector::ElementTemplate<uint64_t> {
public:
    // Position averaging: samples needed before a position is stored, most
    // samples counted, and the jump (degrees) that starts the count again.
    static constexpr uint16_t PositionSamplesNeeded = 5;
    static constexpr uint16_t MaxPositionSamples = 10;
    static constexpr double PositionJumpDegrees = 0.001;
    // Every this many `stat` objects the sums start afresh; every
    // ReportInterval-th one is reported to the cloud.
    static constexpr uint32_t StatResetInterval = 4320;
    static constexpr uint32_t ReportInterval = 15;
    // total_channels of a card reporting the plain or extended `stat` layout.
    static constexpr uint8_t PlainCardChannels = 10;
    static constexpr uint8_t GeolocationCardChannels = 20;

    struct TimeReference {
        uint64_t value = 0;      // the latest tmst (µs) or tmms (ms); 0 when none
        uint64_t arrivalMs = 0;  // monotonic ms at which it arrived
    };

    // `address` may be null (all-zero address). The duty-cycle bands come
    // from the configuration's `lora` section as it stands now.
    Gateway(uint64_t eui, uint32_t protocolVersion, const sockaddr_in* address);

    uint64_t Eui() const { return key; }
    // "01-02-03-04-05-06-07-08".
    const std::string& EuiText() const { return euiText_; }

    uint32_t ProtocolVersion() const { return protocolVersion_; }
    void SetProtocolVersion(uint32_t version) { protocolVersion_ = version; }
    uint64_t LastSeenMs() const { return lastSeenMs_; }
    void SetLastSeenMs(uint64_t ms) { lastSeenMs_ = ms; }

    // List lock. The address of the latest PULL_DATA; all zero while unknown.
    const sockaddr_in& DownlinkAddress() const { return downlinkAddress_; }
    void SetDownlinkAddress(const sockaddr_in& address) { downlinkAddress_ = address; }

    // 0 until known; then 10 or 20. Only the first setting counts.
    uint8_t TotalChannels() const { return totalChannels_; }
    void SetTotalChannelsIfUnknown(uint8_t channels);

    // Time references (the gateway's own lock). The counter reference alone
    // (a reception without GPS time, a bad frame) leaves the GPS reference
    // unpaired; SetReceptionReferences sets both of one reception that
    // carried GPS time, which pairs them.
    void SetCounterReference(uint64_t tmst, uint64_t arrivalMs);
    void SetGpsReference(uint64_t tmms, uint64_t arrivalMs);
    void SetReceptionReferences(uint64_t tmst, uint64_t tmms, uint64_t arrivalMs);
    TimeReference CounterReference() const;
    TimeReference GpsReference() const;
    // Both references back to "none", with arrival time `nowMs`.
    void ResetTimeReferences(uint64_t nowMs);
    // The concentrator counter (µs, its 32-bit form) expected at server time
    // `monotonicMs`, before or after the reference; 0 without a counter
    // reference. Through the GPS time of that moment when the latest
    // reception gave both references (exact however late it reached the
    // server), else through the arrival of the counter reference.
    uint64_t ConcentratorTimeAt(uint64_t monotonicMs) const;

    // When a transmission handed to this gateway at `handOverMs` (monotonic
    // ms) for `gatewayTime` goes on the air, in monotonic ms: a concentrator
    // time through the counter reference (ConcentratorTimeAt), a GPS time
    // (`gpsTime` 1) through the GPS reference, or the server's GPS clock
    // while the gateway reported none. Never before the hand-over; at it
    // for gatewayTime 0 (sent at once) or a counter time without a counter
    // reference.
    uint64_t AirStartMs(uint64_t gatewayTime, uint8_t gpsTime, uint64_t handOverMs) const;
    // How much earlier than AirStartMs puts it a transmission with this time
    // may go on the air: the backhaul allowance when AirStartMs places it
    // through the arrival of an uplink, which came after its air by the
    // forwarder's backhaul delay; else 0.
    uint64_t ArrivalSlackMs(uint64_t gatewayTime, uint8_t gpsTime) const;

    // Whether a transmission of `timeOnAirMs` handed over at server time
    // `dueTimeMs` for `gatewayTime` (a concentrator time, a GPS time when
    // `gpsTime` is 1, 0 when sent at once) on `frequencyHz` may be booked:
    // not in the past (WARNING "Attempt to schedule downlink in the past"),
    // within the budget of its duty-cycle band (unless the plan has no duty
    // cycle or the test section's disableDutyCycle is true), and sharing the
    // air with no booked transmission of this gateway that is not
    // displaceable by it. Booked displaceable transmissions that it overlaps
    // are displaced when `displaceable` is 0.
    //
    // The air times are compared, never the hand-overs, which lead the air
    // by a different margin in each kind of window: on the gateway's counter
    // (across its wrap) when both transmissions have a concentrator time,
    // else both as AirStartMs puts them on the server clock, a time placed
    // through an uplink's arrival (a counter time on a gateway whose counter
    // is not paired with GPS time, a GPS time through the gateway's GPS
    // reference) taken as starting up to BackhaulAllowanceMs earlier: the
    // arrival came that much after the air at most. Every booking
    // but a beacon (on the air at its due time) must be admitted here
    // first: the test finds the bookings that can share an air time through
    // how far ahead of their air the admitted ones are handed over.
    bool CheckTransmission(uint64_t dueTimeMs, uint64_t gatewayTime, int32_t timeOnAirMs, uint32_t frequencyHz,
                           uint8_t displaceable, uint8_t gpsTime = 0);
    // The air test alone, as CheckTransmission compares, for a transmission
    // already booked at `dueTimeMs` with this time (its own entry, with
    // that due time and gateway time, is skipped). Overlapping displaceable
    // entries are displaced; a firm one (a claimed one among them) makes it
    // false.
    bool IsSlotFree(uint64_t dueTimeMs, uint64_t gatewayTime, int32_t timeOnAirMs, uint8_t gpsTime = 0);
    // Charges a sent downlink's air time to the band of `frequencyMhz` (the
    // txpk `freq`). Band 3 is free while the power cap is 7 dBm or less.
    void UpdateDutyCycleBand(double frequencyMhz, int32_t timeOnAirMs);
    // Gives back the air time earned since the last refresh (time thread,
    // once a second). Nothing while the plan has no duty cycle.
    void RefreshDutyCycle();
    uint64_t BandBudgetMs(uint32_t band) const;
    std::array<uint64_t, DutyCycleBands::BandCount> BandBudgets() const;

    // List lock. Adds one status to the sums; returns false, changing
    // nothing, when it repeats the time and all six counters of the status
    // taken in last. Every
    // ReportInterval-th status is reported to the cloud and as the event
    // "gateway_stats" when the network section's orrinEnabled and
    // orrinGatewayStats are true; every StatResetInterval-th starts afresh.
    bool ReportStatistics(const GatewayStatus& status);
    // List lock. The sums (their time is the last status time).
    GatewayStatus GetStatistics() const { return statistics_; }
    uint32_t StatCounter() const { return statCounter_; }
    // List lock. Starts the sums and the server's counters afresh, as of now.
    void RestartStatistics();

    // List lock. Averages in one reported position; true when enough
    // samples agree for the position to be stored.
    bool UpdatePosition(double latitude, double longitude, double altitude);
    GatewayPosition Position() const { return position_; }
    uint16_t PositionSamples() const { return positionSamples_; }

    // The server's own counters of this gateway.
    GatewayCounters counters;

private:
    void SendStatisticsReport();
    // The air test of CheckTransmission and IsSlotFree, under the gateway's
    // lock: `givesWay` is told every booked entry of this gateway that shares
    // the air with the transmission, in list order, and answers whether it
    // leaves the air to it (displacing it, or passing over it); false at the
    // first that does not.
    bool IsAirFree(uint64_t dueTimeMs, uint64_t gatewayTime, uint8_t gpsTime, int32_t timeOnAirMs,
                   const std::function<bool(ScheduledTransmission&)>& givesWay);
    // ConcentratorTimeAt without taking the lock.
    uint64_t ConcentratorTimeAtLocked(uint64_t monotonicMs) const;
    // ArrivalSlackMs with the gateway's lock held.
    uint64_t ArrivalSlackMsLocked(uint64_t gatewayTime, uint8_t gpsTime) const;
    // The most an uplink's datagram is taken to arrive after the uplink's
    // air: the network lead time, which a class A answer allows for the
    // way there and back (an uplink later than that leaves its answer too
    // late for the gateway anyway).
    static uint64_t BackhaulAllowanceMs();

    const std::string euiText_;
    std::atomic<uint32_t> protocolVersion_;
    std::atomic<uint64_t> lastSeenMs_{0};
    std::atomic<uint8_t> totalChannels_{0};
    sockaddr_in downlinkAddress_{};

    mutable VDR::Lock lock_;
    TimeReference counterReference_;
    TimeReference gpsReference_;
    // The latest counter reference came with the GPS reference, from one
    // reception.
    bool referencesPaired_ = false;
    DutyCycleBands bands_;

    GatewayStatus statistics_;
    GatewayStatus lastStatus_;
    GatewayStatus reported_;
    GatewayCounters::Values reportedCounters_{};
    uint32_t statCounter_ = 0;

    GatewayPosition position_;
    uint16_t positionSamples_ = 0;
};
