/* The SX1301 microcontroller images (opaque data of 8192 bytes each). */
#ifndef SX1301AR_FIRMWARE_H
#define SX1301AR_FIRMWARE_H

#include <stdint.h>

#define SX1301AR_FIRMWARE_SIZE 8192

typedef enum { MCU_ARB = 0, MCU_AGC = 1 } fw_proc_t;

extern const uint8_t agc_firmware[SX1301AR_FIRMWARE_SIZE];
extern const uint8_t arb_firmware[SX1301AR_FIRMWARE_SIZE];

#endif
