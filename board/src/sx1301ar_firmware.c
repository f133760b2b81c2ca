/* The SX1301's two microcontroller programs, loaded into every chip at start.
 * The chip maker supplies them with the hardware; the images here are
 * placeholders of the right size (a board needs the real ones, which report
 * version 13 for the AGC and 3 for the arbiter). */
#include "sx1301ar_firmware.h"

const uint8_t agc_firmware[SX1301AR_FIRMWARE_SIZE] = {0};
const uint8_t arb_firmware[SX1301AR_FIRMWARE_SIZE] = {0};
