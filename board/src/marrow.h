/* Geolocation DSPs: boot and stop, message FIFOs, fine timestamps (decoding,
 * decryption, the queue that waits for their packets, matching) and the
 * reference between the SX1301 microsecond counter and the FPGA's counters. */
#ifndef MARROW_H
#define MARROW_H

#include <stdbool.h>
#include <stdint.h>

#include "sx1301ar_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GWLOC_DSP_FIFO_SIZE 4096
#define GWLOC_TMST_QUEUE_SIZE 255
#define GWLOC_MAX_MATCH 2

typedef enum {
    GWLOC_DSP_MSG_TYPE_NONE = 0,
    GWLOC_DSP_MSG_TYPE_LOG_DEBUG = 1,
    GWLOC_DSP_MSG_TYPE_LOG_LOC = 2,
    GWLOC_DSP_MSG_TYPE_TIMESTAMP = 3,
    GWLOC_DSP_MSG_TYPE_CONFIG = 4,
    GWLOC_DSP_MSG_TYPE_STATUS = 5
} gwloc_dsp_msg_type_t;

/* One framed message; `payload` points into the FIFO buffer it was read into
 * and stays valid until the next read of that kind of FIFO. */
typedef struct {
    gwloc_dsp_msg_type_t id;
    uint16_t payload_length;
    const uint8_t *payload;
    uint8_t crc_a;
    uint8_t crc_b;
} gwloc_dsp_msg_t;

typedef struct {
    uint8_t brd;
    uint32_t ts_lsp_ls_int; /* 24-bit coarse count */
    uint8_t ts_lsp_frac_enc[16];
    uint32_t ts_lsp_frac_dec; /* ns, below 1e9 */
    int8_t rssi_chan;
    int8_t rssi_sig;
    uint8_t rssi_sig_std;
    int8_t snr;
    float freq_offset; /* fraction of 125 kHz */
    sx1301ar_modr_t modrate;
    uint8_t chan;
    uint8_t status;
    int16_t ts2_lsp_delta;
    uint16_t ts_debug1;
    uint16_t ts_debug2;
} gwloc_dsp_tmst_t;

typedef struct {
    uint8_t dsp_version;
    bool lorawan_public;
    bool diversity;
    uint8_t debug_tmst;
    uint8_t main_tmst_version;
    uint32_t pll0;
    uint32_t pll1;
    uint8_t chan_nb;
    float chan_freq[16];
    uint32_t report_period;
} gwloc_dsp_cfg_t;

typedef struct {
    uint32_t log_counter;
    uint32_t nb_jobs_added;
    uint32_t nb_jobs_executed;
    uint32_t nb_jobs_in_queue;
    uint32_t nb_jobs_max_in_queue;
    uint32_t nb_jobs_dropped;
    uint32_t nb_jobs_dropped_acc;
    uint32_t nb_valid_timestamps;
    uint32_t nb_lost_sync;
    uint32_t nb_lost_sync_acc;
    uint32_t sx1301_0_max_fifo;
    uint32_t sx1301_1_max_fifo;
    uint32_t dsp_max_fifo;
    uint32_t dsp_max_enc_fifo;
} gwloc_dsp_status_t;

typedef struct {
    uint64_t systime; /* wall-clock µs when queued */
    uint64_t age_us;
    gwloc_dsp_tmst_t tmst;
    bool is_sent; /* true: a free slot */
} gwloc_tmst_node_t;

typedef struct {
    uint8_t num_tmst;
    gwloc_tmst_node_t nodes[GWLOC_TMST_QUEUE_SIZE];
} gwloc_tmst_queue_t;

typedef struct {
    uint32_t hs;        /* free-running high-speed count */
    uint32_t hspps;     /* high-speed count at the last PPS */
    uint32_t hsapps;    /* high-speed count of the sample at PPS */
    uint32_t sapps;     /* 24-bit sample count at PPS */
    uint32_t sx1301pps; /* SX1301 chip 0's counter latched at the last PPS */
    bool isvalid;
} gwloc_hstime_ref_t;

/* One queue of fine timestamps for both boards, and one time reference. */
extern gwloc_tmst_queue_t fine_timestamp_queue;
extern gwloc_hstime_ref_t gwloc_hstime_ref;

/* All return 0, or -1 with sx1301ar_errno, unless stated. */

/* How many DSPs, from DSP 0 on, a board of type `brd_type` can boot and read
 * (message and fine-timestamp FIFOs) through its FPGA map: 1 on a master, 3
 * on a slave; 0 for another type. */
uint8_t gwloc_dsp_nb_max(sx1301ar_btype_t brd_type);
/* Boots DSP `dsp` (0..2) of the board: up to 1 + `retry` attempts. */
int gwloc_dsp_boot(uint8_t brd, uint8_t dsp, uint8_t retry);
/* Holds the DSP in reset; when the first `nb_dsp` DSPs all are, the DSP PLL too. */
int gwloc_dsp_stop(uint8_t brd, uint8_t dsp, uint8_t nb_dsp);

/* Reads the DSP's message FIFO (or the FPGA's FIFO of its encrypted fine
 * timestamps) and splits it into at most `max_nb` messages. `*nb_msg` is
 * written only when a message was found. */
int gwloc_dsp_fetch(uint8_t brd, uint8_t dsp, gwloc_dsp_msg_t *msg, uint16_t max_nb, uint16_t *nb_msg);
int gwloc_fpga_fetch(uint8_t brd, uint8_t dsp, gwloc_dsp_msg_t *msg, uint16_t max_nb, uint16_t *nb_msg);

/* Payload decoders; a payload shorter than its layout is refused. */
int gwloc_dsp_parse_timestamp(uint8_t brd, sx1301ar_btype_t brd_type, uint8_t dsp, const gwloc_dsp_msg_t *tmst_msg,
                              gwloc_dsp_tmst_t *tmst);
int gwloc_dsp_parse_config(const gwloc_dsp_msg_t *msg, gwloc_dsp_cfg_t *cfg);
int gwloc_dsp_parse_status(const gwloc_dsp_msg_t *msg, gwloc_dsp_status_t *stat);
/* Valid exactly when the two top bits of `status` are clear. */
int gwloc_dsp_parse_timestamp_status(uint8_t status, bool *isvalid);

void gwloc_tmst_queue_init(gwloc_tmst_queue_t *queue);
bool gwloc_tmst_queue_is_full(const gwloc_tmst_queue_t *queue);
/* A null queue sets ERR_NULL_POINTER and counts as empty. */
bool gwloc_tmst_queue_is_empty(const gwloc_tmst_queue_t *queue);
int gwloc_tmst_enqueue(gwloc_tmst_queue_t *queue, const gwloc_dsp_tmst_t *fine_tmst);
/* Takes the timestamp of slot `index` out of the queue. */
int gwloc_tmst_dequeue(gwloc_tmst_queue_t *queue, uint8_t index, gwloc_dsp_tmst_t *fine_tmst);
/* Slots of the queued timestamps that match `pkt` (at most 2) in `index`;
 * index[0] is -1 when there are none. */
int gwloc_tmst_peek(const gwloc_tmst_queue_t *queue, const sx1301ar_rx_pkt_t *pkt, bool diversity,
                    int16_t index[GWLOC_MAX_MATCH], uint8_t *nb_match_tmst);
/* Frees the slots older than their data rate's limit; returns how many. */
int gwloc_tmst_purge(gwloc_tmst_queue_t *queue);

/* Same channel (or the neighbouring chip's with `diversity`), same data rate,
 * and the packet's counter within 15 coarse counts of the timestamp's. */
bool gwloc_match_timestamps(const sx1301ar_rx_pkt_t *pkt, const gwloc_dsp_tmst_t *fine_tmst, bool diversity);

int gwloc_read_counter(uint8_t brd, gwloc_hstime_ref_t *counters);
/* Refreshes gwloc_hstime_ref, reading again when a PPS fell between reads. */
int gwloc_update_ref_counter(uint8_t brd);
/* FPGA high-speed count latched at the last PPS. */
int sx1301ar_get_trighs(uint8_t brd, uint32_t *cnt_hs);

#ifdef __cplusplus
}
#endif
#endif
