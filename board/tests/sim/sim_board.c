/* Simulated concentrator board (see sim_board.h). Register positions come
 * from the library's own tables: the map is ours, one table is its source. */
#include "sim_board.h"

#include <math.h>
#include <string.h>

#include "sorrel_tables.h"

/* Byte sizes of the simulated address spaces and buffers: FPGA registers, each chip's 128-byte
   window with three pages, AD9361 registers, the 16-byte SPI bridge, the 8 KB program memories,
   the 256-byte TX buffer, the DSP FIFOs and the timestamp script. */
enum {
    FPGA_SPACE = 0x8000,
    CHIP_SPACE = 0x80,
    CHIP_PAGES = 3,
    AD_SPACE = 0x400,
    BRIDGE_MAX = 16,
    PROM_SIZE = 8192,
    TX_BUFFER_SIZE = 256,
    FIFO_CAPACITY = 8192,
    SCRIPT_SIZE = 8
};

/* Ring buffer. head indexes the oldest byte and size counts the bytes held, and both wrap modulo
   FIFO_CAPACITY. */
typedef struct {
    uint8_t bytes[FIFO_CAPACITY];
    uint32_t head, size;
} sim_fifo_t;

/* What each DSP has answered of the boot handshake. */
typedef enum { DSP_HELD, DSP_RELEASED, DSP_ANSWERED_LOW, DSP_BOOTED } dsp_stage_t;

/* One SX1301. Addresses 0x20 to 0x7D go to the page selected by the low two bits of common[0], and
   all others go to common. The rx queue keeps packets oldest first, each with its payload followed
   by 16 metadata bytes. Index 0 of prom, prom_written and mcu_ram is the arbiter and index 1 the
   AGC. */
typedef struct {
    uint8_t common[CHIP_SPACE];
    uint8_t paged[CHIP_PAGES][CHIP_SPACE];
    uint8_t tx_buffer[TX_BUFFER_SIZE];
    uint32_t tx_pointer;
    uint8_t prom[2][PROM_SIZE]; /* arbiter, AGC */
    uint32_t prom_pointer;
    uint8_t prom_target;
    bool prom_dummy_pending; /* the first read after a write primes the port */
    uint32_t tx_triggers;
    uint8_t last_trigger;
    struct {
        uint8_t status, size;
        uint8_t data[255 + 16];
    } rx[32];
    uint32_t rx_count, rx_pointer;
    uint32_t prom_written[2];
    uint8_t mcu_ram[2][256];
} sim_chip_t;

/* One board: its FPGA register bytes, six chips, three DSPs with their two FIFOs each, a queue of
   values to answer chip 0 timestamp reads, and per-scanner-channel LBT timestamps and selection
   counts. */
typedef struct {
    uint8_t regs[FPGA_SPACE];
    uint32_t soft_resets;
    sim_chip_t chips[6];
    dsp_stage_t dsp_stage[3];
    sim_fifo_t dsp_fifo[3];
    sim_fifo_t crypto_fifo[3];
    uint32_t timestamp_script[SCRIPT_SIZE];
    uint32_t script_size, script_next;
    uint32_t lbt_timestamp[16];
    uint32_t lbt_selections[16];
} sim_fpga_t;

/* The single AD9361. It is reached only through board 0's SPI bridge, and it stores the gain
   tables and FIR taps written through its indirect registers. */
typedef struct {
    uint8_t regs[AD_SPACE];
    uint32_t writes[AD_SPACE];
    uint8_t gain[2][128][3];
    int16_t rx_fir[2][128];
    int16_t tx_fir[2][128];
} sim_ad9361_t;

/* Fault switches and identity values read by the simulated devices. sim_reset restores their
   defaults. */
sim_faults_t sim_faults;
static sim_fpga_t boards[2];
static sim_ad9361_t ad;
static uint8_t bridge_out[BRIDGE_MAX], bridge_in[BRIDGE_MAX];
static uint32_t bridge_out_size, bridge_in_pointer;
static sim_access_t log_entries[SIM_LOG_SIZE];

enum { CAPTURE_SAMPLES = 16384 };
static struct {
    double offset_mhz, amplitude;
} tones[2];
static uint8_t capture_ram[4 * CAPTURE_SAMPLES];
static uint32_t capture_pointer;
/* Re-seeded by sim_reset so that captures after a reset repeat exactly. */
static uint32_t noise_state = 1;
/* Counts every access recorded since sim_log_clear. Only the last SIM_LOG_SIZE entries are kept,
   in a ring. */
static uint32_t log_size;

/* ---- descriptors ---- */

static const reg *fpga_row(uint8_t brd, sx1301ar_breg_t idx)
{
    /* Scans the master table for board 0 and the slave table for board 1 up to the BREG_ sentinel.
       A register that the board's table lacks gives NULL. */
    for (const brd_reg *row = brd == 0 ? breg_master : breg_slave; row->breg_idx != BREG_; row++)
        if (row->breg_idx == idx)
            return &row->breg;
    return NULL;
}

static uint16_t fpga_address(uint8_t brd, sx1301ar_breg_t idx)
{
    const reg *r = fpga_row(brd, idx);
    /* 0xFFFF marks a register that the table lacks. read_fifo_byte tests for it before comparing
       addresses. */
    return r != NULL ? r->addr : 0xFFFF;
}

static void put_field(uint8_t *bytes, const reg *r, int32_t value)
{
    /* A field within one byte is masked in without touching the neighbouring bits. A wider field
       ignores offs and fills whole bytes little-endian from addr: a 16-bit 0x1234 gives
       bytes[addr] = 0x34 and bytes[addr+1] = 0x12. */
    if (r->offs + r->leng <= 8) {
        uint8_t mask = (uint8_t)(((1u << r->leng) - 1u) << r->offs);
        bytes[r->addr] = (uint8_t)((bytes[r->addr] & ~mask) | (((uint32_t)value << r->offs) & mask));
        return;
    }
    /* A register holds only its field's bits. */
    uint32_t bits = r->leng < 32 ? (uint32_t)value & ((1u << r->leng) - 1u) : (uint32_t)value;
    for (int i = 0; i < (r->leng + 7) / 8; i++)
        bytes[r->addr + i] = (uint8_t)(bits >> (8 * i));
}

static int32_t get_field(const uint8_t *bytes, const reg *r)
{
    /* The inverse of put_field. Multi-byte values are zero-extended, not sign-extended, so a
       16-bit -76 reads back as 65460, and callers cast it to the signed width. */
    if (r->offs + r->leng <= 8)
        return (bytes[r->addr] >> r->offs) & ((1 << r->leng) - 1);
    uint32_t value = 0;
    for (int i = (r->leng + 7) / 8 - 1; i >= 0; i--)
        value = (value << 8) | bytes[r->addr + i];
    return (int32_t)value;
}

static void fpga_set(uint8_t brd, sx1301ar_breg_t idx, int32_t value)
{
    const reg *r = fpga_row(brd, idx);
    /* Unknown registers are ignored on write and read as 0, so one code path serves both boards'
       differing tables. */
    if (r != NULL)
        put_field(boards[brd].regs, r, value);
}

static int32_t fpga_get(uint8_t brd, sx1301ar_breg_t idx)
{
    const reg *r = fpga_row(brd, idx);
    return r != NULL ? get_field(boards[brd].regs, r) : 0;
}

static uint8_t ad_get(sx1301ar_rreg_t idx)
{
    /* AD9361 fields are looked up by direct index in rreg, and each sits within one byte. */
    const reg2 *r = &rreg[idx];
    return (uint8_t)((ad.regs[r->addr] >> r->offs) & ((1u << r->leng) - 1u));
}

static void ad_set(sx1301ar_rreg_t idx, uint8_t value)
{
    const reg2 *r = &rreg[idx];
    uint8_t mask = (uint8_t)(((1u << r->leng) - 1u) << r->offs);
    ad.regs[r->addr] = (uint8_t)((ad.regs[r->addr] & ~mask) | ((value << r->offs) & mask));
}

/* ---- power-on state ---- */

static void fpga_defaults(uint8_t brd)
{
    /* Table defaults are applied first, and the fault-controlled identity and status values then
       override them. The microphone status is copied into both nibbles, so 0x5 becomes 0x55 where
       the field is wide enough. */
    memset(boards[brd].regs, 0, sizeof boards[brd].regs);
    for (const brd_reg *row = brd == 0 ? breg_master : breg_slave; row->breg_idx != BREG_; row++)
        put_field(boards[brd].regs, &row->breg, row->breg.dflt);
    fpga_set(brd, BREG_VERSION, sim_faults.fpga_version[brd]);
    fpga_set(brd, BREG_DSP_MIC_STATUS, (int32_t)(sim_faults.dsp_mic_status | (sim_faults.dsp_mic_status << 4)));
    fpga_set(brd, BREG_DSP3_MIC_STATUS, sim_faults.dsp_mic_status);
    /* A DSP's GPIO line idles high until the DSP drives it. */
    fpga_set(brd, BREG_DSP1_GPIO_IN, 1);
    fpga_set(brd, BREG_DSP2_GPIO_IN, 1);
    fpga_set(brd, BREG_DSP3_GPIO_IN, 1);
    for (int dsp = 0; dsp < 3; dsp++)
        boards[brd].dsp_stage[dsp] = DSP_HELD;
}

static void chip_defaults(sim_chip_t *chip)
{
    /* Defaults of 0 are skipped because the memset already cleared them. A negative page marks a
       register in the common window. */
    memset(chip, 0, sizeof *chip);
    for (int i = 0; i < CREG_NB; i++) {
        const reg *r = &creg[i];
        if (r->dflt == 0)
            continue;
        if (r->page < 0)
            put_field(chip->common, r, r->dflt);
        else
            put_field(chip->paged[r->page], r, r->dflt);
    }
}

static void ad9361_defaults(void)
{
    memset(ad.regs, 0, sizeof ad.regs);
    ad_set(RREG_PRODUCT_ID, sim_faults.ad9361_product_id);
}

void sim_reset(void)
{
    /* The fault defaults have to be set before the device defaults below, which read them. An
       index of -1 disables both failure injections. */
    memset(&sim_faults, 0, sizeof sim_faults);
    sim_faults.fail_access_at = -1;
    sim_faults.fail_all_from = -1;
    sim_faults.fpga_version[0] = 61;
    sim_faults.fpga_version[1] = 8;
    sim_faults.chip_version = 103;
    sim_faults.chip_id = 1;
    sim_faults.ad9361_product_id = 10;
    sim_faults.dsp_mic_status = 0x5;
    sim_faults.fifo_count_override = -1;
    sim_faults.agc_version = 13;
    sim_faults.arb_version = 3;
    sim_faults.temperature_code = 77;
    memset(&ad, 0, sizeof ad);
    memset(boards, 0, sizeof boards);
    memset(tones, 0, sizeof tones);
    capture_pointer = 0;
    noise_state = 1;
    for (uint8_t brd = 0; brd < 2; brd++) {
        fpga_defaults(brd);
        boards[brd].soft_resets = 0;
        for (int chip = 0; chip < 6; chip++)
            chip_defaults(&boards[brd].chips[chip]);
    }
    ad9361_defaults();
    bridge_out_size = 0;
    bridge_in_pointer = 0;
    sim_log_clear();
}

/* ---- AD9361 ---- */

static bool is_field_register(uint16_t address, sx1301ar_rreg_t idx)
{
    /* Only the field's byte address is compared, so writes to any field in that byte match. */
    return rreg[idx].addr == address;
}

static void ad_write(uint16_t address, uint8_t value)
{
    /* The write is counted before any side effect, so sim_ad9361_writes also counts writes that
       restart the chip. */
    ad.writes[address]++;
    if (is_field_register(address, RREG_CALIBRATION_CTRL)) {
        /* Calibrations finish at once unless told to hang. */
        uint8_t running = (uint8_t)(value & 0xC3);
        value = (uint8_t)((value & ~running) | (running & sim_faults.stuck_calibrations));
        /* The receive filter tune leaves its capacitor and resistor words. */
        if (running & 0x80) {
            ad.regs[rreg[RREG_RX_BBF_C3_MSB].addr] = 2;
            ad.regs[rreg[RREG_RX_BBF_C3_LSB].addr] = 20;
            ad.regs[rreg[RREG_RX_BBF_R2346].addr] = 3;
        }
    }
    ad.regs[address] = value;
    /* A soft reset through bits 0x81 wipes the register file but keeps the byte just written. */
    if (is_field_register(address, RREG_SPI_CONF) && (value & 0x81) != 0) {
        ad9361_defaults();
        ad.regs[address] = value;
        return;
    }
    /* Each status flag is refreshed when its control byte is written, following the matching fault
       switch. */
    if (is_field_register(address, RREG_SDM_CTRL_1) && ad_get(RREG_SDM_CTRL_1__INIT_BB_FO_CAL))
        ad_set(RREG_CH_1_OVERFLOW__BBPLL_LOCK, !sim_faults.bbpll_unlocked);
    if (is_field_register(address, RREG_ENSM_CONFIG_1) && ad_get(RREG_ENSM_CONFIG_1__FORCE_ALERT_STATE) &&
        !sim_faults.alert_refused)
        ad_set(RREG_STATE__ENSM_STATE, 5);
    if (is_field_register(address, RREG_RX_CP_CONFIG) && ad_get(RREG_RX_CP_CONFIG__CP_CAL_ENABLE))
        ad_set(RREG_RX_CAL_STATUS__CP_CAL_VALID, !sim_faults.cp_cal_invalid);
    if (is_field_register(address, RREG_TX_CP_CONFIG) && ad_get(RREG_TX_CP_CONFIG__CP_CAL_ENABLE))
        ad_set(RREG_TX_CAL_STATUS__CP_CAL_VALID, !sim_faults.cp_cal_invalid);
    if (is_field_register(address, RREG_RX_INTEGER_BYTE_0))
        ad_set(RREG_RX_CP_OVERRANGE_VCO_LOCK__VCO_LOCK, !sim_faults.rx_pll_unlocked);
    if (is_field_register(address, RREG_TX_INTEGER_BYTE_0))
        ad_set(RREG_TX_CP_OVERRANGE_VCO_LOCK__VCO_LOCK, !sim_faults.tx_pll_unlocked);
    /* The three data bytes are copied into the row at the current table address only when both the
       write bit and the clock bit are set. Bit 0 of the receiver select targets receiver 0 and bit
       1 receiver 1. The corruption switch flips bit 0 of the third byte. */
    if (is_field_register(address, RREG_GAIN_TABLE_CONFIG) && ad_get(RREG_GAIN_TABLE_CONFIG__WRITE_GAIN_TABLE) &&
        ad_get(RREG_GAIN_TABLE_CONFIG__START_GAIN_TABLE_CLOCK)) {
        uint8_t index = ad_get(RREG_GAIN_TABLE_ADDRESS__GAIN_TABLE_ADDRESS);
        for (int rx = 0; rx < 2; rx++)
            if (ad_get(RREG_GAIN_TABLE_CONFIG__RECEIVER_SELECT) & (1 << rx)) {
                ad.gain[rx][index][0] = ad.regs[rreg[RREG_GAIN_TABLE_WRITE_DATA1].addr];
                ad.gain[rx][index][1] = ad.regs[rreg[RREG_GAIN_TABLE_WRITE_DATA2].addr];
                ad.gain[rx][index][2] = (uint8_t)(ad.regs[rreg[RREG_GAIN_TABLE_WRITE_DATA3].addr] ^
                                                  (sim_faults.gain_table_corrupt ? 1 : 0));
            }
    }
    if (is_field_register(address, RREG_RX_FILTER_CONFIG) && ad_get(RREG_RX_FILTER_CONFIG__WRITE_RX) &&
        ad_get(RREG_RX_FILTER_CONFIG__START_RX_CLOCK)) {
        /* Taps are indexed modulo 128 and joined little-endian from two data bytes. The corruption
           switch flips bit 2. */
        uint8_t index = ad.regs[rreg[RREG_RX_FILTER_COEF_ADDR].addr] & 0x7F;
        int16_t tap = (int16_t)(ad.regs[rreg[RREG_RX_FILTER_COEF_DATA_1].addr] |
                                (ad.regs[rreg[RREG_RX_FILTER_COEF_DATA_2].addr] << 8));
        for (int rx = 0; rx < 2; rx++)
            if (ad_get(RREG_RX_FILTER_CONFIG__SELECT_RX_CH) & (1 << rx))
                ad.rx_fir[rx][index] = (int16_t)(tap ^ (sim_faults.rx_fir_corrupt ? 4 : 0));
    }
    if (is_field_register(address, RREG_TX_FILTER_CONF) && ad_get(RREG_TX_FILTER_CONF__FIR_WRITE) &&
        ad_get(RREG_TX_FILTER_CONF__FIR_START_CLK)) {
        uint8_t index = ad.regs[rreg[RREG_TX_FILTER_COEF_ADDR].addr] & 0x7F;
        int16_t tap = (int16_t)(ad.regs[rreg[RREG_TX_FILTER_COEF_WRITE_DATA_1].addr] |
                                (ad.regs[rreg[RREG_TX_FILTER_COEF_WRITE_DATA_2].addr] << 8));
        for (int tx = 0; tx < 2; tx++)
            if (ad_get(RREG_TX_FILTER_CONF__FIR_SELECT) & (1 << tx))
                ad.tx_fir[tx][index] = (int16_t)(tap ^ (sim_faults.tx_fir_corrupt ? 4 : 0));
    }
}

static uint8_t selected(uint8_t mask)
{
    /* Only mask 2 selects the second path. Both bits set, 3, reads from the first. */
    return mask == 2 ? 1 : 0;
}

static uint8_t ad_read(uint16_t address)
{
    /* Read-data registers answer from the stored tables at the current address and selection. Any
       other address returns its raw byte. */
    uint8_t index = ad_get(RREG_GAIN_TABLE_ADDRESS__GAIN_TABLE_ADDRESS);
    uint8_t rx = selected(ad_get(RREG_GAIN_TABLE_CONFIG__RECEIVER_SELECT));
    if (is_field_register(address, RREG_GAIN_TABLE_READ_DATA1))
        return ad.gain[rx][index][0];
    if (is_field_register(address, RREG_GAIN_TABLE_READ_DATA2))
        return ad.gain[rx][index][1];
    if (is_field_register(address, RREG_GAIN_TABLE_READ_DATA3))
        return ad.gain[rx][index][2];
    uint8_t rx_tap = ad.regs[rreg[RREG_RX_FILTER_COEF_ADDR].addr] & 0x7F;
    int16_t rx_value = ad.rx_fir[selected(ad_get(RREG_RX_FILTER_CONFIG__SELECT_RX_CH))][rx_tap];
    if (is_field_register(address, RREG_RX_FILTER_COEF_READ_DATA_1))
        return (uint8_t)(rx_value & 0xFF);
    if (is_field_register(address, RREG_RX_FILTER_COEF_READ_DATA_2))
        return (uint8_t)((uint16_t)rx_value >> 8);
    uint8_t tx_tap = ad.regs[rreg[RREG_TX_FILTER_COEF_ADDR].addr] & 0x7F;
    int16_t tx_value = ad.tx_fir[selected(ad_get(RREG_TX_FILTER_CONF__FIR_SELECT))][tx_tap];
    if (is_field_register(address, RREG_TX_FILTER_COEF_READ_DATA_1))
        return (uint8_t)(tx_value & 0xFF);
    if (is_field_register(address, RREG_TX_FILTER_COEF_READ_DATA_2))
        return (uint8_t)((uint16_t)tx_value >> 8);
    return ad.regs[address];
}

/* ---- capture RAM ---- */

/* Small deterministic noise, -4..4 LSB. */
static int noise(void)
{
    /* Linear congruential step. Bits from 16 upwards, taken modulo 9 and shifted by 4, give -4..4. */
    noise_state = noise_state * 1103515245u + 12345u;
    return (int)((noise_state >> 16) % 9u) - 4;
}

/* Clamps to 12-bit signed and packs the top 8 bits into at[1] and the low nibble into the top of
   at[0]. For example, -1 gives 0xF0, 0xFF. */
static void put_sample(uint8_t *at, int value)
{
    value = value > 2047 ? 2047 : value < -2048 ? -2048 : value;
    uint16_t bits = (uint16_t)(value & 0xFFF);
    at[0] = (uint8_t)((bits & 0xF) << 4);
    at[1] = (uint8_t)(bits >> 4);
}

/* I + jQ = A e^{j 2 pi f n / 16 MHz}, 4 bytes per sample. */
static void capture(uint8_t chain)
{
    double a = tones[chain].amplitude, f = tones[chain].offset_mhz;
    for (uint32_t n = 0; n < CAPTURE_SAMPLES; n++) {
        double phase = 2.0 * M_PI * f * n / 16.0;
        put_sample(&capture_ram[4 * n], (int)lround(a * cos(phase)) + noise());
        put_sample(&capture_ram[4 * n + 2], (int)lround(a * sin(phase)) + noise());
    }
}

/* One transaction through the bridge: command, then data out or answer in. */
static void run_bridge(void)
{
    /* bridge_out[0] carries the write flag in bit 7 and address bits 9..8 in bits 1..0, and
       bridge_out[1] holds address bits 7..0. Data byte i goes to address + i - 2, so {0x81, 0x23,
       0xAA} writes 0xAA to 0x123. Read answers land at the same index, which leaves
       bridge_in[0..1] at zero. */
    memset(bridge_in, 0, sizeof bridge_in);
    bridge_in_pointer = 0;
    if (bridge_out_size < 2)
        return;
    uint16_t address = (uint16_t)(((bridge_out[0] & 0x03) << 8) | bridge_out[1]);
    for (uint32_t i = 2; i < bridge_out_size; i++) {
        if (bridge_out[0] & 0x80)
            ad_write((uint16_t)(address + i - 2), bridge_out[i]);
        else
            bridge_in[i] = ad_read((uint16_t)(address + i - 2));
    }
    bridge_out_size = 0;
}

/* ---- FPGA ---- */

static const sx1301ar_breg_t dsp_rstn[3] = {BREG_DSP1_RSTN, BREG_DSP2_RSTN, BREG_DSP3_RSTN};
/* Per-DSP register names, indexed by DSP number, used to match written addresses and to answer
   FIFO reads. */
static const sx1301ar_breg_t dsp_gpio_out[3] = {BREG_DSP1_GPIO_OUT, BREG_DSP2_GPIO_OUT, BREG_DSP3_GPIO_OUT};
static const sx1301ar_breg_t dsp_gpio_in[3] = {BREG_DSP1_GPIO_IN, BREG_DSP2_GPIO_IN, BREG_DSP3_GPIO_IN};
static const sx1301ar_breg_t dsp_count[3] = {BREG_DSP_1_FIFO_RD_NB_BYTE, BREG_DSP_2_FIFO_RD_NB_BYTE,
                                             BREG_DSP_3_FIFO_RD_NB_BYTE};
static const sx1301ar_breg_t dsp_data[3] = {BREG_DSP_1_FIFO_RD_DATA, BREG_DSP_2_FIFO_RD_DATA,
                                            BREG_DSP_3_FIFO_RD_DATA};
static const sx1301ar_breg_t crypto_count[3] = {BREG_DSP_1_FIFO_RD_NB_BYTE_CRYPTO, BREG_DSP_2_FIFO_RD_NB_BYTE_CRYPTO,
                                                BREG_DSP_3_FIFO_RD_NB_BYTE_CRYPTO};
static const sx1301ar_breg_t crypto_data[3] = {BREG_DSP_1_FIFO_RD_DATA_CRYPTO, BREG_DSP_2_FIFO_RD_DATA_CRYPTO,
                                               BREG_DSP_3_FIFO_RD_DATA_CRYPTO};

/* The DSP side of the boot handshake: it answers each level the host sets. */
static void dsp_pins_changed(uint8_t brd, uint16_t address)
{
    /* Releasing reset from HELD pulls the DSP's input low, unless dsp_silent is set. The host
       driving its output to 0 then raises the input, and driving it to 1 lowers it again and
       completes the boot. Asserting reset returns the DSP to HELD with the input high. Levels
       arriving out of order are ignored. */
    for (int dsp = 0; dsp < 3; dsp++) {
        dsp_stage_t *stage = &boards[brd].dsp_stage[dsp];
        if (address == fpga_address(brd, dsp_rstn[dsp])) {
            bool released = fpga_get(brd, dsp_rstn[dsp]) != 0;
            if (!released) {
                *stage = DSP_HELD;
                fpga_set(brd, dsp_gpio_in[dsp], 1);
            } else if (*stage == DSP_HELD && !sim_faults.dsp_silent) {
                *stage = DSP_RELEASED;
                fpga_set(brd, dsp_gpio_in[dsp], 0);
            }
        }
        if (address == fpga_address(brd, dsp_gpio_out[dsp])) {
            int32_t out = fpga_get(brd, dsp_gpio_out[dsp]);
            if (*stage == DSP_RELEASED && out == 0) {
                *stage = DSP_ANSWERED_LOW;
                fpga_set(brd, dsp_gpio_in[dsp], 1);
            } else if (*stage == DSP_ANSWERED_LOW && out == 1) {
                *stage = DSP_BOOTED;
                fpga_set(brd, dsp_gpio_in[dsp], 0);
            }
        }
    }
}

static void fifo_push(sim_fifo_t *fifo, const uint8_t *bytes, uint32_t size)
{
    /* Bytes beyond the capacity are silently dropped. */
    for (uint32_t i = 0; i < size && fifo->size < FIFO_CAPACITY; i++)
        fifo->bytes[(fifo->head + fifo->size++) % FIFO_CAPACITY] = bytes[i];
}

static uint8_t fifo_pop(sim_fifo_t *fifo)
{
    /* An empty FIFO reads as 0. */
    if (fifo->size == 0)
        return 0;
    uint8_t byte = fifo->bytes[fifo->head];
    fifo->head = (fifo->head + 1) % FIFO_CAPACITY;
    fifo->size--;
    return byte;
}

/* Reads of the FIFOs' count and data registers; false for any other address. */
static bool read_fifo_byte(uint8_t brd, uint16_t address, uint8_t *byte)
{
    for (int dsp = 0; dsp < 3; dsp++) {
        sim_fifo_t *fifos[2] = {&boards[brd].dsp_fifo[dsp], &boards[brd].crypto_fifo[dsp]};
        const sx1301ar_breg_t counts[2] = {dsp_count[dsp], crypto_count[dsp]};
        const sx1301ar_breg_t datas[2] = {dsp_data[dsp], crypto_data[dsp]};
        for (int kind = 0; kind < 2; kind++) {
            uint16_t count_address = fpga_address(brd, counts[kind]);
            /* The override replaces the count reported for every FIFO, but data reads still pop
               the real bytes. The count is little-endian across its address and the next one, and
               reading it pops nothing. */
            uint32_t count = sim_faults.fifo_count_override >= 0 ? (uint32_t)sim_faults.fifo_count_override
                                                                  : fifos[kind]->size;
            if (count_address != 0xFFFF && address == count_address) {
                *byte = (uint8_t)(count & 0xFF);
                return true;
            }
            if (count_address != 0xFFFF && address == count_address + 1) {
                *byte = (uint8_t)(count >> 8);
                return true;
            }
            if (address == fpga_address(brd, datas[kind])) {
                *byte = fifo_pop(fifos[kind]);
                return true;
            }
        }
    }
    return false;
}

static void fpga_write_byte(uint8_t brd, uint16_t address, uint8_t value)
{
    sim_fpga_t *fpga = &boards[brd];
    /* A soft reset with bit 7 set counts the reset and restores power-on values. The written byte
       itself is not stored. */
    if (address == fpga_address(brd, BREG_SOFT_RESET) && (value & 0x80) != 0) {
        fpga->soft_resets++;
        fpga_defaults(brd);
        return;
    }
    /* Bytes written to the SPI output register queue up for the next bridge transaction instead of
       being stored. Bytes past 16 are lost. */
    if (address == fpga_address(brd, BREG_AD9361_SPI_DATA_OUT)) {
        if (bridge_out_size < BRIDGE_MAX)
            bridge_out[bridge_out_size++] = value;
        return;
    }
    fpga->regs[address] = value;
    /* Both lock flags are recomputed only when the byte holding BREG_PLL_RESET is written. */
    if (address == fpga_address(brd, BREG_PLL_RESET)) {
        fpga_set(brd, BREG_PLL_LOCKED, !fpga_get(brd, BREG_PLL_RESET) && !sim_faults.fpga_pll_unlocked);
        fpga_set(brd, BREG_DSP_PLL_LOCKED, !fpga_get(brd, BREG_DSP_PLL_RESET) && !sim_faults.dsp_pll_unlocked);
    }
    /* Setting the select bit runs the queued transaction and clears the bit again, so the host
       sees it finish. bridge_stuck leaves the bit set and the transaction unrun. */
    if (brd == 0 && address == fpga_address(0, BREG_AD9361_SPI_SEL) && fpga_get(0, BREG_AD9361_SPI_SEL) &&
        !sim_faults.bridge_stuck) {
        run_bridge();
        fpga_set(0, BREG_AD9361_SPI_SEL, 0);
    }
    if (brd == 0 && address == fpga_address(0, BREG_AD9361_ENABLE) && fpga_get(0, BREG_AD9361_ENABLE) &&
        !sim_faults.fdd_refused)
        ad_set(RREG_STATE__ENSM_STATE, 10);
    dsp_pins_changed(brd, address);
    if (brd == 0 && address == fpga_address(0, BREG_CAPTURE_START) && fpga_get(0, BREG_CAPTURE_START))
        capture((uint8_t)(fpga_get(0, BREG_CAPTURE_SOURCE) & 1));
    /* Any write to the address register rewinds the capture read pointer to 0, whatever its value. */
    if (brd == 0 && address == fpga_address(0, BREG_CAPTURE_RAM_ADDR))
        capture_pointer = 0;
    /* Selecting a scanner channel counts the selection and loads that channel's configured
       timestamp into BREG_LBT_TIMESTAMP for the host to read. */
    if (brd == 0 && address == fpga_address(0, BREG_LBT_SELECT_CH)) {
        uint8_t channel = (uint8_t)(fpga_get(0, BREG_LBT_SELECT_CH) & 15);
        fpga->lbt_selections[channel]++;
        fpga_set(0, BREG_LBT_TIMESTAMP, (int32_t)fpga->lbt_timestamp[channel]);
    }
}

static uint8_t fpga_read_byte(uint8_t brd, uint16_t address)
{
    /* Answer bytes are handed out in order and read as 0 past the 16-byte buffer. run_bridge
       resets the pointer. */
    if (brd == 0 && address == fpga_address(0, BREG_AD9361_SPI_DATA_IN))
        return bridge_in_pointer < BRIDGE_MAX ? bridge_in[bridge_in_pointer++] : 0;
    if (brd == 0 && address == fpga_address(0, BREG_CAPTURE_RAM_DATA))
        return capture_ram[capture_pointer++ % sizeof capture_ram];
    uint8_t byte = 0;
    if (read_fifo_byte(brd, address, &byte))
        return byte;
    return boards[brd].regs[address];
}

/* A stream register is a single address that a multi-byte access hits repeatedly, instead of
   walking through consecutive registers. */
static bool is_fpga_stream(uint8_t brd, uint16_t address)
{
    static const sx1301ar_breg_t streams[] = {
        BREG_AD9361_SPI_DATA_OUT, BREG_AD9361_SPI_DATA_IN, BREG_CAPTURE_RAM_DATA,
        BREG_DSP_1_FIFO_RD_DATA,  BREG_DSP_2_FIFO_RD_DATA, BREG_DSP_3_FIFO_RD_DATA,
        BREG_DSP_1_FIFO_RD_DATA_CRYPTO, BREG_DSP_2_FIFO_RD_DATA_CRYPTO, BREG_DSP_3_FIFO_RD_DATA_CRYPTO};
    for (size_t i = 0; i < sizeof streams / sizeof streams[0]; i++)
        if (address == fpga_address(brd, streams[i]))
            return true;
    return false;
}

/* ---- SX1301 ---- */

static uint8_t *chip_cell(sim_chip_t *chip, uint8_t address)
{
    /* Address 0 lies in the common window, so the page-select byte can be reached from every page. */
    if (address < 0x20 || address >= 0x7E)
        return &chip->common[address];
    return &chip->paged[chip->common[0] & 3][address];
}

static bool is_chip_register(const sim_chip_t *chip, uint8_t address, sx1301ar_creg_t idx)
{
    const reg *r = &creg[idx];
    /* Registers in the common window match on any page, and paged ones only while their page is
       selected. */
    return r->addr == address && (r->page < 0 || r->page == (chip->common[0] & 3));
}

/* A microcontroller leaving reset with a program loaded reports its version
 * (and the AGC the transceiver's temperature) in its data RAM. */
static void mcu_reset_changed(sim_chip_t *chip, int target, uint8_t value)
{
    /* A microcontroller reports only when its reset is written to 0 after a full 8192-byte program
       has been loaded since it was last selected. The version goes to RAM address 32, and the AGC
       also puts the temperature at 33. */
    if (value != 0 || chip->prom_written[target] < PROM_SIZE)
        return;
    chip->mcu_ram[target][32] = target == 1 ? sim_faults.agc_version : sim_faults.arb_version;
    if (target == 1)
        chip->mcu_ram[1][33] = sim_faults.temperature_code;
}

static void chip_write_byte(sim_chip_t *chip, uint8_t address, uint8_t value)
{
    /* TX buffer bytes go to the position set through CREG_TX_DATA_BUF_ADDR and advance it,
       wrapping at 256. */
    if (address == creg[CREG_TX_DATA_BUF_DATA].addr) {
        chip->tx_buffer[chip->tx_pointer++ % TX_BUFFER_SIZE] = value;
        return;
    }
    if (address == creg[CREG_MCU_PROM_DATA].addr) {
        /* Program bytes are stored at the pointer and counted towards the full-load condition in
           mcu_reset_changed. Each write also makes the next read a dummy. */
        chip->prom[chip->prom_target][chip->prom_pointer++ % PROM_SIZE] = value;
        chip->prom_written[chip->prom_target]++;
        chip->prom_dummy_pending = true;
        return;
    }
    /* A write to this register drops the oldest queued packet, whatever value is written, and
       rewinds the data read pointer. */
    if (address == creg[CREG_RX_PACKET_DATA_FIFO_NUM_STORED].addr) {
        /* Releases the oldest entry. */
        if (chip->rx_count > 0) {
            memmove(&chip->rx[0], &chip->rx[1], (chip->rx_count - 1) * sizeof chip->rx[0]);
            chip->rx_count--;
        }
        chip->rx_pointer = 0;
        return;
    }
    *chip_cell(chip, address) = value;
    if (address == creg[CREG_TX_DATA_BUF_ADDR].addr)
        chip->tx_pointer = value;
    if (address == creg[CREG_MCU_PROM_ADDR].addr) {
        chip->prom_pointer = value;
        chip->prom_dummy_pending = true;
    }
    /* Writing 0 to a mux selects the microcontroller that receives program bytes and restarts its
       byte count. */
    if (is_chip_register(chip, address, CREG_MCU_SELECT_MUX_0) && value == 0) {
        chip->prom_target = 0;
        chip->prom_written[0] = 0;
    }
    if (is_chip_register(chip, address, CREG_MCU_SELECT_MUX_1) && value == 0) {
        chip->prom_target = 1;
        chip->prom_written[1] = 0;
    }
    /* Only nonzero low three bits count as a trigger, so clearing the register afterwards does not
       count twice. */
    if (is_chip_register(chip, address, CREG_TX_TRIG_ALL) && (value & 7) != 0) {
        chip->tx_triggers++;
        chip->last_trigger = value & 7;
    }
    if (is_chip_register(chip, address, CREG_MCU_RST_0))
        mcu_reset_changed(chip, 0, value);
    if (is_chip_register(chip, address, CREG_MCU_RST_1))
        mcu_reset_changed(chip, 1, value);
}

static uint8_t chip_read_byte(sim_chip_t *chip, uint8_t address)
{
    if (address == creg[CREG_VERSION].addr)
        return sim_faults.chip_version;
    if (address == creg[CREG_CHIP_ID].addr)
        return sim_faults.chip_id;
    if (address == creg[CREG_MCU_PROM_DATA].addr) {
        /* The first data read after a program write or an address change returns a dummy 0 and
           does not advance the pointer. */
        if (chip->prom_dummy_pending) {
            chip->prom_dummy_pending = false;
            return 0;
        }
        uint32_t at = chip->prom_pointer++ % PROM_SIZE;
        uint8_t byte = chip->prom[chip->prom_target][at];
        /* The corruption switch inverts only the byte at offset 100. */
        return sim_faults.prom_corrupt && at == 100 ? (uint8_t)~byte : byte;
    }
    uint8_t fifo = creg[CREG_RX_PACKET_DATA_FIFO_NUM_STORED].addr;
    if (address >= fifo && address < fifo + 5) {
        /* Five header bytes: the queue length, two zeros, then the status and size of the oldest
           packet, or zeros when the queue is empty. */
        uint8_t header[5] = {(uint8_t)chip->rx_count, 0, 0, chip->rx_count ? chip->rx[0].status : 0,
                             chip->rx_count ? chip->rx[0].size : 0};
        return header[address - fifo];
    }
    /* Reads the oldest packet's payload-then-metadata bytes in order, and 0 past its 271-byte
       buffer or when nothing is queued. */
    if (address == creg[CREG_RX_DATA_BUF_DATA].addr)
        return chip->rx_count && chip->rx_pointer < sizeof chip->rx[0].data ? chip->rx[0].data[chip->rx_pointer++] : 0;
    /* Debug RAM reads return the byte at the address currently held in the matching address
       register. */
    if (is_chip_register(chip, address, CREG_DBG_AGC_MCU_RAM_DATA))
        return chip->mcu_ram[1][*chip_cell(chip, creg[CREG_DBG_AGC_MCU_RAM_ADDR].addr)];
    if (is_chip_register(chip, address, CREG_DBG_ARB_MCU_RAM_DATA))
        return chip->mcu_ram[0][*chip_cell(chip, creg[CREG_DBG_ARB_MCU_RAM_ADDR].addr)];
    return *chip_cell(chip, address);
}

static bool is_chip_stream(uint8_t address)
{
    return address == creg[CREG_RX_DATA_BUF_DATA].addr || address == creg[CREG_TX_DATA_BUF_DATA].addr ||
           address == creg[CREG_MCU_PROM_DATA].addr || address == creg[CREG_CAPTURE_RAM_DATA].addr;
}

/* ---- the callbacks ---- */

typedef struct {
    /* Which device an SPI header addresses: a board, and a chip index on it or -1 for the FPGA. */
    uint8_t brd;
    int chip; /* -1: the FPGA */
} target_t;

static bool decode_header(uint8_t header, target_t *target)
{
    /* Header 2 addresses board 0's FPGA and 14 board 1's. Headers 0 and 1 address board 0's chips,
       and 8 to 13 address board 1's chips 0 to 5. Any other header is rejected. */
    if (header == 2 || header == 14) {
        target->brd = header == 2 ? 0 : 1;
        target->chip = -1;
        return true;
    }
    if (header <= 1) {
        target->brd = 0;
        target->chip = header;
        return true;
    }
    if (header >= 8 && header <= 13) {
        target->brd = 1;
        target->chip = header - 8;
        return true;
    }
    return false;
}

static bool record(uint8_t header, uint16_t address, bool write, const uint8_t *data, uint32_t size)
{
    /* Entries are overwritten in a ring, and only the first SIM_LOG_BYTES data bytes are kept. */
    sim_access_t *entry = &log_entries[log_size % SIM_LOG_SIZE];
    entry->header = header;
    entry->address = address;
    entry->write = write;
    entry->size = size;
    memset(entry->data, 0, sizeof entry->data);
    if (data != NULL)
        memcpy(entry->data, data, size < SIM_LOG_BYTES ? size : SIM_LOG_BYTES);
    /* The index of this access is 0-based. It fails either at exactly fail_access_at or at
       fail_all_from and beyond, but it is logged in either case. */
    int32_t index = (int32_t)(log_size++);
    return index != sim_faults.fail_access_at && (sim_faults.fail_all_from < 0 || index < sim_faults.fail_all_from);
}

int sim_spi_write(uint8_t header, uint16_t address, const uint8_t *data, uint32_t size, uint8_t *status)
{
    (void)status;
    target_t target;
    /* The log is written first, so a failing or undecodable write changes no device state. */
    if (!record(header, address, true, data, size) || !decode_header(header, &target))
        return -1;
    for (uint32_t i = 0; i < size; i++) {
        if (target.chip < 0) {
            uint16_t at = is_fpga_stream(target.brd, address) ? address : (uint16_t)(address + i);
            fpga_write_byte(target.brd, at, data[i]);
        } else {
            /* Chip addresses are 8-bit, so a run past 0xFF wraps to 0. */
            uint8_t at = is_chip_stream((uint8_t)address) ? (uint8_t)address : (uint8_t)(address + i);
            chip_write_byte(&boards[target.brd].chips[target.chip], at, data[i]);
        }
    }
    return 0;
}

int sim_spi_read(uint8_t header, uint16_t address, uint8_t *data, uint32_t size, uint8_t *status)
{
    (void)status;
    target_t target;
    if (!decode_header(header, &target)) {
        record(header, address, false, NULL, 0);
        return -1;
    }
    sim_fpga_t *board = &boards[target.brd];
    /* A 4-byte read of chip 0's CREG_TIMESTAMP, while its page is selected, is answered from the
       script in order, little-endian, until the script runs out. After that the register itself is
       read. */
    if (target.chip == 0 && address == creg[CREG_TIMESTAMP].addr && size == 4 &&
        (board->chips[0].common[0] & 3) == creg[CREG_TIMESTAMP].page && board->script_next < board->script_size) {
        uint32_t value = board->timestamp_script[board->script_next++];
        for (int i = 0; i < 4; i++)
            data[i] = (uint8_t)(value >> (8 * i));
        return record(header, address, false, data, size) ? 0 : -1;
    }
    for (uint32_t i = 0; i < size; i++) {
        if (target.chip < 0) {
            uint16_t at = is_fpga_stream(target.brd, address) ? address : (uint16_t)(address + i);
            data[i] = fpga_read_byte(target.brd, at);
        } else {
            uint8_t at = is_chip_stream((uint8_t)address) ? (uint8_t)address : (uint8_t)(address + i);
            data[i] = chip_read_byte(&boards[target.brd].chips[target.chip], at);
        }
    }
    /* A read runs its side effects, such as FIFO pops, before being logged, so an injected failure
       returns -1 after state has already changed. */
    return record(header, address, false, data, size) ? 0 : -1;
}

uint32_t sim_log_count(void)
{
    return log_size < SIM_LOG_SIZE ? log_size : SIM_LOG_SIZE;
}

const sim_access_t *sim_log_at(uint32_t index)
{
    /* Index 0 is the oldest entry kept. After SIM_LOG_SIZE + 3 accesses, the first 3 have been
       overwritten and first is 3. */
    uint32_t first = log_size < SIM_LOG_SIZE ? 0 : log_size - SIM_LOG_SIZE;
    return &log_entries[(first + index) % SIM_LOG_SIZE];
}

void sim_log_clear(void)
{
    /* Only the count is reset. Old entries stay in the array but can no longer be reached. */
    log_size = 0;
}

uint32_t sim_fpga_soft_resets(uint8_t brd)
{
    return boards[brd].soft_resets;
}

uint8_t sim_fpga_byte(uint8_t brd, uint16_t address)
{
    return boards[brd].regs[address];
}

uint8_t sim_chip_byte(uint8_t brd, uint8_t chip, int8_t page, uint8_t address)
{
    const sim_chip_t *c = &boards[brd].chips[chip];
    /* The page is chosen by the caller rather than taken from the chip's current page, but the
       common window still wins for addresses outside 0x20 to 0x7D. */
    if (page < 0 || address < 0x20 || address >= 0x7E)
        return c->common[address];
    return c->paged[page][address];
}

uint8_t sim_ad9361_byte(uint16_t address)
{
    return ad.regs[address];
}

void sim_ad9361_set_byte(uint16_t address, uint8_t value)
{
    /* Writes directly, skipping ad_write's side effects and its write count. */
    ad.regs[address] = value;
}

void sim_ad9361_gain_row(uint8_t receiver, uint8_t index, uint8_t row[3])
{
    memcpy(row, ad.gain[receiver][index], 3);
}

int16_t sim_ad9361_rx_tap(uint8_t receiver, uint8_t index)
{
    return ad.rx_fir[receiver][index];
}

int16_t sim_ad9361_tx_tap(uint8_t transmitter, uint8_t index)
{
    return ad.tx_fir[transmitter][index];
}

uint32_t sim_ad9361_writes(uint16_t address)
{
    return ad.writes[address];
}

void sim_fpga_poke(uint8_t brd, int breg_idx, int32_t value)
{
    fpga_set(brd, (sx1301ar_breg_t)breg_idx, value);
}

int32_t sim_fpga_peek(uint8_t brd, int breg_idx)
{
    /* Multi-byte fields come back zero-extended, as described in get_field. */
    return fpga_get(brd, (sx1301ar_breg_t)breg_idx);
}

void sim_chip_poke(uint8_t brd, uint8_t chip, int creg_idx, int32_t value)
{
    const reg *r = &creg[creg_idx];
    sim_chip_t *c = &boards[brd].chips[chip];
    /* Writes the field into its table page with no side effects, even if another page is currently
       selected. */
    put_field(r->page < 0 ? c->common : c->paged[r->page], r, value);
}

void sim_script_chip0_timestamps(uint8_t brd, const uint32_t *values, uint32_t count)
{
    sim_fpga_t *board = &boards[brd];
    /* At most SCRIPT_SIZE values are kept, and any further ones are dropped. The script restarts
       from its first value. */
    board->script_size = count < SCRIPT_SIZE ? count : SCRIPT_SIZE;
    board->script_next = 0;
    memcpy(board->timestamp_script, values, board->script_size * sizeof values[0]);
}

void sim_dsp_fifo_push(uint8_t brd, uint8_t dsp, const uint8_t *bytes, uint32_t size)
{
    fifo_push(&boards[brd].dsp_fifo[dsp], bytes, size);
}

void sim_crypto_fifo_push(uint8_t brd, uint8_t dsp, const uint8_t *bytes, uint32_t size)
{
    fifo_push(&boards[brd].crypto_fifo[dsp], bytes, size);
}

bool sim_dsp_booted(uint8_t brd, uint8_t dsp)
{
    return boards[brd].dsp_stage[dsp] == DSP_BOOTED;
}

void sim_chip_set_agc_ram(uint8_t brd, uint8_t chip, uint8_t address, uint8_t value)
{
    /* Writes the AGC's data RAM directly, with no program load or reset needed. */
    boards[brd].chips[chip].mcu_ram[1][address] = value;
}

const uint8_t *sim_chip_tx_buffer(uint8_t brd, uint8_t chip)
{
    return boards[brd].chips[chip].tx_buffer;
}

uint32_t sim_chip_tx_triggers(uint8_t brd, uint8_t chip, uint8_t *last_trigger)
{
    /* last_trigger may be null when only the count is wanted. */
    if (last_trigger != NULL)
        *last_trigger = boards[brd].chips[chip].last_trigger;
    return boards[brd].chips[chip].tx_triggers;
}

void sim_set_lbt_timestamp(uint8_t brd, uint8_t channel, uint32_t value)
{
    /* Channels are taken modulo 16, so channel 16 aliases channel 0. */
    boards[brd].lbt_timestamp[channel & 15] = value;
}

uint32_t sim_lbt_selections(uint8_t brd, uint8_t channel)
{
    return boards[brd].lbt_selections[channel & 15];
}

void sim_chip_push_packet(uint8_t brd, uint8_t chip, uint8_t status, const uint8_t *payload, uint8_t size,
                          const uint8_t metadata[16])
{
    sim_chip_t *c = &boards[brd].chips[chip];
    /* Packets beyond the 32 queued are dropped. A payload of up to 255 bytes plus the 16 metadata
       bytes fits the entry. */
    if (c->rx_count >= sizeof c->rx / sizeof c->rx[0])
        return;
    c->rx[c->rx_count].status = status;
    c->rx[c->rx_count].size = size;
    memcpy(c->rx[c->rx_count].data, payload, size);
    memcpy(c->rx[c->rx_count].data + size, metadata, 16);
    c->rx_count++;
}

uint32_t sim_chip_packets_waiting(uint8_t brd, uint8_t chip)
{
    return boards[brd].chips[chip].rx_count;
}

void sim_set_tone(uint8_t chain, double offset_mhz, double level_dbm)
{
    /* The analysis reads 10 log10(A^2 N) - 136 dBm over N = 3200 samples. */
    tones[chain & 1].offset_mhz = offset_mhz;
    /* Inverts the analysis formula: A = sqrt(10^((level + 136) / 10) / 3200). For -100 dBm this
       gives sqrt(3981 / 3200) ≈ 1.12. The chain index is taken modulo 2. */
    tones[chain & 1].amplitude = sqrt(pow(10.0, (level_dbm + 136.0) / 10.0) / 3200.0);
}
