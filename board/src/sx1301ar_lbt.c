/* Listen-before-talk configuration of each board. */
#include "sx1301ar_lbt.h"

#include <string.h>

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
