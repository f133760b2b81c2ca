/* Board start and stop, and the run-time queries of a running board. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "marrow.h"
#include "sorrel.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_board.h"
#include "sx1301ar_firmware.h"
#include "sx1301ar_hal.h"
#include "sx1301ar_lbt.h"
#include "sx1301ar_radio.h"

/* Reset edges are held RESET_PULSE_US. MASTER_CHIPS_ALWAYS_ON makes a master's chips 0 and 1
   receive global enables even when chip_en is false. */
enum {
    RESET_PULSE_US = 1000,
    AGC_VERSION = 13,
    ARB_VERSION = 3,
    MCU_RAM_VERSION_ADDRESS = 32,
    MCU_RAM_TEMPERATURE_ADDRESS = 33,
    DSP_BOOT_RETRIES = 5,
    STOP_POLLS = 10, /* transmit-status polls of one stop, over all boards */
    STOP_POLL_US = 100,
    TIMESTAMP_READ_TRIES = 3,
    TX_START_DELAY_DEFAULT = 1494,
    MASTER_CHIPS_ALWAYS_ON = 2
};

typedef struct {
    sx1301ar_breg_t reg;
    int32_t value;
} breg_value_t;

typedef struct {
    sx1301ar_creg_t reg;
    int32_t value;
} creg_value_t;

/* Expands to pointer and element count; it works only on true arrays, not on pointers. */
#define ROWS(table) (table), sizeof(table) / sizeof((table)[0])

/* Bit n: chip n of the board is enabled; set at start. */
static uint8_t board_path_mask[SX1301AR_MAX_BOARD_NB];

static int fail(sx1301ar_rcode_t code)
{
    sx1301ar_errno = code;
    return -1;
}

/* Unchecked writes, as start does for its settings. */
static void write_board(uint8_t brd, const breg_value_t *rows, size_t count)
{
    for (size_t i = 0; i < count; i++)
        sorrel_brd_w(brd, rows[i].reg, rows[i].value);
}

static void write_chip(uint8_t brd, uint8_t chip, const creg_value_t *rows, size_t count)
{
    for (size_t i = 0; i < count; i++)
        sorrel_chip_w(brd, chip, rows[i].reg, rows[i].value);
}

/* Loads a microcontroller image into a chip and reads it back; the
 * microcontroller stays in reset. A read-back that differs fails the load. */
static int load_firmware(uint8_t brd, uint8_t chip, fw_proc_t target, const uint8_t *image, uint32_t size)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (chip >= SX1301AR_BOARD_CHIPS_NB)
        return fail(ERR_BAD_CHIP_NB);
    if (image == NULL || size != SX1301AR_FIRMWARE_SIZE || (target != MCU_ARB && target != MCU_AGC))
        return fail(ERR_UNSPECIFIED);
    sx1301ar_creg_t reset = target == MCU_ARB ? CREG_MCU_RST_0 : CREG_MCU_RST_1;
    sx1301ar_creg_t select = target == MCU_ARB ? CREG_MCU_SELECT_MUX_0 : CREG_MCU_SELECT_MUX_1;
    static uint8_t read_back[SX1301AR_FIRMWARE_SIZE];
    int32_t discarded = 0;
    if (sorrel_chip_w(brd, chip, reset, 1) != 0 || sorrel_chip_w(brd, chip, select, 0) != 0 ||
        sorrel_chip_w(brd, chip, CREG_MCU_PROM_ADDR, 0) != 0 ||
        sorrel_chip_wb(brd, chip, CREG_MCU_PROM_DATA, image, size) != 0 ||
        sorrel_chip_r(brd, chip, CREG_MCU_PROM_DATA, &discarded) != 0 ||
        sorrel_chip_rb(brd, chip, CREG_MCU_PROM_DATA, read_back, size) != 0)
        return -1;
    /* A mismatch is reported, but the mux is still handed back before failing. */
    bool loaded = memcmp(image, read_back, size) == 0;
    if (!loaded)
        printf("ERROR: Failed to load fw %d on chip %d\n", (int)target, chip);
    if (sorrel_chip_w(brd, chip, select, 1) != 0)
        return -1;
    return loaded ? 0 : fail(ERR_UNSPECIFIED);
}

static bool any_tx_enabled(const sx1301ar_board_state_t *s)
{
    return s->rf_chain[0].tx_enable || s->rf_chain[1].tx_enable;
}

/* FPGA resets and clocking: the master brings the AD9361 up, the slave
 * waits for its PLL. */
static int wait_fpga_pll(uint8_t brd)
{
    sorrel_brd_w(brd, BREG_SX1301_RESET, 1);
    sx1301ar_wait_us(RESET_PULSE_US);
    sorrel_brd_w(brd, BREG_SX1301_RESET, 0);
    sx1301ar_wait_us(RESET_PULSE_US);
    sorrel_brd_w(brd, BREG_PLL_RESET, 0);
    sx1301ar_wait_us(RESET_PULSE_US);
    int32_t locked = 0;
    if (sorrel_brd_r(brd, BREG_PLL_LOCKED, &locked) != 0 || locked != 1)
        return fail(ERR_FPGA_PLL);
    return 0;
}

static int bring_up_clocks(uint8_t brd, const sx1301ar_board_state_t *s)
{
    /* A slave waits for its PLL, soft-resets and waits again. The master instead sets up the SPI
       bridge, holds the AD9361 and chips in reset, releases both and starts the radio. */
    if (s->btype == BRD_SLAVE) {
        if (wait_fpga_pll(brd) != 0)
            return -1;
        sorrel_brd_w(brd, BREG_SOFT_RESET, 1);
        sorrel_brd_w(brd, BREG_SOFT_RESET, 0);
        return wait_fpga_pll(brd);
    }
    if (sorrel_brd_w(brd, BREG_AD9361_SPI_SEL, 0) != 0)
        return -1;
    const breg_value_t bridge_and_front_end[] = {
        {BREG_AD9361_SPI_CPOL, 0},
        {BREG_AD9361_SPI_CPHA, 1},
        {BREG_AD9361_SPI_CHIP_SELECT_POLARITY, 0},
        {BREG_AD9361_SPI_SPEED, 5},
        {BREG_PLL_RESET, 1},
        {BREG_AD9361_TXRX_HOST_CTRL, 1},
        {BREG_AD9361_ENABLE, 0},
        {BREG_AD9361_TXNRX, 0},
        {BREG_FE_HOST_CTRL, 1},
        {BREG_FE_RX_A_EN, s->rf_chain[0].rx_enable},
        {BREG_FE_RX_B_EN, s->rf_chain[1].rx_enable},
        {BREG_AD9361_RESETB, 0},
        {BREG_SX1301_RESET, 1},
    };
    write_board(brd, ROWS(bridge_and_front_end));
    sx1301ar_wait_us(RESET_PULSE_US);
    sorrel_brd_w(brd, BREG_AD9361_RESETB, 1);
    sorrel_brd_w(brd, BREG_SX1301_RESET, 0);
    sx1301ar_wait_us(RESET_PULSE_US);
    printf("Configuring radio...\n");
    /* Bit 0 is chain A and bit 1 is chain B. Example: receive on B only gives 2. */
    uint8_t rx_en = (uint8_t)((s->rf_chain[0].rx_enable ? 1 : 0) | (s->rf_chain[1].rx_enable ? 2 : 0));
    uint8_t tx_en = (uint8_t)((s->rf_chain[0].tx_enable ? 1 : 0) | (s->rf_chain[1].tx_enable ? 2 : 0));
    if (ad9361_start(brd, s->rx_freq, s->rx_bw, rx_en, tx_en, s->full_duplex) != 0)
        return -1;
    sorrel_brd_w(brd, BREG_EXT_IF_EN, 1);
    return 0;
}

static void write_signal_path(uint8_t brd, const sx1301ar_board_state_t *s)
{
    static const breg_value_t interface[] = {
        {BREG_UPP_CLK_DELAY, 128},    {BREG_UPP_LINE_SIZE, 255}, {BREG_SX1301_0_IQ_INVERT, 0},
        {BREG_SX1301_1_IQ_INVERT, 0}, {BREG_SX1301_CLIP_12B, 0}, {BREG_SX1301_CHANN_GAIN, 11},
        {BREG_DSP_ATTEN, 15},         {BREG_DBG_DSP_CHAN_SELECT, 128},
    };
    static const breg_value_t gain_control[] = {
        {BREG_RSSI_THRESHOLD_HIGH, 17000},   {BREG_RSSI_THRESHOLD_LOW, 6000},     {BREG_RSSI_MAX_ATTEN, 12},
        {BREG_RSSI_MIN_ATTEN, 6},            {BREG_RSSI_DEC_FILTER_ALPHA, 8},     {BREG_FIR_GAIN_STEP, 1},
        {BREG_DC_NOTCH_EN, 255},             {BREG_SX1301_CLK_32M_INVERT, 0},     {BREG_SX1301_CLK_HS_INVERT, 0},
        {BREG_SX1301_IQ_INTERFACE_DELAY, 15}, {BREG_SX1301_A_I_RX_SEL, 2},         {BREG_SX1301_A_Q_RX_SEL, 3},
        {BREG_SX1301_B_I_RX_SEL, 0},         {BREG_SX1301_B_Q_RX_SEL, 1},
    };
    static const breg_value_t master_rssi[] = {
        {BREG_RSSI_FILTER_1_GAIN, 15},
        {BREG_RSSI_FILTER_1_DC_NOTCH_EN, 0},
        {BREG_RSSI_FILTER_2_GAIN, 13},
        {BREG_RSSI_HISTO_SELECT_RF_PATH, 0},
    };
    printf("Configuring DSP...\n");
    write_board(brd, ROWS(interface));
    /* The TX enable and notch tuning are written only on a master; the master also gets the RSSI
       filter rows. */
    if (s->btype == BRD_MASTER) {
        sorrel_brd_w(brd, BREG_TX_EN, any_tx_enabled(s) ? 1 : 0);
        sorrel_brd_w(brd, BREG_TX_NOTCH_TUNE, 50);
    }
    write_board(brd, ROWS(gain_control));
    if (s->btype == BRD_MASTER)
        write_board(brd, ROWS(master_rssi));
    sorrel_brd_w(brd, BREG_SX1301_CLK_32M_EN, 0); /* the chips' clock stays off until the end */
}

static void enable_chips(uint8_t brd, const sx1301ar_board_state_t *s)
{
    static const creg_value_t global[] = {
        {CREG_GLOBAL_EN, 1}, {CREG_GPIO_PIN_REG_OUT, 0}, {CREG_GPIO_MODE, 31}, {CREG_GPIO_SELECT_OUTPUT, 8}};
    int32_t path_select = 0;
    for (uint8_t chip = 0; chip < s->chip_nb; chip++) {
        /* Each chip's bit in path_select is set when it uses chain 1, whether the chip is enabled
           or not. Example: chips 0 and 2 on chain 1 give 0b101 = 5. */
        if (s->chip_en[chip] || (s->btype == BRD_MASTER && chip < MASTER_CHIPS_ALWAYS_ON)) {
            printf("INFO: [BRD%u] enabling chip %u\n", brd, chip);
            write_chip(brd, chip, ROWS(global));
        }
        if (s->chip_rf_chain[chip] == 1)
            path_select |= 1 << chip;
    }
    sorrel_brd_w(brd, BREG_RF_PATH_SELECT, path_select);
    sorrel_chip_w(brd, 0, CREG_GPS_EN, 1);
}

static void write_fsk_pattern(uint8_t brd, uint8_t chip, const sx1301ar_board_state_t *s, sx1301ar_creg_t size_reg)
{
    /* With no sync word nothing is written; otherwise the size register takes size−1. */
    if (s->fsk_sync_size == 0)
        return;
    sorrel_chip_w(brd, chip, size_reg, s->fsk_sync_size - 1);
    sorrel_chip_w(brd, chip, CREG_FSK_REF_PATTERN_LSB, (int32_t)s->fsk_sync_lsb);
    sorrel_chip_w(brd, chip, CREG_FSK_REF_PATTERN_MSB, (int32_t)s->fsk_sync_msb);
}

/* Chip 0 of the master transmits; the AGC program takes the radio over. */
static int configure_transmitter(uint8_t brd, const sx1301ar_board_state_t *s)
{
    /* Clears the transmit buffer with a zero descriptor and loads the AGC program. It then returns
       front-end, radio and SPI control from the host and releases the AGC microcontroller
       (MCU_RST_1). */
    static const uint8_t empty_descriptor[16] = {0};
    if (sorrel_chip_w(brd, 0, CREG_TX_DATA_BUF_ADDR, 0) != 0 ||
        sorrel_chip_wb(brd, 0, CREG_TX_DATA_BUF_DATA, empty_descriptor, sizeof empty_descriptor) != 0 ||
        load_firmware(brd, 0, MCU_AGC, agc_firmware, SX1301AR_FIRMWARE_SIZE) != 0)
        return -1;
    static const breg_value_t hand_over[] = {
        {BREG_FE_HOST_CTRL, 0}, {BREG_AD9361_TXRX_HOST_CTRL, 0}, {BREG_AD9361_SPI_HOST_CTRL, 0}};
    write_board(brd, ROWS(hand_over));
    static const creg_value_t transmitter[] = {
        {CREG_FORCE_HOST_FE_CTRL, 0}, {CREG_FORCE_HOST_RADIO_CTRL, 0},          {CREG_MCU_RST_1, 0},
        {CREG_TX_SWAP_IQ, 1},         {CREG_TX_START_DELAY, TX_START_DELAY_DEFAULT}, {CREG_FSK_TX_GAUSSIAN_SELECT_BT, 2},
    };
    write_chip(brd, 0, ROWS(transmitter));
    if (s->loramac_public) {
        sorrel_chip_w(brd, 0, CREG_TX_FRAME_SYNCH_PEAK1_POS, 3);
        sorrel_chip_w(brd, 0, CREG_TX_FRAME_SYNCH_PEAK2_POS, 4);
    }
    write_fsk_pattern(brd, 0, s, CREG_FSK_TX_PSIZE);
    return 0;
}

static uint32_t min_u32(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

/* The chip's IF in the FPGA and its high-speed clock; returns the chip's
 * effective centre frequency. */
static int64_t configure_chip_if(uint8_t brd, uint8_t chip, const sx1301ar_board_state_t *s)
{
    /* The chip IF (rx_freq − chip_freq) is quantised with the board's per-chip bias. The centre
       returned is rx_freq plus the quantised IF, and channel IFs are measured from it. */
    int16_t chip_reg = chip_if_freq2reg((int32_t)((int64_t)s->rx_freq - s->chip_freq[chip]),
                                        &brd_chip_if_bias[brd][chip]);
    sorrel_brd_w(brd, (sx1301ar_breg_t)(BREG_IF_FREQ_0 + chip), chip_reg);
    int32_t clocks = 0;
    /* Read-modify-write so high-speed clocks enabled for lower chips stay on. */
    sorrel_brd_r(brd, BREG_SX1301_CLK_HS_EN, &clocks);
    sorrel_brd_w(brd, BREG_SX1301_CLK_HS_EN, clocks | (1 << chip));
    return (int64_t)s->rx_freq + chip_if_reg2freq(chip_reg);
}

/* The channels' IFs around the chip's effective centre, and the FPGA's copies. */
static void configure_channels(uint8_t brd, uint8_t chip, const sx1301ar_board_state_t *s, int64_t centre)
{
    /* Disabled channels keep a zero register value, which is also what the FPGA copy receives. */
    int16_t chan_reg[SX1301AR_CHIP_CHAN_NB] = {0};
    for (uint8_t cx = 0; cx < SX1301AR_CHIP_CHAN_NB; cx++) {
        if (!s->chan_en[chip][cx])
            continue;
        chan_reg[cx] = chan_if_freq2reg((int32_t)(centre - s->chan_freq[chip][cx]),
                                        &brd_chan_if_bias[brd][chip * SX1301AR_CHIP_CHAN_NB + cx]);
        sorrel_chip_w(brd, chip, (sx1301ar_creg_t)(CREG_IF_FREQ_0 + cx), chan_reg[cx]);
    }
    /* The base is truncated to whole MHz and offsets are in 10 kHz units. Example: chip 868300000
       gives base 868; a channel at 868100000 gives offset 10. */
    uint32_t base_mhz = s->chip_freq[chip] / 1000000u;
    const int fpga_block = 9; /* FREQ_BASE, then CH0..CH7 offsets, per chip */
    sorrel_brd_w(brd, (sx1301ar_breg_t)(BREG_SX1301_0_FREQ_BASE + chip * fpga_block), (int32_t)base_mhz);
    /* Only the first 8 channels have FPGA copies. */
    for (uint8_t k = 0; k < 8; k++) {
        if (!s->chan_en[chip][k])
            continue;
        sorrel_brd_w(brd, (sx1301ar_breg_t)(BREG_SX1301_0_IF_FREQ_0 + chip * 8 + k), chan_reg[k]);
        int32_t offset = (int32_t)(((int64_t)s->chan_freq[chip][k] - (int64_t)base_mhz * 1000000) / 10000);
        sorrel_brd_w(brd, (sx1301ar_breg_t)(BREG_SX1301_0_CH0_FREQ_OFFSET + chip * fpga_block + k), offset);
    }
}

static bool needs_ppm(sx1301ar_bandw_t bw, int sf)
{
    return (bw == BW_125K && sf >= 11) || (bw == BW_250K && sf == 12);
}

static void configure_modems(uint8_t brd, uint8_t chip, const sx1301ar_board_state_t *s)
{
    /* Each correlator gets the channel's multi-SF mask, or 0 when the channel is disabled. */
    for (uint8_t k = 0; k < 8; k++)
        sorrel_chip_w(brd, chip, (sx1301ar_creg_t)(CREG_CORR0_DETECT_EN + k), s->chan_en[chip][k] ? s->multi_sf[chip][k] : 0);
    sorrel_chip_w(brd, chip, CREG_PPM_OFFSET, 96); /* SF11 and SF12 */
    sorrel_chip_w(brd, chip, CREG_CONCENTRATOR_MODEM_ENABLE, 1);
    /* Channel 8 drives the single-SF modem and channel 9 the FSK modem. */
    if (s->chan_en[chip][8]) {
        sorrel_chip_w(brd, chip, CREG_MBWSSF_MODEM_BW, 3 - (int32_t)s->lsa_bw[chip]);
        sorrel_chip_w(brd, chip, CREG_MBWSSF_RATE_SF, s->lsa_sf[chip]);
        sorrel_chip_w(brd, chip, CREG_MBWSSF_PPM_OFFSET, needs_ppm(s->lsa_bw[chip], s->lsa_sf[chip]) ? 1 : 0);
        sorrel_chip_w(brd, chip, CREG_MBWSSF_MODEM_ENABLE, 1);
    }
    /* A zero bit rate skips FSK, which also avoids the division. Example: 50000 bit/s gives a
       ratio of 640. */
    if (s->chan_en[chip][9] && s->fsk_br[chip] != 0) {
        sorrel_chip_w(brd, chip, CREG_FSK_CH_BW_EXPO, s->fsk_bw[chip]);
        sorrel_chip_w(brd, chip, CREG_FSK_BR_RATIO, (int32_t)(32000000u / s->fsk_br[chip]));
        sorrel_chip_w(brd, chip, CREG_FSK_MODEM_ENABLE, 1);
    }
}

static int configure_chip(uint8_t brd, uint8_t chip, const sx1301ar_board_state_t *s, uint32_t fttd, uint32_t fttd_lsa)
{
    /* On a master, chip 0 already received its AGC program in configure_transmitter. All other
       chips load and release it here. */
    if (s->btype == BRD_SLAVE || chip != 0) {
        write_fsk_pattern(brd, chip, s, CREG_FSK_TX_PSIZE);
        sorrel_chip_w(brd, chip, CREG_FORCE_HOST_RADIO_CTRL, 0);
        if (load_firmware(brd, chip, MCU_AGC, agc_firmware, SX1301AR_FIRMWARE_SIZE) != 0)
            return -1;
        sorrel_chip_w(brd, chip, CREG_MCU_RST_1, 0);
    }
    int64_t centre = configure_chip_if(brd, chip, s);
    static const creg_value_t receiver[] = {
        {CREG_RX_EDGE_SELECT, 0},          {CREG_RADIO_SELECT, 0},
        {CREG_MISC_RADIO_EN, 1},           {CREG_RSSI_BB_FILTER_ALPHA, 6},
        {CREG_RSSI_DEC_FILTER_ALPHA, 7},   {CREG_RSSI_CHANN_FILTER_ALPHA, 7},
        {CREG_RSSI_BB_DEFAULT_VALUE, 23},  {CREG_RSSI_CHANN_DEFAULT_VALUE, 85},
        {CREG_RSSI_DEC_DEFAULT_VALUE, 66}, {CREG_DEC_GAIN_OFFSET, 7},
        {CREG_CHAN_GAIN_OFFSET, 4},        {CREG_SNR_AVG_CST, 3},
        {CREG_ADJUST_MODEM_START_OFFSET_RDX4, 1}, {CREG_ADJUST_MODEM_START_OFFSET_SF12_RDX4, 4094},
        {CREG_CORR_MAC_GAIN, 7},           {CREG_FSK_RSSI_LENGTH, 4},
        {CREG_FSK_PKT_MODE, 1},            {CREG_FSK_CRC_EN, 1},
        {CREG_FSK_DCFREE_ENC, 2},          {CREG_FSK_ERROR_OSR_TOL, 10},
        {CREG_FSK_PKT_LENGTH, 255},        {CREG_FSK_PATTERN_TIMEOUT_CFG, 128},
    };
    write_chip(brd, chip, ROWS(receiver));
    if (s->loramac_public) {
        static const creg_value_t public_sync[] = {
            {CREG_FRAME_SYNCH_PEAK1_POS, 3}, {CREG_FRAME_SYNCH_PEAK2_POS, 4},
            {CREG_MBWSSF_FRAME_SYNCH_PEAK1_POS, 3}, {CREG_MBWSSF_FRAME_SYNCH_PEAK2_POS, 4}};
        write_chip(brd, chip, ROWS(public_sync));
    }
    /* These are board registers, rewritten with the same value for each chip. */
    sorrel_brd_w(brd, BREG_DSP_CFG_SYNC_WORD, s->loramac_public ? 1 : 0);
    sorrel_brd_w(brd, BREG_DSP_STATUS_PERIOD, s->dsp_stat_interval);
    if (s->fsk_sync_size != 0)
        sorrel_chip_w(brd, chip, CREG_FSK_PSIZE, s->fsk_sync_size - 1);
    sorrel_chip_w(brd, chip, CREG_FREQ_TO_TIME_DRIFT, (int32_t)fttd);
    sorrel_chip_w(brd, chip, CREG_MBWSSF_FREQ_TO_TIME_DRIFT, (int32_t)fttd_lsa);
    configure_channels(brd, chip, s, centre);
    configure_modems(brd, chip, s);
    /* The arbiter program goes last, after all receive settings, and its reset (MCU_RST_0) is
       released only then. */
    if (load_firmware(brd, chip, MCU_ARB, arb_firmware, SX1301AR_FIRMWARE_SIZE) != 0)
        return -1;
    static const creg_value_t arbiter_run[] = {{CREG_MCU_RST_0, 0}, {CREG_GPIO_MODE, 31}, {CREG_GPIO_SELECT_OUTPUT, 3}};
    write_chip(brd, chip, ROWS(arbiter_run));
    return 0;
}

/* Which IF channels chips 0 and 1 hear on both antennas. */
static void configure_diversity(uint8_t brd, sx1301ar_board_state_t *s)
{
    /* A table entry is set only on a master whose chips 0 and 1 sit on different chains and share
       that channel's frequency. rf_diversity means any entry matched, and the FPGA parameter is 1
       only when all did. */
    bool *table = brd_channel_diversity_table[brd];
    memset(table, 0, SX1301AR_CHIP_CHAN_NB * sizeof table[0]);
    s->rf_diversity = false;
    bool all = false;
    if (s->btype == BRD_MASTER && s->chip_rf_chain[0] != s->chip_rf_chain[1]) {
        all = true;
        for (int cx = 0; cx < SX1301AR_CHIP_CHAN_NB; cx++) {
            table[cx] = s->chan_freq[0][cx] == s->chan_freq[1][cx];
            s->rf_diversity = s->rf_diversity || table[cx];
            all = all && table[cx];
        }
    }
    sorrel_brd_w(brd, BREG_DSP_CFG_DIVERSITY_PARAM, all ? 1 : 0);
}

static int start_dsps(uint8_t brd, const sx1301ar_board_state_t *s)
{
    /* With DSPs present, each one boots with up to 5 tries. Without them, only the FPGA DSP PLL is
       released and must report lock. */
    if (s->dsp_nb > 0) {
        for (uint8_t dsp = 0; dsp < s->dsp_nb; dsp++)
            if (gwloc_dsp_boot(brd, dsp, DSP_BOOT_RETRIES) != 0)
                return -1;
        return 0;
    }
    if (sorrel_brd_w(brd, BREG_DSP_PLL_RESET, 0) != 0)
        return -1;
    sx1301ar_wait_us(RESET_PULSE_US);
    int32_t locked = 0;
    if (sorrel_brd_r(brd, BREG_DSP_PLL_LOCKED, &locked) != 0 || locked != 1)
        return fail(ERR_FPGA_DSP_PLL);
    return 0;
}

static int start_board(uint8_t brd)
{
    sx1301ar_board_state_t *s = &brd_state[brd];
    if (s->is_started)
        return fail(ERR_BOARD_STATE);
    if (sorrel_init(brd, s->chip_nb, &s->fpga_version) != 0)
        return -1;
    if (bring_up_clocks(brd, s) != 0)
        return -1;
    write_signal_path(brd, s);
    enable_chips(brd, s);
    /* Runs before the chip loop because configure_chip relies on master chip 0 already holding its
       AGC program. */
    if (s->btype == BRD_MASTER && configure_transmitter(brd, s) != 0)
        return -1;
    /* Example: rx_freq 868000000 gives 4096000000/434000000 = 9. The single-SF value is
       4096000000/108500000 = 37. Both are capped at 63. */
    uint32_t fttd = min_u32(4096000000u / (s->rx_freq / 2), 63);
    uint32_t fttd_lsa = min_u32(4096000000u / (s->rx_freq / 8), 63);
    board_path_mask[brd] = 0;
    for (uint8_t chip = 0; chip < s->chip_nb; chip++) {
        if (!s->chip_en[chip])
            continue;
        if (configure_chip(brd, chip, s, fttd, fttd_lsa) != 0)
            return -1;
        /* The mask holds only configured chips, unlike enable_chips, which may enable a master's
           chips 0 and 1 regardless. */
        board_path_mask[brd] |= (uint8_t)(1u << chip);
    }
    configure_diversity(brd, s);
    /* Bits 1–2 come from the timestamp version and bit 0 from the debug flag. Example: version 3
       with debug gives 6|1 = 7. */
    sorrel_brd_w(brd, BREG_DSP_CFG_SPARE, ((s->main_tmst_version << 1) & 6) | (s->debug_tmst ? 1 : 0));
    if (start_dsps(brd, s) != 0)
        return -1;
    if (sx1301ar_i_lbt_is_enabled(brd) && (sx1301ar_i_init_lbt(brd, s->rx_freq) != 0 || sx1301ar_i_start_lbt(brd) != 0))
        return -1;
    printf("INFO: [BRD%d] channel diversity table: { ", brd);
    for (int cx = 0; cx < SX1301AR_CHIP_CHAN_NB; cx++)
        printf("%d ", brd_channel_diversity_table[brd][cx] ? 1 : 0);
    printf("}\n");
    return 0;
}

/* Both microcontroller programs report their versions in their data RAM. */
static int check_firmware_versions(uint8_t brd, uint8_t chip)
{
    /* The version is read through the debug window on each microcontroller's data RAM; those reads
       are unchecked. */
    int32_t version = 0;
    sorrel_chip_w(brd, chip, CREG_DBG_AGC_MCU_RAM_ADDR, MCU_RAM_VERSION_ADDRESS);
    sorrel_chip_r(brd, chip, CREG_DBG_AGC_MCU_RAM_DATA, &version);
    if (version != AGC_VERSION) {
        printf("INFO: [BRD%u][CHIP%u] AGC firmware version: %i (expecting %d)\n", brd, chip, (int)version, AGC_VERSION);
        return fail(ERR_AGC_VERSION);
    }
    sorrel_chip_w(brd, chip, CREG_DBG_ARB_MCU_RAM_ADDR, MCU_RAM_VERSION_ADDRESS);
    sorrel_chip_r(brd, chip, CREG_DBG_ARB_MCU_RAM_DATA, &version);
    if (version != ARB_VERSION)
        return fail(ERR_ARB_VERSION);
    return 0;
}

int sx1301ar_start(uint8_t nb_brd)
{
    if (nb_brd < 1 || nb_brd > SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    /* A failure stops here; boards configured so far are left unmarked as started. */
    for (uint8_t brd = 0; brd < nb_brd; brd++)
        if (start_board(brd) != 0)
            return -1;
    /* All chips of all boards start counting together. */
    sorrel_brd_w(0, BREG_SX1301_TIMESTAMP_CPY_EN, 1);
    sorrel_brd_w(0, BREG_SX1301_CLK_32M_EN, 1);
    /* Walks from the last board down to board 0: enables each board's chip paths, checks firmware
       and then marks it started. A version failure leaves that board and all lower ones unmarked. */
    for (int brd = nb_brd - 1; brd >= 0; brd--) {
        sorrel_brd_w((uint8_t)brd, BREG_ENABLE_SX1301_PATH, board_path_mask[brd]);
        for (uint8_t chip = 0; chip < brd_state[brd].chip_nb; chip++)
            if (brd_state[brd].chip_en[chip] && check_firmware_versions((uint8_t)brd, chip) != 0)
                return -1;
        brd_state[brd].is_started = true;
        printf("--> board %u started\n", (unsigned)brd);
    }
    gwloc_tmst_queue_init(&fine_timestamp_queue);
    return 0;
}

int sx1301ar_stop(uint8_t nb_brd)
{
    if (nb_brd < 1 || nb_brd > SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    /* The poll budget is shared by all boards: 10 polls of 100 µs, about 1 ms of waiting in total. */
    int polls_left = STOP_POLLS;
    for (uint8_t brd = 0; brd < nb_brd; brd++) {
        sx1301ar_board_state_t *s = &brd_state[brd];
        if (!s->is_started)
            return fail(ERR_BOARD_STATE);
        if (any_tx_enabled(s)) {
            /* Aborting clears the triggers, and the loop waits for TX_FREE. The status call's
               result is ignored, so a failed read keeps the previous value. */
            sx1301ar_abort_tx(brd);
            sx1301ar_tstat_t status = TX_STATUS_UNKNOWN;
            do {
                if (polls_left-- == 0)
                    return fail(ERR_UNSPECIFIED);
                sx1301ar_wait_us(STOP_POLL_US);
                sx1301ar_tx_status(brd, &status);
            } while (status != TX_FREE);
        }
        if (sx1301ar_i_lbt_is_enabled(brd) && sx1301ar_i_stop_lbt(brd) != 0)
            return fail(ERR_LBT_START);
        for (uint8_t dsp = 0; dsp < s->dsp_nb; dsp++)
            gwloc_dsp_stop(brd, dsp, s->dsp_nb);
        /* After the reset the board must go through start again. */
        sorrel_reset(brd);
        s->is_started = false;
    }
    return 0;
}

int sx1301ar_brd_status(uint8_t brd, sx1301ar_bstat_t *status)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (status == NULL)
        return fail(ERR_NULL_POINTER);
    *status = brd_state[brd].is_started ? BRD_STARTED : BRD_STOPPED;
    return 0;
}

int sx1301ar_tx_status(uint8_t brd, sx1301ar_tstat_t *status)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (status == NULL)
        return fail(ERR_UNSPECIFIED);
    /* Boards without transmit fail even when stopped; TX_OFF is reported only for a stopped board
       that has transmit. */
    if (!any_tx_enabled(&brd_state[brd]))
        return fail(ERR_NO_TX_ENABLE);
    if (!brd_state[brd].is_started) {
        *status = TX_OFF;
        return 0;
    }
    int32_t raw = 0;
    if (sorrel_chip_r(brd, 0, CREG_TX_STATUS, &raw) != 0)
        return -1;
    /* Bit 4 clear means free; bits 5 or 6 mean emitting. Example: 0x30 is emitting and 0x10 is
       scheduled. */
    if ((raw & 0x10) == 0)
        *status = TX_FREE;
    else if ((raw & 0x60) != 0)
        *status = TX_EMITTING;
    else
        *status = TX_SCHEDULED;
    return 0;
}

int sx1301ar_abort_tx(uint8_t brd)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    return sorrel_chip_w(brd, 0, CREG_TX_TRIG_ALL, 0);
}

static int read_counter(uint8_t brd, uint8_t chip, uint32_t *cnt_us)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (cnt_us == NULL)
        return fail(ERR_NULL_POINTER);
    int32_t value = 0;
    /* Up to three read attempts; if all fail, -1 is returned without setting the error code here. */
    for (int attempt = 0; attempt < TIMESTAMP_READ_TRIES; attempt++)
        if (sorrel_chip_r(brd, chip, CREG_TIMESTAMP, &value) == 0) {
            *cnt_us = (uint32_t)value;
            return 0;
        }
    return -1;
}

int sx1301ar_get_instcnt(uint8_t brd, uint32_t *cnt_us)
{
    /* The instant counter is read from chip 1 and the trigger counter from chip 0. */
    return read_counter(brd, 1, cnt_us);
}

int sx1301ar_get_trigcnt(uint8_t brd, uint32_t *cnt_us)
{
    return read_counter(brd, 0, cnt_us);
}

int sx1301ar_get_temperature(uint8_t brd, uint8_t *temp_code, int16_t *temp_celsius)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    int32_t value = 0;
    if (sorrel_chip_w(brd, 0, CREG_DBG_AGC_MCU_RAM_ADDR, MCU_RAM_TEMPERATURE_ADDRESS) != 0 ||
        sorrel_chip_r(brd, 0, CREG_DBG_AGC_MCU_RAM_DATA, &value) != 0)
        return -1;
    uint8_t code = (uint8_t)(value & 0xFF);
    const sx1301ar_board_state_t *s = &brd_state[brd];
    if (temp_code != NULL)
        *temp_code = code;
    if (temp_celsius != NULL)
        *temp_celsius = (int16_t)roundf((float)(code - s->ad9361_temp_ref) * 909.0f / 1024.0f + (float)s->room_temp_ref);
    return 0;
}
