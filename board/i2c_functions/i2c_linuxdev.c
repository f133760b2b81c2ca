/* i2c-dev register access. */
#include "i2c_linuxdev.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <unistd.h>

int i2c_linuxdev_open(const char *path, uint8_t device_addr, int *i2c_ref)
{
    if (path == NULL || i2c_ref == NULL)
        return -1;
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return -1;
    /* Binds the descriptor to the device address, so plain read and write calls would reach it;
       the register helpers below name the address in each message anyway. */
    if (ioctl(fd, I2C_SLAVE, (unsigned long)device_addr) < 0) {
        close(fd);
        return -1;
    }
    *i2c_ref = fd;
    return 0;
}

int i2c_linuxdev_close(int i2c_ref)
{
    return close(i2c_ref) == 0 ? 0 : -1;
}

static int run(int i2c_ref, struct i2c_msg *messages, uint32_t count)
{
    /* All messages go in one I2C_RDWR request, which the kernel runs as a single transaction with
       repeated starts between messages. */
    struct i2c_rdwr_ioctl_data packets = {.msgs = messages, .nmsgs = count};
    return ioctl(i2c_ref, I2C_RDWR, &packets) < 0 ? -1 : 0;
}

int i2c_linuxdev_read_reg(int i2c_ref, uint8_t device_addr, uint8_t reg_addr, uint8_t *data, uint16_t nb_bytes)
{
    if (data == NULL)
        return -1;
    uint8_t out = reg_addr;
    /* Writes the register address, then reads nb_bytes from it without releasing the bus in
       between. */
    struct i2c_msg messages[2] = {
        {.addr = device_addr, .flags = 0, .len = 1, .buf = &out},
        {.addr = device_addr, .flags = I2C_M_RD, .len = nb_bytes, .buf = data},
    };
    return run(i2c_ref, messages, 2);
}

int i2c_linuxdev_read(int i2c_ref, uint8_t device_addr, uint8_t reg_addr, uint8_t *data)
{
    return i2c_linuxdev_read_reg(i2c_ref, device_addr, reg_addr, data, 1);
}

int i2c_linuxdev_write(int i2c_ref, uint8_t device_addr, uint8_t reg_addr, uint8_t data)
{
    /* One write message: register address first, then the value. */
    uint8_t out[2] = {reg_addr, data};
    struct i2c_msg message = {.addr = device_addr, .flags = 0, .len = 2, .buf = out};
    return run(i2c_ref, &message, 1);
}

int i2c_linuxdev_write_burst(int i2c_ref, uint8_t device_addr, const uint8_t *data, uint16_t nb_bytes)
{
    if (data == NULL)
        return -1;
    /* The bytes are sent exactly as given, so any register address must already lead the data. */
    struct i2c_msg message = {.addr = device_addr, .flags = 0, .len = nb_bytes, .buf = (uint8_t *)data};
    return run(i2c_ref, &message, 1);
}
