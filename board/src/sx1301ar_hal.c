/* Board configuration: default records, validation into the board's private
 * state, enumeration conversions and time on air. */
#include "sx1301ar_hal.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "marrow.h"
#include "sorrel.h"
#include "sx1301ar_board.h"
#include "sx1301ar_lbt.h"

#define LIBRARY_VERSION "5.1.0"

/* Channel numbers run chip × 16 + index; index 8 is the chip's standard LoRa channel, 9 its FSK
   channel and the others multi-SF channels. SF_MASK keeps bits 1..6, the flags of SF7..SF12 as
   sx1301ar_sf_nb2enum builds them. */
enum {
    MIN_FREQ_HZ = 10000000,    /* frequencies below are refused */
    CHIP_HALF_BAND_HZ = 1500000,
    MASTER_MAX_CHIPS = 2,      /* headers 2 and up belong to the FPGA and the slave */
    CHAN_PER_CHIP_SLOT = 16,
    CX_LORA_STD = 8,
    CX_FSK = 9,
    SF_MASK = 0x7E,
    FSK_DEFAULT_BR = 64000,
    FSK_MIN_BR = 300,
    FSK_MAX_BR = 250000,
    FPGA_DIG_GAIN_MAX = 13,
    AUXDAC_WORD_MAX = 1023
};

/* Static storage starts zeroed, so before any configuration every board reads as not started, with
   all chips and channels disabled. */
sx1301ar_board_state_t brd_state[SX1301AR_MAX_BOARD_NB];
uint8_t brd_aes_key[SX1301AR_MAX_BOARD_NB][16];
bool brd_channel_diversity_table[SX1301AR_MAX_BOARD_NB][SX1301AR_CHIP_CHAN_NB];
int16_t brd_chip_if_bias[SX1301AR_MAX_BOARD_NB][SX1301AR_BOARD_CHIPS_NB];
int16_t brd_chan_if_bias[SX1301AR_MAX_BOARD_NB][SX1301AR_BOARD_CHIPS_NB * SX1301AR_CHIP_CHAN_NB];

/* Configuration refusals go through here: the call returns -1 and the reason is left in
   sx1301ar_errno. */
static int fail(sx1301ar_rcode_t code)
{
    sx1301ar_errno = code;
    return -1;
}

/* Reads board 0's chip count, so that board must be configured before a slave's channels are
   numbered: a master with 2 chips puts a slave's first channel at 32. */
uint8_t sx1301ar_i_first_channel(sx1301ar_btype_t btype)
{
    /* At most 6 chips of 16 channel numbers: the product fits a byte. */
    return btype == BRD_SLAVE ? (uint8_t)(CHAN_PER_CHIP_SLOT * brd_state[0].chip_nb) : 0;
}

/* Every other field stays zero, including both SPI callbacks, the receive frequency and its
   bandwidth, so sx1301ar_conf_board refuses the record until the caller fills them in. */
sx1301ar_board_cfg_t sx1301ar_init_board_cfg(void)
{
    sx1301ar_board_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.rf_chain[0].rssi_offset = -202.5f;
    cfg.rf_chain[1].rssi_offset = -202.5f;
    cfg.ad9361_temp_ref = 77;
    cfg.room_temp_ref = 22;
    cfg.main_tmst_version = 1;
    return cfg;
}

sx1301ar_chip_cfg_t sx1301ar_init_chip_cfg(void)
{
    sx1301ar_chip_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    return cfg;
}

/* Undefined modulation rate and bandwidth let sx1301ar_conf_chan apply the defaults of the
   channel's slot. */
sx1301ar_chan_cfg_t sx1301ar_init_chan_cfg(void)
{
    sx1301ar_chan_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.modrate = MR_UNDEFINED;
    cfg.bandwidth = BW_UNDEFINED;
    return cfg;
}

sx1301ar_lbt_cfg_t sx1301ar_init_lbt_cfg(void)
{
    sx1301ar_lbt_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    return cfg;
}

sx1301ar_tx_pkt_t sx1301ar_init_tx_pkt(void)
{
    sx1301ar_tx_pkt_t pkt;
    memset(&pkt, 0, sizeof pkt);
    return pkt;
}

sx1301ar_tx_gain_t sx1301ar_init_tx_gain(void)
{
    sx1301ar_tx_gain_t gain;
    memset(&gain, 0, sizeof gain);
    return gain;
}

sx1301ar_tx_gain_lut_t sx1301ar_init_tx_gain_lut(void)
{
    sx1301ar_tx_gain_lut_t lut;
    memset(&lut, 0, sizeof lut);
    return lut;
}

static bool is_supported_rx_bw(uint32_t hz)
{
    return hz == 4000000 || hz == 7000000 || hz == 8000000 || hz == 13000000;
}

/* A board needs a receive frequency of at least 10 MHz, both SPI callbacks, a sync word of at most
   8 bytes, one of the four receive bandwidths, a master or slave type, at least one chip and at
   most two on a master. */
static bool is_valid_board_cfg(const sx1301ar_board_cfg_t *cfg)
{
    if (cfg->rx_freq_hz < MIN_FREQ_HZ || cfg->spi_read == NULL || cfg->spi_write == NULL || cfg->fsk_sync_size > 8 ||
        !is_supported_rx_bw(cfg->rx_bw_hz))
        return false;
    if (cfg->board_type != BRD_MASTER && cfg->board_type != BRD_SLAVE)
        return false;
    if (cfg->nb_chip < 1 || cfg->nb_chip > SX1301AR_BOARD_CHIPS_NB)
        return false;
    return cfg->board_type != BRD_MASTER || cfg->nb_chip <= MASTER_MAX_CHIPS;
}

int sx1301ar_conf_board(uint8_t brd, const sx1301ar_board_cfg_t *cfg)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (cfg == NULL)
        return fail(ERR_NULL_POINTER);
    if (!is_valid_board_cfg(cfg))
        return fail(ERR_BAD_CFG);
    /* A DSP whose FIFOs the board's FPGA map lacks could never be read. */
    uint8_t dsp_max = gwloc_dsp_nb_max(cfg->board_type);
    if (cfg->nb_dsp > dsp_max) {
        printf("ERROR: [BRD%u] %u DSPs configured, a %s board reads at most %u\n", brd, cfg->nb_dsp,
               cfg->board_type == BRD_MASTER ? "master" : "slave", dsp_max);
        return fail(ERR_BAD_DSP_NB);
    }
    memset(brd_channel_diversity_table[brd], 0, sizeof brd_channel_diversity_table[brd]);
    sx1301ar_board_state_t *s = &brd_state[brd];
    if (s->is_started)
        return fail(ERR_CANT_CFG);
    /* The versions go back to -1 here and are read again at start; diversity is likewise
       recomputed at start. */
    s->fpga_version = -1;
    s->dsp_version = -1;
    s->rf_diversity = false;
    s->btype = cfg->board_type;
    s->chip_nb = cfg->nb_chip;
    s->dsp_nb = cfg->nb_dsp;
    s->rx_freq = cfg->rx_freq_hz;
    s->rx_bw = cfg->rx_bw_hz;
    s->full_duplex = cfg->full_duplex;
    for (int i = 0; i < SX1301AR_BOARD_RFCHAIN_NB; i++) {
        const sx1301ar_rfchain_t *chain = &cfg->rf_chain[i];
        s->rf_chain[i].rx_enable = chain->rx_enable;
        s->rf_chain[i].tx_enable = chain->tx_enable;
        s->rf_chain[i].rssi_offset = chain->rssi_offset;
        s->rf_chain[i].rssi_offset_coeff_a = chain->rssi_offset_coeff_a;
        s->rf_chain[i].rssi_offset_coeff_b = chain->rssi_offset_coeff_b;
        /* A refused gain table is only reported; the board configuration goes on and can still
           succeed. */
        if (chain->tx_lut.size != 0 && sx1301ar_conf_tx_gain(brd, (uint8_t)i, &chain->tx_lut) != 0)
            printf("ERROR: failed to configure TX Gain LUT for RF chain %d (%s)\n", i,
                   sx1301ar_err_message(sx1301ar_errno));
    }
    s->room_temp_ref = cfg->room_temp_ref;
    s->ad9361_temp_ref = cfg->ad9361_temp_ref;
    s->fsk_sync_size = cfg->fsk_sync_size;
    if (cfg->fsk_sync_size != 0) {
        /* The sync word is left-aligned in 64 bits: 3 bytes 0x123456 shift by 40 bits, giving msb
           0x12345600 and lsb 0. A size of 0 leaves both halves as they were. */
        uint64_t aligned = cfg->fsk_sync_size < 8 ? cfg->fsk_sync_word << ((8 - cfg->fsk_sync_size) * 8)
                                                  : cfg->fsk_sync_word;
        s->fsk_sync_msb = (uint32_t)(aligned >> 32);
        s->fsk_sync_lsb = (uint32_t)aligned;
    }
    s->loramac_public = cfg->loramac_public;
    s->dsp_stat_interval = cfg->dsp_stat_interval;
    memcpy(brd_aes_key[brd], cfg->aes_key, sizeof brd_aes_key[brd]);
    s->match_tmst_crc_err = cfg->match_tmst_crc_err;
    s->main_tmst_version = cfg->main_tmst_version;
    s->debug_tmst = cfg->debug_tmst;
    /* The result is that of sorrel_setup, and the state above is already written whether or not it
       succeeds. */
    return sorrel_setup(brd, cfg->board_type, cfg->spi_read, cfg->spi_write);
}

/* Copies back only the type, counts, chain enables, receive frequency, bandwidth and duplex flag;
   the rest of `cfg` is left untouched. */
int sx1301ar_get_conf_board(uint8_t brd, sx1301ar_board_cfg_t *cfg)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (cfg == NULL)
        return fail(ERR_NULL_POINTER);
    const sx1301ar_board_state_t *s = &brd_state[brd];
    cfg->board_type = s->btype;
    cfg->nb_chip = s->chip_nb;
    cfg->nb_dsp = s->dsp_nb;
    for (int i = 0; i < SX1301AR_BOARD_RFCHAIN_NB; i++) {
        cfg->rf_chain[i].rx_enable = s->rf_chain[i].rx_enable;
        cfg->rf_chain[i].tx_enable = s->rf_chain[i].tx_enable;
    }
    cfg->rx_freq_hz = s->rx_freq;
    cfg->rx_bw_hz = s->rx_bw;
    cfg->full_duplex = s->full_duplex;
    return 0;
}

/* The frequency is checked and stored only for an enabled chip, so disabling keeps the last one;
   the RF chain is checked and stored either way. Call this before sx1301ar_conf_chan, which
   refuses channels of a disabled chip. */
int sx1301ar_conf_chip(uint8_t brd, uint8_t chip, const sx1301ar_chip_cfg_t *cfg)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (chip >= SX1301AR_BOARD_CHIPS_NB)
        return fail(ERR_BAD_CHIP_NB);
    if (cfg == NULL)
        return fail(ERR_NULL_POINTER);
    if (cfg->enable && cfg->freq_hz < MIN_FREQ_HZ)
        return fail(ERR_BAD_CFG);
    /* The chain indexes the board's two chains when packets come in. */
    if (cfg->rf_chain >= SX1301AR_BOARD_RFCHAIN_NB)
        return fail(ERR_BAD_RFCHAIN_NB);
    sx1301ar_board_state_t *s = &brd_state[brd];
    if (s->is_started)
        return fail(ERR_CANT_CFG);
    s->chip_en[chip] = cfg->enable;
    s->chip_rf_chain[chip] = cfg->rf_chain;
    if (cfg->enable)
        s->chip_freq[chip] = cfg->freq_hz;
    return 0;
}

/* Inside [centre - half + w/2, centre + half - w/2]. */
static bool fits(uint32_t freq, uint32_t centre, uint32_t half_band, int32_t width)
{
    /* Signed 64-bit bounds keep the subtraction from an unsigned centre from wrapping. Centre
       868000000, half band 1500000 and width 125000 accept 866562500..869437500 Hz. */
    int64_t f = freq, low = (int64_t)centre - half_band + width / 2, high = (int64_t)centre + half_band - width / 2;
    return f >= low && f <= high;
}

static int conf_lora_std(sx1301ar_board_state_t *s, uint8_t chip, const sx1301ar_chan_cfg_t *cfg)
{
    /* Defaults are 125 kHz and SF10; only 125, 250 and 500 kHz and single spreading factors pass. */
    sx1301ar_bandw_t bw = cfg->bandwidth == BW_UNDEFINED ? BW_125K : cfg->bandwidth;
    if (bw != BW_500K && bw != BW_250K && bw != BW_125K)
        return fail(ERR_INVALID_BW);
    int sf = cfg->modrate == MR_UNDEFINED ? 10 : sx1301ar_sf_enum2nb(cfg->modrate);
    if (sf < 0)
        return fail(ERR_INVALID_SF);
    s->lsa_bw[chip] = bw;
    s->lsa_sf[chip] = (uint8_t)sf;
    return 0;
}

static int conf_fsk(sx1301ar_board_state_t *s, uint8_t chip, const sx1301ar_chan_cfg_t *cfg)
{
    /* The bandwidth check runs on the raw value before the 125 kHz default; the bit rate is the
       modrate value itself in bits/s, 64000 by default and limited to 300..250000. */
    if ((int)cfg->bandwidth > BW_7K8 || (int)cfg->bandwidth < 0)
        return fail(ERR_INVALID_BW);
    sx1301ar_bandw_t bw = cfg->bandwidth == BW_UNDEFINED ? BW_125K : cfg->bandwidth;
    uint32_t br = cfg->modrate == MR_UNDEFINED ? FSK_DEFAULT_BR : (uint32_t)cfg->modrate;
    if (br < FSK_MIN_BR || br > FSK_MAX_BR)
        return fail(ERR_INVALID_BR);
    s->fsk_bw[chip] = bw;
    s->fsk_br[chip] = br;
    return 0;
}

static int conf_lora_multi(sx1301ar_board_state_t *s, uint8_t chip, uint8_t cx, const sx1301ar_chan_cfg_t *cfg)
{
    if (cfg->bandwidth != BW_UNDEFINED && cfg->bandwidth != BW_125K)
        return fail(ERR_INVALID_BW);
    /* Defaults to SF7..SF10. Any mask with bits only inside SF7..SF12 passes; it need not be one
       contiguous run. */
    uint32_t mask = cfg->modrate == MR_UNDEFINED ? MR_SF7_10 : (uint32_t)cfg->modrate;
    if ((mask & ~(uint32_t)SF_MASK) != 0)
        return fail(ERR_INVALID_SF);
    s->multi_sf[chip][cx] = (uint8_t)mask;
    return 0;
}

int sx1301ar_conf_chan(uint8_t brd, uint8_t chan, const sx1301ar_chan_cfg_t *cfg)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    /* Channel 25 is index 9 of chip 1, its FSK channel; indexes at or above SX1301AR_CHIP_CHAN_NB
       are refused. */
    uint8_t chip = (uint8_t)(chan / CHAN_PER_CHIP_SLOT);
    uint8_t cx = (uint8_t)(chan % CHAN_PER_CHIP_SLOT);
    if (chip >= SX1301AR_BOARD_CHIPS_NB || cx >= SX1301AR_CHIP_CHAN_NB)
        return fail(ERR_BAD_CHAN_NB);
    if (cfg == NULL)
        return fail(ERR_NULL_POINTER);
    if (cfg->enable && cfg->freq_hz < MIN_FREQ_HZ)
        return fail(ERR_BAD_CFG);
    sx1301ar_board_state_t *s = &brd_state[brd];
    if (s->is_started)
        return fail(ERR_CANT_CFG);
    s->chan_en[chip][cx] = cfg->enable;
    /* Disabling clears only the flag; frequency and modulation settings stay stored. */
    if (!cfg->enable)
        return 0;
    if (!s->chip_en[chip])
        return fail(ERR_CHIP_DISABLE);
    /* An undefined or unknown bandwidth counts as width 0, so only the centre frequency itself
       must fit. */
    int32_t width = cfg->bandwidth == BW_UNDEFINED ? 0 : sx1301ar_bw_enum2nb(cfg->bandwidth);
    if (width < 0)
        width = 0;
    /* The channel must lie within 1.5 MHz of its chip's centre and within the board's receive
       band, rx_freq ± rx_bw / 2 (±2 MHz at 4 MHz bandwidth), each narrowed by half the channel
       width. */
    if (!fits(cfg->freq_hz, s->chip_freq[chip], CHIP_HALF_BAND_HZ, width) ||
        !fits(cfg->freq_hz, s->rx_freq, s->rx_bw / 2, width))
        return fail(ERR_IF_LIMIT);
    s->chan_freq[chip][cx] = cfg->freq_hz;
    if (cx == CX_LORA_STD)
        return conf_lora_std(s, chip, cfg);
    if (cx == CX_FSK)
        return conf_fsk(s, chip, cfg);
    return conf_lora_multi(s, chip, cx, cfg);
}

int sx1301ar_conf_lbt(uint8_t brd, const sx1301ar_lbt_cfg_t *cfg)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (cfg == NULL)
        return fail(ERR_NULL_POINTER);
    if (brd_state[brd].is_started)
        return fail(ERR_CANT_CFG);
    /* Only the board number and started state are checked here; the LBT settings themselves are
       judged by sx1301ar_i_conf_lbt. */
    return sx1301ar_i_conf_lbt(brd, cfg);
}

int sx1301ar_conf_tx_gain(uint8_t brd, uint8_t rf_chain, const sx1301ar_tx_gain_lut_t *cfg)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (cfg == NULL)
        return fail(ERR_NULL_POINTER);
    /* Accepts 1..SX1301AR_TX_GAIN_LUT_SIZE_MAX entries, each with an FPGA digital gain of at most
       13 and an AUXDAC word of at most 1023; unlike the other setters it does not check whether
       the board is started. */
    if (cfg->size == 0 || cfg->size > SX1301AR_TX_GAIN_LUT_SIZE_MAX)
        return fail(ERR_INVALID_LUT);
    if (rf_chain >= SX1301AR_BOARD_RFCHAIN_NB)
        return fail(ERR_BAD_RFCHAIN_NB);
    sx1301ar_tx_gain_lut_t *lut = &brd_state[brd].rf_chain[rf_chain].tx_lut;
    lut->size = cfg->size;
    for (uint8_t i = 0; i < cfg->size; i++) {
        const sx1301ar_tx_gain_t *entry = &cfg->lut[i];
        if (entry->fpga_dig_gain > FPGA_DIG_GAIN_MAX || entry->ad9361_gain.auxdac_word > AUXDAC_WORD_MAX)
            return fail(ERR_INVALID_LUT);
        lut->lut[i] = *entry;
    }
    return 0;
}

/* ---- conversions ---- */

static bool is_sf_range(uint32_t modrate)
{
    /* Strips trailing zeros, then tests for one run of ones: SF8..SF10 (0x1C) becomes 7 and 7 & 8
       = 0, accepted; SF8 and SF10 (0x14) becomes 5 and 5 & 6 = 4, refused. */
    if (modrate == 0 || (modrate & ~(uint32_t)SF_MASK) != 0)
        return false;
    uint32_t shifted = modrate;
    while ((shifted & 1u) == 0)
        shifted >>= 1;
    return (shifted & (shifted + 1u)) == 0; /* one run of ones */
}

sx1301ar_modr_t sx1301ar_sf_nb2enum(int sf)
{
    return sf >= 7 && sf <= 12 ? (sx1301ar_modr_t)(1 << (sf - 6)) : MR_UNDEFINED;
}

int sx1301ar_sf_enum2nb(sx1301ar_modr_t modrate)
{
    /* Only a single-SF value matches; a range mask returns -1. */
    for (int sf = 7; sf <= 12; sf++)
        if ((int)modrate == (1 << (sf - 6)))
            return sf;
    return -1;
}

sx1301ar_modr_t sx1301ar_sf_range_nb2enum(int sf_a, int sf_b)
{
    if (sf_a < 7 || sf_a > 12 || sf_b < 7 || sf_b > 12)
        return MR_UNDEFINED;
    /* Argument order does not matter: (9, 7) and (7, 9) both give 2 | 4 | 8 = 14. */
    int low = sf_a < sf_b ? sf_a : sf_b, high = sf_a < sf_b ? sf_b : sf_a;
    int mask = 0;
    for (int sf = low; sf <= high; sf++)
        mask |= 1 << (sf - 6);
    return (sx1301ar_modr_t)mask;
}

int sx1301ar_sf_min_enum2nb(sx1301ar_modr_t modrate)
{
    /* Masks that are empty, hold bits outside SF7..SF12 or have gaps return -1; otherwise the
       lowest flag set gives the answer. */
    if (!is_sf_range((uint32_t)modrate))
        return -1;
    for (int sf = 7; sf <= 12; sf++)
        if ((int)modrate & (1 << (sf - 6)))
            return sf;
    return -1;
}

int sx1301ar_sf_max_enum2nb(sx1301ar_modr_t modrate)
{
    if (!is_sf_range((uint32_t)modrate))
        return -1;
    for (int sf = 12; sf >= 7; sf--)
        if ((int)modrate & (1 << (sf - 6)))
            return sf;
    return -1;
}

sx1301ar_coder_t sx1301ar_cr_nb2enum(int cr)
{
    return cr >= 1 && cr <= 4 ? (sx1301ar_coder_t)cr : CR_UNDEFINED;
}

int sx1301ar_cr_enum2nb(sx1301ar_coder_t coderate)
{
    return coderate >= CR_4_5 && coderate <= CR_4_8 ? (int)coderate : -1;
}

const char *sx1301ar_cr_enum2str(sx1301ar_coder_t coderate)
{
    static const char *const texts[] = {"4/5", "4/6", "4/7", "4/8"};
    return coderate >= CR_4_5 && coderate <= CR_4_8 ? texts[coderate - CR_4_5] : "???";
}

/* Bandwidths in Hz, indexed by sx1301ar_bandw_t. */
static const int32_t bandwidth_hz[] = {0, 500000, 250000, 125000, 62500, 31200, 15600, 7800};

sx1301ar_bandw_t sx1301ar_bw_nb2enum(int32_t hz)
{
    /* Returns the narrowest supported bandwidth at least `hz` wide by scanning from 7.8 kHz
       upward: 100000 and 125000 both give BW_125K, and anything over 500000 gives BW_UNDEFINED. */
    if (hz <= 0)
        return BW_UNDEFINED;
    for (int bw = BW_7K8; bw >= BW_500K; bw--)
        if (hz <= bandwidth_hz[bw])
            return (sx1301ar_bandw_t)bw;
    return BW_UNDEFINED;
}

int32_t sx1301ar_bw_enum2nb(sx1301ar_bandw_t bandwidth)
{
    return bandwidth >= BW_500K && bandwidth <= BW_7K8 ? bandwidth_hz[bandwidth] : -1;
}

const char *sx1301ar_version_info(uint8_t brd, int16_t *fpga_version, int16_t *dsp_version)
{
    /* The library version string is returned even for a bad board number; the two versions stay -1
       until start has read them. */
    if (brd >= SX1301AR_MAX_BOARD_NB) {
        printf("ERROR (%s): Invalid board number (%d)\n", __func__, brd);
        return LIBRARY_VERSION;
    }
    if (fpga_version != NULL)
        *fpga_version = brd_state[brd].fpga_version;
    if (dsp_version != NULL)
        *dsp_version = brd_state[brd].dsp_version;
    return LIBRARY_VERSION;
}

/* ---- time on air ---- */

static void store(double *out, double value)
{
    if (out != NULL)
        *out = value;
}

static double lora_time_on_air(sx1301ar_bandw_t bandwidth, sx1301ar_modr_t modrate, uint8_t size,
                               sx1301ar_coder_t coderate, bool no_header, uint16_t preamble, double *t_preamble,
                               double *t_syncword, double *t_payload)
{
    int32_t bw_hz = sx1301ar_bw_enum2nb(bandwidth);
    /* A bad bandwidth or spreading factor is printed and returns 0 without touching sx1301ar_errno
       or the output pointers. */
    if (bw_hz < 0) {
        printf("ERROR: Cannot compute time on air for this packet, unsupported bandwidth (0x%02X)\n",
               (unsigned)bandwidth);
        return 0;
    }
    int sf = sx1301ar_sf_enum2nb(modrate);
    if (sf < 0) {
        printf("ERROR: Cannot compute time on air for this packet, unsupported datarate (0x%02X)\n",
               (unsigned)modrate);
        return 0;
    }
    int de = sf >= 11 ? 1 : 0;
    int bw_khz = bw_hz / 1000;
    /* Times are in milliseconds, one symbol lasting 2^sf / bandwidth in kHz. SF7 at 125 kHz gives
       1.024 ms; 10 bytes with coding-rate value 1 and a header give 8 + ceil(96 / 28) × 5 = 28
       payload symbols, so 8 preamble symbols take 8.192 ms, the sync word 4.352 ms and the total
       is 41.216 ms. */
    double t_sym = (double)(1u << sf) / bw_khz;
    double symbols = 8.0 + ceil((8.0 * size - 4.0 * sf + 44.0 - 20.0 * (no_header ? 1 : 0)) / (4.0 * (sf - 2 * de))) *
                               ((int)coderate + 4);
    unsigned payload_symbols = symbols > 0 ? (unsigned)symbols : 0u;
    double pre = preamble * t_sym, sync = 4.25 * t_sym, payload = payload_symbols * t_sym;
    store(t_preamble, pre);
    store(t_syncword, sync);
    store(t_payload, payload);
    return pre + sync + payload;
}

double sx1301ar_rx_pkt_time_on_air(const sx1301ar_rx_pkt_t *pkt, double *t_preamble, double *t_syncword,
                                   double *t_payload)
{
    if (pkt == NULL) {
        sx1301ar_errno = ERR_NULL_POINTER;
        return -1.0;
    }
    /* Only LoRa is handled, with a header and 8 preamble symbols assumed; other modulations print
       and return -1 without setting sx1301ar_errno. */
    if (pkt->modulation != MOD_LORA) {
        printf("ERROR: modulation not supported for RX time on air calculation (0x%02X)\n", (unsigned)pkt->modulation);
        return -1.0;
    }
    return lora_time_on_air(pkt->bandwidth, pkt->modrate, pkt->size, pkt->coderate, false, 8, t_preamble, t_syncword,
                            t_payload);
}

double sx1301ar_tx_pkt_time_on_air(uint8_t brd, const sx1301ar_tx_pkt_t *pkt, double *t_preamble,
                                   double *t_syncword, double *t_payload)
{
    if (pkt == NULL) {
        sx1301ar_errno = ERR_NULL_POINTER;
        return -1.0;
    }
    if (brd >= SX1301AR_MAX_BOARD_NB) {
        sx1301ar_errno = ERR_BAD_BOARD_NB;
        return -1.0;
    }
    if (pkt->modulation == MOD_LORA)
        return lora_time_on_air(pkt->bandwidth, pkt->modrate, pkt->size, pkt->coderate, pkt->no_header, pkt->preamble,
                                t_preamble, t_syncword, t_payload);
    /* Counts preamble, the board's sync-word bytes, one more byte, payload and 2 CRC bytes unless
       no_crc, at modrate bits/s, plus 1 ms: preamble 5, sync 3, payload 20 with CRC make 31 bytes,
       248 bits at 50000 bits/s, 4.96 + 1 = 5.96 ms. The three partial times are not written. */
    if (pkt->modulation == MOD_FSK) {
        if (pkt->modrate == MR_UNDEFINED)
            return 0;
        double bytes = pkt->preamble + brd_state[brd].fsk_sync_size + 1.0 + pkt->size + (pkt->no_crc ? 0 : 2);
        return bytes * 8.0 / (double)pkt->modrate * 1000.0 + 1.0;
    }
    printf("ERROR: modulation not supported for TX time on air calculation (0x%02X)\n", (unsigned)pkt->modulation);
    return -1.0;
}
