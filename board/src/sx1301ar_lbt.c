/* Listen-before-talk configuration of each board. */
#include "sx1301ar_lbt.h"

#include <string.h>

#include <stdio.h>

#include "sorrel.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_err.h"

/* All zero at program start: disabled. */
static sx1301ar_lbt_cfg_t lbt_cfg[SX1301AR_MAX_BOARD_NB];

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
        int32_t if_freq = (int32_t)((int64_t)rx_freq - (int64_t)chan->freq_hz);
        if (sorrel_brd_w(brd, (sx1301ar_breg_t)(BREG_LBT_CHANNEL_0_IF_FREQ + i), chip_if_freq2reg(if_freq, NULL)) != 0)
            return -1;
        if (chan->scan_time_us == 5000) {
            time_mode |= 1u << i;
        } else if (chan->scan_time_us != 128) {
            printf("ERROR: LBT scan time %u is not supported (channel %d)\n", chan->scan_time_us, i);
            sx1301ar_errno = ERR_LBT_SCAN_TIME;
            return -1;
        }
    }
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
