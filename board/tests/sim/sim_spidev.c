/* The spidev access unit of a test build of fennel: the same interface,
 * served by the simulated board. SIM_TONES ("offset_mhz:level_dbm" for chain
 * 0, then "," and chain 1) sets the tones the receive chains hear; when
 * SIM_SPI_OPENED names a file, opening the device creates it. */
#include <stdio.h>
#include <stdlib.h>

#include "sim_board.h"
#include "spi_linuxdev.h"

static void set_tones_from_environment(void)
{
    const char *text = getenv("SIM_TONES");
    double offset[2] = {0, 0}, level[2] = {-200, -200};
    if (text != NULL)
        sscanf(text, "%lf:%lf,%lf:%lf", &offset[0], &level[0], &offset[1], &level[1]);
    for (uint8_t chain = 0; chain < 2; chain++)
        sim_set_tone(chain, offset[chain], level[chain]);
}

int spi_linuxdev_open(const char *path, int speed_mhz, int *spi_ref)
{
    (void)speed_mhz;
    if (path == NULL || spi_ref == NULL)
        return -1;
    const char *opened = getenv("SIM_SPI_OPENED");
    if (opened != NULL) {
        FILE *mark = fopen(opened, "w");
        if (mark != NULL)
            fclose(mark);
    }
    sim_reset();
    set_tones_from_environment();
    *spi_ref = 3;
    return 0;
}

int spi_linuxdev_close(int spi_ref)
{
    (void)spi_ref;
    return 0;
}

int spi_set_mode(uint8_t spi_idx, spi_mode_t mode)
{
    (void)spi_idx;
    (void)mode;
    return 0;
}

int spi_linuxdev_read(uint8_t header, int spi_ref, uint16_t address, uint8_t *data, uint32_t size, uint8_t *status)
{
    (void)spi_ref;
    return sim_spi_read(header, address, data, size, status);
}

int spi_linuxdev_write(uint8_t header, int spi_ref, uint16_t address, const uint8_t *data, uint32_t size,
                       uint8_t *status)
{
    (void)spi_ref;
    return sim_spi_write(header, address, data, size, status);
}
