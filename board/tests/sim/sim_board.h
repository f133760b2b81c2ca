/* Simulated concentrator board behind the library's two SPI callbacks: FPGA
 * register files of a master and a slave board, the SX1301 chips with their
 * pages, and the AD9361 behind the master FPGA's SPI bridge. Test-only. */
#ifndef SIM_BOARD_H
#define SIM_BOARD_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_LOG_SIZE 65536
#define SIM_LOG_BYTES 16

/* One callback call as the library made it. */
typedef struct {
    uint8_t header;
    uint16_t address;
    bool write;
    uint32_t size;
    uint8_t data[SIM_LOG_BYTES]; /* first bytes moved */
} sim_access_t;

/* Faults the next accesses meet; sim_reset clears them. */
typedef struct {
    int32_t fail_access_at;     /* index in the log of the access that fails; -1 none */
    int32_t fail_all_from;      /* index from which every access fails; -1 none */
    bool bridge_stuck;          /* the bridge never clears its select bit */
    uint8_t fpga_version[2];    /* what each FPGA reports */
    uint8_t chip_version;       /* what every SX1301 reports */
    uint8_t chip_id;
    bool fpga_pll_unlocked;
    bool dsp_pll_unlocked;
    uint8_t ad9361_product_id;
    bool bbpll_unlocked;
    bool alert_refused;
    bool rx_pll_unlocked;
    bool tx_pll_unlocked;
    bool cp_cal_invalid;
    uint8_t stuck_calibrations; /* calibration bits of the AD9361 that never clear */
    bool gain_table_corrupt;
    bool rx_fir_corrupt;
    bool tx_fir_corrupt;
    bool fdd_refused;
    bool dsp_silent;            /* a booted DSP never answers the handshake */
    uint8_t dsp_mic_status;     /* 4-bit signature status of each DSP */
    int32_t fifo_count_override; /* byte count every DSP FIFO reports; -1 the true one */
    bool prom_corrupt;          /* program RAM reads back one byte wrong */
    uint8_t agc_version;        /* what a loaded AGC program reports */
    uint8_t arb_version;        /* what a loaded arbiter program reports */
    uint8_t temperature_code;   /* AD9361 temperature code the AGC program keeps */
} sim_faults_t;

extern sim_faults_t sim_faults;

/* Power-on state of both boards, empty log, no faults. */
void sim_reset(void);

/* The library's SPI callbacks (spi_r_t / spi_w_t). */
int sim_spi_read(uint8_t header, uint16_t address, uint8_t *data, uint32_t size, uint8_t *status);
int sim_spi_write(uint8_t header, uint16_t address, const uint8_t *data, uint32_t size, uint8_t *status);

uint32_t sim_log_count(void);
const sim_access_t *sim_log_at(uint32_t index);
/* Forget the log (the board keeps its state). */
void sim_log_clear(void);
uint32_t sim_fpga_soft_resets(uint8_t brd);

/* Register bytes as the board holds them. */
uint8_t sim_fpga_byte(uint8_t brd, uint16_t address);
uint8_t sim_chip_byte(uint8_t brd, uint8_t chip, int8_t page, uint8_t address);
uint8_t sim_ad9361_byte(uint16_t address);
void sim_ad9361_set_byte(uint16_t address, uint8_t value);
/* Gain table row (lna, mixer, tia, lpf, digital, rf dc) of receiver 0 or 1. */
void sim_ad9361_gain_row(uint8_t receiver, uint8_t index, uint8_t row[3]);
int16_t sim_ad9361_rx_tap(uint8_t receiver, uint8_t index);
int16_t sim_ad9361_tx_tap(uint8_t transmitter, uint8_t index);
/* Number of bridge transactions that wrote `address` of the AD9361. */
uint32_t sim_ad9361_writes(uint16_t address);

/* Field values set behind the library's back (read-only counters and the like). */
void sim_fpga_poke(uint8_t brd, int breg_idx, int32_t value);
int32_t sim_fpga_peek(uint8_t brd, int breg_idx);
void sim_chip_poke(uint8_t brd, uint8_t chip, int creg_idx, int32_t value);
/* Values the next reads of chip 0's CREG_TIMESTAMP of the board return, in
 * order, before it goes back to its register. */
void sim_script_chip0_timestamps(uint8_t brd, const uint32_t *values, uint32_t count);

/* Bytes waiting in DSP `dsp`'s message FIFO, or in the FPGA's FIFO of its
 * encrypted fine timestamps. */
void sim_dsp_fifo_push(uint8_t brd, uint8_t dsp, const uint8_t *bytes, uint32_t size);
void sim_crypto_fifo_push(uint8_t brd, uint8_t dsp, const uint8_t *bytes, uint32_t size);
/* Chip `chip`'s transmit buffer (descriptor then payload), how often a
 * trigger was armed, and the trigger bits last armed. */
const uint8_t *sim_chip_tx_buffer(uint8_t brd, uint8_t chip);
uint32_t sim_chip_tx_triggers(uint8_t brd, uint8_t chip, uint8_t *last_trigger);
/* The counter value the FPGA's scanner shows for listen-before-talk channel
 * `channel`, and how often the library selected that channel. */
void sim_set_lbt_timestamp(uint8_t brd, uint8_t channel, uint32_t value);
uint32_t sim_lbt_selections(uint8_t brd, uint8_t channel);

/* A received packet waiting in chip `chip`'s FIFO: header status byte,
 * payload and the 16 metadata bytes that follow it. */
void sim_chip_push_packet(uint8_t brd, uint8_t chip, uint8_t status, const uint8_t *payload, uint8_t size,
                          const uint8_t metadata[16]);
uint32_t sim_chip_packets_waiting(uint8_t brd, uint8_t chip);

/* The tone each receive chain hears: offset from the receive centre (MHz)
 * and level (dBm as the capture analysis measures it over 3200 samples);
 * the master FPGA's capture RAM holds it, with a little noise, after each
 * capture of that chain. */
void sim_set_tone(uint8_t chain, double offset_mhz, double level_dbm);

/* One byte of the AGC microcontroller's data RAM. */
void sim_chip_set_agc_ram(uint8_t brd, uint8_t chip, uint8_t address, uint8_t value);
/* True once the DSP answered the whole boot handshake. */
bool sim_dsp_booted(uint8_t brd, uint8_t dsp);

#ifdef __cplusplus
}
#endif
#endif
