/* Private state of each board, filled by configuration and start (library-internal). */
#ifndef SX1301AR_BOARD_H
#define SX1301AR_BOARD_H

#include "sx1301ar_types.h"

typedef struct {
    sx1301ar_btype_t btype;
    int16_t fpga_version; /* -1 until read at start */
    bool is_started;
    uint32_t rx_freq;
    uint32_t rx_bw;
    bool full_duplex;
    sx1301ar_rfchain_t rf_chain[SX1301AR_BOARD_RFCHAIN_NB];
    bool rf_diversity; /* both receive chains hear the same channels (set at start) */
    uint32_t fsk_sync_msb; /* sync word left-aligned in 64 bits */
    uint32_t fsk_sync_lsb;
    uint8_t fsk_sync_size;
    bool loramac_public;
    uint8_t chip_nb;
    bool chip_en[SX1301AR_BOARD_CHIPS_NB];
    uint8_t chip_rf_chain[SX1301AR_BOARD_CHIPS_NB];
    uint32_t chip_freq[SX1301AR_BOARD_CHIPS_NB];
    bool chan_en[SX1301AR_BOARD_CHIPS_NB][SX1301AR_CHIP_CHAN_NB];
    uint32_t chan_freq[SX1301AR_BOARD_CHIPS_NB][SX1301AR_CHIP_CHAN_NB];
    uint8_t multi_sf[SX1301AR_BOARD_CHIPS_NB][8]; /* SF mask of each multi-SF channel */
    sx1301ar_bandw_t lsa_bw[SX1301AR_BOARD_CHIPS_NB];
    uint8_t lsa_sf[SX1301AR_BOARD_CHIPS_NB]; /* 7..12 */
    sx1301ar_bandw_t fsk_bw[SX1301AR_BOARD_CHIPS_NB];
    uint32_t fsk_br[SX1301AR_BOARD_CHIPS_NB];
    uint8_t dsp_nb;
    int16_t dsp_version; /* -1 until read at start */
    uint8_t dsp_stat_interval;
    int8_t room_temp_ref;
    uint8_t ad9361_temp_ref;
    bool match_tmst_crc_err;
    uint8_t main_tmst_version;
    bool debug_tmst;
} sx1301ar_board_state_t;

extern sx1301ar_board_state_t brd_state[SX1301AR_MAX_BOARD_NB];
extern uint8_t brd_aes_key[SX1301AR_MAX_BOARD_NB][16];
/* Which IF channels of a chip receive on both antennas (filled at start). */
extern bool brd_channel_diversity_table[SX1301AR_MAX_BOARD_NB][SX1301AR_CHIP_CHAN_NB];
/* Rounding residues (Hz) of the chip and channel IF registers (filled at start). */
extern int16_t brd_chip_if_bias[SX1301AR_MAX_BOARD_NB][SX1301AR_BOARD_CHIPS_NB];
extern int16_t brd_chan_if_bias[SX1301AR_MAX_BOARD_NB][SX1301AR_BOARD_CHIPS_NB * SX1301AR_CHIP_CHAN_NB];

/* The channel number of chip 0's first IF channel on a board of this type:
 * 0 on the master; a slave's chips follow the master's configured chips.
 * Packets and fine timestamps both number their channels from it. */
uint8_t sx1301ar_i_first_channel(sx1301ar_btype_t btype);

#endif
