/* Register layer: named registers to SPI traffic, SX1301 paging, AD9361 bridge. */
#include "sorrel.h"

#include <stdio.h>
#include <string.h>

#include "sorrel_tables.h"
#include "sx1301ar_err.h"

/* Address 0 of each SX1301 is the page register written by chip_register. A bridge transfer
   carries at most BRIDGE_MAX_BYTES, counting command and answer bytes together. */
enum {
    CHIP_PAGE_ADDRESS = 0x00,
    BRIDGE_MAX_BYTES = 16,
    BRIDGE_POLLS = 50 /* reads of the select bit before the bridge counts as stuck */
};

/* Per-board bus state. It holds the SPI callbacks, the SPI headers picked by board type in
   sorrel_setup, and a copy of the board register table for that type. It also caches the last page
   written to each SX1301, so chip_register only sends a page write when the page changes. */
typedef struct {
    spi_r_t spi_read;
    spi_w_t spi_write;
    /* Set to 0 by sorrel_reset, so after a reset a page-0 register is reached without a page write
       and any other page forces one. */
    int8_t chip_page[SX1301AR_BOARD_CHIPS_NB];
    uint8_t fpga_header;
    uint8_t chip_header_base;
    reg breg_table[SX1301AR_BREG_TABLE_SIZE];
} board_bus_t;

/* Static, so every board starts with null callbacks; has_callbacks rejects any access before
   sorrel_setup. */
static board_bus_t buses[SX1301AR_MAX_BOARD_NB];

/* Sets the error and returns -1, so a caller can write `return fail(code)`. */
static int fail(sx1301ar_rcode_t code)
{
    sx1301ar_errno = code;
    return -1;
}

static bool has_callbacks(const board_bus_t *bus)
{
    return bus->spi_read != NULL && bus->spi_write != NULL;
}

/* True when the field lies inside the single byte at its address; for example offs 3 and leng 5
   reach bit 8 exactly and still count. */
static bool is_in_byte(const reg *r)
{
    return r->offs + r->leng <= 8;
}

/* Field value from the bytes read at its address. */
static int32_t extract_field(const reg *r, const uint8_t *bytes)
{
    /* An in-byte field is shifted down by offs and masked to leng bits. A set top bit is
       sign-extended by subtracting 2^leng. Example: offs 2, leng 4, byte 0xB8 gives 0x2E & 0xF =
       14, and with sign 14 - 16 = -2. */
    if (is_in_byte(r)) {
        uint8_t raw = (uint8_t)(bytes[0] >> r->offs) & (uint8_t)((1u << r->leng) - 1u);
        if (r->sign && (raw & (1u << (r->leng - 1))) != 0)
            return (int32_t)raw - (int32_t)(1u << r->leng);
        return raw;
    }
    uint32_t raw = 0;
    /* Multi-byte fields are little-endian: the byte at the address is the least significant. For
       leng 12, raw = bytes[1] << 8 | bytes[0], masked to 12 bits. */
    for (int i = (r->leng + 7) / 8 - 1; i >= 0; i--)
        raw = (raw << 8) | bytes[i];
    if (r->leng < 32)
        raw &= (1u << r->leng) - 1u;
    /* Sign extension ORs ones above bit leng-1; for leng 12, raw 0xFFE becomes 0xFFFFFFFE, which
       is -2. A 32-bit field needs only the cast. */
    if (r->sign && (raw & (1u << (r->leng - 1))) != 0)
        return r->leng < 32 ? (int32_t)(raw | ~((1u << r->leng) - 1u)) : (int32_t)raw;
    return (int32_t)raw;
}

static int read_field(spi_r_t spi_read, uint8_t header, const reg *r, int32_t *val)
{
    uint8_t bytes[4] = {0};
    /* A field that leaves its first byte must start at bit 0 and fit in the 4-byte buffer, because
       extract_field ignores offs for such fields. */
    if (!is_in_byte(r) && (r->offs != 0 || r->leng < 9 || r->leng > 32))
        return fail(ERR_UNSPECIFIED);
    /* One byte for an in-byte field, otherwise whole bytes rounded up: leng 20 reads 3 bytes. */
    uint32_t size = is_in_byte(r) ? 1u : (uint32_t)(r->leng + 7) / 8;
    if (spi_read(header, r->addr, bytes, size, NULL) != 0)
        return fail(ERR_READ_SPI);
    *val = extract_field(r, bytes);
    return 0;
}

static int write_field(spi_r_t spi_read, spi_w_t spi_write, uint8_t header, const reg *r, int32_t val)
{
    /* A field that crosses a byte boundary is only written when it starts at bit 0. */
    if (r->offs != 0 && r->offs + r->leng > 8)
        return fail(ERR_UNSPECIFIED);
    /* A field narrower than a byte, or not starting at bit 0, is updated by read-modify-write so
       the neighbouring bits survive. Example: offs 4, leng 3, val 5 and old 0x8F give mask 0x70
       and the byte 0x50 | 0x8F = 0xDF. */
    if (r->leng < 8 || r->offs != 0) {
        uint8_t old = 0;
        if (spi_read(header, r->addr, &old, 1, NULL) != 0)
            return fail(ERR_READ_SPI);
        uint8_t mask = (uint8_t)(((1u << r->leng) - 1u) << r->offs);
        uint8_t byte = (uint8_t)((((uint32_t)val << r->offs) & mask) | (old & (uint8_t)~mask));
        if (spi_write(header, r->addr, &byte, 1, NULL) != 0)
            return fail(ERR_WRITE_SPI);
        return 0;
    }
    uint8_t bytes[4];
    uint32_t size = (uint32_t)(r->leng + 7) / 8;
    /* Bytes go out least significant first, matching the order extract_field reads them in. */
    for (uint32_t i = 0; i < size; i++)
        bytes[i] = (uint8_t)((uint32_t)val >> (8 * i));
    if (spi_write(header, r->addr, bytes, size, NULL) != 0)
        return fail(ERR_WRITE_SPI);
    return 0;
}

/* Must run before any other access to board `brd`: it stores the callbacks and chooses the FPGA
   and first-chip SPI headers for a master or slave board. */
int sorrel_setup(uint8_t brd, sx1301ar_btype_t brd_type, spi_r_t spi_read, spi_w_t spi_write)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (brd_type != BRD_MASTER && brd_type != BRD_SLAVE)
        return fail(ERR_BAD_BOARD_TYPE);
    if (spi_read == NULL || spi_write == NULL)
        return fail(ERR_NULL_POINTER);
    board_bus_t *bus = &buses[brd];
    bus->spi_read = spi_read;
    bus->spi_write = spi_write;
    bus->fpga_header = brd_type == BRD_MASTER ? SPI_HDR_REG_FPGA : SPI_HDR_REG_FPGA_SLAVE;
    bus->chip_header_base = brd_type == BRD_MASTER ? SPI_HDR_SX1301_0 : SPI_HDR_SX1301_2;
    /* All ones marks a register this board does not have. */
    memset(bus->breg_table, 0xFF, sizeof bus->breg_table);
    /* Rows are copied until the BREG_ sentinel. Each row fills the table slot named by its index,
       so a slot without a row keeps the 0xFFFF address that board_register refuses. */
    for (const brd_reg *row = brd_type == BRD_MASTER ? breg_master : breg_slave; row->breg_idx != BREG_; row++)
        bus->breg_table[row->breg_idx] = row->breg;
    return 0;
}

/* Scans the static table for the type rather than a board's copy, so it works before sorrel_setup. */
bool sorrel_board_has(sx1301ar_btype_t brd_type, sx1301ar_breg_t idx)
{
    if (brd_type != BRD_MASTER && brd_type != BRD_SLAVE)
        return false;
    for (const brd_reg *row = brd_type == BRD_MASTER ? breg_master : breg_slave; row->breg_idx != BREG_; row++)
        if (row->breg_idx == idx)
            return true;
    return false;
}

/* Clearing the page cache makes the next access to a page other than 0 rewrite the page register.
   The soft-reset byte is written blind, with every other bit of it 0. */
int sorrel_reset(uint8_t brd)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    board_bus_t *bus = &buses[brd];
    if (!has_callbacks(bus))
        return fail(ERR_UNSPECIFIED);
    memset(bus->chip_page, 0, sizeof bus->chip_page);
    const reg *soft_reset = &bus->breg_table[BREG_SOFT_RESET];
    uint8_t byte = (uint8_t)(1u << soft_reset->offs);
    if (bus->spi_write(bus->fpga_header, soft_reset->addr, &byte, 1, NULL) != 0)
        return fail(ERR_WRITE_SPI);
    return 0;
}

/* Compares the chip's version and then its ID with the defaults in creg; a version of 0 is
   reported as its own error. A failed read has already set the error, so only -1 is returned. */
static int check_chip(uint8_t brd, uint8_t chip, int32_t expected_version)
{
    int32_t version = 0;
    if (sorrel_chip_r(brd, chip, CREG_VERSION, &version) != 0)
        return -1;
    if (version != expected_version) {
        if (version == 0)
            return fail(ERR_CHIP_VZERO);
        fprintf(stderr, "[BRD%u] SX1301 #%u version = %i\n", brd, chip, (int)version);
        return fail(ERR_CHIP_VERSION);
    }
    int32_t id = 0;
    if (sorrel_chip_r(brd, chip, CREG_CHIP_ID, &id) != 0)
        return -1;
    if (id != creg[CREG_CHIP_ID].dflt) {
        fprintf(stderr, "SX1301 #%u chip ID = %i\n", chip, (int)id);
        return fail(ERR_CHIP_ID);
    }
    return 0;
}

/* Resets the board twice and then requires the FPGA version to equal the table default.
   `fpga_version` is optional. Chips 0 to nb_chip-1 are checked in order, stopping at the first
   failure; chip_register rejects numbers at or above SX1301AR_BOARD_CHIPS_NB. */
int sorrel_init(uint8_t brd, uint8_t nb_chip, int16_t *fpga_version)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    board_bus_t *bus = &buses[brd];
    if (!has_callbacks(bus)) {
        printf("spi_r/w=NULL");
        return fail(ERR_NULL_POINTER);
    }
    if (sorrel_reset(brd) != 0 || sorrel_reset(brd) != 0)
        return -1;
    int32_t version = 0;
    if (sorrel_brd_r(brd, BREG_VERSION, &version) != 0)
        return -1;
    if (version != bus->breg_table[BREG_VERSION].dflt) {
        fprintf(stderr, "[BRD%u] FPGA version = %i\n", brd, (int)version);
        return fail(version == 0 ? ERR_FPGA_VZERO : ERR_FPGA_VERSION);
    }
    if (fpga_version != NULL)
        *fpga_version = (int16_t)version;
    for (uint8_t chip = 0; chip < nb_chip; chip++)
        if (check_chip(brd, chip, creg[CREG_VERSION].dflt) != 0)
            return -1;
    return 0;
}

/* The board's descriptor of `idx`, or null with the error set. */
static const reg *board_register(uint8_t brd, sx1301ar_breg_t idx, const void *pointer)
{
    if (brd >= SX1301AR_MAX_BOARD_NB) {
        fail(ERR_BAD_BOARD_NB);
        return NULL;
    }
    board_bus_t *bus = &buses[brd];
    if (!has_callbacks(bus) || pointer == NULL) {
        fail(ERR_NULL_POINTER);
        return NULL;
    }
    if ((int)idx < 0 || (int)idx >= SX1301AR_BREG_TABLE_SIZE || bus->breg_table[idx].addr == 0xFFFF) {
        fail(ERR_BAD_BOARD_REG);
        return NULL;
    }
    return &bus->breg_table[idx];
}

int sorrel_brd_r(uint8_t brd, sx1301ar_breg_t idx, int32_t *val)
{
    const reg *r = board_register(brd, idx, val);
    if (r == NULL)
        return -1;
    return read_field(buses[brd].spi_read, buses[brd].fpga_header, r, val);
}

int sorrel_brd_w(uint8_t brd, sx1301ar_breg_t idx, int32_t val)
{
    /* A non-null dummy so the pointer check in board_register passes for a write, which has no
       output pointer. */
    static const int present = 1;
    const reg *r = board_register(brd, idx, &present);
    if (r == NULL)
        return -1;
    /* A register marked read-only is refused before any SPI traffic. */
    if (r->rdon)
        return fail(ERR_UNSPECIFIED);
    return write_field(buses[brd].spi_read, buses[brd].spi_write, buses[brd].fpga_header, r, val);
}

/* Raw block access: `size` bytes from the register's address, ignoring its offset and length. */
int sorrel_brd_rb(uint8_t brd, sx1301ar_breg_t idx, uint8_t *data, uint32_t size)
{
    const reg *r = board_register(brd, idx, data);
    if (r == NULL)
        return -1;
    if (buses[brd].spi_read(buses[brd].fpga_header, r->addr, data, size, NULL) != 0)
        return fail(ERR_READ_SPI);
    return 0;
}

int sorrel_brd_wb(uint8_t brd, sx1301ar_breg_t idx, const uint8_t *data, uint32_t size)
{
    const reg *r = board_register(brd, idx, data);
    if (r == NULL)
        return -1;
    if (r->rdon)
        return fail(ERR_UNSPECIFIED);
    if (buses[brd].spi_write(buses[brd].fpga_header, r->addr, data, size, NULL) != 0)
        return fail(ERR_WRITE_SPI);
    return 0;
}

/* Checks a chip access and switches the chip to the register's page; returns
 * the descriptor, or null with the error set. */
static const reg *chip_register(uint8_t brd, uint8_t chip, sx1301ar_creg_t idx, const void *pointer)
{
    if (brd >= SX1301AR_MAX_BOARD_NB) {
        fail(ERR_BAD_BOARD_NB);
        return NULL;
    }
    if (chip >= SX1301AR_BOARD_CHIPS_NB) {
        fail(ERR_BAD_CHIP_NB);
        return NULL;
    }
    board_bus_t *bus = &buses[brd];
    if (!has_callbacks(bus) || (int)idx < 0 || idx >= CREG_NB || pointer == NULL) {
        fail(ERR_UNSPECIFIED);
        return NULL;
    }
    const reg *r = &creg[idx];
    /* A negative page means the register is reached from any page. Example: a page-2 register
       while the cache holds 0 writes 2 to address 0 and caches 2, and a further page-2 access
       writes nothing. The cache changes only after a successful write. */
    if (r->page >= 0 && bus->chip_page[chip] != r->page) {
        uint8_t page = (uint8_t)(r->page & 3);
        if (bus->spi_write((uint8_t)(bus->chip_header_base + chip), CHIP_PAGE_ADDRESS, &page, 1, NULL) != 0) {
            fail(ERR_WRITE_SPI);
            return NULL;
        }
        bus->chip_page[chip] = r->page;
    }
    return r;
}

static uint8_t chip_header(uint8_t brd, uint8_t chip)
{
    return (uint8_t)(buses[brd].chip_header_base + chip);
}

int sorrel_chip_r(uint8_t brd, uint8_t chip, sx1301ar_creg_t idx, int32_t *val)
{
    const reg *r = chip_register(brd, chip, idx, val);
    if (r == NULL)
        return -1;
    return read_field(buses[brd].spi_read, chip_header(brd, chip), r, val);
}

int sorrel_chip_w(uint8_t brd, uint8_t chip, sx1301ar_creg_t idx, int32_t val)
{
    static const int present = 1;
    /* The read-only test comes before chip_register, so a refused write never switches the chip's
       page. It repeats the range checks so that indexing creg is in bounds. */
    if (brd < SX1301AR_MAX_BOARD_NB && chip < SX1301AR_BOARD_CHIPS_NB && (int)idx >= 0 && idx < CREG_NB &&
        creg[idx].rdon)
        return fail(ERR_UNSPECIFIED);
    const reg *r = chip_register(brd, chip, idx, &present);
    if (r == NULL)
        return -1;
    return write_field(buses[brd].spi_read, buses[brd].spi_write, chip_header(brd, chip), r, val);
}

int sorrel_chip_rb(uint8_t brd, uint8_t chip, sx1301ar_creg_t idx, uint8_t *data, uint32_t size)
{
    const reg *r = chip_register(brd, chip, idx, data);
    if (r == NULL)
        return -1;
    if (buses[brd].spi_read(chip_header(brd, chip), r->addr, data, size, NULL) != 0)
        return fail(ERR_READ_SPI);
    return 0;
}

int sorrel_chip_wb(uint8_t brd, uint8_t chip, sx1301ar_creg_t idx, const uint8_t *data, uint32_t size)
{
    if (brd < SX1301AR_MAX_BOARD_NB && chip < SX1301AR_BOARD_CHIPS_NB && (int)idx >= 0 && idx < CREG_NB &&
        creg[idx].rdon)
        return fail(ERR_UNSPECIFIED);
    const reg *r = chip_register(brd, chip, idx, data);
    if (r == NULL)
        return -1;
    if (buses[brd].spi_write(chip_header(brd, chip), r->addr, data, size, NULL) != 0)
        return fail(ERR_WRITE_SPI);
    return 0;
}

/* Command bytes and padding go out together. The select bit is set, then polled until the FPGA
   clears it, and then cleared. The answer is the tail of DATA_IN: with tx 2 and rx 1 three bytes
   move and the answer is in[2]. */
int sx1301ar_spibdg_w_r(uint8_t brd, const uint8_t *tx_data, uint8_t tx_size, uint8_t *rx_data, uint8_t rx_size)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if ((tx_data == NULL && tx_size > 0) || (rx_data == NULL && rx_size > 0) || tx_size + rx_size > BRIDGE_MAX_BYTES)
        return fail(ERR_UNSPECIFIED);
    /* The AD9361 clocks its answer out while the padding goes in. */
    uint8_t out[BRIDGE_MAX_BYTES] = {0};
    if (tx_size > 0)
        memcpy(out, tx_data, tx_size);
    uint32_t total = (uint32_t)tx_size + rx_size;
    if (sorrel_brd_wb(brd, BREG_AD9361_SPI_DATA_OUT, out, total) != 0 || sorrel_brd_w(brd, BREG_AD9361_SPI_SEL, 1) != 0)
        return -1;
    /* `busy` starts at 1 so at least one poll runs. After BRIDGE_POLLS reads still set, the call
       fails and leaves select set. */
    int32_t busy = 1;
    for (int poll = 0; poll < BRIDGE_POLLS && busy != 0; poll++)
        if (sorrel_brd_r(brd, BREG_AD9361_SPI_SEL, &busy) != 0)
            return -1;
    if (busy != 0)
        return fail(ERR_UNSPECIFIED);
    if (sorrel_brd_w(brd, BREG_AD9361_SPI_SEL, 0) != 0)
        return -1;
    if (rx_size > 0) {
        uint8_t in[BRIDGE_MAX_BYTES];
        if (sorrel_brd_rb(brd, BREG_AD9361_SPI_DATA_IN, in, total) != 0)
            return -1;
        memcpy(rx_data, in + tx_size, rx_size);
    }
    return 0;
}

static const reg2 *ad9361_field(uint8_t brd, sx1301ar_rreg_t idx, const void *pointer)
{
    if (brd >= SX1301AR_MAX_BOARD_NB) {
        fail(ERR_BAD_BOARD_NB);
        return NULL;
    }
    /* AD9361 fields must fit in one byte, since both accessors move a single byte. */
    if ((int)idx < 0 || idx >= RREG_NB || pointer == NULL || rreg[idx].offs + rreg[idx].leng > 8) {
        fail(ERR_UNSPECIFIED);
        return NULL;
    }
    return &rreg[idx];
}

static int ad9361_read_byte(uint8_t brd, uint16_t address, uint8_t *byte)
{
    /* A read command carries the 15-bit address, its upper 7 bits first with bit 7 clear. The
       write command differs only by setting that bit. */
    uint8_t command[2] = {(uint8_t)((address >> 8) & 0x7F), (uint8_t)(address & 0xFF)};
    return sx1301ar_spibdg_w_r(brd, command, 2, byte, 1);
}

int sx1301ar_ad9361_r(uint8_t brd, sx1301ar_rreg_t idx, uint8_t *val)
{
    const reg2 *r = ad9361_field(brd, idx, val);
    if (r == NULL)
        return -1;
    /* Unlike extract_field, the value is masked but never sign-extended. */
    uint8_t byte = 0;
    if (ad9361_read_byte(brd, r->addr, &byte) != 0)
        return -1;
    *val = (uint8_t)((byte >> r->offs) & ((1u << r->leng) - 1u));
    return 0;
}

int sx1301ar_ad9361_w(uint8_t brd, sx1301ar_rreg_t idx, uint8_t val)
{
    static const int present = 1;
    const reg2 *r = ad9361_field(brd, idx, &present);
    if (r == NULL)
        return -1;
    /* A read-modify-write over two bridge transfers that keeps the bits outside the field, with
       the same mask arithmetic as write_field. */
    uint8_t old = 0;
    if (ad9361_read_byte(brd, r->addr, &old) != 0)
        return -1;
    uint8_t mask = (uint8_t)(((1u << r->leng) - 1u) << r->offs);
    uint8_t command[3] = {(uint8_t)(0x80 | ((r->addr >> 8) & 0x7F)), (uint8_t)(r->addr & 0xFF),
                          (uint8_t)((((uint32_t)val << r->offs) & mask) | (old & (uint8_t)~mask))};
    return sx1301ar_spibdg_w_r(brd, command, 3, NULL, 0);
}
