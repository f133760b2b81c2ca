/*
 * Maps receive channels to counter slots, and reads or clears all counters in the fixed order that
 * Names() labels.
 */
#include "Gateway/GatewayStatistics.h"

std::atomic<uint32_t>* GatewayCounters::ChannelCounter(int64_t chan) {
    // Channels 0-9 take slots 0-9 and channels 16-25 take slots 10-19. For example, chan 18 lands
    // in slot 12, which is read as values[20] under the name "rx_ch_18".
    if (chan >= 0 && chan <= 9) return &rxChannels[static_cast<size_t>(chan)];
    if (chan >= 16 && chan <= 25) return &rxChannels[static_cast<size_t>(chan - 6)];
    return nullptr;
}

const std::array<const char*, GatewayCounters::Count>& GatewayCounters::Names() {
    static const std::array<const char*, Count> names = {
        "mic_fails", "crc_errors", "uplinks",   "uplinks_ok", "uplinks_nok_mic", "uplinks_nok_unknown",
        "downlinks", "downlinks_ack_requested", "rx_ch_0",    "rx_ch_1",         "rx_ch_2",
        "rx_ch_3",   "rx_ch_4",    "rx_ch_5",   "rx_ch_6",    "rx_ch_7",         "rx_ch_hbw",
        "rx_ch_fsk", "rx_ch_16",   "rx_ch_17",  "rx_ch_18",   "rx_ch_19",        "rx_ch_20",
        "rx_ch_21",  "rx_ch_22",   "rx_ch_23",  "rx_ch_hbw_2", "rx_ch_fsk_2"};
    return names;
}

GatewayCounters::Values GatewayCounters::Read() const {
    Values values{};
    values[0] = micFails;
    values[1] = crcErrors;
    values[2] = uplinks;
    values[3] = uplinksOk;
    values[4] = uplinksNokMic;
    values[5] = uplinksNokUnknown;
    values[6] = downlinks;
    values[7] = downlinksAckRequested;
    // Channel slot i goes to position 8 + i, after the eight general counters.
    for (size_t i = 0; i < ChannelCounterCount; ++i) values[8 + i] = rxChannels[i];
    return values;
}

// The constructor calls this because default-constructed std::atomic members hold no defined value
// before C++20.
void GatewayCounters::Reset() {
    micFails = 0;
    crcErrors = 0;
    uplinks = 0;
    uplinksOk = 0;
    uplinksNokMic = 0;
    uplinksNokUnknown = 0;
    downlinks = 0;
    downlinksAckRequested = 0;
    for (std::atomic<uint32_t>& counter : rxChannels) counter = 0;
}
