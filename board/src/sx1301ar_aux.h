/* Waits, wall clock, Fletcher checksum, byte-order readers and IF register conversions. */
#ifndef SX1301AR_AUX_H
#define SX1301AR_AUX_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sleep on the monotonic clock; resumes after signals. 1 µs or less returns at once. */
void sx1301ar_wait_us(uint32_t delay_us);
void sx1301ar_wait_ms(uint32_t delay_ms);

/* Wall-clock time in microseconds. */
uint64_t sx1301ar_timestamp(void);

/* 8-bit Fletcher checksum of `size` bytes; both sums start at 0. */
void sx1301ar_calculate_fletcher_checksum(const uint8_t *data, uint32_t size, uint8_t *crc_a, uint8_t *crc_b);

/* Byte-order readers: each returns 0 for a null pointer. */
uint32_t bytes_be_to_uint32_le(const uint8_t *bytes);
uint32_t bytes_le_to_uint32_le(const uint8_t *bytes);
uint16_t bytes_le_to_uint16_le(const uint8_t *bytes);
uint16_t bytes_be_to_uint16_le(const uint8_t *bytes);
int16_t bytes_be_to_int16_le(const uint8_t *bytes);
uint64_t bytes_be_to_uint64_le(const uint8_t *bytes);
float bytes_to_float(const uint8_t *bytes);

/* Chip IF register (steps of 1953.125 Hz) for an IF in Hz; -32768 outside
 * -15996094..16000000 Hz. `p_freq_bias`, when not null, receives the rounding
 * residue in Hz (0 when out of range). */
int16_t chip_if_freq2reg(int32_t if_freq, int16_t *p_freq_bias);
/* IF in Hz of a chip IF register, sign inverted; INT32_MIN outside -4096..4095. */
int32_t chip_if_reg2freq(int16_t if_reg);
/* Channel IF register (steps of 488.28125 Hz, sign inverted); -32768 outside
 * -1999512..2000000 Hz. */
int16_t chan_if_freq2reg(int32_t if_freq, int16_t *p_freq_bias);

/* Hooks for timing a stretch of code; they do nothing in this build. */
void _meas_time_start(struct timespec *tm);
void _meas_time_stop(int debug_level, struct timespec start_time, const char *str);

#ifdef __cplusplus
}
#endif
#endif
