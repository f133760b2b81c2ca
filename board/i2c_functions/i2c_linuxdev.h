/* Register access to a device behind a Linux i2c-dev node. */
#ifndef I2C_LINUXDEV_H
#define I2C_LINUXDEV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns 0 on success and -1 on a null argument or a failed call. */
int i2c_linuxdev_open(const char *path, uint8_t device_addr, int *i2c_ref);
int i2c_linuxdev_close(int i2c_ref);
int i2c_linuxdev_read_reg(int i2c_ref, uint8_t device_addr, uint8_t reg_addr, uint8_t *data, uint16_t nb_bytes);
int i2c_linuxdev_read(int i2c_ref, uint8_t device_addr, uint8_t reg_addr, uint8_t *data);
int i2c_linuxdev_write(int i2c_ref, uint8_t device_addr, uint8_t reg_addr, uint8_t data);
int i2c_linuxdev_write_burst(int i2c_ref, uint8_t device_addr, const uint8_t *data, uint16_t nb_bytes);

#ifdef __cplusplus
}
#endif
#endif
