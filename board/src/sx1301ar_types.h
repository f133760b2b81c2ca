/* The board library's public vocabulary: enumerations and records. */
#ifndef SX1301AR_TYPES_H
#define SX1301AR_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#include "sx1301ar_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SX1301AR_MAX_BOARD_NB 2
#define SX1301AR_BOARD_CHIPS_NB 6
#define SX1301AR_BOARD_RFCHAIN_NB 2
#define SX1301AR_BOARD_DSP_NB 3
#define SX1301AR_CHIP_CHAN_NB 10
#define SX1301AR_MAX_PKT_NB 96
#define SX1301AR_TX_GAIN_LUT_SIZE_MAX 32
#define SX1301AR_LBT_CHANNEL_NB_MAX 16

typedef enum { BRD_TYPE_UNKNOWN = 0, BRD_MASTER = 1, BRD_SLAVE = 2 } sx1301ar_btype_t;
typedef enum { MOD_UNDEFINED = 0, MOD_LORA = 1, MOD_FSK = 2 } sx1301ar_modul_t;
typedef enum { STAT_UNDEFINED = 0, STAT_NO_CRC = 1, STAT_CRC_ERR = 2, STAT_CRC_OK = 3 } sx1301ar_pstat_t;
typedef enum {
    BW_UNDEFINED = 0,
    BW_500K = 1,
    BW_250K = 2,
    BW_125K = 3,
    BW_62K5 = 4,
    BW_31K2 = 5,
    BW_15K6 = 6,
    BW_7K8 = 7
} sx1301ar_bandw_t;
typedef enum {
    CR_UNDEFINED = 0,
    CR_4_5 = 1,
    CR_4_6 = 2,
    CR_2_3 = 2,
    CR_4_7 = 3,
    CR_4_8 = 4,
    CR_1_2 = 4
} sx1301ar_coder_t;

/* LoRa: one bit per spreading factor, ranges as the OR of their bits.
 * FSK: the bit rate in bit/s. */
typedef enum {
    MR_UNDEFINED = 0,
    MR_SF7 = 2,
    MR_SF8 = 4,
    MR_SF9 = 8,
    MR_SF10 = 16,
    MR_SF11 = 32,
    MR_SF12 = 64,
    MR_SF7_8 = 6,
    MR_SF7_9 = 14,
    MR_SF7_10 = 30,
    MR_SF7_11 = 62,
    MR_SF7_12 = 126,
    MR_SF8_9 = 12,
    MR_SF8_10 = 28,
    MR_SF8_11 = 60,
    MR_SF8_12 = 124,
    MR_SF9_10 = 24,
    MR_SF9_11 = 56,
    MR_SF9_12 = 120,
    MR_SF10_11 = 48,
    MR_SF10_12 = 112,
    MR_SF11_12 = 96,
    MR_300 = 300,
    MR_600 = 600,
    MR_1000 = 1000,
    MR_1K = 1000,
    MR_1200 = 1200,
    MR_1K2 = 1200,
    MR_2400 = 2400,
    MR_2K4 = 2400,
    MR_4800 = 4800,
    MR_4K8 = 4800,
    MR_9600 = 9600,
    MR_9K6 = 9600,
    MR_10000 = 10000,
    MR_10K = 10000,
    MR_14400 = 14400,
    MR_14K4 = 14400,
    MR_19200 = 19200,
    MR_19K2 = 19200,
    MR_28800 = 28800,
    MR_28K8 = 28800,
    MR_38400 = 38400,
    MR_38K4 = 38400,
    MR_56000 = 56000,
    MR_56K = 56000,
    MR_57600 = 57600,
    MR_57K6 = 57600,
    MR_64000 = 64000,
    MR_64K = 64000,
    MR_100000 = 100000,
    MR_100K = 100000,
    MR_115200 = 115200,
    MR_115K2 = 115200,
    MR_128000 = 128000,
    MR_128K = 128000,
    MR_230400 = 230400,
    MR_230K4 = 230400,
    MR_250000 = 250000,
    MR_250K = 250000
} sx1301ar_modr_t;

typedef enum { TX_IMMEDIATE = 0, TX_TIMESTAMPED = 1, TX_ON_GPS = 2 } sx1301ar_tmode_t;
typedef enum {
    TX_STATUS_UNKNOWN = 0,
    TX_OFF = 1,
    TX_FREE = 2,
    TX_SCHEDULED = 3,
    TX_EMITTING = 4
} sx1301ar_tstat_t;
typedef enum { BRD_STATUS_UNKNOWN = 0, BRD_STOPPED = 1, BRD_STARTED = 2 } sx1301ar_bstat_t;

typedef struct {
    uint16_t atten;       /* AD9361 transmit attenuation word */
    uint8_t auxdac_vref;
    uint16_t auxdac_word; /* 10 bits */
} sx1301ar_ad9361_tx_gain_t;

typedef struct {
    int16_t coeff_a; /* quadratic, units of 2^-16 */
    int16_t coeff_b; /* linear, units of 2^-16 */
} sx1301ar_ad9361_temperature_comp_t;

/* One power step of a transmit chain. */
typedef struct {
    int8_t rf_power; /* dBm */
    uint8_t fpga_dig_gain; /* 0..13 */
    sx1301ar_ad9361_tx_gain_t ad9361_gain;
    sx1301ar_ad9361_temperature_comp_t ad9361_tcomp;
} sx1301ar_tx_gain_t;

typedef struct {
    sx1301ar_tx_gain_t lut[SX1301AR_TX_GAIN_LUT_SIZE_MAX];
    uint8_t size; /* entries used, 1..32 */
} sx1301ar_tx_gain_lut_t;

typedef struct {
    bool rx_enable;
    bool tx_enable;
    float rssi_offset; /* dB */
    int16_t rssi_offset_coeff_a; /* temperature compensation of the RSSI */
    int16_t rssi_offset_coeff_b;
    sx1301ar_tx_gain_lut_t tx_lut;
} sx1301ar_rfchain_t;

typedef struct {
    spi_r_t spi_read;
    spi_w_t spi_write;
    sx1301ar_btype_t board_type;
    uint32_t rx_freq_hz; /* centre of the receive band */
    uint32_t rx_bw_hz;   /* 4, 7, 8 or 13 MHz */
    bool full_duplex;
    sx1301ar_rfchain_t rf_chain[SX1301AR_BOARD_RFCHAIN_NB];
    uint64_t fsk_sync_word;
    uint8_t fsk_sync_size; /* bytes, at most 8 */
    bool loramac_public;
    uint8_t dsp_stat_interval;
    uint8_t aes_key[16]; /* key of the fine timestamps */
    int8_t room_temp_ref; /* °C */
    uint8_t ad9361_temp_ref; /* AD9361 temperature code at room_temp_ref */
    uint8_t nb_chip;
    uint8_t nb_dsp;
    bool match_tmst_crc_err; /* also attach fine timestamps to packets with a bad CRC */
    uint8_t main_tmst_version;
    bool debug_tmst;
} sx1301ar_board_cfg_t;

typedef struct {
    bool enable;
    uint32_t freq_hz; /* chip centre */
    uint8_t rf_chain;
} sx1301ar_chip_cfg_t;

typedef struct {
    bool enable;
    uint32_t freq_hz;
    sx1301ar_modr_t modrate;
    sx1301ar_bandw_t bandwidth;
} sx1301ar_chan_cfg_t;

typedef struct {
    uint32_t freq_hz;
    uint16_t scan_time_us; /* 128 or 5000 */
    uint16_t transmit_time_ms;
} sx1301ar_lbt_chan_cfg_t;

typedef struct {
    bool enable;
    int8_t rssi_target; /* dBm */
    uint8_t rssi_shift;
    uint8_t nb_channel; /* at most 16 */
    sx1301ar_lbt_chan_cfg_t channels[SX1301AR_LBT_CHANNEL_NB_MAX];
} sx1301ar_lbt_cfg_t;

typedef struct {
    sx1301ar_tmode_t tx_mode;
    uint32_t count_us; /* target counter value for TX_TIMESTAMPED */
    uint32_t freq_hz;
    int8_t rf_power; /* dBm */
    uint8_t rf_chain;
    sx1301ar_modul_t modulation;
    sx1301ar_bandw_t bandwidth;
    sx1301ar_modr_t modrate;
    sx1301ar_coder_t coderate;
    uint8_t f_dev; /* FSK deviation, kHz */
    uint16_t preamble;
    bool invert_pol;
    bool no_crc;
    bool no_header;
    uint8_t size;
    uint8_t payload[255];
} sx1301ar_tx_pkt_t;

/* What one antenna saw of a received packet. */
typedef struct {
    bool is_valid;
    bool fine_received;
    bool sig_info_received;
    uint8_t chan; /* chip * 16 + IF channel */
    int16_t freq_offset; /* Hz */
    uint8_t fine_tmst_enc[16];
    uint32_t fine_tmst; /* ns */
    uint8_t fine_tmst_status;
    uint8_t fine_tmst_version;
    float rssi_chan;
    float rssi_sig;
    uint32_t rssi_sig_std;
    float snr;
    int16_t fine_tmst_alt;
    uint16_t fine_tmst_debug1;
    uint16_t fine_tmst_debug2;
} gwloc_rx_pkt_rsig_t;

typedef struct {
    sx1301ar_pstat_t status;
    uint32_t freq_hz;
    uint32_t count_us; /* counter at the end of the preamble, corrected */
    sx1301ar_modul_t modulation;
    sx1301ar_bandw_t bandwidth;
    sx1301ar_modr_t modrate;
    sx1301ar_coder_t coderate;
    uint8_t size;
    uint8_t payload[255];
    gwloc_rx_pkt_rsig_t rsig[SX1301AR_BOARD_RFCHAIN_NB]; /* index = antenna */
} sx1301ar_rx_pkt_t;

#ifdef __cplusplus
}
#endif
#endif
