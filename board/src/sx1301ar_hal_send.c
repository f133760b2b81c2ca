/* Transmission: power step, temperature compensation, descriptor, trigger. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sorrel.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_board.h"
#include "sx1301ar_hal.h"
#include "sx1301ar_lbt.h"

enum {
    DESCRIPTOR_SIZE = 16,
    START_DELAY_LORA_125K = 1491,
    START_DELAY_FSK_125K = 1493,
    /* Start delays, in counter microseconds, that precede the packet: the trigger is written this
       many microseconds before count_us, and a timestamped packet must lie at least this far
       ahead. ATTEN_MAX and AUXDAC_MAX are the clip ceilings. The 10-bit aux DAC word is later
       split into 8 high and 2 low bits. */
    START_DELAY_DEFAULT = 1494,
    MAX_LEAD_US = 1000000,
    ATTEN_MAX = 359,
    AUXDAC_MAX = 1023,
    REF_CLOCK_HZ = 64000000,
    FRACT_MODULUS = 8388593,
    FSK_MIN_BR = 300,
    FSK_MAX_BR = 250000
};

/* Incremented by every send; its low 4 bits tag the descriptor. */
static uint8_t send_counter;

/* Sets the shared error code and yields -1, so every check can end with a single return. */
static int fail(sx1301ar_rcode_t code)
{
    sx1301ar_errno = code;
    return -1;
}

/* The curve a(t²−tref²)+b(t−tref) is 16.16 fixed point. It is truncated to int32, scaled to dB and
   then to quarter steps. Example: a=0, b=65536, t=30, tref=20 gives v=655360, which is 10.0 dB,
   returned as 40. */
int8_t sx1301ar_ad9361_temp2atten(uint8_t t, uint8_t t_ref, int16_t coeff_a, int16_t coeff_b)
{
    double v = coeff_a * ((double)t * t - (double)t_ref * t_ref) + coeff_b * ((double)t - t_ref);
    float quarter_db = roundf((float)(int32_t)v * (1.0f / 65536.0f) * 4.0f);
    /* Large coefficients give more than the 8-bit step holds: clamp. */
    if (quarter_db > (float)INT8_MAX)
        return INT8_MAX;
    if (quarter_db < (float)INT8_MIN)
        return INT8_MIN;
    return (int8_t)quarter_db;
}

/* Here the curve is a·d²+b·d with d=t−tref, not the squared-difference form used for attenuation.
   Example: a=0, b=32768, d=10 gives 327680/65536 = 5.0. */
float sx1301ar_ad9361_temp2rssi(uint8_t t, uint8_t t_ref, int16_t coeff_a, int16_t coeff_b)
{
    double d = (double)t - t_ref;
    return (float)(int32_t)(coeff_a * d * d + coeff_b * d) * (1.0f / 65536.0f);
}

/* The step of highest power not above the request; the first on a tie. */
static const sx1301ar_tx_gain_t *choose_power_step(const sx1301ar_tx_gain_lut_t *lut, int8_t rf_power)
{
    /* Stays NULL when every entry exceeds the request or the table is empty. The strict > keeps
       the earliest of equal powers. Example: powers {10,14,14,20} with a request of 15 pick the
       first 14. */
    const sx1301ar_tx_gain_t *best = NULL;
    for (uint8_t i = 0; i < lut->size; i++) {
        const sx1301ar_tx_gain_t *entry = &lut->lut[i];
        if (entry->rf_power <= rf_power && (best == NULL || entry->rf_power > best->rf_power))
            best = entry;
    }
    return best;
}

static int32_t clip(int32_t value, int32_t high, const char *what)
{
    /* Example: an attenuation of 400 becomes 359 and −5 becomes 0, each with a warning. */
    if (value < 0 || value > high) {
        int32_t clipped = value < 0 ? 0 : high;
        printf("WARNING: TX gain '%s' is out of range (%d), clipping to %d\n", what, (int)value, (int)clipped);
        return clipped;
    }
    return value;
}

static void put_be16(uint8_t *at, uint32_t value)
{
    /* High byte first; bits above 16 are dropped. */
    at[0] = (uint8_t)(value >> 8);
    at[1] = (uint8_t)value;
}

static int lora_bandwidth_code(sx1301ar_bandw_t bw)
{
    /* Any other bandwidth yields -1, which makes build_descriptor return 0. */
    switch (bw) {
    case BW_125K: return 0;
    case BW_250K: return 1;
    case BW_500K: return 2;
    default: return -1;
    }
}

/* Descriptor and payload for chip 0's transmit buffer; their size, or 0 when
 * the packet cannot be described. */
static uint32_t build_descriptor(const sx1301ar_tx_pkt_t *pkt, uint32_t n_frac, uint32_t trigger, uint8_t *out)
{
    /* Clears one byte past the descriptor, so the FSK length byte and every unwritten field start
       at zero. */
    memset(out, 0, DESCRIPTOR_SIZE + 1);
    /* Bytes 0–2 carry the 24-bit fractional synthesiser word, big-endian. */
    out[0] = (uint8_t)(n_frac >> 16);
    out[1] = (uint8_t)(n_frac >> 8);
    out[2] = (uint8_t)n_frac;
    /* For other modes the trigger bytes stay zero. */
    if (pkt->tx_mode == TX_TIMESTAMPED) {
        out[3] = (uint8_t)(trigger >> 24);
        out[4] = (uint8_t)(trigger >> 16);
        out[5] = (uint8_t)(trigger >> 8);
        out[6] = (uint8_t)trigger;
    }
    /* Low 4 bits come from the send counter and bit 5 from the chain. Example: counter 0x13 on
       chain 1 gives 0x03|0x20 = 0x23. */
    uint8_t tag = (uint8_t)((send_counter & 0x0F) | ((pkt->rf_chain & 1) << 5));
    if (pkt->modulation == MOD_LORA) {
        int sf = sx1301ar_sf_enum2nb(pkt->modrate);
        int bw = lora_bandwidth_code(pkt->bandwidth);
        if (pkt->coderate < CR_4_5 || pkt->coderate > CR_4_8 || sf < 0 || bw < 0)
            return 0;
        /* Same rule as needs_ppm in the start code: SF11/12 at 125 kHz, SF12 at 250 kHz. */
        bool ppm = (pkt->bandwidth == BW_125K && sf >= 11) || (pkt->bandwidth == BW_250K && sf == 12);
        out[7] = tag;
        out[9] = (uint8_t)(sf | (pkt->coderate << 4) | (pkt->no_crc ? 0 : 0x80));
        out[10] = pkt->size;
        out[11] = (uint8_t)(bw | (pkt->no_header ? 0x04 : 0) | (ppm ? 0x08 : 0) | (pkt->invert_pol ? 0x10 : 0));
        /* A preamble of 0 means the default 8; values 1–5 are raised to 6. */
        uint16_t preamble = pkt->preamble == 0 ? 8 : pkt->preamble < 6 ? 6 : pkt->preamble;
        put_be16(&out[12], preamble);
        memcpy(&out[DESCRIPTOR_SIZE], pkt->payload, pkt->size);
        return DESCRIPTOR_SIZE + pkt->size;
    }
    if (pkt->modulation == MOD_FSK) {
        uint32_t bit_rate = (uint32_t)pkt->modrate;
        if (bit_rate < FSK_MIN_BR || bit_rate > FSK_MAX_BR)
            return 0;
        /* Bit 4 of the tag byte marks FSK. */
        out[7] = (uint8_t)(tag | 0x10);
        out[9] = pkt->f_dev;
        /* The length counts the extra length byte at offset 16, so the payload begins at 17. */
        out[10] = (uint8_t)(pkt->size + 1);
        out[11] = pkt->no_crc ? 9 : 11;
        /* A preamble of 0 means 5; 1–2 are raised to 3. */
        uint16_t preamble = pkt->preamble == 0 ? 5 : pkt->preamble < 3 ? 3 : pkt->preamble;
        put_be16(&out[12], preamble);
        /* Bit period in 32 MHz ticks. Example: 50000 bit/s gives 640. */
        put_be16(&out[14], 32000000u / bit_rate);
        out[16] = pkt->size;
        memcpy(&out[DESCRIPTOR_SIZE + 1], pkt->payload, pkt->size);
        return DESCRIPTOR_SIZE + 1 + pkt->size;
    }
    return 0;
}

static uint16_t start_delay(const sx1301ar_tx_pkt_t *pkt, bool *notch)
{
    *notch = pkt->modulation == MOD_LORA && pkt->bandwidth == BW_125K;
    if (*notch)
        return START_DELAY_LORA_125K;
    if (pkt->modulation == MOD_FSK && pkt->bandwidth == BW_125K)
        return START_DELAY_FSK_125K;
    return START_DELAY_DEFAULT;
}

/* Checks the board, chain enables and started state first. It then checks timing, picks and
   programs the gain step and frequency, loads the descriptor, asks LBT and finally fires the
   trigger for the mode. */
int sx1301ar_send(uint8_t brd, const sx1301ar_tx_pkt_t *pkt)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (pkt == NULL)
        return fail(ERR_NULL_POINTER);
    const sx1301ar_board_state_t *s = &brd_state[brd];
    /* A chain number beyond the two chains is left to the chain check below. */
    if ((!s->rf_chain[0].tx_enable && !s->rf_chain[1].tx_enable) ||
        (pkt->rf_chain < SX1301AR_BOARD_RFCHAIN_NB && !s->rf_chain[pkt->rf_chain].tx_enable))
        return fail(ERR_NO_TX_ENABLE);
    if (!s->is_started)
        return fail(ERR_BOARD_STATE);
    bool notch = false;
    uint16_t delay = start_delay(pkt, &notch);
    /* The unsigned difference wraps, so a time already past gives a huge value and fails the
       MAX_LEAD_US test. Example: now=5000000 and count_us=5001000 give ahead=1000 < 1494,
       rejected; the message shows −494. */
    if (pkt->tx_mode == TX_TIMESTAMPED) {
        uint32_t now = 0;
        if (sx1301ar_get_instcnt(brd, &now) != 0)
            return -1;
        uint32_t ahead = pkt->count_us - now;
        if (ahead < delay || ahead > MAX_LEAD_US) {
            printf("[%llu] WARNING: it is already too late to send this packet (%dµs)\n",
                   (unsigned long long)sx1301ar_timestamp(), (int32_t)(pkt->count_us - delay - now));
            return fail(ERR_UNSPECIFIED);
        }
    }
    if (pkt->rf_chain >= SX1301AR_BOARD_RFCHAIN_NB)
        return fail(ERR_BAD_RFCHAIN_NB);
    const sx1301ar_rfchain_t *chain = &s->rf_chain[pkt->rf_chain];
    if (chain->tx_lut.size == 0)
        return fail(ERR_INVALID_LUT);
    const sx1301ar_tx_gain_t *step = choose_power_step(&chain->tx_lut, pkt->rf_power);
    if (step == NULL)
        return fail(ERR_INVALID_LUT);

    /* The temperature code shifts the step's attenuation along its own compensation curve before
       the clip. */
    uint8_t code = 0;
    if (sx1301ar_get_temperature(brd, &code, NULL) != 0)
        return -1;
    int32_t atten = step->ad9361_gain.atten + sx1301ar_ad9361_temp2atten(code, s->ad9361_temp_ref,
                                                                        step->ad9361_tcomp.coeff_a,
                                                                        step->ad9361_tcomp.coeff_b);
    atten = clip(atten, ATTEN_MAX, "atten");
    int32_t auxdac = clip(step->ad9361_gain.auxdac_word, AUXDAC_MAX, "auxdac");
    /* n_int = freq/8 MHz. Example: 868100000 Hz gives 6944800000/64000000 = 108.5125, so
       n_int=108. n_frac = 0.5125·8388593, floored, = 4299153. */
    uint64_t n_int = (uint64_t)pkt->freq_hz * 8u / REF_CLOCK_HZ;
    uint32_t n_frac = (uint32_t)((uint64_t)pkt->freq_hz * 8u * FRACT_MODULUS / REF_CLOCK_HZ - n_int * FRACT_MODULUS);
    /* Attenuation is split into its high bits and low 8 (300 gives 1 and 44). Only the low 8 bits
       of n_int are written. These writes are unchecked. */
    const struct {
        sx1301ar_breg_t reg;
        int32_t value;
    } gain[] = {
        {BREG_TX_LUT_AUXDAC_8MSB, auxdac >> 2},   {BREG_TX_LUT_AUXDAC_2LSB, auxdac & 3},
        {BREG_TX_LUT_AUXDAC_VREF, step->ad9361_gain.auxdac_vref},
        {BREG_TX_LUT_AD_ATTEN_MSB, atten >> 8},   {BREG_TX_LUT_AD_ATTEN_8LSB, atten & 0xFF},
        {BREG_TX_GAIN, step->fpga_dig_gain},      {BREG_TX_NOTCH_EN, notch ? 1 : 0},
        {BREG_TX_RF_PATH_SELECT, pkt->rf_chain},  {BREG_TX_LUT_FREQ_INTEGER_0, (int32_t)(n_int & 0xFF)},
    };
    for (size_t i = 0; i < sizeof gain / sizeof gain[0]; i++)
        sorrel_brd_w(brd, gain[i].reg, gain[i].value);

    /* 16 descriptor bytes, the FSK length byte and at most 255 payload bytes. */
    uint8_t buffer[DESCRIPTOR_SIZE + 1 + 255];
    /* The trigger comes one start delay before count_us, so emission begins at count_us. */
    uint32_t size = build_descriptor(pkt, n_frac, pkt->count_us - delay, buffer);
    if (size == 0)
        return fail(ERR_UNSPECIFIED);
    /* Incremented only after a descriptor is built, so this packet's tag used the previous value. */
    send_counter++;
    /* Triggers are cleared and the buffer address reset to 0 before the descriptor and payload are
       streamed in. */
    if (sorrel_chip_w(brd, 0, CREG_TX_START_DELAY, delay) != 0 || sorrel_chip_w(brd, 0, CREG_TX_TRIG_ALL, 0) != 0 ||
        sorrel_chip_w(brd, 0, CREG_TX_DATA_BUF_ADDR, 0) != 0 ||
        sorrel_chip_wb(brd, 0, CREG_TX_DATA_BUF_DATA, buffer, size) != 0)
        return -1;
    bool allowed = false;
    /* The LBT check may sleep until 10 ms before the start, and a refusal leaves the loaded buffer
       untriggered. */
    if (sx1301ar_i_lbt_is_tx_allowed(brd, pkt, delay, &allowed) != 0)
        return -1;
    if (!allowed)
        return fail(ERR_LBT_FORBIDDEN);
    /* Returns the trigger write's own result; an unknown mode fails. */
    switch (pkt->tx_mode) {
    case TX_IMMEDIATE: return sorrel_chip_w(brd, 0, CREG_TX_TRIG_IMMEDIATE, 1);
    case TX_TIMESTAMPED: return sorrel_chip_w(brd, 0, CREG_TX_TRIG_DELAYED, 1);
    case TX_ON_GPS: return sorrel_chip_w(brd, 0, CREG_TX_TRIG_GPS, 1);
    default: return fail(ERR_UNSPECIFIED);
    }
}
