/* AD9361 bring-up: reset, clocks, state machine, synthesizers, baseband filter
 * calibrations, TIA and ADC, gain table, FIR filters and DC-offset
 * calibrations, in the one order the transceiver needs. */
#include "sx1301ar_radio.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>

#include "sorrel.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_err.h"

/* Stage waits use SETTLE_US, the two DC-offset calibrations use DC_CAL_US, and TAP_WAIT_US follows
   each gain-table row and FIR tap write. adc_rows is sized by ADC_REGISTERS, so rows missing from
   its initializer would be written as FIXED zeros. */
enum {
    PRODUCT_ID = 10,
    ENSM_ALERT = 5,
    ENSM_FDD = 10,
    REF_CLOCK_HZ = 64000000,
    FRACT_MODULUS = 8388593,
    RX_SYNTH_FIRST = 0x230,
    RX_SYNTH_LAST = 0x251,
    TX_SYNTH_OFFSET = 0x40,
    ADC_FIRST = 0x200,
    ADC_REGISTERS = 40,
    TAP_WAIT_US = 100,
    SETTLE_US = 1000,
    DC_CAL_US = 500000
};

/* Low-pass FIR designs (Hamming-windowed sinc), symmetric about tap 64; the
 * receive tables have unity DC gain in Q15. */
static const int16_t rx_fir_coef_4mhz[SX1301AR_FIR_TAPS] = {
    0, 12, 9, 4, -2, -8, -14, -18,
    -20, -18, -12, -3, 9, 22, 33, 40,
    41, 33, 17, -5, -31, -56, -75, -83,
    -76, -53, -15, 32, 81, 123, 148, 149,
    121, 66, -11, -98, -179, -240, -264, -241,
    -170, -55, 88, 237, 364, 443, 451, 374,
    213, -17, -286, -552, -766, -878, -844, -635,
    -243, 320, 1017, 1791, 2573, 3285, 3855, 4225,
    4352, 4225, 3855, 3285, 2573, 1791, 1017, 320,
    -243, -635, -844, -878, -766, -552, -286, -17,
    213, 374, 451, 443, 364, 237, 88, -55,
    -170, -241, -264, -240, -179, -98, -11, 66,
    121, 149, 148, 123, 81, 32, -15, -53,
    -76, -83, -75, -56, -31, -5, 17, 33,
    41, 40, 33, 22, 9, -3, -12, -18,
    -20, -18, -14, -8, -2, 4, 9, 12,
};

/* Holds the same taps as rx_fir_coef_8mhz but in separate storage, so editing one table leaves the
   other bandwidth unchanged. */
static const int16_t rx_fir_coef_7mhz[SX1301AR_FIR_TAPS] = {
    0, 10, 2, -8, -14, -14, -7, 5,
    17, 22, 16, 0, -19, -32, -31, -12,
    18, 44, 52, 33, -7, -52, -77, -65,
    -17, 50, 102, 109, 58, -32, -120, -159,
    -120, -12, 121, 210, 203, 87, -92, -251,
    -301, -201, 20, 266, 410, 361, 114, -236,
    -520, -578, -339, 128, 621, 884, 728, 132,
    -701, -1398, -1538, -831, 753, 2924, 5148, 6808,
    7424, 6808, 5148, 2924, 753, -831, -1538, -1398,
    -701, 132, 728, 884, 621, 128, -339, -578,
    -520, -236, 114, 361, 410, 266, 20, -201,
    -301, -251, -92, 87, 203, 210, 121, -12,
    -120, -159, -120, -32, 58, 109, 102, 50,
    -17, -65, -77, -52, -7, 33, 52, 44,
    18, -12, -31, -32, -19, 0, 16, 22,
    17, 5, -7, -14, -14, -8, 2, 10,
};

/* Each table has SX1301AR_FIR_TAPS entries, and load_fir indexes them with a uint8_t, so the count
   must stay below 256. */
static const int16_t rx_fir_coef_8mhz[SX1301AR_FIR_TAPS] = {
    0, 10, 2, -8, -14, -14, -7, 5,
    17, 22, 16, 0, -19, -32, -31, -12,
    18, 44, 52, 33, -7, -52, -77, -65,
    -17, 50, 102, 109, 58, -32, -120, -159,
    -120, -12, 121, 210, 203, 87, -92, -251,
    -301, -201, 20, 266, 410, 361, 114, -236,
    -520, -578, -339, 128, 621, 884, 728, 132,
    -701, -1398, -1538, -831, 753, 2924, 5148, 6808,
    7424, 6808, 5148, 2924, 753, -831, -1538, -1398,
    -701, 132, 728, 884, 621, 128, -339, -578,
    -520, -236, 114, 361, 410, 266, 20, -201,
    -301, -251, -92, 87, 203, 210, 121, -12,
    -120, -159, -120, -32, 58, 109, 102, 50,
    -17, -65, -77, -52, -7, 33, 52, 44,
    18, -12, -31, -32, -19, 0, 16, 22,
    17, 5, -7, -14, -14, -8, 2, 10,
};

/* The widest bandwidth ad9361_rx_fir_coefficients accepts. */
static const int16_t rx_fir_coef_13mhz[SX1301AR_FIR_TAPS] = {
    0, 3, -12, -10, 7, 15, 0, -18,
    -11, 15, 22, -5, -30, -11, 30, 31,
    -18, -48, -6, 54, 40, -42, -72, 8,
    90, 43, -82, -98, 39, 137, 33, -141,
    -120, 94, 193, 2, -222, -129, 182, 254,
    -64, -330, -115, 316, 315, -185, -473, -58,
    521, 371, -401, -677, 84, 873, 416, -842,
    -1042, 460, 1701, 445, -2283, -2381, 2682, 10050,
    13568, 10050, 2682, -2381, -2283, 445, 1701, 460,
    -1042, -842, 416, 873, 84, -677, -401, 371,
    521, -58, -473, -185, 315, 316, -115, -330,
    -64, 254, 182, -129, -222, 2, 193, 94,
    -120, -141, 33, 137, 39, -98, -82, 43,
    90, 8, -72, -42, 40, 54, -6, -48,
    -18, 31, 30, -11, -30, -5, 22, 15,
    -11, -18, 0, 15, 7, -10, -12, 3,
};

/* One transmit design for every receive bandwidth; load_fir writes it through tx_fir_port and
   compares each tap on both transmit paths. */
static const int16_t tx_fir_coef[SX1301AR_FIR_TAPS] = {
    0, -18, -18, -18, -19, -19, -20, -20,
    -21, -22, -22, -22, -22, -22, -21, -19,
    -17, -15, -11, -6, -1, 6, 14, 24,
    35, 47, 61, 76, 93, 112, 132, 154,
    178, 203, 230, 258, 288, 318, 351, 384,
    418, 452, 488, 523, 559, 595, 631, 666,
    701, 735, 768, 800, 830, 859, 886, 911,
    934, 954, 972, 988, 1000, 1010, 1019, 1023,
    1024, 1023, 1019, 1010, 1000, 988, 972, 954,
    934, 911, 886, 859, 830, 800, 768, 735,
    701, 666, 631, 595, 559, 523, 488, 452,
    418, 384, 351, 318, 288, 258, 230, 203,
    178, 154, 132, 112, 93, 76, 61, 47,
    35, 24, 14, 6, -1, -6, -11, -15,
    -17, -19, -21, -22, -22, -22, -22, -22,
    -21, -20, -20, -19, -19, -18, -18, -18,
};

/* One gain-table row: index is the table address and the other fields are stage gains.
   load_gain_table checks them through masks of 2 bits for lna, 5 for mixer, lpf and digital, and 1
   for tia and calibrate, so a wider value never matches and start fails with
   ERR_AD9361_GAIN_TABLE. */
typedef struct {
    uint8_t index, lna, mixer, tia, lpf, digital;
    bool calibrate;
} ad9361_gain_s;

/* Indices 0 and 1 stay within the maximum table index of 1 that gain_control_setup writes; a third
   row would lie above it. */
static const ad9361_gain_s gain_table[] = {
    {0, 2, 4, 1, 1, 0, true},
    {1, 3, 7, 1, 16, 0, true},
};

/* One register write: a field selector passed to sx1301ar_ad9361_w and the byte to put in it. */
typedef struct {
    sx1301ar_rreg_t field;
    uint8_t value;
} field_value_t;

/* Expands to two arguments, pointer and row count, so it works only on real arrays; given a
   pointer, sizeof would yield a wrong count. */
#define ROWS(table) (table), sizeof(table) / sizeof((table)[0])

/* First block written after the identity check, ahead of the channel enables; rows go out top to
   bottom, so their order is the order the chip sees. */
static const field_value_t static_setup[] = {
    {RREG_BANDGAP_CONFIG0__MASTER_BIAS_TRIM, 13},
    {RREG_BANDGAP_CONFIG1__BANDGAP_TEMP_TRIM, 13},
    {RREG_CLOCK_ENABLE__BBPLL_ENABLE, 1},
    {RREG_CLOCK_ENABLE__CLOCK_ENABLE_DFLT, 1},
    {RREG_CLOCK_ENABLE__DIGITAL_POWER_UP, 1},
    {RREG_CLOCK_ENABLE__XO_BYPASS, 1},
    {RREG_INPUT_SELECT__RX_INPUT, 3},
    {RREG_EXTERNAL_LNA_CTRL__AUXDAC_MANUAL_SELECT, 1},
    {RREG_AUXDAC_ENABLE_CTRL__AUXDAC_MANUAL_BAR, 3},
    {RREG_AUXDAC_1_CONFIG__AUXDAC1_STP_FACTOR, 1},
    {RREG_AUXDAC_2_CONFIG__AUXDAC2_STP_FACTOR, 1},
    {RREG_AUXDAC_1_CONFIG__AUXDAC_1_VREF, 2},
    {RREG_AUXDAC_2_CONFIG__AUXDAC_2_VREF, 2},
    {RREG_AUXDAC_1_CONFIG__COMP_CTRL_1, 1},
    {RREG_AUXDAC_2_CONFIG__COMP_CTRL_2, 1},
    {RREG_EXTERNAL_LNA_CTRL__GPO_MANUAL_SELECT, 1},
    {RREG_CALIBRATION_CONFIG_2, 96},
};

/* After the channel enables. */
static const field_value_t port_and_state_machine_setup[] = {
    {RREG_CALIBRATION_CTRL, 0},
    {RREG_TEMP_SENSE2__TEMP_SENSE_PERIODIC_ENABLE, 0},
    {RREG_PARALLEL_PORT_CONF_1, 0},
    {RREG_PARALLEL_PORT_CONF_1__PP_RX_SWAP_IQ, 1},
    {RREG_PARALLEL_PORT_CONF_1__PP_TX_SWAP_IQ, 1},
    {RREG_PARALLEL_PORT_CONF_1__RX_FRAME_PULSE_MODE, 1},
    {RREG_PARALLEL_PORT_CONF_1__R2T2_TIMING, 1},
    {RREG_PARALLEL_PORT_CONF_2, 0},
    {RREG_PARALLEL_PORT_CONF_3, 0},
    {RREG_PARALLEL_PORT_CONF_3__FULL_PORT, 1},
    {RREG_PARALLEL_PORT_CONF_3__SWAP_PORTS, 1},
    {RREG_RX_CLOCK_DATA_DELAY__RX_DATA_DELAY, 15},
    {RREG_RX_CLOCK_DATA_DELAY__DATA_CLK_DELAY, 0},
    {RREG_TX_CLOCK_DATA_DELAY__TX_DATA_DELAY, 15},
    {RREG_TX_CLOCK_DATA_DELAY__FB_CLK_DELAY, 0},
    {RREG_ENSM_MODE__FDD_MODE, 1},
    {RREG_ENSM_CONFIG_1, 0},
    {RREG_ENSM_CONFIG_1__ENABLE_ENSM_PIN_CTRL, 1},
    {RREG_ENSM_CONFIG_1__LEVEL_MODE, 1},
    {RREG_ENSM_CONFIG_1__TO_ALERT, 1},
    {RREG_ENSM_CONFIG_2, 0},
    {RREG_ENSM_CONFIG_2__SYNTH_ENABLE_PIN_CTRL_MODE, 1},
    {RREG_REFERENCE_CLOCK_CYCLES__REFERENCE_CLOCK_CYCLES_PER_US, 31},
    {RREG_REF_DIVIDE_CONFIG_1__RX_REF_DIVIDER_MSB, 1},
    {RREG_REF_DIVIDE_CONFIG_2__RX_REF_DIVIDER_LSB, 1},
    {RREG_REF_DIVIDE_CONFIG_2__TX_REF_DIVIDER, 3},
    {RREG_REF_DIVIDE_CONFIG_1__RX_REF_RESET_BAR, 1},
    {RREG_REF_DIVIDE_CONFIG_2__TX_REF_RESET_BAR, 1},
};

/* 1024 MHz from the 64 MHz reference scaled. */
static const field_value_t bbpll_setup[] = {
    {RREG_CLOCK_CTRL__REF_FREQ_SCALER, 3},
    {RREG_FRACT_BB_FREQ_WORD_1, 0},
    {RREG_FRACT_BB_FREQ_WORD_2, 0},
    {RREG_FRACT_BB_FREQ_WORD_3, 0},
    {RREG_INTEGER_BB_FREQ_WORD, 16},
    {RREG_VCO_CTRL__FREQ_CAL_COUNT_LENGTH, 3},
    {RREG_VCO_CTRL__FREQ_CAL_ENABLE, 1},
    {RREG_SDM_CTRL__CAL_CLOCK_DIV_4, 1},
    {RREG_SDM_CTRL_1__BBPLL_RESET_BAR, 1},
    {RREG_VCO_PROGRAM_1, 134},
    {RREG_VCO_PROGRAM_2, 1},
    {RREG_VCO_PROGRAM_2, 5},
    {RREG_SDM_CTRL_1__INIT_BB_FO_CAL, 1},
    {RREG_SDM_CTRL_1__INIT_BB_FO_CAL, 0},
};

/* Its last row forces the state machine to alert, which ad9361_start checks against ENSM_ALERT
   after SETTLE_US; synthesizer set-up is reached only from that state. */
static const field_value_t clock_out_and_alert[] = {
    {RREG_BBPLL__BBPLL_DIVIDER, 2},
    {RREG_BBPLL__CLKOUT_SELECT, 3},
    {RREG_BBPLL__CLKOUT_ENABLE, 0},
    {RREG_ENSM_CONFIG_1__FORCE_ALERT_STATE, 1},
};

/* Local oscillator = VCO / 8; the transmit side copies the receive block. */
static const field_value_t rx_synth_setup[] = {
    {RREG_RFPLL_DIVIDERS__RX_VCO_DIVIDER, 2},
    {RREG_RFPLL_DIVIDERS__TX_VCO_DIVIDER, 2},
    {RREG_RX_VCO_OUTPUT__PORB_VCO_LOGIC, 1},
    {RREG_RX_LOCK_DETECT_CONFIG__LOCK_DETECT_COUNT, 3},
    {RREG_RX_VCO_PD_OVERRIDES__POWER_DOWN_CAL_TCF, 1},
    {RREG_RX_VCO_LDO__VCO_LDO_SEL, 2},
    {RREG_RX_VCO_CAL__VCO_CAL_EN, 1},
    {RREG_RX_VCO_CAL__VCO_CAL_COUNT, 3},
    {RREG_RX_VCO_CAL_REF__VCO_CAL_REF_TCF, 0},
    {RREG_RX_VCO_VARACTOR_CTRL_0__VCO_VARACTOR_OFFSET, 0},
    {RREG_RX_VCO_VARACTOR_CTRL_0__VCO_VARACTOR_REFERENCE_TCF, 7},
    {RREG_RX_VCO_OUTPUT__VCO_OUTPUT_LEVEL, 10},
    {RREG_RX_ALC_VARACTOR__VCO_VARACTOR, 1},
    {RREG_RX_VCO_BIAS_1__VCO_BIAS_REF, 7},
    {RREG_RX_VCO_BIAS_1__VCO_BIAS_TCF, 2},
    {RREG_RX_FORCE_VCO_TUNE_1__VCO_CAL_OFFSET, 15},
    {RREG_RX_VCO_VARACTOR_CTRL_1__VCO_VARACTOR_REFERENCE, 12},
    {RREG_RX_CP_CURRENT, 130},
    {RREG_RX_LOOP_FILTER_1__LOOP_FILTER_C2, 0},
    {RREG_RX_LOOP_FILTER_1__LOOP_FILTER_C1, 15},
    {RREG_RX_LOOP_FILTER_2__LOOP_FILTER_R1, 13},
    {RREG_RX_LOOP_FILTER_2__LOOP_FILTER_C3, 15},
    {RREG_RX_LOOP_FILTER_3__LOOP_FILTER_R3, 15},
};

/* n_frac 0x3FFFF8 and n_int 112: just under 900 MHz. */
static const field_value_t tx_lo_setup[] = {
    {RREG_TX_FRACT_BYTE_0, 248},
    {RREG_TX_FRACT_BYTE_1, 255},
    {RREG_TX_FRACT_BYTE_2__SYNTH_FRACT_WORD, 63},
    {RREG_TX_INTEGER_BYTE_1__SYNTH_INTEGER_WORD, 0},
    {RREG_TX_INTEGER_BYTE_0, 112},
};

/* Written just before the transmit baseband filter calibration; it clears PD_TUNE, and
   ad9361_start sets PD_TUNE back to 1 right after, whether or not the calibration ended. */
static const field_value_t tx_filter_tune_setup[] = {
    {RREG_TX_BBF_TUNE_DIVIDER, 142},
    {RREG_TX_BBF_TUNE_MODE__TX_BBF_TUNE_DIVIDER, 0},
    {RREG_TX_BBF_TUNE_MODE__EVALTIME, 1},
    {RREG_TX_BBF_TUNE_MODE__TUNER_MODE, 7},
    {RREG_TX_TUNE_CTRL__TUNER_RESAMPLE, 1},
    {RREG_TX_TUNE_CTRL__PD_TUNE, 0},
};

/* Manual gain over a full table of two rows, loaded into both receivers. */
static const field_value_t gain_control_setup[] = {
    {RREG_AGC_CONFIG_1__RX1_GAIN_CTRL_SETUP, 0},
    {RREG_AGC_CONFIG_1__RX2_GAIN_CTRL_SETUP, 0},
    {RREG_AGC_CONFIG_2__AGC_USE_FULL_GAIN_TABLE, 1},
    {RREG_AGC_CONFIG_2__MAN_GAIN_CTRL_RX1, 0},
    {RREG_AGC_CONFIG_2__MAN_GAIN_CTRL_RX2, 0},
    {RREG_MAX_LMT_FULL_GAIN__MAXIMUM_FULL_TABLELMT_TABLE_INDEX, 1},
    {RREG_GAIN_TABLE_CONFIG__RECEIVER_SELECT, 3},
    {RREG_GAIN_TABLE_CONFIG__WRITE_GAIN_TABLE, 0},
    {RREG_GAIN_TABLE_CONFIG__START_GAIN_TABLE_CLOCK, 1},
};

/* Written only after both receivers' tables read back correctly; both receivers start at manual
   index 0, row 0 of gain_table. */
static const field_value_t gain_index_setup[] = {
    {RREG_RX1_MANUAL_LMT_FULL_GAIN__RX1_MANUAL_FULL_TABLE_LMT_TABLE_GAIN_INDEX, 0},
    {RREG_RX2_MANUAL_LMT_FULL_GAIN__RX2_MANUAL_FULL_TABLE_LMT_TABLE_GAIN_INDEX, 0},
    {RREG_TX_ATTEN_OFFSET__MASK_CLR_ATTEN_UPDATE, 1},
    {RREG_TX2_DIG_ATTEN__IMMEDIATELY_UPDATE_TPC_ATTEN, 1},
};

/* Leaves channel select at 3 and the coefficient clock running, the state load_fir's tap writes
   rely on; load_fir itself stops the clock and selects paths 1 and 2 for the read-back. */
static const field_value_t rx_fir_setup[] = {
    {RREG_RX_ENABLE_FILTER_CTRL__DEC3_ENABLE_DECIMATION, 1},
    {RREG_RX_ENABLE_FILTER_CTRL__RHB2_EN, 1},
    {RREG_RX_ENABLE_FILTER_CTRL__RHB1_EN, 1},
    {RREG_RX_ENABLE_FILTER_CTRL__RX_FIR_ENABLE_DECIMATION, 2},
    {RREG_RX_FILTER_GAIN__FILTER_GAIN, 2},
    {RREG_RX_FILTER_CONFIG__NUMBER_OF_TAPS, 7},
    {RREG_RX_FILTER_CONFIG__SELECT_RX_CH, 3},
    {RREG_RX_FILTER_CONFIG__START_RX_CLOCK, 1},
};

/* Same pattern for transmit: select 3 and a running clock before load_fir writes tx_fir_coef. */
static const field_value_t tx_fir_setup[] = {
    {RREG_TX_ENABLE_FILTER_CTRL__TX_FIR_ENABLE_INTERPOLATION, 2},
    {RREG_TX_ENABLE_FILTER_CTRL__THB1_EN, 1},
    {RREG_TX_ENABLE_FILTER_CTRL__THB2_EN, 1},
    {RREG_TX_ENABLE_FILTER_CTRL__THB3_ENABLE_INTERP, 1},
    {RREG_TX_FILTER_CONF__FIR_NUM_TAPS, 7},
    {RREG_TX_FILTER_CONF__FIR_SELECT, 3},
    {RREG_TX_FILTER_CONF__FIR_START_CLK, 1},
};

/* Precedes the baseband DC-offset calibration, which gets DC_CAL_US (half a second) before its bit
   is checked; tracking stays enabled afterwards. */
static const field_value_t bb_dc_setup[] = {
    {RREG_WAIT_COUNT, 255},
    {RREG_BB_DC_OFFSET_COUNT, 255},
    {RREG_BB_DC_OFFSET_SHIFT__INCREASE_COUNT_DURATION, 1},
    {RREG_DC_OFFSET_CONFIG2__ENABLE_BB_DC_OFFSET_TRACKING, 1},
};

/* Precedes the RF DC-offset calibration; unlike the baseband side, RF offset tracking is left off. */
static const field_value_t rf_dc_setup[] = {
    {RREG_WAIT_COUNT, 255},
    {RREG_RF_DC_OFFSET_COUNT, 255},
    {RREG_RF_DC_OFFSET_CONFIG_1__RF_DC_CALIBRATION_COUNT, 15},
    {RREG_INVERT_BITS__INVERT_RX1_RF_DC_CGOUT_WORD, 1},
    {RREG_INVERT_BITS__INVERT_RX2_RF_DC_CGOUT_WORD, 1},
    {RREG_DC_OFFSET_CONFIG2__ENABLE_RF_OFFSET_TRACKING, 0},
};

/* No quadrature calibration: its blocks are held in reset. */
static const field_value_t quadrature_setup[] = {
    {RREG_CALIBRATION_CONFIG_1, 0},
    {RREG_CALIBRATION_CONFIG_2__SOFT_RESET, 1},
    {RREG_QUAD_CAL_CTRL, 0},
    {RREG_QUAD_CAL_CTRL__QUAD_CAL_SOFT_RESET, 1},
};

/* Only these four exact values are accepted; any other, such as 5000000, gives NULL, which
   ad9361_start turns into ERR_BAD_CFG before any set-up table is written. The pointer refers to
   static storage. */
const int16_t *ad9361_rx_fir_coefficients(uint32_t rx_bw_hz)
{
    switch (rx_bw_hz) {
    case 4000000: return rx_fir_coef_4mhz;
    case 7000000: return rx_fir_coef_7mhz;
    case 8000000: return rx_fir_coef_8mhz;
    case 13000000: return rx_fir_coef_13mhz;
    default: return NULL;
    }
}

const int16_t *ad9361_tx_fir_coefficients(void)
{
    return tx_fir_coef;
}

/* Records the code in sx1301ar_errno and gives -1, so callers can write return fail(code) in one
   step. */
static int fail(sx1301ar_rcode_t code)
{
    sx1301ar_errno = code;
    return -1;
}

/* Writes the rows in order; like every unchecked step, failures are not looked at. */
static void write_fields(uint8_t brd, const field_value_t *rows, size_t count)
{
    for (size_t i = 0; i < count; i++)
        sx1301ar_ad9361_w(brd, rows[i].field, rows[i].value);
}

/* The field's value, or 0 when it cannot be read. */
static uint8_t read_field(uint8_t brd, sx1301ar_rreg_t field)
{
    /* Starts at 0, so a failed read gives 0; callers treat that as not locked, not valid, a wrong
       ID or, in run_calibration, finished. */
    uint8_t value = 0;
    if (sx1301ar_ad9361_r(brd, field, &value) != 0)
        return 0;
    return value;
}

/* Raw write over the SPI bridge for registers reached by address rather than by field: the first
   byte holds the top 7 address bits with bit 7 set, the second the low address byte, the third the
   value. */
static void write_byte(uint8_t brd, uint16_t address, uint8_t value)
{
    uint8_t command[3] = {(uint8_t)(0x80 | ((address >> 8) & 0x7F)), (uint8_t)(address & 0xFF), value};
    sx1301ar_spibdg_w_r(brd, command, 3, NULL, 0);
}

/* Two address bytes with bit 7 clear, then one byte read back; the transfer result is not checked
   and value starts at 0. */
static uint8_t read_byte(uint8_t brd, uint16_t address)
{
    uint8_t command[2] = {(uint8_t)((address >> 8) & 0x7F), (uint8_t)(address & 0xFF)};
    uint8_t value = 0;
    sx1301ar_spibdg_w_r(brd, command, 2, &value, 1);
    return value;
}

/* Sets a calibration bit, waits, and tells whether the calibration ended. */
static bool run_calibration(uint8_t brd, sx1301ar_rreg_t bit, uint32_t wait_us)
{
    sx1301ar_ad9361_w(brd, bit, 1);
    sx1301ar_wait_us(wait_us);
    /* A bit still set after the wait counts as not finished; a read that fails gives 0 and so
       counts as finished. */
    uint8_t still_running = read_field(brd, bit);
    /* Cleared in either case so the next run on the same bit starts from 0. */
    sx1301ar_ad9361_w(brd, bit, 0);
    return still_running == 0;
}

/* Copies the 34 registers 0x230 to 0x251 onto 0x270 to 0x291, giving the transmit synthesizer what
   rx_synth_setup just wrote; it must run after that table. */
static void copy_rx_synth_to_tx(uint8_t brd)
{
    for (uint16_t address = RX_SYNTH_FIRST; address <= RX_SYNTH_LAST; address++)
        write_byte(brd, (uint16_t)(address + TX_SYNTH_OFFSET), read_byte(brd, address));
}

/* Sets the receive LO so that frequency × 8 / REF_CLOCK_HZ = n_int + n_frac / FRACT_MODULUS. For
   868000000 Hz: 6944000000 / 64000000 = 108.5, so n_int is 108 and n_frac is 4194296, half the
   modulus rounded down. */
static void write_rx_lo(uint8_t brd, uint64_t rx_freq_hz)
{
    uint64_t n_int = rx_freq_hz * 8u / REF_CLOCK_HZ;
    /* Multiplying by the modulus before dividing keeps the fraction exact to one step; for 1 GHz
       the product is about 6.7e16, well inside 64 bits. */
    uint64_t n_frac = rx_freq_hz * 8u * FRACT_MODULUS / REF_CLOCK_HZ - n_int * FRACT_MODULUS;
    sx1301ar_ad9361_w(brd, RREG_RX_FRACT_BYTE_0, (uint8_t)(n_frac & 0xFF));
    sx1301ar_ad9361_w(brd, RREG_RX_FRACT_BYTE_1, (uint8_t)((n_frac >> 8) & 0xFF));
    /* The fraction keeps 23 bits, enough since FRACT_MODULUS is below 2^23; n_int keeps 11 bits
       across its two bytes. */
    sx1301ar_ad9361_w(brd, RREG_RX_FRACT_BYTE_2__SYNTH_FRACT_WORD, (uint8_t)((n_frac >> 16) & 0x7F));
    sx1301ar_ad9361_w(brd, RREG_RX_INTEGER_BYTE_1__SYNTH_INTEGER_WORD, (uint8_t)((n_int >> 8) & 0x07));
    sx1301ar_ad9361_w(brd, RREG_RX_INTEGER_BYTE_0, (uint8_t)(n_int & 0xFF));
}

/* Receive baseband filter calibration; hands back C3 (fF) and R (Ω). */
static int calibrate_rx_filter(uint8_t brd, uint32_t half_bw_khz, double *c3_ff, double *r_ohm)
{
    /* half_bw_khz must be nonzero; ad9361_start only passes 2000, 3500, 4000 or 6500 kHz, having
       rejected other bandwidths first. */
    uint32_t mhz = half_bw_khz / 1000;
    /* For 4000 kHz: 1024000000 / (4000 × 12691) = 20 by integer division, plus 1 gives 21; the
       divider has 9 bits, the ninth going to RX_BBF_TUNE_CONFIG. */
    uint32_t divide = 1024000000u / (half_bw_khz * 12691u) + 1u;
    sx1301ar_ad9361_w(brd, RREG_RX_BBF_TUNE_DIVIDE, (uint8_t)(divide & 0xFF));
    sx1301ar_ad9361_w(brd, RREG_RX_BBF_TUNE_CONFIG__RX_BBF_TUNE_DIVIDE, (uint8_t)((divide >> 8) & 1));
    sx1301ar_ad9361_w(brd, RREG_RX_BBBW_MHZ__RX_TUNE_BBBW_MHZ, (uint8_t)mhz);
    /* Sub-megahertz remainder in 7.8125 kHz steps, rounded: 3500 kHz gives 3 MHz and 500 / 7.8125
       + 0.5 = 64.5, written as 64; 4000 kHz gives 0. */
    sx1301ar_ad9361_w(brd, RREG_RX_BBBW_KHZ__RX_TUNE_BBBW_KHZ, (uint8_t)((half_bw_khz - mhz * 1000) / 7.8125 + 0.5));
    sx1301ar_ad9361_w(brd, RREG_RX_BBF_TUNE_CONFIG__RX_TUNE_EVALTIME, 1);
    sx1301ar_ad9361_w(brd, RREG_RX_BBF_TUNE_CONFIG__RX_TUNE_MODE, 7);
    sx1301ar_ad9361_w(brd, RREG_RX1_TUNE_CTRL__RX1_PD_TUNE, 0);
    sx1301ar_ad9361_w(brd, RREG_RX2_TUNE_CTRL__RX2_PD_TUNE, 0);
    /* Both receivers' PD_TUNE is set again before the result is acted on, so it ends at 1 on both
       outcomes. */
    bool done = run_calibration(brd, RREG_CALIBRATION_CTRL__RX_BB_TUNE_CAL, SETTLE_US);
    sx1301ar_ad9361_w(brd, RREG_RX1_TUNE_CTRL__RX1_PD_TUNE, 1);
    sx1301ar_ad9361_w(brd, RREG_RX2_TUNE_CTRL__RX2_PD_TUNE, 1);
    /* Read and turned into the out values even when the calibration did not end; all-zero reads
       give 140 fF and 0 Ω. */
    uint8_t c3_msb = read_field(brd, RREG_RX_BBF_C3_MSB);
    uint8_t c3_lsb = read_field(brd, RREG_RX_BBF_C3_LSB);
    uint8_t r2346 = read_field(brd, RREG_RX_BBF_R2346__RX_BBF_R2346);
    *c3_ff = c3_lsb * 10.0 + c3_msb * 160.0 + 140.0;
    *r_ohm = r2346 * 18300.0;
    return done ? 0 : fail(ERR_AD9361_RXFILT_CAL);
}

/* NaN and values at or below zero give 0; others are capped at high and truncated, which is why
   callers add 0.5 to round. */
static uint8_t clamp_u8(double value, double high)
{
    if (!(value > 0))
        return 0;
    return (uint8_t)(value > high ? high : value);
}

static void configure_tia(uint8_t brd, uint32_t half_bw_khz, double c3_ff, double r_ohm)
{
    /* 7 at or below 3000 kHz, 3 up to 10000 kHz, 1 above; of the accepted bandwidths only 4 MHz
       (half 2000 kHz) gets 7, the rest get 3. */
    sx1301ar_ad9361_w(brd, RREG_RX_TIA_CONFIG__TIA_SEL_CC, half_bw_khz <= 3000 ? 7 : half_bw_khz <= 10000 ? 3 : 1);
    /* Example: C3 400 fF and R 18300 Ω give 400 × 18300 × 0.56 / 3500 = 1171.2, not above 2920, so
       lsb is (1171.2 − 400) / 40 + 0.5 ≈ 19.8, written as 19, and msb stays 0. */
    double c_tia = c3_ff * r_ohm * 0.56 / 3500.0;
    uint8_t msb = 0, lsb = 0;
    /* A calibration that read zeros gives a capacitance below the offset: 0, not a wrapped byte. */
    if (c_tia > 2920.0)
        msb = clamp_u8((c_tia - 400.0) / 320.0 + 0.5, 255);
    else
        lsb = clamp_u8((c_tia - 400.0) / 40.0 + 0.5, 255);
    /* Both TIAs get the same pair, and at most one of msb and lsb is nonzero. */
    sx1301ar_ad9361_w(brd, RREG_TIA1_C_MSB, msb);
    sx1301ar_ad9361_w(brd, RREG_TIA2_C_MSB, msb);
    sx1301ar_ad9361_w(brd, RREG_TIA1_C_LSB, lsb);
    sx1301ar_ad9361_w(brd, RREG_TIA2_C_LSB, lsb);
}

/* ADC set-up from the R-C corner of the receive path against its bandwidth.
 * The register values are our own scaling: each register is a resistor,
 * capacitor or SNR term (or a fixed value), clamped to its range. */
static void configure_adc(uint8_t brd, double c3_ff, double r_ohm, double bw_mhz)
{
    /* A row's kind decides how its base value is scaled; FIXED rows are written unchanged. */
    enum { FIXED, RESISTOR, CAPACITOR, SNR };
    static const struct {
        uint8_t kind;
        uint8_t value;
    } adc_rows[ADC_REGISTERS] = {
        {FIXED, 0x00},     {FIXED, 0x00},     {FIXED, 0x00},     {FIXED, 0x24},     {FIXED, 0x24},
        {FIXED, 0x00},     {FIXED, 0x00},     {RESISTOR, 0x40},  {CAPACITOR, 0x40}, {RESISTOR, 0x40},
        {CAPACITOR, 0x40}, {SNR, 0x40},       {SNR, 0x40},       {RESISTOR, 0x20},  {CAPACITOR, 0x20},
        {RESISTOR, 0x20},  {CAPACITOR, 0x20}, {SNR, 0x20},       {SNR, 0x20},       {RESISTOR, 0x10},
        {CAPACITOR, 0x10}, {RESISTOR, 0x10},  {CAPACITOR, 0x10}, {SNR, 0x10},       {SNR, 0x10},
        {FIXED, 0x2E},     {FIXED, 0x18},     {FIXED, 0x18},     {FIXED, 0x18},     {FIXED, 0x18},
        {FIXED, 0x18},     {FIXED, 0x18},     {FIXED, 0x00},     {FIXED, 0x00},     {FIXED, 0x00},
        {FIXED, 0x00},     {FIXED, 0x00},     {FIXED, 0x00},     {FIXED, 0x00},     {FIXED, 0x00},
    };
    const double adc_clock_mhz = 256.0; /* 1024 MHz baseband PLL / 4 */
    const double snr_scale = 1.585;     /* for ADC clocks above 160 MHz */
    /* R × C with C in femtofarads gives seconds; corner is 1/(2π·RC) divided by 1.4 × bandwidth. */
    double rc = r_ohm * c3_ff * 1e-15;
    /* Zero R or C makes rc 0 and corner 1, so resistor and capacitor rows keep their base values.
       Example: R 18300 Ω, C3 400 fF and bw_mhz 4 (an 8 MHz receive bandwidth) give rc 7.32e-9 s
       and corner ≈ 3.88. */
    double corner = rc > 0 ? 1.0 / (1.4 * 2.0 * M_PI * rc * bw_mhz * 1e6) : 1.0;
    /* Resistor scale is capped at 4; capacitor scale is its inverse, held at 4 when corner is 0.25
       or below. In the example they are 3.88 and 0.258. */
    double resistor_scale = corner < 4.0 ? corner : 4.0;
    double capacitor_scale = corner > 0.25 ? 1.0 / corner : 4.0;
    /* With bw_mhz 4, sqrt(256 / 256) = 1 and snr is 1.585; wider bandwidths lower it. A zero
       bandwidth is treated as 1 MHz. */
    double snr = snr_scale * sqrt(adc_clock_mhz / (64.0 * (bw_mhz > 0 ? bw_mhz : 1.0)));
    for (uint16_t i = 0; i < ADC_REGISTERS; i++) {
        double value = adc_rows[i].value;
        /* Example continued: a resistor row of 0x40 gives 64 × 3.88 + 0.5 ≈ 249, capped at 124; a
           capacitor row of 0x40 gives 16.98, written as 16; an SNR row of 0x40 gives 101. */
        uint8_t byte = adc_rows[i].value;
        if (adc_rows[i].kind == RESISTOR)
            byte = clamp_u8(value * resistor_scale + 0.5, 124);
        else if (adc_rows[i].kind == CAPACITOR)
            byte = clamp_u8(value * capacitor_scale + 0.5, 127);
        else if (adc_rows[i].kind == SNR)
            byte = clamp_u8(value * snr + 0.5, 255);
        /* Written by raw address from ADC_FIRST, so the 40 rows land on 0x200 through 0x227. */
        write_byte(brd, (uint16_t)(ADC_FIRST + i), byte);
    }
}

static int load_gain_table(uint8_t brd)
{
    /* Puts the chip in the table-writing state (receiver select 3, table clock running) before any
       row is written. */
    write_fields(brd, ROWS(gain_control_setup));
    for (size_t i = 0; i < sizeof gain_table / sizeof gain_table[0]; i++) {
        const ad9361_gain_s *row = &gain_table[i];
        /* Address first, then the row's fields, then the write strobe; TAP_WAIT_US follows each
           row. */
        const field_value_t writes[] = {
            {RREG_GAIN_TABLE_ADDRESS__GAIN_TABLE_ADDRESS, row->index},
            {RREG_GAIN_TABLE_WRITE_DATA1__LNA_GAIN, row->lna},
            {RREG_GAIN_TABLE_WRITE_DATA1__MIXER_GM_GAIN, row->mixer},
            {RREG_GAIN_TABLE_WRITE_DATA2__TIA_GAIN, row->tia},
            {RREG_GAIN_TABLE_WRITE_DATA2__LPF_GAIN, row->lpf},
            {RREG_GAIN_TABLE_WRITE_DATA3__DIGITAL_GAIN, row->digital},
            {RREG_GAIN_TABLE_WRITE_DATA3__RF_DC_CAL, row->calibrate},
            {RREG_GAIN_TABLE_CONFIG__WRITE_GAIN_TABLE, 1},
        };
        write_fields(brd, ROWS(writes));
        sx1301ar_wait_us(TAP_WAIT_US);
    }
    /* Write and table clock are stopped before the read-back, which selects receiver 1 and then 2
       and compares each row. */
    sx1301ar_ad9361_w(brd, RREG_GAIN_TABLE_CONFIG__WRITE_GAIN_TABLE, 0);
    sx1301ar_ad9361_w(brd, RREG_GAIN_TABLE_CONFIG__START_GAIN_TABLE_CLOCK, 0);
    for (uint8_t receiver = 1; receiver <= 2; receiver++) {
        sx1301ar_ad9361_w(brd, RREG_GAIN_TABLE_CONFIG__RECEIVER_SELECT, receiver);
        for (size_t i = 0; i < sizeof gain_table / sizeof gain_table[0]; i++) {
            const ad9361_gain_s *row = &gain_table[i];
            sx1301ar_ad9361_w(brd, RREG_GAIN_TABLE_ADDRESS__GAIN_TABLE_ADDRESS, row->index);
            uint8_t data1 = read_field(brd, RREG_GAIN_TABLE_READ_DATA1);
            uint8_t data2 = read_field(brd, RREG_GAIN_TABLE_READ_DATA2);
            uint8_t data3 = read_field(brd, RREG_GAIN_TABLE_READ_DATA3);
            /* Any mismatch on either receiver ends with ERR_AD9361_GAIN_TABLE before
               gain_index_setup; a failed read of data1 gives 0, which mismatches both rows since
               each has a nonzero lna. */
            if (((data1 >> 5) & 3) != row->lna || (data1 & 0x1F) != row->mixer || ((data2 >> 5) & 1) != row->tia ||
                (data2 & 0x1F) != row->lpf || (data3 & 0x1F) != row->digital || ((data3 >> 5) & 1) != row->calibrate)
                return fail(ERR_AD9361_GAIN_TABLE);
        }
    }
    write_fields(brd, ROWS(gain_index_setup));
    return 0;
}

/* Registers of one FIR filter's coefficient port. */
typedef struct {
    /* Lets one load_fir serve both directions; the initialisers of rx_fir_port and tx_fir_port
       must follow this member order. */
    sx1301ar_rreg_t address, data_low, data_high, write, clock, select, read_low, read_high;
} fir_port_t;

static const fir_port_t rx_fir_port = {
    RREG_RX_FILTER_COEF_ADDR,          RREG_RX_FILTER_COEF_DATA_1,    RREG_RX_FILTER_COEF_DATA_2,
    RREG_RX_FILTER_CONFIG__WRITE_RX,   RREG_RX_FILTER_CONFIG__START_RX_CLOCK,
    RREG_RX_FILTER_CONFIG__SELECT_RX_CH, RREG_RX_FILTER_COEF_READ_DATA_1, RREG_RX_FILTER_COEF_READ_DATA_2,
};

static const fir_port_t tx_fir_port = {
    RREG_TX_FILTER_COEF_ADDR,        RREG_TX_FILTER_COEF_WRITE_DATA_1, RREG_TX_FILTER_COEF_WRITE_DATA_2,
    RREG_TX_FILTER_CONF__FIR_WRITE,  RREG_TX_FILTER_CONF__FIR_START_CLK,
    RREG_TX_FILTER_CONF__FIR_SELECT, RREG_TX_FILTER_COEF_READ_DATA_1, RREG_TX_FILTER_COEF_READ_DATA_2,
};

/* Writes the taps to both paths at once and reads them back from each. */
static bool load_fir(uint8_t brd, const fir_port_t *port, const int16_t *taps)
{
    /* Each tap: address, low byte, high byte, then the write strobe and TAP_WAIT_US. */
    for (uint8_t i = 0; i < SX1301AR_FIR_TAPS; i++) {
        /* Negative taps go in as two's complement: −243 becomes 0xFF0D, written as 0x0D then 0xFF;
           the read-back compares the same 16-bit form. */
        uint16_t tap = (uint16_t)taps[i];
        sx1301ar_ad9361_w(brd, port->address, i);
        sx1301ar_ad9361_w(brd, port->data_low, (uint8_t)(tap & 0xFF));
        sx1301ar_ad9361_w(brd, port->data_high, (uint8_t)(tap >> 8));
        sx1301ar_ad9361_w(brd, port->write, 1);
        sx1301ar_wait_us(TAP_WAIT_US);
    }
    /* Ends the write strobe and stops the coefficient clock before the read-back of path 1, then
       path 2. */
    sx1301ar_ad9361_w(brd, port->write, 0);
    sx1301ar_ad9361_w(brd, port->clock, 0);
    for (uint8_t path = 1; path <= 2; path++) {
        sx1301ar_ad9361_w(brd, port->select, path);
        for (uint8_t i = 0; i < SX1301AR_FIR_TAPS; i++) {
            sx1301ar_ad9361_w(brd, port->address, i);
            /* A failed read contributes 0 to its byte; the first tap that differs on either path
               returns false, which ad9361_start maps to its FIR error. */
            uint16_t tap = (uint16_t)(read_field(brd, port->read_low) | (read_field(brd, port->read_high) << 8));
            if (tap != (uint16_t)taps[i])
                return false;
        }
    }
    return true;
}

/* Brings one board's transceiver from reset to the FDD state, checking a lock, state or
   calibration flag after each stage; the first failure returns -1 with sx1301ar_errno set and the
   chip partly configured. Each call begins with a soft reset, so calling again starts over. rx_en
   and tx_en go straight into the channel-enable fields. */
int ad9361_start(uint8_t brd, uint64_t rx_freq_hz, uint32_t rx_bw_hz, uint8_t rx_en, uint8_t tx_en, bool full_duplex)
{
    /* Both reset bits are set, then cleared; a failed product ID read gives 0 and so reports
       ERR_AD9361_VERSION. */
    sx1301ar_ad9361_w(brd, RREG_SPI_CONF__SOFT_RESET, 1);
    sx1301ar_ad9361_w(brd, RREG_SPI_CONF___SOFT_RESET, 1);
    sx1301ar_ad9361_w(brd, RREG_SPI_CONF__SOFT_RESET, 0);
    sx1301ar_ad9361_w(brd, RREG_SPI_CONF___SOFT_RESET, 0);
    if (read_field(brd, RREG_PRODUCT_ID) != PRODUCT_ID)
        return fail(ERR_AD9361_VERSION);
    /* The bandwidth is checked before any set-up table, so a bad rx_bw_hz costs only the reset and
       ID read. */
    const int16_t *rx_taps = ad9361_rx_fir_coefficients(rx_bw_hz);
    if (rx_taps == NULL)
        return fail(ERR_BAD_CFG);

    /* Static set-up, then the channel enables, then port and state-machine set-up, in that order. */
    write_fields(brd, ROWS(static_setup));
    sx1301ar_ad9361_w(brd, RREG_RX_ENABLE_FILTER_CTRL__RX_CHANNEL_ENABLE, rx_en);
    sx1301ar_ad9361_w(brd, RREG_TX_ENABLE_FILTER_CTRL__TX_CHANNEL_ENABLE, tx_en);
    write_fields(brd, ROWS(port_and_state_machine_setup));

    write_fields(brd, ROWS(bbpll_setup));
    sx1301ar_wait_us(SETTLE_US);
    /* The baseband PLL lock flag must read exactly 1 after SETTLE_US. */
    if (read_field(brd, RREG_CH_1_OVERFLOW__BBPLL_LOCK) != 1)
        return fail(ERR_AD9361_BBPLL_LOCK);

    write_fields(brd, ROWS(clock_out_and_alert));
    sx1301ar_wait_us(SETTLE_US);
    if (read_field(brd, RREG_STATE__ENSM_STATE) != ENSM_ALERT)
        return fail(ERR_AD9361_ALERT);

    write_fields(brd, ROWS(rx_synth_setup));
    copy_rx_synth_to_tx(brd);

    /* Dual synthesizer mode is on for both charge-pump calibrations and both LO locks; in half
       duplex it is cleared only after the transmit LO has locked. */
    sx1301ar_ad9361_w(brd, RREG_ENSM_CONFIG_2__DUAL_SYNTH_MODE, 1);
    sx1301ar_ad9361_w(brd, RREG_RX_CP_CONFIG__CP_CAL_ENABLE, 1);
    sx1301ar_ad9361_w(brd, RREG_TX_CP_CONFIG__CP_CAL_ENABLE, 1);
    sx1301ar_wait_us(SETTLE_US);
    if (read_field(brd, RREG_RX_CAL_STATUS__CP_CAL_VALID) == 0 || read_field(brd, RREG_TX_CAL_STATUS__CP_CAL_VALID) == 0)
        return fail(ERR_AD9361_PLL_CAL);
    sx1301ar_ad9361_w(brd, RREG_RX_CP_CONFIG__CP_CAL_ENABLE, 0);
    sx1301ar_ad9361_w(brd, RREG_TX_CP_CONFIG__CP_CAL_ENABLE, 0);

    /* The receive LO follows rx_freq_hz, while the transmit LO uses the fixed values of
       tx_lo_setup. */
    write_rx_lo(brd, rx_freq_hz);
    sx1301ar_wait_us(SETTLE_US);
    if (read_field(brd, RREG_RX_CP_OVERRANGE_VCO_LOCK__VCO_LOCK) != 1)
        return fail(ERR_AD9361_RXPLL_LOCK);

    write_fields(brd, ROWS(tx_lo_setup));
    sx1301ar_wait_us(SETTLE_US);
    if (read_field(brd, RREG_TX_CP_OVERRANGE_VCO_LOCK__VCO_LOCK) != 1)
        return fail(ERR_AD9361_TXPLL_LOCK);
    if (!full_duplex)
        sx1301ar_ad9361_w(brd, RREG_ENSM_CONFIG_2__DUAL_SYNTH_MODE, 0);

    /* Integer half bandwidth in kHz: 8000000 gives 4000 and 7000000 gives 3500; configure_adc
       receives it in MHz, 4.0 or 3.5. */
    uint32_t half_bw_khz = rx_bw_hz / 2 / 1000;
    double c3_ff = 0, r_ohm = 0;
    /* calibrate_rx_filter has already set sx1301ar_errno, so only -1 is passed up; load_gain_table
       below works the same way. */
    if (calibrate_rx_filter(brd, half_bw_khz, &c3_ff, &r_ohm) != 0)
        return -1;
    configure_tia(brd, half_bw_khz, c3_ff, r_ohm);
    configure_adc(brd, c3_ff, r_ohm, half_bw_khz / 1000.0);

    write_fields(brd, ROWS(tx_filter_tune_setup));
    bool tx_tuned = run_calibration(brd, RREG_CALIBRATION_CTRL__TX_BB_TUNE_CAL, SETTLE_US);
    sx1301ar_ad9361_w(brd, RREG_TX_TUNE_CTRL__PD_TUNE, 1);
    if (!tx_tuned)
        return fail(ERR_AD9361_TXFILT_CAL);

    /* The gain table goes in before the FIRs, and each FIR's set-up table is written just before
       its load. */
    if (load_gain_table(brd) != 0)
        return -1;
    write_fields(brd, ROWS(rx_fir_setup));
    if (!load_fir(brd, &rx_fir_port, rx_taps))
        return fail(ERR_AD9361_RX_FIR);
    write_fields(brd, ROWS(tx_fir_setup));
    if (!load_fir(brd, &tx_fir_port, tx_fir_coef))
        return fail(ERR_AD9361_TX_FIR);

    /* Both DC-offset calibrations run after the filters and gain table are loaded, baseband before
       RF, each given DC_CAL_US. */
    write_fields(brd, ROWS(bb_dc_setup));
    if (!run_calibration(brd, RREG_CALIBRATION_CTRL__BBDC_CAL, DC_CAL_US))
        return fail(ERR_AD9361_BBDC_CAL);
    write_fields(brd, ROWS(rf_dc_setup));
    if (!run_calibration(brd, RREG_CALIBRATION_CTRL__RFDC_CAL, DC_CAL_US))
        return fail(ERR_AD9361_RFDC_CAL);
    /* Quadrature rows end the chip set-up; nothing is read back for them. */
    write_fields(brd, ROWS(quadrature_setup));

    /* The FPGA PLL is released from reset and must report exactly 1; a failed sorrel_brd_r also
       gives ERR_FPGA_PLL. */
    sorrel_brd_w(brd, BREG_PLL_RESET, 0);
    sx1301ar_wait_us(SETTLE_US);
    int32_t locked = 0;
    if (sorrel_brd_r(brd, BREG_PLL_LOCKED, &locked) != 0 || locked != 1)
        return fail(ERR_FPGA_PLL);

    /* With state-machine pin control enabled by port_and_state_machine_setup, the FPGA enable must
       leave the chip in ENSM_FDD after SETTLE_US; any other state gives ERR_AD9361_TDD. */
    sorrel_brd_w(brd, BREG_AD9361_ENABLE, 1);
    sx1301ar_wait_us(SETTLE_US);
    if (read_field(brd, RREG_STATE__ENSM_STATE) != ENSM_FDD)
        return fail(ERR_AD9361_TDD);
    return 0;
}
