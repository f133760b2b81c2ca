/* Register descriptors of the FPGA, SX1301 and AD9361 maps (library-internal). */
#ifndef SORREL_TABLES_H
#define SORREL_TABLES_H

#include "sorrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One FPGA or SX1301 field. A field lies inside one byte (offs + leng <= 8) or
 * starts at bit 0 and spans 2..4 addresses, least significant byte first. */
typedef struct {
    int8_t page;   /* SX1301 page 0..2, -1 on every page (always -1 on the FPGA) */
    uint16_t addr;
    uint8_t offs;  /* least significant bit within the byte */
    bool sign;
    uint8_t leng;  /* bits, 1..32 */
    bool rdon;
    int32_t dflt;  /* reset value; for version registers the expected version */
} reg;

/* One AD9361 field, always inside one byte. */
typedef struct {
    uint16_t addr;
    uint8_t offs;
    uint8_t leng;
} reg2;

typedef struct {
    sx1301ar_breg_t breg_idx;
    reg breg;
} brd_reg;

/* Each list ends with the row whose index is BREG_. */
extern const brd_reg breg_master[];
extern const brd_reg breg_slave[];
extern const reg creg[CREG_NB];
extern const reg2 rreg[RREG_NB];

#ifdef __cplusplus
}
#endif
#endif
