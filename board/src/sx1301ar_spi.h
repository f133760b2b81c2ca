/* SPI callbacks through which the board library reaches a board. */
#ifndef SX1301AR_SPI_H
#define SX1301AR_SPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One register access on the board's SPI link. `header` selects the target
 * (2 and 14 the master and slave FPGA, any other value an SX1301 chip),
 * `address` the register. `status`, when not null, may receive the byte
 * clocked in during the address. Return 0 on success, -1 on failure. */
typedef int (*spi_r_t)(uint8_t header, uint16_t address, uint8_t *data, uint32_t size, uint8_t *status);
typedef int (*spi_w_t)(uint8_t header, uint16_t address, const uint8_t *data, uint32_t size, uint8_t *status);

typedef enum {
    SPI_MODE_UNDEFINED = 0,
    SPI_MODE_MASTER = 1,
    SPI_MODE_SLAVE = 2
} spi_mode_t;

#ifdef __cplusplus
}
#endif
#endif
