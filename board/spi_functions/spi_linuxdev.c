/* spidev access with the board's framing. */
#include "spi_linuxdev.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Headers 2 and 14 select the targets that take 15-bit addresses; the single-transfer limit also
   sizes the stack buffers of transfer_single. */
enum {
    SPI_HDR_FPGA = 2,
    SPI_HDR_FPGA_SLAVE = 14,
    SPI_SINGLE_MAX = 10,   /* data bytes that travel in one full-duplex transfer */
    SPI_CHUNK_MAX = 1024,  /* data bytes per transfer beyond that */
    SPI_FLASH_MAX = 4094,
    SPI_DEFAULT_HZ = 4000000
};

static bool set_and_check(int fd, unsigned long write_request, unsigned long read_request, void *value,
                          void *read_back, size_t size)
{
    if (ioctl(fd, write_request, value) < 0)
        return false;
    /* Cleared first so the comparison reflects what the driver reports, not earlier stack
       contents. */
    memset(read_back, 0, size);
    if (ioctl(fd, read_request, read_back) < 0)
        return false;
    return memcmp(value, read_back, size) == 0;
}

int spi_linuxdev_open(const char *path, int speed_mhz, int *spi_ref)
{
    if (path == NULL || spi_ref == NULL)
        return -1;
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return -1;
    uint8_t mode = SPI_MODE_0, mode_back;
    /* Example: speed_mhz 8 asks for 8000000 Hz; 0 or a negative value asks for 4000000 Hz. */
    uint32_t speed = speed_mhz > 0 ? (uint32_t)speed_mhz * 1000000u : SPI_DEFAULT_HZ, speed_back;
    uint8_t lsb_first = 0, lsb_back;
    /* A word size of 0 is spidev's default of 8 bits. */
    uint8_t bits = 0, bits_back;
    if (!set_and_check(fd, SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, &mode, &mode_back, sizeof mode) ||
        !set_and_check(fd, SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, &speed, &speed_back, sizeof speed)) {
        close(fd);
        return -1;
    }
    /* Prints the rate the driver reported back, which set_and_check has just confirmed equals the
       request. */
    printf("INFO: SPI speed set to %d Hz\n", (int)speed_back);
    if (!set_and_check(fd, SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, &lsb_first, &lsb_back, sizeof lsb_first) ||
        !set_and_check(fd, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, &bits, &bits_back, sizeof bits)) {
        close(fd);
        return -1;
    }
    *spi_ref = fd;
    return 0;
}

int spi_linuxdev_close(int spi_ref)
{
    return close(spi_ref) == 0 ? 0 : -1;
}

int spi_set_mode(uint8_t spi_idx, spi_mode_t mode)
{
    (void)spi_idx;
    (void)mode;
    return 0;
}

/* Header and address bytes of a command; returns their count, 0 if refused. */
static int build_command(uint8_t header, uint16_t address, bool write, uint8_t command[3])
{
    /* The top bit of the first address byte carries the direction: set for a write, clear for a
       read. */
    uint8_t rw = write ? 0x80 : 0x00;
    command[0] = header;
    /* Example: header 2, address 0x1234, write gives {0x02, 0x92, 0x34}; header 1, address 0x05,
       read gives {0x01, 0x05}. Addresses over 15 or 7 bits return 0, which callers refuse. */
    if (header == SPI_HDR_FPGA || header == SPI_HDR_FPGA_SLAVE) {
        if (address > 0x7FFF)
            return 0;
        command[1] = (uint8_t)(rw | ((address >> 8) & 0x7F));
        command[2] = (uint8_t)(address & 0xFF);
        return 3;
    }
    if (address > 0x7F)
        return 0;
    command[1] = (uint8_t)(rw | (address & 0x7F));
    return 2;
}

/* Command and up to 10 data bytes in one full-duplex transfer. */
static int transfer_single(int fd, const uint8_t *command, int command_size, const uint8_t *out, uint8_t *in,
                           uint32_t size, uint8_t *status)
{
    /* 14 bytes hold a command of up to 4 bytes (a flash command with 3 address bytes) plus 10 data
       bytes. */
    uint8_t tx[4 + SPI_SINGLE_MAX] = {0};
    uint8_t rx[4 + SPI_SINGLE_MAX] = {0};
    uint32_t total = (uint32_t)command_size + size;
    memcpy(tx, command, (size_t)command_size);
    if (out != NULL && size > 0)
        memcpy(tx + command_size, out, size);
    struct spi_ioc_transfer transfer;
    memset(&transfer, 0, sizeof transfer);
    transfer.tx_buf = (uintptr_t)tx;
    transfer.rx_buf = (uintptr_t)rx;
    transfer.len = total;
    /* Command and data share one full-duplex transfer, so read data arrives at rx offset
       command_size; spidev returns the bytes moved, and anything short of the whole transfer
       fails. */
    if (ioctl(fd, SPI_IOC_MESSAGE(1), &transfer) != (int)total)
        return -1;
    if (in != NULL && size > 0)
        memcpy(in, rx + command_size, size);
    /* rx[1] is what the target clocked out while the first address byte was sent. */
    if (status != NULL)
        *status = rx[1];
    return 0;
}

/* Command then one chunk, chip select held across both. */
static int transfer_chunked(int fd, const uint8_t *command, int command_size, const uint8_t *out, uint8_t *in,
                            uint32_t size)
{
    uint32_t moved = 0;
    /* Example: 2500 bytes go as chunks of 1024, 1024 and 452, each preceded by the same command
       bytes, so every chunk starts at the same register address. */
    for (uint32_t offset = 0; offset < size; offset += SPI_CHUNK_MAX) {
        uint32_t chunk = size - offset < SPI_CHUNK_MAX ? size - offset : SPI_CHUNK_MAX;
        struct spi_ioc_transfer transfers[2];
        /* Two transfers in one message keep chip select asserted from command through chunk; only
           one direction's buffer is set for the chunk. */
        memset(transfers, 0, sizeof transfers);
        transfers[0].tx_buf = (uintptr_t)command;
        transfers[0].len = (uint32_t)command_size;
        if (out != NULL)
            transfers[1].tx_buf = (uintptr_t)(out + offset);
        else
            transfers[1].rx_buf = (uintptr_t)(in + offset);
        transfers[1].len = chunk;
        int result = ioctl(fd, SPI_IOC_MESSAGE(2), transfers);
        if (result < 0)
            return -1;
        /* The ioctl's count includes the command bytes, which are taken off before adding to the
           data total. */
        moved += (uint32_t)(result - command_size);
    }
    return moved == size ? 0 : -1;
}

int spi_linuxdev_read(uint8_t header, int spi_ref, uint16_t address, uint8_t *data, uint32_t size, uint8_t *status)
{
    uint8_t command[3];
    int command_size = build_command(header, address, false, command);
    /* A null data pointer is accepted only for a zero-length access, which sends just the command. */
    if (command_size == 0 || (data == NULL && size > 0))
        return -1;
    if (size <= SPI_SINGLE_MAX)
        return transfer_single(spi_ref, command, command_size, NULL, data, size, status);
    return transfer_chunked(spi_ref, command, command_size, NULL, data, size);
}

int spi_linuxdev_write(uint8_t header, int spi_ref, uint16_t address, const uint8_t *data, uint32_t size,
                       uint8_t *status)
{
    uint8_t command[3];
    int command_size = build_command(header, address, true, command);
    if (command_size == 0 || (data == NULL && size > 0))
        return -1;
    if (size <= SPI_SINGLE_MAX)
        return transfer_single(spi_ref, command, command_size, data, NULL, size, status);
    return transfer_chunked(spi_ref, command, command_size, data, NULL, size);
}

static int flash_transfer(int fd, uint8_t cmd, const uint8_t *address, uint8_t address_size, const uint8_t *out,
                          uint8_t *in, uint32_t size)
{
    /* At most 3 address bytes fit the 4-byte command; a null address needs address_size 0, and a
       nonzero size needs a data buffer. */
    if (address_size > 3 || (address == NULL && address_size > 0) || (out == NULL && in == NULL && size > 0) ||
        size > SPI_FLASH_MAX)
        return -1;
    uint8_t command[4];
    int command_size = 1 + address_size;
    command[0] = cmd;
    if (address_size > 0)
        memcpy(command + 1, address, address_size);
    /* Short flash accesses reuse the full-duplex path without collecting a status byte. */
    if (size <= SPI_SINGLE_MAX)
        return transfer_single(fd, command, command_size, out, in, size, NULL);
    struct spi_ioc_transfer transfers[2];
    memset(transfers, 0, sizeof transfers);
    transfers[0].tx_buf = (uintptr_t)command;
    transfers[0].len = (uint32_t)command_size;
    if (out != NULL)
        transfers[1].tx_buf = (uintptr_t)out;
    else
        transfers[1].rx_buf = (uintptr_t)in;
    transfers[1].len = size;
    /* Flash data is never split: it goes in one transfer after the command, bounded by the
       4094-byte check above. */
    return ioctl(fd, SPI_IOC_MESSAGE(2), transfers) == command_size + (int)size ? 0 : -1;
}

int spi_linuxdev_read_flash_mem(int spi_ref, uint8_t cmd, const uint8_t *address, uint8_t address_size,
                                uint8_t *data, uint32_t size)
{
    return flash_transfer(spi_ref, cmd, address, address_size, NULL, data, size);
}

int spi_linuxdev_write_flash_mem(int spi_ref, uint8_t cmd, const uint8_t *address, uint8_t address_size,
                                 const uint8_t *data, uint32_t size)
{
    return flash_transfer(spi_ref, cmd, address, address_size, data, NULL, size);
}
