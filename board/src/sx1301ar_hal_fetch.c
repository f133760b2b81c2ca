/* Receive fetch: FIFO drain with RSSI and counter correction, repeats of the
 * previous fetch dropped, the two antennas' copies merged, fine timestamps
 * collected from the DSPs and attached. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "marrow.h"
#include "sorrel.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_board.h"
#include "sx1301ar_hal.h"

/* FIFO_HEADER is the five bytes read from the stored-count register: byte 0 the number of packets
   waiting, byte 3 the status in its low three bits, byte 4 the payload size. METADATA is the 16
   bytes that follow the payload. A count above FIFO_FULL only prints a warning.
   DEFAULT_TEMPERATURE_CODE stands in when the temperature read fails. SNR_MAX caps the DSP's SNR,
   and FSK_SNR is what FSK packets report. */
enum {
    FIFO_HEADER = 5,
    METADATA = 16,
    FIFO_FULL = 15,
    SAME_PKT_US = 24,
    DEFAULT_TEMPERATURE_CODE = 77,
    DSP_SETTLE_US = 65000,
    MAX_MESSAGES = 255,
    LOG_TEXT_SIZE = 4096,
    SNR_MAX = 15,
    FSK_SNR = -128
};

/* Incremented by decode_packet for status 5 and 7, by attach_timestamp for dropped fine
   timestamps, and by merge_timestamps for matches and for empty queues; nothing here resets them. */
uint32_t nb_pkt_sx1301_received_crc_ok;
uint32_t nb_pkt_sx1301_received_crc_err;
uint32_t nb_fine_tmst_received;
uint32_t nb_match;
uint32_t nb_no_fine_timestamp;
uint32_t nb_invalid_fine_timestamp;

/* One antenna entry of a returned packet, so a packet valid on both antennas leaves two entries. */
typedef struct {
    uint32_t count_us;
    uint8_t modrate;
    uint8_t chan;
} history_entry_t;

/* The packets the previous fetch of each board returned. */
static history_entry_t history[SX1301AR_MAX_BOARD_NB][SX1301AR_MAX_PKT_NB];
/* Valid entries in history per board; an empty fetch keeps the previous history, since
   save_history returns before clearing. */
static uint8_t history_size[SX1301AR_MAX_BOARD_NB];
/* Holds only the latest DSP log message, NUL-terminated and cut to 4095 bytes. */
static char dsp_log_text[LOG_TEXT_SIZE];

/* Sets sx1301ar_errno and gives the -1 that every public failure path returns. */
static int fail(sx1301ar_rcode_t code)
{
    sx1301ar_errno = code;
    return -1;
}

/* The antenna a channel number of the board stands for: the board's chip 0
 * is antenna 0, chip 1 antenna 1 (and so on by parity); always an index of
 * the two-entry arrays. */
static uint8_t antenna_of_channel(const sx1301ar_board_state_t *s, uint8_t chan)
{
    /* Example: first channel F and chan F + 19 give board_chan 19, so 19 / 16 = 1 and 1 % 2 = 1,
       which is antenna 1. A chan below F wraps in uint8_t, but the modulo still keeps the result
       in range. */
    uint8_t board_chan = (uint8_t)(chan - sx1301ar_i_first_channel(s->btype));
    return (uint8_t)((board_chan / 16) % SX1301AR_BOARD_RFCHAIN_NB);
}

float get_rx_rssi_temperature_compensation(uint8_t brd, uint8_t rf_chain, uint8_t temperature_code)
{
    /* Both indices are reduced modulo their array sizes, so any argument reads a real entry; the
       board's own reference temperature and the chain's coefficients feed the conversion. */
    const sx1301ar_board_state_t *s = &brd_state[brd % SX1301AR_MAX_BOARD_NB];
    const sx1301ar_rfchain_t *chain = &s->rf_chain[rf_chain % SX1301AR_BOARD_RFCHAIN_NB];
    return sx1301ar_ad9361_temp2rssi(temperature_code, s->ad9361_temp_ref, chain->rssi_offset_coeff_a,
                                     chain->rssi_offset_coeff_b);
}

/* Symmetric in its two packets. Example: counts 1000 and 1020 (gap 20 ≤ 24), channels 3 and 19,
   same modrate gives true. Equal channels give false, so two packets from one chip never match. */
bool is_same_pkt(const sx1301ar_rx_pkt_t *p1, const pkt_rsig_t *r1, const sx1301ar_rx_pkt_t *p2, const pkt_rsig_t *r2)
{
    if (p1 == NULL || r1 == NULL || p2 == NULL || r2 == NULL)
        return false;
    uint32_t gap = p1->count_us > p2->count_us ? p1->count_us - p2->count_us : p2->count_us - p1->count_us;
    int channel_gap = (int)r1->chan - (int)r2->chan;
    return gap <= SAME_PKT_US && (channel_gap == 16 || channel_gap == -16) && p1->modrate == p2->modrate;
}

/* Fills the hole with the last packet, so order is not kept. Callers must re-examine the same
   index after a removal, because it now holds what was the last packet. An index past the end
   fails and changes nothing. */
int remove_pkt(sx1301ar_rx_pkt_t *p, pkt_rsig_t *p_rsig, uint8_t *nb_pkt, uint8_t index)
{
    if (p == NULL || p_rsig == NULL || nb_pkt == NULL)
        return fail(ERR_NULL_POINTER);
    if (index >= *nb_pkt)
        return fail(ERR_UNSPECIFIED);
    uint8_t last = (uint8_t)(*nb_pkt - 1);
    if (index != last) {
        p[index] = p[last];
        p_rsig[index] = p_rsig[last];
    }
    *nb_pkt = last;
    return 0;
}

/* Microseconds from the end of the preamble to the chip's timestamp. */
static uint32_t timestamp_correction(uint8_t cx, sx1301ar_bandw_t bw, int sf, int cr, uint8_t size, bool crc)
{
    /* delay_x is 114 for the multi-SF channels; otherwise it comes from the bandwidth, with the
       divisor scaling the symbol-based terms. Another bandwidth leaves divisor 0, and then only
       delay_x is returned, as it is for an SF outside 6..12. */
    uint32_t delay_x = 0, divisor = 0;
    if (cx < 8) {
        delay_x = 114;
        divisor = 1;
    } else if (bw == BW_125K) {
        delay_x = 64;
        divisor = 1;
    } else if (bw == BW_250K) {
        delay_x = 32;
        divisor = 2;
    } else if (bw == BW_500K) {
        delay_x = 16;
        divisor = 4;
    }
    if (sf < 6 || sf > 12 || divisor == 0)
        return delay_x;
    /* Example: IF 8, BW_125K, SF7, coding 1, 10 bytes with CRC. Then ppm = 0, s = 12, base = 64 *
       8 = 512. Since 24 > 0 the else branch runs: delay_y = 512 + 4 * 8 = 544 and delay_z = 20 *
       ((23 % 7) + 1) = 60. The total is 64 + 544 + 60 = 668. */
    int ppm = ((bw == BW_125K && sf >= 11) || (bw == BW_250K && sf == 12)) ? 1 : 0;
    int s = size + 2 * (crc ? 1 : 0);
    uint32_t base = (1u << (sf - 1)) * (uint32_t)(sf + 1);
    uint32_t delay_y, delay_z;
    /* Only short payloads at high SF take this branch; for example SF12 with s = 2 gives 4 ≤ 5. */
    if (2 * s <= sf - 7) {
        delay_y = (base + 3u * (1u << (sf - 4))) / divisor;
        delay_z = 32u * (uint32_t)(2 * s + 5) / divisor;
    } else {
        delay_y = (base + (uint32_t)(4 - ppm) * (1u << (sf - 4))) / divisor;
        delay_z = (uint32_t)(16 + 4 * cr) * (uint32_t)(((2 * s - sf + 6) % (sf - 2 * ppm)) + 1) / divisor;
    }
    return delay_x + delay_y + delay_z;
}

/* chain_board is the board whose chains and temperature correct the RSSI: the board itself when it
   is the master, board 0 otherwise. temperature is read once per fetch. */
typedef struct {
    uint8_t brd;
    uint8_t chain_board; /* the master's chains serve a slave's packets */
    uint8_t temperature;
} fetch_context_t;

/* One FIFO entry into a packet; -1 for an IF channel that does not exist. */
static int decode_packet(const fetch_context_t *ctx, uint8_t chip, const uint8_t header[FIFO_HEADER],
                         const uint8_t *data, sx1301ar_rx_pkt_t *pkt, pkt_rsig_t *side)
{
    /* data holds the payload followed by the metadata. meta[0] low nibble is the IF channel,
       meta[1] has the SF in the high nibble and the coding rate in bits 1..3, meta[2] is the
       signed SNR in quarter dB, meta[5] the raw RSSI and meta[6..9] the little-endian timestamp. */
    const sx1301ar_board_state_t *s = &brd_state[ctx->brd];
    uint8_t size = header[4];
    const uint8_t *meta = data + size;
    uint8_t cx = meta[0] & 0x0F;
    /* Checked before the memset, so a rejected entry leaves the caller's slot untouched. */
    if (cx >= SX1301AR_CHIP_CHAN_NB)
        return -1;
    memset(pkt, 0, sizeof *pkt);
    uint8_t status = header[3] & 0x07;
    /* Status 5 is CRC OK, 7 a CRC error and 1 no CRC. A present CRC adds two bytes to the size
       used for the timestamp correction. */
    bool crc = status == 5 || status == 7;
    pkt->status = status == 5 ? STAT_CRC_OK : status == 7 ? STAT_CRC_ERR : status == 1 ? STAT_NO_CRC : STAT_UNDEFINED;
    if (status == 5)
        nb_pkt_sx1301_received_crc_ok++;
    if (status == 7)
        nb_pkt_sx1301_received_crc_err++;
    pkt->size = size;
    memcpy(pkt->payload, data, size);
    /* Numbered as the first channel of the board type plus chip * 16 + IF, the same layout
       sx1301ar_conf_chan uses. */
    uint8_t chan = (uint8_t)(sx1301ar_i_first_channel(s->btype) + chip * 16 + cx);
    pkt->freq_hz = s->chan_freq[chip][cx];
    uint8_t antenna = s->chip_rf_chain[chip] % SX1301AR_BOARD_RFCHAIN_NB;

    /* The offset comes from chain_board's chain, so a slave's packets use the master's
       calibration. Multi-SF channels add 19.5 dB, FSK maps the value through a quadratic, and IF 8
       gets neither. Temperature compensation follows, and the result is rounded to whole dB. */
    float rssi = meta[5] + brd_state[ctx->chain_board].rf_chain[antenna].rssi_offset;
    if (cx < 8)
        rssi += 19.5f;
    else if (cx == 9)
        rssi = 54.5494f + 1.5351f * rssi + 0.003f * rssi * rssi;
    rssi += get_rx_rssi_temperature_compensation(ctx->chain_board, antenna, ctx->temperature);
    rssi = roundf(rssi);

    /* FSK keeps the raw counter. LoRa subtracts the correction in unsigned arithmetic, so a small
       timestamp wraps modulo 2^32 like the counter itself. */
    uint32_t timestamp = bytes_le_to_uint32_le(meta + 6);
    float snr;
    if (cx == 9) {
        pkt->modulation = MOD_FSK;
        pkt->bandwidth = s->fsk_bw[chip];
        pkt->modrate = (sx1301ar_modr_t)s->fsk_br[chip];
        pkt->coderate = CR_UNDEFINED;
        snr = FSK_SNR;
        pkt->count_us = timestamp;
    } else {
        pkt->modulation = MOD_LORA;
        pkt->bandwidth = cx < 8 ? BW_125K : s->lsa_bw[chip];
        /* The byte is taken as signed, so 0xF4 is -12 and gives -3.0 dB. */
        snr = (float)(int8_t)meta[2] / 4.0f;
        int sf = meta[1] >> 4;
        int cr = (meta[1] >> 1) & 0x07;
        pkt->modrate = sx1301ar_sf_nb2enum(sf);
        pkt->coderate = sx1301ar_cr_nb2enum(cr);
        pkt->count_us = timestamp - timestamp_correction(cx, pkt->bandwidth, sf, cr, size, crc);
    }
    /* Only the receiving antenna's entry is filled; the other stays zeroed until merge_antennas or
       attach_timestamp fills it. */
    pkt->rsig[antenna].is_valid = true;
    pkt->rsig[antenna].chan = chan;
    pkt->rsig[antenna].rssi_chan = rssi;
    pkt->rsig[antenna].snr = snr;
    side->chan = chan;
    side->rssi = rssi;
    side->snr = snr;
    return 0;
}

/* Reads the enabled chips in order, so when max_nb is reached, later chips' packets stay in their
   FIFOs for the next fetch. A read failure skips to the next chip, but an undecodable entry fails
   the whole fetch. */
static int drain_fifos(const fetch_context_t *ctx, sx1301ar_rx_pkt_t *p, pkt_rsig_t *side, uint8_t max_nb, uint8_t *n)
{
    const sx1301ar_board_state_t *s = &brd_state[ctx->brd];
    /* header[4] is at most 255, so a payload plus metadata always fits. */
    uint8_t data[255 + METADATA];
    for (uint8_t chip = 0; chip < s->chip_nb && *n < max_nb; chip++) {
        if (!s->chip_en[chip])
            continue;
        /* A header or packet that could not be read yields no packet. */
        uint8_t header[FIFO_HEADER] = {0};
        if (sorrel_chip_rb(ctx->brd, chip, CREG_RX_PACKET_DATA_FIFO_NUM_STORED, header, FIFO_HEADER) != 0)
            continue;
        /* The caller's array bounds the drain as much as the chip does. */
        while (header[0] > 0 && *n < max_nb) {
            if (header[0] > FIFO_FULL)
                printf("WARNING: sx1301_%u packet FIFO is FULL, packets may have been lost\n", chip);
            memset(data, 0, sizeof data);
            if (sorrel_chip_rb(ctx->brd, chip, CREG_RX_DATA_BUF_DATA, data, (uint32_t)header[4] + METADATA) != 0)
                break;
            if (decode_packet(ctx, chip, header, data, &p[*n], &side[*n]) != 0) {
                printf("ERROR: [BRD%u] Failed to fetch packets from SX1301s (error=%d)\n", ctx->brd, -1);
                return fail(ERR_UNSPECIFIED);
            }
            (*n)++;
            /* Writing the stored-count register and reading the header again presents the next
               entry; the loop ends when the count reaches 0. */
            sorrel_chip_w(ctx->brd, chip, CREG_RX_PACKET_DATA_FIFO_NUM_STORED, 0);
            if (sorrel_chip_rb(ctx->brd, chip, CREG_RX_PACKET_DATA_FIFO_NUM_STORED, header, FIFO_HEADER) != 0)
                break;
        }
    }
    return 0;
}

/* Drops the packets that repeat, on the other antenna, one the previous fetch returned. */
static void drop_repeats(uint8_t brd, sx1301ar_rx_pkt_t *p, pkt_rsig_t *side, uint8_t *n)
{
    /* Only a copy on the other chip counts, since is_same_pkt requires channels 16 apart. Each
       history entry is rebuilt as a minimal packet with just the three fields that test reads. */
    for (uint8_t i = 0; i < *n;) {
        bool repeated = false;
        for (uint8_t h = 0; h < history_size[brd] && !repeated; h++) {
            sx1301ar_rx_pkt_t old;
            memset(&old, 0, sizeof old);
            old.count_us = history[brd][h].count_us;
            old.modrate = (sx1301ar_modr_t)history[brd][h].modrate;
            pkt_rsig_t old_side = {history[brd][h].chan, 0, 0};
            repeated = is_same_pkt(&p[i], &side[i], &old, &old_side);
        }
        /* No increment after a removal, because remove_pkt moved another packet into slot i. */
        if (repeated)
            remove_pkt(p, side, n, i);
        else
            i++;
    }
}

/* Keeps one copy of each transmission heard by both chips, the other copy
 * going into its antenna entry. */
static void merge_antennas(uint8_t brd, sx1301ar_rx_pkt_t *p, pkt_rsig_t *side, uint8_t *n)
{
    /* Rescans from the start after every merge, because remove_pkt reorders the array and the loop
       indices are then stale. Merging is attempted only when the diversity table enables the IF
       channel of the first packet of the pair. */
    bool merged = true;
    while (merged) {
        merged = false;
        for (uint8_t j = 0; j < *n && !merged; j++) {
            for (uint8_t k = (uint8_t)(j + 1); k < *n && !merged; k++) {
                if (!brd_channel_diversity_table[brd][side[j].chan % 16 % SX1301AR_CHIP_CHAN_NB] ||
                    !is_same_pkt(&p[j], &side[j], &p[k], &side[k]))
                    continue;
                /* A CRC-OK copy beats a CRC-error one. Otherwise the higher SNR wins, and a tie
                   keeps j. Example: both CRC OK, SNR 5 on j and 7.5 on k, so k is kept and j's
                   channel, RSSI and SNR go into k's entry for j's antenna. */
                uint8_t keep = j, drop = k;
                if (p[j].status == STAT_CRC_ERR && p[k].status == STAT_CRC_OK)
                    keep = k, drop = j;
                else if (!(p[j].status == STAT_CRC_OK && p[k].status == STAT_CRC_ERR) && side[k].snr > side[j].snr)
                    keep = k, drop = j;
                gwloc_rx_pkt_rsig_t *entry = &p[keep].rsig[antenna_of_channel(&brd_state[brd], side[drop].chan)];
                entry->is_valid = true;
                entry->chan = side[drop].chan;
                entry->rssi_chan = side[drop].rssi;
                entry->snr = side[drop].snr;
                if (remove_pkt(p, side, n, drop) != 0)
                    printf("ERROR: failed to remove packet from array (%d)\n", -1);
                merged = true;
            }
        }
    }
}

/* The static buffer keeps 255 messages off the stack and is reused on each call. Whenever a DSP
   returns messages, the reference counter must be updated before parsing; if that fails, the fetch
   fails. Parsed timestamps wait in fine_timestamp_queue until merge_timestamps matches them. */
static int collect_fpga_timestamps(uint8_t brd, const sx1301ar_board_state_t *s)
{
    static gwloc_dsp_msg_t messages[MAX_MESSAGES];
    for (uint8_t dsp = 0; dsp < s->dsp_nb; dsp++) {
        uint16_t count = 0;
        if (gwloc_fpga_fetch(brd, dsp, messages, MAX_MESSAGES, &count) != 0) {
            printf("ERROR: failed to fetch FPGA");
            continue;
        }
        if (count > 0 && gwloc_update_ref_counter(brd) != 0) {
            printf("%s:ERROR: Failed to update reference for time conversion\n", "fetch_fpga");
            printf("ERROR: Failed to fetch FPGA for timestamps (error=%d)\n", -1);
            return fail(ERR_UNSPECIFIED);
        }
        for (uint16_t m = 0; m < count; m++) {
            if (messages[m].id != GWLOC_DSP_MSG_TYPE_TIMESTAMP) {
                printf("ERROR: Unknown DSP message");
                continue;
            }
            gwloc_dsp_tmst_t tmst;
            if (gwloc_dsp_parse_timestamp(brd, s->btype, dsp, &messages[m], &tmst) != 0) {
                printf("ERROR: failed to parse fine timestamp");
                continue;
            }
            nb_fine_tmst_received++;
            if (gwloc_tmst_enqueue(&fine_timestamp_queue, &tmst) != 0)
                printf("ERROR: failed to enqueue fine timestamp");
        }
    }
    return 0;
}

/* A timestamp arriving on this path fails the fetch. Configuration messages record the DSP version
   that sx1301ar_version_info reports, status messages print lost UPP sync, and log messages
   overwrite dsp_log_text. */
static int read_dsp_messages(uint8_t brd, sx1301ar_board_state_t *s)
{
    static gwloc_dsp_msg_t messages[MAX_MESSAGES];
    for (uint8_t dsp = 0; dsp < s->dsp_nb; dsp++) {
        uint16_t count = 0;
        if (gwloc_dsp_fetch(brd, dsp, messages, MAX_MESSAGES, &count) != 0) {
            printf("ERROR: failed to fetch dsp %d\n", dsp);
            continue;
        }
        for (uint16_t m = 0; m < count; m++) {
            const gwloc_dsp_msg_t *msg = &messages[m];
            switch (msg->id) {
            case GWLOC_DSP_MSG_TYPE_TIMESTAMP:
                /* Fine timestamps come only through the FPGA. */
                printf("ERROR: Failed to fetch DSP for timestamps, log messages etc... (error=%d)\n", -1);
                return fail(ERR_UNSPECIFIED);
            case GWLOC_DSP_MSG_TYPE_CONFIG: {
                gwloc_dsp_cfg_t cfg;
                if (gwloc_dsp_parse_config(msg, &cfg) != 0)
                    printf("ERROR: failed to parse DSP configuration message");
                else
                    s->dsp_version = cfg.dsp_version;
                break;
            }
            case GWLOC_DSP_MSG_TYPE_STATUS: {
                gwloc_dsp_status_t status;
                if (gwloc_dsp_parse_status(msg, &status) != 0)
                    printf("ERROR: failed to parse DSP status message");
                else if (status.nb_lost_sync != 0)
                    printf("[%llu] WARNING: [BRD%d][*DSP%d*] UPP sync lost=%u (accumulated:%u)\n",
                           (unsigned long long)sx1301ar_timestamp(), brd, dsp, status.nb_lost_sync,
                           status.nb_lost_sync_acc);
                break;
            }
            case GWLOC_DSP_MSG_TYPE_LOG_DEBUG:
            case GWLOC_DSP_MSG_TYPE_LOG_LOC: {
                /* Example: a 5000-byte payload keeps 4095 bytes plus the terminating NUL. */
                size_t length = msg->payload_length < LOG_TEXT_SIZE - 1 ? msg->payload_length : LOG_TEXT_SIZE - 1;
                memcpy(dsp_log_text, msg->payload, length);
                dsp_log_text[length] = '\0';
                break;
            }
            default: printf("ERROR: Unknown DSP message"); break;
            }
        }
    }
    return 0;
}

/* The rounding residues (Hz) of the IF registers of the chip and the channel
 * behind a channel number of the board; 0 for a number it does not have. */
static int32_t if_residue(uint8_t brd, uint8_t chan)
{
    /* Example: chan = first + 17 gives chip 1, IF 1, and adds chip 1's bias to entry
       SX1301AR_CHIP_CHAN_NB + 1 of the channel biases. */
    uint8_t first = sx1301ar_i_first_channel(brd_state[brd].btype);
    if (chan < first)
        return 0;
    uint8_t chip = (uint8_t)((chan - first) / 16), cx = (uint8_t)((chan - first) % 16);
    if (chip >= SX1301AR_BOARD_CHIPS_NB || cx >= SX1301AR_CHIP_CHAN_NB)
        return 0;
    return brd_chip_if_bias[brd][chip] + brd_chan_if_bias[brd][chip * SX1301AR_CHIP_CHAN_NB + cx];
}

/* The DSP's frequency offset (a fraction of 125 kHz) in whole hertz; false
 * when it is not finite or does not fit the 32-bit integer it is truncated to. */
static bool freq_offset_hz(float fraction, int32_t *hz)
{
    /* Example: 0.01 gives 1250 Hz. The open bounds admit exactly the values whose truncation
       toward zero fits int32_t. */
    double value = (double)fraction * 125000.0;
    if (!isfinite(value) || value <= (double)INT32_MIN - 1.0 || value >= (double)INT32_MAX + 1.0)
        return false;
    *hz = (int32_t)value;
    return true;
}

static void attach_timestamp(const fetch_context_t *ctx, sx1301ar_rx_pkt_t *pkt, const gwloc_dsp_tmst_t *tmst)
{
    const sx1301ar_board_state_t *s = &brd_state[ctx->brd];
    /* With both chips on one chain, the antenna is that chain; otherwise it follows the
       timestamp's channel. A missing entry is created with the timestamp's channel so the channel
       check in merge_timestamps can test it. */
    uint8_t antenna = s->chip_rf_chain[0] == s->chip_rf_chain[1] ? s->chip_rf_chain[0] % SX1301AR_BOARD_RFCHAIN_NB
                                                                 : antenna_of_channel(s, tmst->chan);
    gwloc_rx_pkt_rsig_t *entry = &pkt->rsig[antenna];
    if (!entry->is_valid) {
        printf("INFO: No packet received on antenna %d, adding fine timestamp for channel %u\n", antenna, tmst->chan);
        entry->is_valid = true;
        entry->chan = tmst->chan;
    }
    bool valid = false;
    gwloc_dsp_parse_timestamp_status(tmst->status, &valid);
    int sf = sx1301ar_sf_enum2nb(tmst->modrate);
    int32_t offset_hz = 0;
    bool offset_valid = freq_offset_hz(tmst->freq_offset, &offset_hz);
    /* A good status with an unconvertible offset is counted and dropped like a bad status. Either
       way, status, RSSI and SNR are still written below; only the fine-timestamp fields need
       validity. */
    if (valid && !offset_valid) {
        printf("ERROR: fine timestamp (SF=%d,CH=%u,ts_lsp_ls_int=%u) has been dropped, frequency offset out of range\n",
               sf < 0 ? 255 : sf, tmst->chan, tmst->ts_lsp_ls_int);
        nb_invalid_fine_timestamp++;
        valid = false;
    } else if (!valid) {
        printf("ERROR: fine timestamp (SF=%d,CH=%u,ts_lsp_ls_int=%u) has been dropped, status=0x%02X\n",
               sf < 0 ? 255 : sf, tmst->chan, tmst->ts_lsp_ls_int, tmst->status);
        nb_invalid_fine_timestamp++;
    }
    if (valid) {
        entry->fine_received = true;
        entry->fine_tmst = tmst->ts_lsp_frac_dec;
        memcpy(entry->fine_tmst_enc, tmst->ts_lsp_frac_enc, sizeof entry->fine_tmst_enc);
        entry->fine_tmst_alt = tmst->ts2_lsp_delta;
        entry->fine_tmst_debug1 = tmst->ts_debug1;
        entry->fine_tmst_debug2 = tmst->ts_debug2;
        entry->fine_tmst_version = s->main_tmst_version;
    }
    entry->sig_info_received = true;
    entry->fine_tmst_status = tmst->status;
    /* The residues are those of the chip and channel that heard the packet
     * on this antenna; an offset that could not be converted is reported as none. */
    int64_t offset_sum = offset_valid ? (int64_t)offset_hz + if_residue(ctx->brd, entry->chan) : 0;
    entry->freq_offset = (int16_t)offset_sum;
    /* Always uses board 0's chain and temperature compensation, plus 61.5 dB, rounded once and
       added to both DSP RSSI values. */
    float offset = roundf(brd_state[0].rf_chain[antenna].rssi_offset + 61.5f +
                          get_rx_rssi_temperature_compensation(0, antenna, ctx->temperature));
    entry->rssi_chan = offset + tmst->rssi_chan;
    entry->rssi_sig = offset + tmst->rssi_sig;
    entry->rssi_sig_std = tmst->rssi_sig_std;
    entry->snr = tmst->snr > SNR_MAX ? SNR_MAX : tmst->snr;
}

static void merge_timestamps(const fetch_context_t *ctx, sx1301ar_rx_pkt_t *p, pkt_rsig_t *side, uint8_t *n)
{
    const sx1301ar_board_state_t *s = &brd_state[ctx->brd];
    /* Packets arriving while the queue is empty count as unmatched. Matching runs only for CRC-OK
       packets, or for all of them with match_tmst_crc_err set. Every peeked index is dequeued and
       attached, then the queue is purged. */
    for (uint8_t i = 0; i < *n;) {
        if (gwloc_tmst_queue_is_empty(&fine_timestamp_queue)) {
            nb_no_fine_timestamp++;
            printf("INFO: No fine timestamp available for matching\n");
            i++;
            continue;
        }
        uint8_t matches = 0;
        if (p[i].status == STAT_CRC_OK || s->match_tmst_crc_err) {
            int16_t index[GWLOC_MAX_MATCH];
            if (gwloc_tmst_peek(&fine_timestamp_queue, &p[i], s->rf_diversity, index, &matches) != 0)
                printf("ERROR: failed to peek fine timestamp");
            nb_match += matches;
            for (uint8_t m = 0; m < matches; m++) {
                gwloc_dsp_tmst_t tmst;
                if (gwloc_tmst_dequeue(&fine_timestamp_queue, (uint8_t)index[m], &tmst) == 0)
                    attach_timestamp(ctx, &p[i], &tmst);
            }
            gwloc_tmst_purge(&fine_timestamp_queue);
        }
        const gwloc_rx_pkt_rsig_t *r = p[i].rsig;
        /* The differences are computed in int after promotion, so both directions are tested. A
           packet whose two antenna entries are not 16 channels apart is removed, and i stays put
           for the packet moved in. */
        if (r[0].is_valid && r[1].is_valid && (r[0].chan - r[1].chan != 16 && r[1].chan - r[0].chan != 16)) {
            printf("ERROR: wrong channel information (ant0:%u, ant1:%u), dropping packet %d\n", r[0].chan, r[1].chan, i);
            remove_pkt(p, side, n, i);
            continue;
        }
        if (matches == 0 && p[i].status == STAT_CRC_OK)
            printf("INFO: no fine timestamp found for this packet count_us=%u (crc:%d)\n", p[i].count_us, 1);
        i++;
    }
}

/* An empty fetch keeps the old history, so repeats are still found after a fetch with nothing new.
   Entries stop at SX1301AR_MAX_PKT_NB, leaving later packets out. */
static void save_history(uint8_t brd, const sx1301ar_rx_pkt_t *p, uint8_t n)
{
    if (n == 0)
        return;
    history_size[brd] = 0;
    for (uint8_t i = 0; i < n; i++)
        for (int antenna = 0; antenna < SX1301AR_BOARD_RFCHAIN_NB; antenna++) {
            if (!p[i].rsig[antenna].is_valid || history_size[brd] >= SX1301AR_MAX_PKT_NB)
                continue;
            history_entry_t *entry = &history[brd][history_size[brd]++];
            entry->count_us = p[i].count_us;
            entry->modrate = (uint8_t)p[i].modrate;
            entry->chan = p[i].rsig[antenna].chan;
        }
}

/* Order matters: drain, then drop repeats of the previous fetch, merge antennas, wait for the
   DSPs, collect FPGA timestamps then DSP messages, attach timestamps, and save history last so the
   next fetch compares against final entries. Any failure returns -1 with *nb_pkt at 0 and the
   history unchanged. */
int sx1301ar_fetch(uint8_t brd, sx1301ar_rx_pkt_t *p, uint8_t max_nb, uint8_t *nb_pkt)
{
    if (brd >= SX1301AR_MAX_BOARD_NB)
        return fail(ERR_BAD_BOARD_NB);
    if (p == NULL || nb_pkt == NULL)
        return fail(ERR_NULL_POINTER);
    if (max_nb > SX1301AR_MAX_PKT_NB)
        return fail(ERR_UNSPECIFIED);
    sx1301ar_board_state_t *s = &brd_state[brd];
    if (!s->is_started)
        return fail(ERR_BOARD_STATE);
    /* Board 0 is the master, so a slave reads its temperature and chain calibration from board 0. */
    fetch_context_t ctx = {brd, s->btype == BRD_MASTER ? brd : 0, DEFAULT_TEMPERATURE_CODE};
    if (sx1301ar_get_temperature(ctx.chain_board, &ctx.temperature, NULL) != 0) {
        printf("ERROR: [BRD%u] Failed to read current temperature\n", brd);
        ctx.temperature = DEFAULT_TEMPERATURE_CODE;
    }
    /* Static and sized to SX1301AR_MAX_PKT_NB, which the max_nb check above keeps as the bound. */
    static pkt_rsig_t side[SX1301AR_MAX_PKT_NB];
    uint8_t n = 0;
    *nb_pkt = 0;
    /* max_nb 0 skips the drain, but the wait and timestamp collection still run. */
    if (max_nb > 0 && drain_fifos(&ctx, p, side, max_nb, &n) != 0)
        return -1;
    drop_repeats(brd, p, side, &n);
    if (s->chip_rf_chain[0] != s->chip_rf_chain[1])
        merge_antennas(brd, p, side, &n);
    /* Runs on every call, even with no packets, so the DSPs can deliver the fine timestamps for
       the packets just drained. */
    sx1301ar_wait_us(DSP_SETTLE_US);
    if (s->dsp_nb > 0) {
        if (collect_fpga_timestamps(brd, s) != 0 || read_dsp_messages(brd, s) != 0)
            return -1;
        merge_timestamps(&ctx, p, side, &n);
    }
    save_history(brd, p, n);
    *nb_pkt = n;
    return 0;
}
