/* Board library interface: default records, configuration of boards, chips,
 * channels, listen-before-talk and transmit gains, enumeration conversions,
 * version and time on air. All configuration happens while a board is stopped. */
#ifndef SX1301AR_HAL_H
#define SX1301AR_HAL_H

#include "sx1301ar_err.h"
#include "sx1301ar_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Default records, returned by value. The board's defaults: RSSI offsets
 * -202.5 dB, ad9361_temp_ref 77, room_temp_ref 22, main_tmst_version 1. */
sx1301ar_board_cfg_t sx1301ar_init_board_cfg(void);
sx1301ar_chip_cfg_t sx1301ar_init_chip_cfg(void);
sx1301ar_chan_cfg_t sx1301ar_init_chan_cfg(void);
sx1301ar_lbt_cfg_t sx1301ar_init_lbt_cfg(void);
sx1301ar_tx_pkt_t sx1301ar_init_tx_pkt(void);
sx1301ar_tx_gain_t sx1301ar_init_tx_gain(void);
sx1301ar_tx_gain_lut_t sx1301ar_init_tx_gain_lut(void);

/* Each returns 0, or -1 with sx1301ar_errno. A failed validation leaves what
 * was stored before the failing check. */
int sx1301ar_conf_board(uint8_t brd, const sx1301ar_board_cfg_t *cfg);
/* Fills only the board type, chip and DSP counts, the chains' enable flags and
 * the receive band of `cfg`. */
int sx1301ar_get_conf_board(uint8_t brd, sx1301ar_board_cfg_t *cfg);
int sx1301ar_conf_chip(uint8_t brd, uint8_t chip, const sx1301ar_chip_cfg_t *cfg);
/* `chan` is chip * 16 + IF channel (0..9): 0..7 multi-SF LoRa, 8 single-SF
 * LoRa, 9 FSK. */
int sx1301ar_conf_chan(uint8_t brd, uint8_t chan, const sx1301ar_chan_cfg_t *cfg);
int sx1301ar_conf_lbt(uint8_t brd, const sx1301ar_lbt_cfg_t *cfg);
/* Also allowed while the board runs. */
int sx1301ar_conf_tx_gain(uint8_t brd, uint8_t rf_chain, const sx1301ar_tx_gain_lut_t *cfg);

/* Brings boards 0 .. nb_brd - 1 (1 or 2; board 0 the master, board 1 the
 * slave) from their configuration to running, all chips counting together.
 * A failure leaves every board stopped as far as marking goes. */
int sx1301ar_start(uint8_t nb_brd);
/* Aborts transmissions, stops listen-before-talk and the DSPs, resets the FPGAs. */
int sx1301ar_stop(uint8_t nb_brd);
int sx1301ar_brd_status(uint8_t brd, sx1301ar_bstat_t *status);
/* TX_OFF on a stopped board; else from chip 0's transmit status. */
int sx1301ar_tx_status(uint8_t brd, sx1301ar_tstat_t *status);
int sx1301ar_abort_tx(uint8_t brd);
/* The free-running microsecond counter, and its value at the last PPS. */
int sx1301ar_get_instcnt(uint8_t brd, uint32_t *cnt_us);
int sx1301ar_get_trigcnt(uint8_t brd, uint32_t *cnt_us);
/* The AD9361 temperature code that the AGC program keeps, and in °C; either may be null. */
int sx1301ar_get_temperature(uint8_t brd, uint8_t *temp_code, int16_t *temp_celsius);

/* Schedules one packet on chip 0 of a running master board: power step from
 * the chain's gain table with temperature compensation, frequency, transmit
 * descriptor and payload, listen-before-talk, then the trigger. May sleep
 * until 10 ms before the start when listen-before-talk is on. */
int sx1301ar_send(uint8_t brd, const sx1301ar_tx_pkt_t *pkt);
/* Attenuation correction in quarter dB for AD9361 temperature code `t`
 * against the reference `t_ref`, with coefficients in units of 2^-16. */
int8_t sx1301ar_ad9361_temp2atten(uint8_t t, uint8_t t_ref, int16_t coeff_a, int16_t coeff_b);
/* RSSI correction in dB for temperature code `t`. */
float sx1301ar_ad9361_temp2rssi(uint8_t t, uint8_t t_ref, int16_t coeff_a, int16_t coeff_b);

/* Drains the receive FIFOs of the running board into `p` (room for `max_nb`,
 * at most 96): RSSI, corrected counters, antenna merge, fine timestamps.
 * Waits 65 ms for the DSPs every time. `*nb_pkt` receives the count. */
int sx1301ar_fetch(uint8_t brd, sx1301ar_rx_pkt_t *p, uint8_t max_nb, uint8_t *nb_pkt);

/* Per packet of a fetch: its channel and what it was heard with. */
typedef struct {
    uint8_t chan;
    float rssi;
    float snr;
} pkt_rsig_t;

/* The same transmission seen on the neighbouring chip: counters within 24 µs,
 * channels 16 apart, same data rate. */
bool is_same_pkt(const sx1301ar_rx_pkt_t *p1, const pkt_rsig_t *r1, const sx1301ar_rx_pkt_t *p2, const pkt_rsig_t *r2);
/* Moves the last packet (and its side record) into slot `index`. */
int remove_pkt(sx1301ar_rx_pkt_t *p, pkt_rsig_t *p_rsig, uint8_t *nb_pkt, uint8_t index);
float get_rx_rssi_temperature_compensation(uint8_t brd, uint8_t rf_chain, uint8_t temperature_code);

/* Receive counters of the process; they only grow. */
extern uint32_t nb_pkt_sx1301_received_crc_ok;
extern uint32_t nb_pkt_sx1301_received_crc_err;
extern uint32_t nb_fine_tmst_received;
extern uint32_t nb_match;
extern uint32_t nb_no_fine_timestamp;
extern uint32_t nb_invalid_fine_timestamp;

/* Conversions; no error code is set. */
sx1301ar_modr_t sx1301ar_sf_nb2enum(int sf);
int sx1301ar_sf_enum2nb(sx1301ar_modr_t modrate);
sx1301ar_modr_t sx1301ar_sf_range_nb2enum(int sf_a, int sf_b);
int sx1301ar_sf_min_enum2nb(sx1301ar_modr_t modrate);
int sx1301ar_sf_max_enum2nb(sx1301ar_modr_t modrate);
sx1301ar_coder_t sx1301ar_cr_nb2enum(int cr);
int sx1301ar_cr_enum2nb(sx1301ar_coder_t coderate);
const char *sx1301ar_cr_enum2str(sx1301ar_coder_t coderate);
sx1301ar_bandw_t sx1301ar_bw_nb2enum(int32_t bandwidth_hz);
int32_t sx1301ar_bw_enum2nb(sx1301ar_bandw_t bandwidth);

/* The library's version text; for a valid board also the FPGA and DSP versions
 * read at start (-1 before) through the non-null pointers. */
const char *sx1301ar_version_info(uint8_t brd, int16_t *fpga_version, int16_t *dsp_version);

/* Air time in ms, and its parts through the non-null pointers (LoRa only);
 * -1.0 for a null packet or an unsupported modulation. Received packets have
 * an 8-symbol preamble and an explicit header. */
double sx1301ar_rx_pkt_time_on_air(const sx1301ar_rx_pkt_t *pkt, double *t_preamble, double *t_syncword,
                                   double *t_payload);
double sx1301ar_tx_pkt_time_on_air(uint8_t brd, const sx1301ar_tx_pkt_t *pkt, double *t_preamble,
                                   double *t_syncword, double *t_payload);

#ifdef __cplusplus
}
#endif
#endif
