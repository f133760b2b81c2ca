/* Waits, wall clock, checksum, byte-order readers and IF register conversions. */
#include "sx1301ar_aux.h"

#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/time.h>

/* Sleeps on CLOCK_MONOTONIC, so changes to the wall clock do not alter the delay. clock_nanosleep
   returns the error number itself, so only EINTR loops; 0 or any other error ends the wait. */
void sx1301ar_wait_us(uint32_t delay_us)
{
    /* 2500000 µs becomes 2 s and 500000000 ns. */
    struct timespec left = {.tv_sec = (time_t)(delay_us / 1000000u),
                            .tv_nsec = (long)(delay_us % 1000000u) * 1000L};
    /* An interrupted sleep goes on with the time it had left. */
    while (left.tv_sec > 0 || left.tv_nsec > 1000) {
        /* A copy is passed because `left` receives the unslept time for the next pass. */
        struct timespec request = left;
        if (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &left) != EINTR)
            break;
    }
}

void sx1301ar_wait_ms(uint32_t delay_ms)
{
    sx1301ar_wait_us(delay_ms * 1000u);
}

uint64_t sx1301ar_timestamp(void)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    /* Seconds are widened to 64 bits before scaling, so the product cannot overflow 32 bits. */
    return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_usec;
}

void sx1301ar_calculate_fletcher_checksum(const uint8_t *data, uint32_t size, uint8_t *crc_a, uint8_t *crc_b)
{
    uint8_t a = 0;
    uint8_t b = 0;
    /* Both sums wrap modulo 256 and b adds the running a, so byte order matters: bytes {1, 2} give
       a = 3, b = 4. A null `data` yields 0 and 0. */
    for (uint32_t i = 0; data != NULL && i < size; i++) {
        a = (uint8_t)(a + data[i]);
        b = (uint8_t)(b + a);
    }
    if (crc_a != NULL)
        *crc_a = a;
    if (crc_b != NULL)
        *crc_b = b;
}

uint32_t bytes_be_to_uint32_le(const uint8_t *bytes)
{
    if (bytes == NULL)
        return 0;
    return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

uint32_t bytes_le_to_uint32_le(const uint8_t *bytes)
{
    if (bytes == NULL)
        return 0;
    return ((uint32_t)bytes[3] << 24) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[1] << 8) | bytes[0];
}

uint16_t bytes_le_to_uint16_le(const uint8_t *bytes)
{
    if (bytes == NULL)
        return 0;
    return (uint16_t)(((uint16_t)bytes[1] << 8) | bytes[0]);
}

uint16_t bytes_be_to_uint16_le(const uint8_t *bytes)
{
    if (bytes == NULL)
        return 0;
    return (uint16_t)(((uint16_t)bytes[0] << 8) | bytes[1]);
}

int16_t bytes_be_to_int16_le(const uint8_t *bytes)
{
    if (bytes == NULL)
        return 0;
    uint16_t raw = bytes_be_to_uint16_le(bytes);
    /* Two's complement done by subtraction: raw 0xFFFE gives 65534 - 65536 = -2. */
    return raw >= 0x8000u ? (int16_t)((int32_t)raw - 0x10000) : (int16_t)raw;
}

uint64_t bytes_be_to_uint64_le(const uint8_t *bytes)
{
    if (bytes == NULL)
        return 0;
    return ((uint64_t)bytes_be_to_uint32_le(bytes) << 32) | bytes_be_to_uint32_le(bytes + 4);
}

float bytes_to_float(const uint8_t *bytes)
{
    if (bytes == NULL)
        return 0;
    uint32_t bits = bytes_le_to_uint32_le(bytes);
    float value;
    /* memcpy copies the bit pattern without reading a uint32_t through a float pointer. */
    memcpy(&value, &bits, sizeof value);
    return value;
}

int16_t chip_if_freq2reg(int32_t if_freq, int16_t *p_freq_bias)
{
    if (if_freq < -15996094 || if_freq > 16000000) {
        if (p_freq_bias != NULL)
            *p_freq_bias = 0;
        return INT16_MIN;
    }
    /* One register step is 1953.125 Hz: 1000 Hz gives exact 0.512, register 1 and a bias of 0.488
       × 1953.125 ≈ 953 Hz. */
    double exact = (double)if_freq * 8.0 / 15625.0;
    double reg = round(exact); /* half away from zero */
    if (p_freq_bias != NULL)
        *p_freq_bias = (int16_t)lround((reg - exact) * 15625.0 / 8.0);
    return (int16_t)reg;
}

int32_t chip_if_reg2freq(int16_t if_reg)
{
    if (if_reg < -4096 || if_reg > 4095)
        return INT32_MIN;
    /* Arithmetic shift of a negative value, written out so as not to rely on it. */
    int32_t scaled = -((int32_t)if_reg * 15625);
    /* Positive results are truncated and negative ones rounded away from zero: register -1 gives
       1953 Hz, register 1 gives -1954 Hz. */
    return scaled >= 0 ? scaled / 8 : -((-scaled + 7) / 8);
}

int16_t chan_if_freq2reg(int32_t if_freq, int16_t *p_freq_bias)
{
    if (if_freq < -1999512 || if_freq > 2000000) {
        if (p_freq_bias != NULL)
            *p_freq_bias = 0;
        return INT16_MIN;
    }
    /* 100000 Hz gives exact -204.8, register -205 and bias -0.2 × 488.28125 ≈ -98 Hz; the limits
       map to registers 4095 and -4096. */
    double exact = -(double)if_freq * 32.0 / 15625.0;
    double reg = round(exact);
    if (p_freq_bias != NULL)
        *p_freq_bias = (int16_t)lround((reg - exact) * 15625.0 * 0.03125);
    return (int16_t)reg;
}

void _meas_time_start(struct timespec *tm)
{
    (void)tm;
}

void _meas_time_stop(int debug_level, struct timespec start_time, const char *str)
{
    (void)debug_level;
    (void)start_time;
    (void)str;
}
