/* Error model of the board library: one process-wide last-error code and its texts. */
#ifndef SX1301AR_ERR_H
#define SX1301AR_ERR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ERR_NO_ERROR = 0,
    ERR_READ_SPI = 1,
    ERR_WRITE_SPI = 2,
    ERR_NULL_POINTER = 3,
    ERR_BAD_BOARD_NB = 4,
    ERR_BAD_BOARD_TYPE = 5,
    ERR_BAD_BOARD_REG = 6,
    ERR_BAD_CHIP_NB = 7,
    ERR_BAD_DSP_NB = 8,
    ERR_BAD_CHAN_NB = 9,
    ERR_BAD_RFCHAIN_NB = 10,
    ERR_FPGA_VZERO = 11,
    ERR_FPGA_VERSION = 12,
    ERR_CHIP_VZERO = 13,
    ERR_CHIP_VERSION = 14,
    ERR_CHIP_ID = 15,
    ERR_BAD_CFG = 16,
    ERR_CANT_CFG = 17,
    ERR_OUT_OF_BAND = 18,
    ERR_NO_RX_ENABLE = 19,
    ERR_NO_TX_ENABLE = 20,
    ERR_IF_LIMIT = 21,
    ERR_CHIP_DISABLE = 22,
    ERR_INVALID_SF = 23,
    ERR_INVALID_BR = 24,
    ERR_INVALID_BW = 25,
    ERR_INVALID_CH = 26,
    ERR_INVALID_LUT = 27,
    ERR_FPGA_PLL = 28,
    ERR_AGC_VERSION = 29,
    ERR_ARB_VERSION = 30,
    ERR_BOARD_STATE = 31,
    ERR_FPGA_DSP_PLL = 32,
    ERR_DSP_BOOT = 33,
    ERR_DSP_SIG = 34,
    ERR_LOC_FORBIDDEN = 35,
    ERR_AGC_INIT = 36,
    ERR_UBX_CMD_SEND = 37,
    ERR_UBX_CMD_NACK = 38,
    ERR_UBX_CMD_TIMEOUT = 39,
    ERR_UBX_INCOMPLETE = 40,
    ERR_UBX_INVALID = 41,
    ERR_LBT_TMST_SYNC = 42,
    ERR_LBT_SCAN_TIME = 43,
    ERR_LBT_INIT = 44,
    ERR_LBT_START = 45,
    ERR_LBT_FORBIDDEN = 46,
    ERR_AD9361_VERSION = 47,
    ERR_AD9361_ALERT = 48,
    ERR_AD9361_PLL_CAL = 49,
    ERR_AD9361_BBPLL_LOCK = 50,
    ERR_AD9361_RXPLL_LOCK = 51,
    ERR_AD9361_TXPLL_LOCK = 52,
    ERR_AD9361_RXFILT_CAL = 53,
    ERR_AD9361_TXFILT_CAL = 54,
    ERR_AD9361_GAIN_TABLE = 55,
    ERR_AD9361_RX_FIR = 56,
    ERR_AD9361_TX_FIR = 57,
    ERR_AD9361_BBDC_CAL = 58,
    ERR_AD9361_RFDC_CAL = 59,
    ERR_AD9361_RXQUAD_CAL = 60,
    ERR_AD9361_TXQUAD_CAL = 61,
    ERR_AD9361_TDD = 62,
    ERR_AD9361_FREQBAND = 63,
    ERR_UNSPECIFIED = 64,
} sx1301ar_rcode_t;

/* Code of the last failure. Library calls return -1 and set it on failure;
 * success leaves it as it was. One plain global: the library is single-threaded. */
extern sx1301ar_rcode_t sx1301ar_errno;

/* Fixed text of `code`; never null, never to be freed. */
const char *sx1301ar_err_message(int code);

#ifdef __cplusplus
}
#endif
#endif
