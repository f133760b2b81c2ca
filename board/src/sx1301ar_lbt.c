/* Listen-before-talk configuration of each board. */
#include "sx1301ar_lbt.h"

#include <string.h>

#include <stdio.h>

#include "sorrel.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_err.h"
#include "sx1301ar_hal.h"

/* All zero at program start: disabled. */
static sx1301ar_lbt_cfg_t lbt_cfg[SX1301AR_MAX_BOARD_NB];

/* Stores a copy, zeroing channel entries past nb_channel so no earlier configuration survives in
   the table. */
int sx1301ar_i_conf_lbt(uint8_t brd, const sx1301ar_lbt_cfg_t *cfg)
{
    if (brd >= SX1301AR_MAX_BOARD_NB) {
        sx1301ar_errno = ERR_BAD_BOARD_NB;
        return -1;
    }
    if (cfg == NULL) {
        sx1301ar_errno = ERR_NULL_POINTER;
        return -1;
    }
    /* The scanner has 16 channels; more would run past the table. */
    if (cfg->nb_channel > SX1301AR_LBT_CHANNEL_NB_MAX) {
        sx1301ar_errno = ERR_BAD_CFG;
        return -1;
    }
    sx1301ar_lbt_cfg_t *stored = &lbt_cfg[brd];
    stored->enable = cfg->enable;
    stored->rssi_target = cfg->rssi_target;
    stored->rssi_shift = cfg->rssi_shift;
    stored->nb_channel = cfg->nb_channel;
    memset(stored->channels, 0, sizeof stored->channels);
    memcpy(stored->channels, cfg->channels, cfg->nb_channel * sizeof cfg->channels[0]);
    return 0;
}

bool sx1301ar_i_lbt_is_enabled(uint8_t brd)
{
    return brd < SX1301AR_MAX_BOARD_NB && lbt_cfg[brd].enable;
}

/* Programs the scanner from the stored configuration; start calls it only when LBT is enabled. */
int sx1301ar_i_init_lbt(uint8_t brd, uint32_t rx_freq)
{
    if (brd >= SX1301AR_MAX_BOARD_NB) {
        sx1301ar_errno = ERR_BAD_BOARD_NB;
        return -1;
    }
    const sx1301ar_lbt_cfg_t *cfg = &lbt_cfg[brd];
    static const struct {
        sx1301ar_breg_t reg;
        int32_t value;
    } scanner[] = {
        {BREG_LBT_FILTER_1_GAIN, 15},     {BREG_LBT_FILTER_1_DC_NOTCH_EN, 0}, {BREG_LBT_FILTER_2_GAIN, 13},
        {BREG_LBT_SELECT_RF_PATH, 0},     {BREG_LBT_RSSI_START_DELAY, 500},   {BREG_LBT_RSSI_READ_DELAY, 10},
        {BREG_LBT_NB_READ_RSSI_TIME1, 13}, {BREG_LBT_NB_READ_RSSI_TIME2, 500},
    };
    for (size_t i = 0; i < sizeof scanner / sizeof scanner[0]; i++)
        if (sorrel_brd_w(brd, scanner[i].reg, scanner[i].value) != 0)
            return -1;
    if (sorrel_brd_w(brd, BREG_LBT_NB_CHANNEL, cfg->nb_channel - 1) != 0)
        return -1;
    uint32_t time_mode = 0;
    for (int i = 0; i < cfg->nb_channel; i++) {
        const sx1301ar_lbt_chan_cfg_t *chan = &cfg->channels[i];
        /* Each channel's IF is rx_freq minus its frequency, converted without a bias entry. */
        int32_t if_freq = (int32_t)((int64_t)rx_freq - (int64_t)chan->freq_hz);
        if (sorrel_brd_w(brd, (sx1301ar_breg_t)(BREG_LBT_CHANNEL_0_IF_FREQ + i), chip_if_freq2reg(if_freq, NULL)) != 0)
            return -1;
        /* Only 128 and 5000 µs are accepted, and 5000 sets the channel's bit. Example: channels 0
           and 2 at 5000 give 0b101. */
        if (chan->scan_time_us == 5000) {
            time_mode |= 1u << i;
        } else if (chan->scan_time_us != 128) {
            printf("ERROR: LBT scan time %u is not supported (channel %d)\n", chan->scan_time_us, i);
            sx1301ar_errno = ERR_LBT_SCAN_TIME;
            return -1;
        }
    }
    /* All 16 scanner channels are enabled, and the target is the configured target plus its shift. */
    if (sorrel_brd_w(brd, BREG_LBT_CHANNEL_TIME_MODE, (int32_t)time_mode) != 0 ||
        sorrel_brd_w(brd, BREG_LBT_CHANNEL_ENABLE, 0xFFFF) != 0 ||
        sorrel_brd_w(brd, BREG_LBT_RSSI_TARGET, cfg->rssi_target + cfg->rssi_shift) != 0)
        return -1;
    return 0;
}

int sx1301ar_i_start_lbt(uint8_t brd)
{
    return sorrel_brd_w(brd, BREG_START_LBT, 1);
}

int sx1301ar_i_stop_lbt(uint8_t brd)
{
    return sorrel_brd_w(brd, BREG_START_LBT, 0);
}

enum {
    SAME_FREQ_HZ = 10000,       /* frequencies this close are one channel */
    PAIR_SPACING_HZ = 200000,   /* two scanner channels make one 250 kHz channel */
    CHECK_LEAD_US = 10000,      /* the scan is read 10 ms before the start */
    MAX_LEAD_US = 1000000,
    PPS_TO_TX_US = 1000000
};

static bool same_freq(uint32_t a, uint32_t b)
{
    /* Inclusive: a 10000 Hz difference still counts as the same channel. */
    return (a > b ? a - b : b - a) <= SAME_FREQ_HZ;
}

/* The first scanner channel (and its neighbour for 250 kHz) that covers the
 * packet; false when none does. */
static bool find_channel(const sx1301ar_lbt_cfg_t *cfg, const sx1301ar_tx_pkt_t *pkt, int *first, bool *pair)
{
    /* At 125 kHz the first channel within 10 kHz matches. At 250 kHz two adjacent entries exactly
       200 kHz apart must centre on the packet, e.g. 868.1 and 868.3 MHz for 868.2 MHz. Other
       bandwidths never match. */
    if (pkt->bandwidth == BW_125K) {
        for (int i = 0; i < cfg->nb_channel; i++)
            if (same_freq(cfg->channels[i].freq_hz, pkt->freq_hz)) {
                *first = i;
                *pair = false;
                return true;
            }
    }
    if (pkt->bandwidth == BW_250K) {
        for (int i = 0; i + 1 < cfg->nb_channel; i++) {
            /* The pair may be listed in either order. */
            uint32_t a = cfg->channels[i].freq_hz, b = cfg->channels[i + 1].freq_hz;
            uint32_t low = a < b ? a : b, high = a < b ? b : a;
            if (high - low == PAIR_SPACING_HZ && same_freq(low + PAIR_SPACING_HZ / 2, pkt->freq_hz)) {
                *first = i;
                *pair = true;
                return true;
            }
        }
    }
    return false;
}

static int read_scan(uint8_t brd, int channel, uint32_t *value)
{
    int32_t raw = 0;
    /* Selects the channel, then reads its timestamp. A zero reading makes the later check refuse. */
    if (sorrel_brd_w(brd, BREG_LBT_SELECT_CH, channel) != 0 || sorrel_brd_r(brd, BREG_LBT_TIMESTAMP, &raw) != 0)
        return -1;
    *value = (uint32_t)raw;
    return 0;
}

int sx1301ar_i_lbt_is_tx_allowed(uint8_t brd, const sx1301ar_tx_pkt_t *pkt, uint16_t tx_start_delay, bool *tx_allowed)
{
    if (pkt == NULL || tx_allowed == NULL) {
        sx1301ar_errno = ERR_NULL_POINTER;
        return -1;
    }
    if (brd >= SX1301AR_MAX_BOARD_NB) {
        sx1301ar_errno = ERR_BAD_BOARD_NB;
        return -1;
    }
    const sx1301ar_lbt_cfg_t *cfg = &lbt_cfg[brd];
    *tx_allowed = !cfg->enable;
    /* With LBT enabled, non-LoRa packets and immediate mode return with tx_allowed still false. */
    if (!cfg->enable || pkt->modulation != MOD_LORA)
        return 0;
    uint32_t start;
    if (pkt->tx_mode == TX_TIMESTAMPED) {
        start = pkt->count_us;
    } else if (pkt->tx_mode == TX_ON_GPS) {
        uint32_t pps = 0;
        if (sx1301ar_get_trigcnt(brd, &pps) != 0)
            return -1;
        /* A GPS-triggered send is assumed to start 1 s after the last trigger count plus the start
           delay. */
        start = pps + PPS_TO_TX_US + tx_start_delay;
    } else {
        return 0;
    }
    int channel = 0;
    bool pair = false;
    bool found = find_channel(cfg, pkt, &channel, &pair);
    uint32_t allowed_us = found ? cfg->channels[channel].transmit_time_ms * 1000u : 0;
    uint32_t now = 0;
    if (sx1301ar_get_instcnt(brd, &now) != 0)
        return -1;
    /* Wrapping difference: the start must lie between 10 ms and 1 s ahead. Example: now 1000000
       and start 1050000 give 50000 µs, so the wait is 40000 µs. */
    uint32_t ahead = start - now;
    if (ahead < CHECK_LEAD_US || ahead > MAX_LEAD_US) {
        printf("ERROR: too late for LBT check, rejecting TX request (sx1301_now=%u, tx_start_time=%u, diff=%d)\n", now,
               start, (int32_t)ahead);
        return 0;
    }
    /* The sleep happens even when no scanner channel matched; the refusal follows it. */
    sx1301ar_wait_us(ahead - CHECK_LEAD_US);
    if (!found)
        return 0;
    uint32_t free_since = 0;
    if (read_scan(brd, channel, &free_since) != 0)
        return -1;
    if (pair) {
        uint32_t second = 0;
        if (read_scan(brd, channel + 1, &second) != 0)
            return -1;
        /* For a 250 kHz pair the smaller of the two readings is used. */
        free_since = second < free_since ? second : free_since;
    }
    uint32_t toa_us = (uint32_t)(sx1301ar_tx_pkt_time_on_air(brd, pkt, NULL, NULL, NULL) * 1000.0);
    *tx_allowed = free_since != 0 && start - free_since + toa_us < allowed_us;
    return 0;
}
