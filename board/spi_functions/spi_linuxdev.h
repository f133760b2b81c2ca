/* Access to the board over a Linux spidev node, framed as the board expects:
 * a header byte that selects the target, then the register address with a
 * read/write bit, then the data. */
#ifndef SPI_LINUXDEV_H
#define SPI_LINUXDEV_H

#include <stdint.h>

#include "sx1301ar_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens `path` and sets mode 0, `speed_mhz` MHz (4 MHz when not positive),
 * MSB first and 8-bit words, each read back. The descriptor goes to
 * `*spi_ref`. 0 on success, -1 on failure (nothing left open). */
int spi_linuxdev_open(const char *path, int speed_mhz, int *spi_ref);
int spi_linuxdev_close(int spi_ref);
/* Kept for callers that select a mode per link; does nothing. */
int spi_set_mode(uint8_t spi_idx, spi_mode_t mode);

/* One register access. Headers 2 and 14 (FPGAs) take a 15-bit address in two
 * bytes, any other header a 7-bit address in one. Up to 10 data bytes go in
 * one transfer that also stores the byte clocked in during the first address
 * byte in `*status` (when not null); more go in chunks of 1024 bytes, each
 * after the same command. 0 on success, -1 on a refused argument or a short
 * transfer (data read so far may already be in `data`). */
int spi_linuxdev_read(uint8_t header, int spi_ref, uint16_t address, uint8_t *data, uint32_t size, uint8_t *status);
int spi_linuxdev_write(uint8_t header, int spi_ref, uint16_t address, const uint8_t *data, uint32_t size,
                       uint8_t *status);

/* Serial flash access: command byte, `address_size` (at most 3) address
 * bytes, then at most 4094 data bytes. */
int spi_linuxdev_read_flash_mem(int spi_ref, uint8_t cmd, const uint8_t *address, uint8_t address_size,
                                uint8_t *data, uint32_t size);
int spi_linuxdev_write_flash_mem(int spi_ref, uint8_t cmd, const uint8_t *address, uint8_t address_size,
                                 const uint8_t *data, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
