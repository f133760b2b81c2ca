/* Listen-before-talk: the stored configuration of each board. */
#ifndef SX1301AR_LBT_H
#define SX1301AR_LBT_H

#include "sx1301ar_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores `cfg` for board `brd` as it comes; more than 16 channels is refused
 * with ERR_BAD_CFG. Scan times are checked when the board starts. */
int sx1301ar_i_conf_lbt(uint8_t brd, const sx1301ar_lbt_cfg_t *cfg);
/* The stored enable flag (false for an invalid board). */
bool sx1301ar_i_lbt_is_enabled(uint8_t brd);
/* Programs the FPGA's channel scanner for a board receiving around `rx_freq`;
 * a scan time other than 128 or 5000 µs gives ERR_LBT_SCAN_TIME. */
int sx1301ar_i_init_lbt(uint8_t brd, uint32_t rx_freq);
int sx1301ar_i_start_lbt(uint8_t brd);
int sx1301ar_i_stop_lbt(uint8_t brd);

#ifdef __cplusplus
}
#endif
#endif
