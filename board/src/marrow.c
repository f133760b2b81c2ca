/* Geolocation DSPs and fine timestamps. */
#include "marrow.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aes.h"
#include "sorrel.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_board.h"
#include "sx1301ar_err.h"
#include "sx1301ar_hal.h"

/* FIFO frames are two sync bytes, a type, a two-byte big-endian length, the payload and two
   checksum bytes; the payload minimums are the byte counts the parsers read. */
enum {
    SYNC_0 = 0xBF,
    SYNC_1 = 0xA1,
    FRAME_HEADER = 5,   /* sync, sync, type, length (2) */
    FRAME_OVERHEAD = 7, /* header and the two checksum bytes */
    TIMESTAMP_PAYLOAD = 36,
    CONFIG_PAYLOAD = 82,
    STATUS_PAYLOAD = 56,
    HANDSHAKE_POLLS = 100,
    HANDSHAKE_POLL_US = 100000,
    PLL_SETTLE_US = 1000,
    MATCH_WINDOW = 15, /* coarse counts */
    DSP_CHANNELS = 32, /* channel numbers of the two chips a DSP serves */
    ONE_SECOND_NS = 1000000000
};

/* A queue instance for callers; the queue functions below act only on the queue they are passed. */
gwloc_tmst_queue_t fine_timestamp_queue;
/* Written only by gwloc_update_ref_counter and read by gwloc_cnt2ls; until an update succeeds it
   stays invalid and every packet maps to coarse count 0. */
gwloc_hstime_ref_t gwloc_hstime_ref;

/* One buffer per FIFO kind, shared by every board and DSP: messages from a fetch point into it and
   stay valid only until the next fetch of the same kind. */
static uint8_t gwloc_dsp_fifo[GWLOC_DSP_FIFO_SIZE];
static uint8_t gwloc_dsp_fifo_crypto[GWLOC_DSP_FIFO_SIZE];

/* The FPGA registers of each DSP. */
typedef struct {
    /* mic_shift picks the 4-bit field of mic_status that holds this DSP's signature result. */
    sx1301ar_breg_t gpio_out, gpio_in, rstn, spi_reg_en, boot_en;
    sx1301ar_breg_t fifo_count, fifo_data, crypto_count, crypto_data;
    sx1301ar_breg_t mic_status;
    uint8_t mic_shift;
} dsp_registers_t;

/* The first two DSPs share one MIC status register, at bits 0-3 and 4-7; the third has its own, at
   bits 0-3. */
static const dsp_registers_t dsp_registers[SX1301AR_BOARD_DSP_NB] = {
    {BREG_DSP1_GPIO_OUT, BREG_DSP1_GPIO_IN, BREG_DSP1_RSTN, BREG_DSP1_SPI_REG_EN, BREG_DSP1_BOOT_EN,
     BREG_DSP_1_FIFO_RD_NB_BYTE, BREG_DSP_1_FIFO_RD_DATA, BREG_DSP_1_FIFO_RD_NB_BYTE_CRYPTO,
     BREG_DSP_1_FIFO_RD_DATA_CRYPTO, BREG_DSP_MIC_STATUS, 0},
    {BREG_DSP2_GPIO_OUT, BREG_DSP2_GPIO_IN, BREG_DSP2_RSTN, BREG_DSP2_SPI_REG_EN, BREG_DSP2_BOOT_EN,
     BREG_DSP_2_FIFO_RD_NB_BYTE, BREG_DSP_2_FIFO_RD_DATA, BREG_DSP_2_FIFO_RD_NB_BYTE_CRYPTO,
     BREG_DSP_2_FIFO_RD_DATA_CRYPTO, BREG_DSP_MIC_STATUS, 4},
    {BREG_DSP3_GPIO_OUT, BREG_DSP3_GPIO_IN, BREG_DSP3_RSTN, BREG_DSP3_SPI_REG_EN, BREG_DSP3_BOOT_EN,
     BREG_DSP_3_FIFO_RD_NB_BYTE, BREG_DSP_3_FIFO_RD_DATA, BREG_DSP_3_FIFO_RD_NB_BYTE_CRYPTO,
     BREG_DSP_3_FIFO_RD_DATA_CRYPTO, BREG_DSP3_MIC_STATUS, 0},
};

/* Signature status values of a verified DSP program. */
static const uint8_t verified_signature[] = {0x5, 0xA};

/* Every error path sets sx1301ar_errno and returns -1, letting callers chain checks. */
static int fail(sx1301ar_rcode_t code)
{
    sx1301ar_errno = code;
    return -1;
}

static int check_board_and_dsp(uint8_t brd, uint8_t dsp)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (dsp >= SX1301AR_BOARD_DSP_NB)
        return fail(ERR_BAD_DSP_NB);
    return 0;
}

uint8_t gwloc_dsp_nb_max(sx1301ar_btype_t brd_type)
{
    /* Counts DSPs from the first until one lacks any of its ten registers on this board type, so a
       gap stops the count: registers for the first and third DSPs alone give 1. */
    uint8_t count = 0;
    for (; count < SX1301AR_BOARD_DSP_NB; count++) {
        const dsp_registers_t *r = &dsp_registers[count];
        const sx1301ar_breg_t needed[] = {r->gpio_out,   r->gpio_in,      r->rstn,        r->spi_reg_en,
                                          r->boot_en,    r->fifo_count,   r->fifo_data,   r->crypto_count,
                                          r->crypto_data, r->mic_status};
        for (size_t i = 0; i < sizeof needed / sizeof needed[0]; i++)
            if (!sorrel_board_has(brd_type, needed[i]))
                return count;
    }
    return count;
}

/* ---- boot and stop ---- */

/* Polls the DSP's GPIO until it reads `level`; 100 ms before each read. */
static int wait_gpio(uint8_t brd, const dsp_registers_t *regs, int32_t level)
{
    /* Up to 100 reads 100 ms apart, so a DSP gets about 10 s to answer each handshake step. */
    for (int poll = 0; poll < HANDSHAKE_POLLS; poll++) {
        sx1301ar_wait_us(HANDSHAKE_POLL_US);
        int32_t value = 0;
        if (sorrel_brd_r(brd, regs->gpio_in, &value) != 0)
            return -1;
        if (value == level)
            return 0;
    }
    return fail(ERR_DSP_BOOT);
}

static bool is_verified(uint8_t status)
{
    for (size_t i = 0; i < sizeof verified_signature; i++)
        if (status == verified_signature[i])
            return true;
    return false;
}

static int boot_attempt(uint8_t brd, const dsp_registers_t *regs)
{
    /* Prepares boot: output high, register access off, DSP held in reset, boot enabled and the DSP
       PLL reset cleared; the PLL then has 1 ms to report lock. */
    if (sorrel_brd_w(brd, regs->gpio_out, 1) != 0 || sorrel_brd_w(brd, regs->spi_reg_en, 0) != 0 ||
        sorrel_brd_w(brd, regs->rstn, 0) != 0 || sorrel_brd_w(brd, regs->boot_en, 1) != 0 ||
        sorrel_brd_w(brd, BREG_DSP_PLL_RESET, 0) != 0)
        return -1;
    sx1301ar_wait_us(PLL_SETTLE_US);
    int32_t locked = 0;
    if (sorrel_brd_r(brd, BREG_DSP_PLL_LOCKED, &locked) != 0)
        return -1;
    if (locked != 1)
        return fail(ERR_FPGA_DSP_PLL);
    /* Releasing reset starts the DSP, after which the handshake below must see its GPIO follow
       each level change. */
    if (sorrel_brd_w(brd, regs->rstn, 1) != 0)
        return -1;
    /* Handshake: the DSP answers each level the host sets. */
    if (wait_gpio(brd, regs, 0) != 0 || sorrel_brd_w(brd, regs->gpio_out, 0) != 0 || wait_gpio(brd, regs, 1) != 0 ||
        sorrel_brd_w(brd, regs->gpio_out, 1) != 0 || wait_gpio(brd, regs, 0) != 0)
        return -1;
    /* Handshake done: register access on, output low and boot mode off before the signature check. */
    if (sorrel_brd_w(brd, regs->spi_reg_en, 1) != 0 || sorrel_brd_w(brd, regs->gpio_out, 0) != 0 ||
        sorrel_brd_w(brd, regs->boot_en, 0) != 0)
        return -1;
    int32_t mic = 0;
    if (sorrel_brd_r(brd, regs->mic_status, &mic) != 0)
        return -1;
    /* Example: a mic_status of 0x5A gives 0xA for the first DSP and 0x5 for the second, both
       accepted. */
    if (!is_verified((uint8_t)(((uint32_t)mic >> regs->mic_shift) & 0xF)))
        return fail(ERR_DSP_SIG);
    return 0;
}

int gwloc_dsp_boot(uint8_t brd, uint8_t dsp, uint8_t retry)
{
    if (check_board_and_dsp(brd, dsp) != 0)
        return -1;
    /* retry counts extra attempts: retry 2 allows up to 3 attempts before -1 is returned. */
    for (unsigned attempt = 0;; attempt++) {
        if (attempt > 0)
            printf("INFO: [BRD%u] DSP%u boot retry %u\n", brd, dsp, attempt);
        if (boot_attempt(brd, &dsp_registers[dsp]) == 0)
            return 0;
        if (attempt >= retry)
            return -1;
    }
}

int gwloc_dsp_stop(uint8_t brd, uint8_t dsp, uint8_t nb_dsp)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (nb_dsp > SX1301AR_BOARD_DSP_NB || dsp >= SX1301AR_BOARD_DSP_NB)
        return fail(ERR_BAD_DSP_NB);
    const dsp_registers_t *regs = &dsp_registers[dsp];
    /* Only the named DSP is stopped; the others are just inspected below. */
    if (sorrel_brd_w(brd, regs->boot_en, 0) != 0 || sorrel_brd_w(brd, regs->gpio_out, 0) != 0 ||
        sorrel_brd_w(brd, regs->spi_reg_en, 0) != 0 || sorrel_brd_w(brd, regs->rstn, 0) != 0)
        return -1;
    bool all_held = true;
    /* The shared PLL goes back into reset only when every DSP among the first nb_dsp reads as held
       in reset; DSPs whose reset register this board lacks are skipped, and nb_dsp 0 resets it at
       once. */
    for (uint8_t i = 0; i < nb_dsp; i++) {
        int32_t running = 0;
        if (sorrel_brd_r(brd, dsp_registers[i].rstn, &running) != 0) {
            if (sx1301ar_errno == ERR_BAD_BOARD_REG)
                continue; /* this board has no such DSP */
            return -1;
        }
        all_held = all_held && running == 0;
    }
    if (all_held && sorrel_brd_w(brd, BREG_DSP_PLL_RESET, 1) != 0)
        return -1;
    return 0;
}

/* ---- FIFOs ---- */

/* Texts of one kind of FIFO. */
typedef struct {
    /* Selects the DSP's own FIFO (false) or the FPGA's crypto FIFO (true): registers, buffer and
       log texts follow from it. */
    bool from_fpga;
} fifo_kind_t;

static void print_scan(const fifo_kind_t *kind, uint8_t brd, uint8_t dsp, const char *dsp_text, const char *fpga_text)
{
    if (kind->from_fpga)
        printf(fpga_text, brd);
    else
        printf(dsp_text, brd, dsp);
}

/* Splits the `size` bytes of `buffer` into framed messages. */
static uint16_t split_messages(const fifo_kind_t *kind, uint8_t brd, uint8_t dsp, const uint8_t *buffer, uint32_t size,
                               gwloc_dsp_msg_t *msg, uint16_t max_nb)
{
    uint16_t found = 0;
    uint32_t i = 0;
    /* Scans byte by byte for the sync pair; a bad type or checksum skips one byte and
       resynchronises, while a frame running past the data ends the scan. */
    while (i + 1 < size && found < max_nb) {
        if (buffer[i] != SYNC_0 || buffer[i + 1] != SYNC_1) {
            i++;
            continue;
        }
        uint8_t type = i + 2 < size ? buffer[i + 2] : 0;
        if (i + 2 < size && (type < GWLOC_DSP_MSG_TYPE_LOG_DEBUG || type > GWLOC_DSP_MSG_TYPE_STATUS)) {
            print_scan(kind, brd, dsp, "[BRD%u][*DSP%d*] ERROR: wrong message type, continue...\n",
                       "[BRD%u] [*FPGA*] ERROR: wrong message type, continue...\n");
            i++;
            continue;
        }
        /* Length is big-endian: bytes 0x00 0x24 give a 36-byte payload. */
        uint32_t length = i + 4 < size ? (uint32_t)((buffer[i + 3] << 8) | buffer[i + 4]) : 0;
        /* The second checksum byte sits at i + 5 + length + 1, which must be inside the data.
           Example: size 20, i 0: length 13 fits (index 19), length 14 is truncated. */
        if (i + 4 >= size || i + FRAME_HEADER + length + 1 >= size) {
            if (kind->from_fpga)
                printf("[BRD%u][*FPGA*] WARNING: aborting truncated message (size=%u), got %u messages\n", brd, size,
                       found);
            else
                printf("[BRD%u][*DSP%d*] WARNING: aborting truncated message (size=%u), got %u messages\n", brd, dsp,
                       size, found);
            break;
        }
        const uint8_t *payload = &buffer[i + FRAME_HEADER];
        uint8_t crc_a = 0, crc_b = 0;
        sx1301ar_calculate_fletcher_checksum(payload, length, &crc_a, &crc_b);
        if (crc_a != payload[length] || crc_b != payload[length + 1]) {
            print_scan(kind, brd, dsp, "[BRD%u][*DSP%d*] ERROR: wrong CRC, continue...\n",
                       "[BRD%u][*FPGA*] ERROR: wrong CRC, continue...\n");
            i++;
            continue;
        }
        msg[found].id = (gwloc_dsp_msg_type_t)type;
        msg[found].payload_length = (uint16_t)length;
        /* The message points into the buffer; nothing is copied. */
        msg[found].payload = payload;
        msg[found].crc_a = crc_a;
        msg[found].crc_b = crc_b;
        found++;
        /* Skips the whole frame: 5 header bytes, the payload and 2 checksum bytes. */
        i += length + FRAME_OVERHEAD;
    }
    return found;
}

static int fetch(const fifo_kind_t *kind, uint8_t brd, uint8_t dsp, gwloc_dsp_msg_t *msg, uint16_t max_nb,
                 uint16_t *nb_msg)
{
    if (check_board_and_dsp(brd, dsp) != 0)
        return -1;
    if (msg == NULL || nb_msg == NULL)
        return fail(ERR_NULL_POINTER);
    const dsp_registers_t *regs = &dsp_registers[dsp];
    uint8_t count_bytes[2];
    if (sorrel_brd_rb(brd, kind->from_fpga ? regs->crypto_count : regs->fifo_count, count_bytes, 2) != 0) {
        if (kind->from_fpga)
            printf("ERROR: [BRD%u] failed to read FPGA FIFO status\n", brd);
        else
            printf("ERROR: [BRD%u][*DSP%u*] failed to read status (%s)\n", brd, dsp,
                   sx1301ar_err_message(sx1301ar_errno));
        return fail(ERR_UNSPECIFIED);
    }
    /* The two count bytes give how many bytes the FIFO holds; 0 returns success with *nb_msg
       untouched. */
    uint32_t size = bytes_le_to_uint16_le(count_bytes);
    if (size == 0)
        return 0;
    /* A count beyond the buffer is read as far as the buffer goes. */
    if (size > GWLOC_DSP_FIFO_SIZE)
        size = GWLOC_DSP_FIFO_SIZE;
    uint8_t *buffer = kind->from_fpga ? gwloc_dsp_fifo_crypto : gwloc_dsp_fifo;
    if (sorrel_brd_rb(brd, kind->from_fpga ? regs->crypto_data : regs->fifo_data, buffer, size) != 0) {
        if (kind->from_fpga)
            printf("ERROR: [BRD%u][*DSP%u*] failed to read FPGA FIFO data (%s)\n", brd, dsp,
                   sx1301ar_err_message(sx1301ar_errno));
        else
            printf("ERROR: [BRD%u][*DSP%u*] failed to read data\n", brd, dsp);
        return fail(ERR_UNSPECIFIED);
    }
    /* *nb_msg is written only when at least one message was found; otherwise it keeps the caller's
       value and 0 is still returned. */
    uint16_t found = split_messages(kind, brd, dsp, buffer, size, msg, max_nb);
    if (found > 0)
        *nb_msg = found;
    else
        print_scan(kind, brd, dsp, "[BRD%u][*DSP%d*] INFO: No valid message found\n",
                   "[BRD%u][*FPGA*] INFO: No valid message found\n");
    return 0;
}

int gwloc_dsp_fetch(uint8_t brd, uint8_t dsp, gwloc_dsp_msg_t *msg, uint16_t max_nb, uint16_t *nb_msg)
{
    static const fifo_kind_t dsp_fifo = {false};
    return fetch(&dsp_fifo, brd, dsp, msg, max_nb, nb_msg);
}

/* dsp picks which DSP's crypto FIFO registers are read. */
int gwloc_fpga_fetch(uint8_t brd, uint8_t dsp, gwloc_dsp_msg_t *msg, uint16_t max_nb, uint16_t *nb_msg)
{
    static const fifo_kind_t fpga_fifo = {true};
    return fetch(&fpga_fifo, brd, dsp, msg, max_nb, nb_msg);
}

/* ---- payloads ---- */

static uint32_t be24(const uint8_t *bytes)
{
    /* Example: 01 02 03 gives 0x010203. */
    return ((uint32_t)bytes[0] << 16) | ((uint32_t)bytes[1] << 8) | bytes[2];
}

static int8_t signed_byte(uint8_t byte)
{
    /* Two's complement: 0xFF gives -1 and 0x80 gives -128. */
    return byte >= 0x80 ? (int8_t)((int)byte - 256) : (int8_t)byte;
}

/* The fine time in ns: bytes 8..15 of the decrypted block, big-endian, over 32. */
static uint32_t decrypt_fine_time(uint8_t brd, const uint8_t encrypted[16])
{
    aes_context ctx;
    uint8_t plain[16];
    /* The key schedule is rebuilt on every call; brd was range-checked by
       gwloc_dsp_parse_timestamp. */
    aes_set_key(&ctx, brd_aes_key[brd], 128);
    aes_decrypt(&ctx, encrypted, plain);
    /* Dividing the 64-bit value by 32 gives nanoseconds; a second or more is logged and returned
       as 0. */
    uint32_t ns = (uint32_t)(bytes_be_to_uint64_le(plain + 8) >> 5);
    if (ns >= ONE_SECOND_NS) {
        printf("------------------------\n");
        printf("ERROR: [BRD%u] timestamp is out of range! (%u)\n", brd, ns);
        printf("------------------------\n");
        return 0;
    }
    return ns;
}

int gwloc_dsp_parse_timestamp(uint8_t brd, sx1301ar_btype_t brd_type, uint8_t dsp, const gwloc_dsp_msg_t *tmst_msg,
                              gwloc_dsp_tmst_t *tmst)
{
    if (tmst_msg == NULL || tmst == NULL || tmst_msg->payload == NULL)
        return fail(ERR_NULL_POINTER);
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    /* Payload read below: SF, channel, 24-bit coarse count, 16 encrypted bytes, channel RSSI, SNR,
       4-byte frequency offset, signal RSSI and its spread, status, a signed 16-bit delta and two
       debug words. */
    if (tmst_msg->payload_length < TIMESTAMP_PAYLOAD)
        return fail(ERR_UNSPECIFIED);
    const uint8_t *p = tmst_msg->payload;
    memset(tmst, 0, sizeof *tmst);
    tmst->brd = brd;
    tmst->modrate = sx1301ar_sf_nb2enum(p[0]);
    /* An unsupported spreading factor is only logged; the record is still filled and 0 returned. */
    if (tmst->modrate == MR_UNDEFINED)
        printf("ERROR: unsupported modrate - %d\n", p[0]);
    /* Its local channel is 16 x (chip of its pair) + IF channel. */
    tmst->chan = (uint8_t)(p[1] + DSP_CHANNELS * dsp + sx1301ar_i_first_channel(brd_type));
    /* The coarse count that gwloc_match_timestamps compares with the packet's. */
    tmst->ts_lsp_ls_int = be24(p + 2);
    memcpy(tmst->ts_lsp_frac_enc, p + 5, 16);
    tmst->ts_lsp_frac_dec = decrypt_fine_time(brd, tmst->ts_lsp_frac_enc);
    tmst->rssi_chan = signed_byte(p[21]);
    tmst->snr = signed_byte(p[22]);
    tmst->freq_offset = bytes_to_float(p + 23);
    tmst->rssi_sig = signed_byte(p[27]);
    tmst->rssi_sig_std = p[28];
    tmst->status = p[29];
    tmst->ts2_lsp_delta = bytes_be_to_int16_le(p + 30);
    tmst->ts_debug1 = bytes_be_to_uint16_le(p + 32);
    tmst->ts_debug2 = bytes_be_to_uint16_le(p + 34);
    return 0;
}

int gwloc_dsp_parse_config(const gwloc_dsp_msg_t *msg, gwloc_dsp_cfg_t *cfg)
{
    if (msg == NULL || cfg == NULL || msg->payload == NULL)
        return fail(ERR_NULL_POINTER);
    /* 82 bytes: 14 bytes of single fields, 16 four-byte channel frequencies and a 4-byte report
       period. */
    if (msg->payload_length < CONFIG_PAYLOAD)
        return fail(ERR_UNSPECIFIED);
    const uint8_t *p = msg->payload;
    cfg->dsp_version = p[0];
    cfg->lorawan_public = p[1] != 0;
    cfg->diversity = p[2] != 0;
    cfg->debug_tmst = p[3];
    cfg->main_tmst_version = p[4];
    cfg->pll0 = bytes_be_to_uint32_le(p + 5);
    cfg->pll1 = bytes_be_to_uint32_le(p + 9);
    cfg->chan_nb = p[13];
    for (int i = 0; i < 16; i++)
        cfg->chan_freq[i] = bytes_to_float(p + 14 + 4 * i);
    cfg->report_period = bytes_be_to_uint32_le(p + 78);
    return 0;
}

int gwloc_dsp_parse_status(const gwloc_dsp_msg_t *msg, gwloc_dsp_status_t *stat)
{
    if (msg == NULL || stat == NULL || msg->payload == NULL)
        return fail(ERR_NULL_POINTER);
    if (msg->payload_length < STATUS_PAYLOAD)
        return fail(ERR_UNSPECIFIED);
    /* The message's order differs from the record's. */
    uint32_t *const fields[] = {
        &stat->log_counter,    &stat->nb_jobs_added,      &stat->nb_jobs_executed,  &stat->nb_valid_timestamps,
        &stat->nb_jobs_in_queue, &stat->nb_jobs_max_in_queue, &stat->nb_lost_sync, &stat->nb_lost_sync_acc,
        &stat->nb_jobs_dropped, &stat->nb_jobs_dropped_acc, &stat->sx1301_0_max_fifo, &stat->sx1301_1_max_fifo,
        &stat->dsp_max_fifo,   &stat->dsp_max_enc_fifo,
    };
    /* Fourteen big-endian 32-bit words in message order fill the 56 bytes checked above. */
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++)
        *fields[i] = bytes_be_to_uint32_le(msg->payload + 4 * i);
    return 0;
}

/* Only the status value is judged: 0 to 63 is valid. */
int gwloc_dsp_parse_timestamp_status(uint8_t status, bool *isvalid)
{
    if (isvalid == NULL)
        return fail(ERR_NULL_POINTER);
    *isvalid = status < 64;
    return 0;
}

/* ---- queue ---- */

void gwloc_tmst_queue_init(gwloc_tmst_queue_t *queue)
{
    if (queue == NULL)
        return;
    memset(queue, 0, sizeof *queue);
    /* is_sent true marks a free slot; num_tmst counts the slots that are not free. */
    for (int i = 0; i < GWLOC_TMST_QUEUE_SIZE; i++)
        queue->nodes[i].is_sent = true;
}

bool gwloc_tmst_queue_is_full(const gwloc_tmst_queue_t *queue)
{
    /* A null queue reads as not full here, but as empty (with sx1301ar_errno set) in the next
       function. */
    return queue != NULL && queue->num_tmst >= GWLOC_TMST_QUEUE_SIZE;
}

bool gwloc_tmst_queue_is_empty(const gwloc_tmst_queue_t *queue)
{
    if (queue == NULL) {
        sx1301ar_errno = ERR_NULL_POINTER;
        return true;
    }
    return queue->num_tmst == 0;
}

int gwloc_tmst_enqueue(gwloc_tmst_queue_t *queue, const gwloc_dsp_tmst_t *fine_tmst)
{
    if (queue == NULL || fine_tmst == NULL)
        return fail(ERR_NULL_POINTER);
    if (gwloc_tmst_queue_is_full(queue)) {
        printf("%s:ERROR: queue is full\n", __func__);
        return fail(ERR_UNSPECIFIED);
    }
    /* Takes the lowest free slot and stamps it with the current system time, from which
       gwloc_tmst_purge measures its age. */
    for (int i = 0; i < GWLOC_TMST_QUEUE_SIZE; i++) {
        gwloc_tmst_node_t *node = &queue->nodes[i];
        if (!node->is_sent)
            continue;
        node->tmst = *fine_tmst;
        node->systime = sx1301ar_timestamp();
        node->age_us = 0;
        node->is_sent = false;
        queue->num_tmst++;
        return 0;
    }
    return fail(ERR_UNSPECIFIED);
}

int gwloc_tmst_dequeue(gwloc_tmst_queue_t *queue, uint8_t index, gwloc_dsp_tmst_t *fine_tmst)
{
    if (queue == NULL || fine_tmst == NULL)
        return fail(ERR_NULL_POINTER);
    /* A free slot is refused too: taking it would miscount the queue. */
    if (index >= GWLOC_TMST_QUEUE_SIZE || (queue->num_tmst > 0 && queue->nodes[index].is_sent)) {
        printf("%s:ERROR: invalid parameter\n", __func__);
        return fail(ERR_UNSPECIFIED);
    }
    /* With an empty queue the slot test above is skipped, so this check reports it. */
    if (gwloc_tmst_queue_is_empty(queue)) {
        printf("%s:ERROR: cannot dequeue packet, queue is empty\n", __func__);
        return fail(ERR_UNSPECIFIED);
    }
    gwloc_tmst_node_t *node = &queue->nodes[index];
    *fine_tmst = node->tmst;
    /* Clearing and freeing the slot keeps num_tmst equal to the occupied slots. */
    memset(node, 0, sizeof *node);
    node->is_sent = true;
    queue->num_tmst--;
    return 0;
}

int gwloc_tmst_peek(const gwloc_tmst_queue_t *queue, const sx1301ar_rx_pkt_t *pkt, bool diversity,
                    int16_t index[GWLOC_MAX_MATCH], uint8_t *nb_match_tmst)
{
    if (queue == NULL || pkt == NULL || index == NULL || nb_match_tmst == NULL)
        return fail(ERR_NULL_POINTER);
    /* index[0] = -1 and a count of 0 tell the caller nothing matched, including when the queue is
       empty. */
    index[0] = -1;
    *nb_match_tmst = 0;
    if (gwloc_tmst_queue_is_empty(queue)) {
        printf("%s:INFO: cannot peek packet, queue is empty\n", __func__);
        return 0;
    }
    for (int16_t i = 0; i < GWLOC_TMST_QUEUE_SIZE; i++) {
        if (queue->nodes[i].is_sent || !gwloc_match_timestamps(pkt, &queue->nodes[i].tmst, diversity))
            continue;
        /* Stops when the list is full and one more entry matches; exactly GWLOC_MAX_MATCH matches
           give no warning. */
        if (*nb_match_tmst == GWLOC_MAX_MATCH) {
            printf("WARNING: more than %d fine timestamps have been found\n", GWLOC_MAX_MATCH);
            break;
        }
        index[(*nb_match_tmst)++] = i;
    }
    return 0;
}

/* How long a fine timestamp may wait for its packet, by data rate. */
static uint64_t age_limit_us(sx1301ar_modr_t modrate)
{
    switch (modrate) {
    case MR_SF7: return 400000;
    case MR_SF8: return 650000;
    case MR_SF9:
    case MR_SF10: return 700000;
    case MR_SF11: return 1500000;
    case MR_SF12: return 3000000;
    /* An unknown rate gives limit 0, so its entry is purged as soon as any time has passed. */
    default:
        printf("ERROR: wrong modulation rate %d in %s\n", (int)modrate, "gwloc_tmst_purge");
        return 0;
    }
}

int gwloc_tmst_purge(gwloc_tmst_queue_t *queue)
{
    if (queue == NULL) {
        sx1301ar_errno = ERR_NULL_POINTER;
        return 0;
    }
    /* Entries still within their limit get their age refreshed; the return value counts those
       freed. */
    int purged = 0;
    uint64_t now = sx1301ar_timestamp();
    for (int i = 0; i < GWLOC_TMST_QUEUE_SIZE; i++) {
        gwloc_tmst_node_t *node = &queue->nodes[i];
        if (node->is_sent)
            continue;
        uint64_t limit = age_limit_us(node->tmst.modrate);
        /* Unsigned: a systime later than now wraps to a huge age and is caught by the 2^32 test. */
        uint64_t age = now - node->systime;
        /* Example: an SF9 entry queued 800000 µs ago exceeds its 700000 µs limit and is freed; one
           300000 µs old stays with age_us 300000. */
        if (age > limit || age >= (1ull << 32)) {
            memset(node, 0, sizeof *node);
            node->is_sent = true;
            queue->num_tmst--;
            purged++;
        } else {
            node->age_us = age;
        }
    }
    return purged;
}

/* ---- matching ---- */

/* The packet's counter in the DSP's 24-bit coarse count (8 µs per count). */
static uint32_t gwloc_cnt2ls(uint32_t count_us, uint32_t toa_us)
{
    if (!gwloc_hstime_ref.isvalid) {
        printf("%s:ERROR: invalid high speed time reference\n", __func__);
        sx1301ar_errno = ERR_UNSPECIFIED;
        return 0;
    }
    /* Offset between the chip's microsecond counter and the FPGA's count, kept to 27 bits.
       Example: sx1301pps 1000 and sapps 100 give 200. */
    uint32_t pps_offset = (gwloc_hstime_ref.sx1301pps - 8u * gwloc_hstime_ref.sapps) & ((1u << 27) - 1u);
    /* Subtracts the time on air and the offset from the packet's count, adds 114, then scales to
       24-bit coarse counts. Example: count_us 50000, toa_us 1000, offset 200: (50000 + 114 - 1000
       - 200) / 8 = 6114. */
    return ((count_us + 114u - toa_us - pps_offset) / 8u) & ((1u << 24) - 1u);
}

bool gwloc_match_timestamps(const sx1301ar_rx_pkt_t *pkt, const gwloc_dsp_tmst_t *fine_tmst, bool diversity)
{
    if (pkt == NULL || fine_tmst == NULL)
        return false;
    uint8_t chan;
    /* The channel comes from the first valid rsig entry, 0 before 1; with neither valid there is
       no match. */
    if (pkt->rsig[0].is_valid)
        chan = pkt->rsig[0].chan;
    else if (pkt->rsig[1].is_valid)
        chan = pkt->rsig[1].chan;
    else
        return false;
    int channel_gap = abs((int)chan - (int)fine_tmst->chan);
    /* Channels must be equal or, with diversity, 16 apart; the spreading factor must match too. */
    if (!(channel_gap == 0 || (diversity && channel_gap == 16)) || pkt->modrate != fine_tmst->modrate)
        return false;
    double t_syncword = 0, t_payload = 0;
    sx1301ar_rx_pkt_time_on_air(pkt, NULL, &t_syncword, &t_payload);
    /* The two time-on-air parts are scaled by 1000 into microseconds. */
    uint32_t toa_us = (uint32_t)((t_syncword + t_payload) * 1000.0);
    uint32_t packet_count = gwloc_cnt2ls(pkt->count_us, toa_us);
    int64_t gap = (int64_t)packet_count - (int64_t)fine_tmst->ts_lsp_ls_int;
    /* A match needs the coarse counts within 15 of each other, 120 µs either way at 8 µs a count. */
    return gap >= -MATCH_WINDOW && gap <= MATCH_WINDOW;
}

/* ---- time reference ---- */

int gwloc_read_counter(uint8_t brd, gwloc_hstime_ref_t *counters)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (counters == NULL)
        return fail(ERR_NULL_POINTER);
    uint8_t bytes[16];
    /* One 16-byte read gives four 32-bit words together: hs, hspps, hsapps and sapps, the last
       kept to 24 bits. */
    if (sorrel_brd_rb(brd, BREG_HIGH_SPEED_TIMESTAMP, bytes, sizeof bytes) != 0)
        return -1;
    counters->hs = bytes_le_to_uint32_le(bytes);
    counters->hspps = bytes_le_to_uint32_le(bytes + 4);
    counters->hsapps = bytes_le_to_uint32_le(bytes + 8);
    counters->sapps = bytes_le_to_uint32_le(bytes + 12) & 0xFFFFFFu;
    int32_t pps = 0;
    /* The chip counter is read separately, so a PPS can fall between the two reads;
       gwloc_update_ref_counter checks for that. */
    if (sorrel_chip_r(brd, 0, CREG_TIMESTAMP, &pps) != 0)
        return -1;
    counters->sx1301pps = (uint32_t)pps;
    return 0;
}

int gwloc_update_ref_counter(uint8_t brd)
{
    /* Invalid until the reads succeed, so a failure leaves gwloc_cnt2ls refusing to convert. */
    gwloc_hstime_ref.isvalid = false;
    gwloc_hstime_ref_t first, last;
    if (gwloc_read_counter(brd, &first) != 0 || gwloc_read_counter(brd, &last) != 0)
        return -1;
    /* A PPS between the FPGA's and the chip's reads: read once more. */
    if (first.sapps == last.sapps && first.sx1301pps != last.sx1301pps && gwloc_read_counter(brd, &last) != 0)
        return -1;
    /* The latest reading becomes the reference for all later matching. */
    gwloc_hstime_ref = last;
    gwloc_hstime_ref.isvalid = true;
    return 0;
}

int sx1301ar_get_trighs(uint8_t brd, uint32_t *cnt_hs)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (cnt_hs == NULL)
        return fail(ERR_NULL_POINTER);
    int32_t value = 0;
    /* The signed register value is passed on as an unsigned 32-bit count. */
    if (sorrel_brd_r(brd, BREG_HIGH_SPEED_TIMESTAMP_GPS, &value) != 0)
        return -1;
    *cnt_hs = (uint32_t)value;
    return 0;
}
