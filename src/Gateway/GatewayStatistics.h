#pragma once
// What a gateway reports about itself in its `stat` objects, and what the
// server counts about each gateway.
//
// GatewayStatus is one `stat` object as read, and also the gateway's running
// sums of them (Gateway::ReportStatistics). GatewayCounters are the server's
// own per-gateway counters: they are raised by the receive and transmit paths
// on any thread without a lock, so each one is atomic.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Utilities/DateTime.h"

struct GatewayStatus {
    DateTime time;  // time of the status (or of the last reset of the sums)
    DateTime boot;  // extended layout only

    // Counters of the forwarder, each with a flag that it was given.
    uint32_t rxCount = 0;
    bool rxCountSet = false;
    uint32_t rxOk = 0;
    bool rxOkSet = false;
    uint32_t rxForwarded = 0;
    bool rxForwardedSet = false;
    float ackRate = 0.0f;  // fraction of acknowledged upstream datagrams
    bool ackRateSet = false;
    uint32_t downlinkCount = 0;
    bool downlinkCountSet = false;
    uint32_t txCount = 0;
    bool txCountSet = false;

    // Extended layout only.
    uint32_t lpps = 0;
    bool lppsSet = false;
    int32_t temp = 0;
    uint16_t fpga = 0;
    uint16_t dsp = 0;
    std::string hal;
    uint32_t lmok = 0;
    uint32_t lmst = 0;
};

// A gateway's reported position; used only when all three were given.
struct GatewayPosition {
    double latitude = 0.0;
    bool latitudeSet = false;
    double longitude = 0.0;
    bool longitudeSet = false;
    double altitude = 0.0;
    bool altitudeSet = false;
};

class GatewayCounters {
public:
    // Number of counters and their fixed order (the order of Names()).
    static constexpr size_t Count = 28;
    static constexpr size_t ChannelCounterCount = 20;
    using Values = std::array<uint32_t, Count>;

    GatewayCounters() { Reset(); }
    GatewayCounters(const GatewayCounters&) = delete;
    GatewayCounters& operator=(const GatewayCounters&) = delete;

    std::atomic<uint32_t> micFails;
    std::atomic<uint32_t> crcErrors;
    std::atomic<uint32_t> uplinks;
    std::atomic<uint32_t> uplinksOk;
    std::atomic<uint32_t> uplinksNokMic;
    std::atomic<uint32_t> uplinksNokUnknown;
    std::atomic<uint32_t> downlinks;
    std::atomic<uint32_t> downlinksAckRequested;
    // Frames per receive channel, see ChannelCounter.
    std::array<std::atomic<uint32_t>, ChannelCounterCount> rxChannels;

    // The counter of a frame's `chan` value: 0-7, 8 (high bandwidth),
    // 9 (FSK), 16-23, 24, 25 (second board); null for any other value.
    std::atomic<uint32_t>* ChannelCounter(int64_t chan);

    // JSON names in the fixed order: "mic_fails", "crc_errors", "uplinks",
    // "uplinks_ok", "uplinks_nok_mic", "uplinks_nok_unknown", "downlinks",
    // "downlinks_ack_requested", "rx_ch_0" .. "rx_ch_7", "rx_ch_hbw",
    // "rx_ch_fsk", "rx_ch_16" .. "rx_ch_23", "rx_ch_hbw_2", "rx_ch_fsk_2".
    static const std::array<const char*, Count>& Names();

    // Every counter in the fixed order (each read on its own).
    Values Read() const;
    void Reset();
};
