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
/* Whether `pkt`, starting `tx_start_delay` µs after its trigger, may go out:
 * always without listen-before-talk; otherwise only a LoRa packet on a
 * scanned channel that has been free long enough. Sleeps until 10 ms before
 * the start. 0, or -1 with sx1301ar_errno. */
int sx1301ar_i_lbt_is_tx_allowed(uint8_t brd, const sx1301ar_tx_pkt_t *pkt, uint16_t tx_start_delay, bool *tx_allowed);

#ifdef __cplusplus
}
#endif
#endif
