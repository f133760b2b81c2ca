/* AD9361 transceiver bring-up for the concentrator (master board only). */
#ifndef SX1301AR_RADIO_H
#define SX1301AR_RADIO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SX1301AR_FIR_TAPS 128

/* Resets, clocks and calibrates the AD9361 of board `brd` for a receive band
 * centred on `rx_freq_hz`, `rx_bw_hz` wide (4, 7, 8 or 13 MHz); the transmit
 * synthesizer sits near 900 MHz. `rx_en` and `tx_en` are chain masks (bit 0
 * chain A, bit 1 chain B); `full_duplex` keeps both synthesizers running. Ends
 * with the FPGA PLL locked and the AD9361 in FDD. Takes about 1.03 s.
 * 0, or -1 with sx1301ar_errno (the AD9361 is left where it got to). */
int ad9361_start(uint8_t brd, uint64_t rx_freq_hz, uint32_t rx_bw_hz, uint8_t rx_en, uint8_t tx_en, bool full_duplex);

/* The FIR tables, for tests: receive taps for a bandwidth (null when none)
 * and the transmit taps. */
const int16_t *ad9361_rx_fir_coefficients(uint32_t rx_bw_hz);
const int16_t *ad9361_tx_fir_coefficients(void);

#ifdef __cplusplus
}
#endif
#endif
