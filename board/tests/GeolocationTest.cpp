// Geolocation DSPs: boot and stop, message FIFOs, fine timestamps, the queue
// and matching, against the simulated board.
#include "BoardFixture.h"
#include "DspFrames.h"

#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "marrow.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_hal.h"

namespace {

// Fixture that configures board 0 as master and board 1 as slave, both at 866.5 MHz with the test
// AES key. It then empties the fine timestamp queue and clears the high-speed time reference, so
// no test starts with entries or a valid reference.
class Geolocation : public SimulatedBoard {
protected:
    void SetUp() override
    {
        SimulatedBoard::SetUp();
        for (uint8_t brd = 0; brd < 2; brd++) {
            sx1301ar_board_cfg_t cfg = board_cfg(brd == 0 ? BRD_MASTER : BRD_SLAVE, 866500000);
            // Each board gets the same 16-byte key, so the fine time in a timestamp payload
            // decrypts with the same key on either board.
            memcpy(cfg.aes_key, kKey, 16);
            ASSERT_EQ(0, sx1301ar_conf_board(brd, &cfg));
        }
        // The queue and the reference are shared globals that the library functions read and
        // write, so a test that filled them would otherwise leak into the next test.
        gwloc_tmst_queue_init(&fine_timestamp_queue);
        gwloc_hstime_ref.isvalid = false;
    }

    static gwloc_dsp_msg_t message(uint8_t type, const Bytes &payload)
    {
        // The message points into the caller's vector rather than owning the bytes. The Bytes must
        // outlive the message and must not be resized while it is in use, which is why it is
        // rebuilt after a resize further down.
        gwloc_dsp_msg_t m;
        m.id = static_cast<gwloc_dsp_msg_type_t>(type);
        m.payload_length = static_cast<uint16_t>(payload.size());
        m.payload = payload.data();
        m.crc_a = m.crc_b = 0;
        return m;
    }

    // A 10-byte SF7 packet heard on channel `chan` with its counter at `count_us`.
    static sx1301ar_rx_pkt_t packet(uint32_t count_us, uint8_t chan = 3, sx1301ar_modr_t modrate = MR_SF7)
    {
        sx1301ar_rx_pkt_t p;
        // Zeroing first leaves rsig[1] invalid and all other fields at zero, so only the first
        // antenna's channel takes part in matching unless a test changes it.
        memset(&p, 0, sizeof p);
        p.modulation = MOD_LORA;
        p.bandwidth = BW_125K;
        p.modrate = modrate;
        p.coderate = CR_4_5;
        p.size = 10;
        p.count_us = count_us;
        p.rsig[0].is_valid = true;
        p.rsig[0].chan = chan;
        return p;
    }

    // Reference: sapps 1000, chip counter at PPS 5000000 (offset 4992000).
    static void set_reference()
    {
        // The offset in the comment is 5000000 − 8 × 1000. It is the value that the match
        // arithmetic further down subtracts.
        sim_fpga_poke(0, BREG_LATCHED_SAMPLE_CNT, 1000);
        sim_chip_poke(0, 0, CREG_TIMESTAMP, 5000000);
        // Asserting here turns a failed reference read into a fatal failure inside this helper.
        // Callers then continue with a reference that is known to be valid.
        ASSERT_EQ(0, gwloc_update_ref_counter(0));
    }
};

TEST_F(Geolocation, DspBootsThroughTheHandshake)
{
    // DSP 1 of board 0 is booted with a last argument of 0. The register checks below show its
    // final state: reset released, SPI register access on, boot enable and GPIO out back at 0, and
    // the DSP PLL locked.
    ASSERT_EQ(0, gwloc_dsp_boot(0, 1, 0)) << sx1301ar_err_message(sx1301ar_errno);
    EXPECT_TRUE(sim_dsp_booted(0, 1));
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_DSP2_RSTN));
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_DSP2_SPI_REG_EN));
    EXPECT_EQ(0, sim_fpga_peek(0, BREG_DSP2_BOOT_EN));
    EXPECT_EQ(0, sim_fpga_peek(0, BREG_DSP2_GPIO_OUT));
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_DSP_PLL_LOCKED));
}

TEST_F(Geolocation, DspBootFailures)
{
    // DSP numbers run 0 to 2, so 3 is refused before the board number is checked.
    EXPECT_EQ(-1, gwloc_dsp_boot(0, 3, 0));
    EXPECT_EQ(ERR_BAD_DSP_NB, sx1301ar_errno);
    // Only boards 0 and 1 are configured, so board 2 is refused.
    EXPECT_EQ(-1, gwloc_dsp_boot(2, 0, 0));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
    EXPECT_EQ(-1, gwloc_dsp_boot(0, 2, 0)); // the third DSP sits on a slave board
    EXPECT_EQ(ERR_BAD_BOARD_REG, sx1301ar_errno);
    // With the PLL never reporting lock, the boot gives up with ERR_FPGA_DSP_PLL.
    sim_faults.dsp_pll_unlocked = true;
    EXPECT_EQ(-1, gwloc_dsp_boot(0, 0, 0));
    EXPECT_EQ(ERR_FPGA_DSP_PLL, sx1301ar_errno);
}

TEST_F(Geolocation, UnverifiedProgramIsRetriedThenRefused)
{
    sim_faults.dsp_mic_status = 0x3;
    // The injected status only takes effect after the FPGA is reset and reloads it.
    ASSERT_EQ(0, sorrel_reset(0)); // the FPGA reloads its status
    testing::internal::CaptureStdout();
    // With a last argument of 1, the boot prints exactly one retry line and then fails with
    // ERR_DSP_SIG.
    EXPECT_EQ(-1, gwloc_dsp_boot(0, 0, 1));
    EXPECT_EQ(ERR_DSP_SIG, sx1301ar_errno);
    EXPECT_EQ("INFO: [BRD0] DSP0 boot retry 1\n", testing::internal::GetCapturedStdout());
}

TEST_F(Geolocation, SilentDspFailsTheBootAfterTenSeconds)
{
    // A DSP that never answers the handshake makes the boot end with ERR_DSP_BOOT.
    sim_faults.dsp_silent = true;
    EXPECT_EQ(-1, gwloc_dsp_boot(0, 0, 0));
    EXPECT_EQ(ERR_DSP_BOOT, sx1301ar_errno);
}

TEST_F(Geolocation, StopReleasesThePllOnceEveryDspIsHeld)
{
    ASSERT_EQ(0, gwloc_dsp_boot(0, 0, 0));
    ASSERT_EQ(0, gwloc_dsp_boot(0, 1, 0));
    // After DSP 0 is stopped, only its reset line drops. The shared PLL stays out of reset because
    // DSP 1 is still running.
    ASSERT_EQ(0, gwloc_dsp_stop(0, 0, 2));
    EXPECT_EQ(0, sim_fpga_peek(0, BREG_DSP1_RSTN));
    EXPECT_EQ(0, sim_fpga_peek(0, BREG_DSP_PLL_RESET)); // DSP 1 still runs
    ASSERT_EQ(0, gwloc_dsp_stop(0, 1, 3));               // DSP 2's registers are absent here
    // Once the last running DSP is held in reset, the PLL reset is asserted.
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_DSP_PLL_RESET));
    // A last argument of 4 is refused with ERR_BAD_DSP_NB, even for a valid DSP 0.
    EXPECT_EQ(-1, gwloc_dsp_stop(0, 0, 4));
    EXPECT_EQ(ERR_BAD_DSP_NB, sx1301ar_errno);
}

TEST_F(Geolocation, FifoIsSplitIntoFramedMessages)
{
    // The stream is built in order: two noise bytes, a valid LOG_DEBUG frame, a LOG_LOC frame with
    // a flipped last byte whose payload is itself a complete empty frame, seven bytes with type 6,
    // and a STATUS frame missing its final byte.
    Bytes log = {'h', 'i'};
    Bytes bytes = {0x00, 0xBF};                              // noise
    Bytes first = frame(GWLOC_DSP_MSG_TYPE_LOG_DEBUG, log);
    Bytes corrupt = frame(GWLOC_DSP_MSG_TYPE_LOG_LOC, Bytes{0xBF, 0xA1, 1, 0, 0, 0, 0});
    corrupt.back() ^= 0xFF;                                  // bad checksum; a frame hides inside
    Bytes wrong_type = {0xBF, 0xA1, 6, 0, 0, 0, 0};
    bytes.insert(bytes.end(), first.begin(), first.end());
    bytes.insert(bytes.end(), corrupt.begin(), corrupt.end());
    bytes.insert(bytes.end(), wrong_type.begin(), wrong_type.end());
    // A STATUS payload is 56 bytes, the same length that gwloc_dsp_parse_status needs further
    // down. Dropping one byte leaves the frame incomplete at the end of the buffer.
    Bytes truncated = frame(GWLOC_DSP_MSG_TYPE_STATUS, Bytes(56, 1));
    truncated.pop_back();
    bytes.insert(bytes.end(), truncated.begin(), truncated.end());
    sim_dsp_fifo_push(0, 1, bytes.data(), static_cast<uint32_t>(bytes.size()));

    gwloc_dsp_msg_t msgs[8];
    uint16_t found = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, gwloc_dsp_fetch(0, 1, msgs, 8, &found));
    std::string out = testing::internal::GetCapturedStdout();
    // Only two messages survive. The first is the valid frame. The second is the empty frame that
    // the parser finds by scanning on inside the corrupt frame after its checksum fails.
    ASSERT_EQ(2u, found);
    EXPECT_EQ(GWLOC_DSP_MSG_TYPE_LOG_DEBUG, msgs[0].id);
    EXPECT_EQ(log, Bytes(msgs[0].payload, msgs[0].payload + msgs[0].payload_length));
    EXPECT_EQ(GWLOC_DSP_MSG_TYPE_LOG_DEBUG, msgs[1].id); // the frame inside the corrupt one
    EXPECT_EQ(0u, msgs[1].payload_length);
    EXPECT_NE(std::string::npos, out.find("[BRD0][*DSP1*] ERROR: wrong CRC, continue...\n"));
    EXPECT_NE(std::string::npos, out.find("[BRD0][*DSP1*] ERROR: wrong message type, continue...\n"));
    // The truncation warning reports the size of the whole pushed buffer and the number of
    // messages collected before it.
    EXPECT_NE(std::string::npos,
              out.find("[BRD0][*DSP1*] WARNING: aborting truncated message (size=" + std::to_string(bytes.size()) +
                       "), got 2 messages\n"));
}

TEST_F(Geolocation, FetchStopsAtMaxAndLeavesTheCountWhenNothingIsFound)
{
    Bytes one = frame(GWLOC_DSP_MSG_TYPE_LOG_LOC, Bytes{'x'});
    Bytes bytes;
    for (int i = 0; i < 3; i++)
        bytes.insert(bytes.end(), one.begin(), one.end());
    sim_crypto_fifo_push(0, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    gwloc_dsp_msg_t msgs[2];
    uint16_t found = 0;
    // Three frames are pushed but at most two are asked for, and the count stops at 2.
    ASSERT_EQ(0, gwloc_fpga_fetch(0, 0, msgs, 2, &found));
    EXPECT_EQ(2u, found);

    Bytes noise = {1, 2, 3};
    sim_crypto_fifo_push(0, 0, noise.data(), 3);
    // The sentinel shows that a fetch which finds only noise reports success without touching the
    // count.
    found = 77;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, gwloc_fpga_fetch(0, 0, msgs, 2, &found));
    EXPECT_EQ("[BRD0][*FPGA*] INFO: No valid message found\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(77u, found);
    // An empty FIFO returns at once, silently.
    testing::internal::CaptureStdout();
    // With nothing in the FIFO, the fetch returns 0 and prints nothing.
    ASSERT_EQ(0, gwloc_fpga_fetch(0, 0, msgs, 2, &found));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(Geolocation, FifoCountBeyondTheBufferIsBounded)
{
    // The simulated FIFO reports 5000 bytes waiting, which is more than the receive buffer holds.
    sim_faults.fifo_count_override = 5000;
    gwloc_dsp_msg_t msgs[2];
    uint16_t found = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, gwloc_dsp_fetch(0, 0, msgs, 2, &found));
    testing::internal::GetCapturedStdout();
    // The last logged access is the data read. It is capped at 4096 bytes instead of the reported
    // 5000.
    const sim_access_t *data_read = sim_log_at(sim_log_count() - 1);
    EXPECT_EQ(0x0281, data_read->address);
    EXPECT_EQ(4096u, data_read->size);
}

TEST_F(Geolocation, FetchFailures)
{
    gwloc_dsp_msg_t msgs[1];
    uint16_t found = 0;
    // A null message array is checked before any bus access.
    EXPECT_EQ(-1, gwloc_dsp_fetch(0, 0, nullptr, 1, &found));
    EXPECT_EQ(ERR_NULL_POINTER, sx1301ar_errno);
    // The FPGA fetch rejects DSP 3 with the same code as the boot.
    EXPECT_EQ(-1, gwloc_fpga_fetch(0, 3, msgs, 1, &found));
    EXPECT_EQ(ERR_BAD_DSP_NB, sx1301ar_errno);
    // Failing the first bus access makes the status read fail. That failure is printed with the
    // SPI error text and leaves ERR_UNSPECIFIED as the error code.
    sim_faults.fail_access_at = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, gwloc_dsp_fetch(0, 0, msgs, 1, &found));
    EXPECT_EQ("ERROR: [BRD0][*DSP0*] failed to read status (SPI function failed to read data)\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
}

TEST_F(Geolocation, TimestampPayloadIsDecodedAndItsFineTimeDecrypted)
{
    TimestampFields f;
    // The payload comes from the default TimestampFields. The values expected below are those
    // defaults as decoded by the parser.
    Bytes payload = timestamp_payload(f);
    gwloc_dsp_msg_t m = message(GWLOC_DSP_MSG_TYPE_TIMESTAMP, payload);
    gwloc_dsp_tmst_t t;
    // The master board's DSP 0 maps the raw channel straight through, so t.chan equals the channel
    // in the payload.
    ASSERT_EQ(0, gwloc_dsp_parse_timestamp(0, BRD_MASTER, 0, &m, &t));
    EXPECT_EQ(0, t.brd);
    EXPECT_EQ(MR_SF9, t.modrate);
    EXPECT_EQ(5, t.chan);
    EXPECT_EQ(0x123456u, t.ts_lsp_ls_int);
    EXPECT_EQ(123456789u, t.ts_lsp_frac_dec);
    // The 16 encrypted bytes at payload offset 5 are copied unchanged, while ts_lsp_frac_dec holds
    // their decryption with the board key.
    EXPECT_EQ(0, memcmp(payload.data() + 5, t.ts_lsp_frac_enc, 16));
    EXPECT_EQ(-40, t.rssi_chan);
    EXPECT_EQ(12, t.snr);
    EXPECT_EQ(0.25f, t.freq_offset);
    EXPECT_EQ(-42, t.rssi_sig);
    EXPECT_EQ(3, t.rssi_sig_std);
    EXPECT_EQ(0x3F, t.status);
    EXPECT_EQ(-300, t.ts2_lsp_delta);
    EXPECT_EQ(0xBEEF, t.ts_debug1);
    EXPECT_EQ(0x1234, t.ts_debug2);

    // DSP 1 of a slave board: 5 + 32, after the 16 channel numbers of each master chip.
    struct Layout {
        uint8_t master_chips, chan;
    };
    // Each pass reconfigures board 0 with a different chip count before parsing on board 1. This
    // shows that the slave offset follows the master's nb_chip: 5 + 32 + 16 × 1 = 53 and 5 + 32 +
    // 16 × 2 = 69.
    for (const Layout layout : {Layout{1, 53}, Layout{2, 69}}) {
        sx1301ar_board_cfg_t master = board_cfg(BRD_MASTER, 866500000);
        master.nb_chip = layout.master_chips;
        ASSERT_EQ(0, sx1301ar_conf_board(0, &master));
        ASSERT_EQ(0, gwloc_dsp_parse_timestamp(1, BRD_SLAVE, 1, &m, &t));
        EXPECT_EQ(layout.chan, t.chan) << int(layout.master_chips) << " master chips";
    }
}

TEST_F(Geolocation, OutOfRangeFineTimeAndUnknownRate)
{
    TimestampFields f;
    // A fine time of 1000000000 ns is rejected as out of range. Spreading factor 6 is rejected as
    // an unknown rate.
    f.ns = 1000000000;
    f.sf = 6;
    Bytes payload = timestamp_payload(f);
    gwloc_dsp_msg_t m = message(GWLOC_DSP_MSG_TYPE_TIMESTAMP, payload);
    gwloc_dsp_tmst_t t;
    testing::internal::CaptureStdout();
    // Neither problem fails the parse. Each prints an error and leaves a fallback value: 0 for the
    // decrypted fine time and MR_UNDEFINED for the rate.
    ASSERT_EQ(0, gwloc_dsp_parse_timestamp(0, BRD_MASTER, 0, &m, &t));
    EXPECT_EQ("ERROR: unsupported modrate - 6\n------------------------\n"
              "ERROR: [BRD0] timestamp is out of range! (1000000000)\n------------------------\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(0u, t.ts_lsp_frac_dec);
    EXPECT_EQ(MR_UNDEFINED, t.modrate);

    // Cutting the payload to 35 bytes makes the parse fail outright. The message is rebuilt
    // because resizing may move the vector's storage.
    payload.resize(35);
    m = message(GWLOC_DSP_MSG_TYPE_TIMESTAMP, payload);
    EXPECT_EQ(-1, gwloc_dsp_parse_timestamp(0, BRD_MASTER, 0, &m, &t));
}

TEST_F(Geolocation, ConfigAndStatusPayloads)
{
    // The config payload is built from five bytes, then pll0 and pll1 as big-endian 32-bit words,
    // the channel count, 16 floats and a 32-bit report period. In the leading bytes, byte 0 is the
    // version, byte 1 lorawan_public, byte 2 diversity and byte 4 main_tmst_version; byte 3 is not
    // checked.
    Bytes config = {7, 1, 0, 1, 2};
    put_be(config, 0x01020304, 4);
    put_be(config, 0x05060708, 4);
    config.push_back(16);
    for (int i = 0; i < 16; i++)
        put_float(config, 868.1f + i);
    put_be(config, 30, 4);
    gwloc_dsp_msg_t m = message(GWLOC_DSP_MSG_TYPE_CONFIG, config);
    gwloc_dsp_cfg_t cfg;
    ASSERT_EQ(0, gwloc_dsp_parse_config(&m, &cfg));
    EXPECT_EQ(7, cfg.dsp_version);
    EXPECT_TRUE(cfg.lorawan_public);
    EXPECT_FALSE(cfg.diversity);
    EXPECT_EQ(2, cfg.main_tmst_version);
    EXPECT_EQ(0x01020304u, cfg.pll0);
    EXPECT_EQ(0x05060708u, cfg.pll1);
    EXPECT_EQ(16, cfg.chan_nb);
    EXPECT_EQ(868.1f + 15, cfg.chan_freq[15]);
    EXPECT_EQ(30u, cfg.report_period);

    Bytes status;
    // The status payload is 14 big-endian words holding 1 to 14. So each expected value below is
    // the word index, counted from 1, that feeds that field.
    for (uint32_t i = 1; i <= 14; i++)
        put_be(status, i, 4);
    m = message(GWLOC_DSP_MSG_TYPE_STATUS, status);
    gwloc_dsp_status_t s;
    ASSERT_EQ(0, gwloc_dsp_parse_status(&m, &s));
    EXPECT_EQ(1u, s.log_counter);
    EXPECT_EQ(4u, s.nb_valid_timestamps);
    EXPECT_EQ(5u, s.nb_jobs_in_queue);
    EXPECT_EQ(7u, s.nb_lost_sync);
    EXPECT_EQ(8u, s.nb_lost_sync_acc);
    EXPECT_EQ(9u, s.nb_jobs_dropped);
    EXPECT_EQ(14u, s.dsp_max_enc_fifo);
    // Fourteen words are 56 bytes. One byte short makes the status parse fail.
    status.pop_back();
    m = message(GWLOC_DSP_MSG_TYPE_STATUS, status);
    EXPECT_EQ(-1, gwloc_dsp_parse_status(&m, &s));
}

TEST(FineTimestampStatus, TopBitsMarkItInvalid)
{
    bool valid = false;
    // Status values with neither of the two top bits set count as valid; 0x40 or 0x80 alone marks
    // the timestamp invalid.
    ASSERT_EQ(0, gwloc_dsp_parse_timestamp_status(0x3F, &valid));
    EXPECT_TRUE(valid);
    ASSERT_EQ(0, gwloc_dsp_parse_timestamp_status(0x40, &valid));
    EXPECT_FALSE(valid);
    ASSERT_EQ(0, gwloc_dsp_parse_timestamp_status(0x80, &valid));
    EXPECT_FALSE(valid);
    // A null output pointer is refused with -1.
    EXPECT_EQ(-1, gwloc_dsp_parse_timestamp_status(0, nullptr));
}

TEST_F(Geolocation, QueueHoldsAtMost255)
{
    gwloc_dsp_tmst_t t;
    memset(&t, 0, sizeof t);
    t.modrate = MR_SF9;
    // The queue holds 255 entries. The 256th enqueue fails and prints that the queue is full.
    for (int i = 0; i < 255; i++)
        ASSERT_EQ(0, gwloc_tmst_enqueue(&fine_timestamp_queue, &t));
    EXPECT_TRUE(gwloc_tmst_queue_is_full(&fine_timestamp_queue));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, gwloc_tmst_enqueue(&fine_timestamp_queue, &t));
    EXPECT_EQ("gwloc_tmst_enqueue:ERROR: queue is full\n", testing::internal::GetCapturedStdout());

    gwloc_dsp_tmst_t out;
    // Dequeue takes a slot index. Slot 254 is the last valid slot, and freeing it drops the count
    // by one.
    ASSERT_EQ(0, gwloc_tmst_dequeue(&fine_timestamp_queue, 254, &out));
    EXPECT_EQ(254, fine_timestamp_queue.num_tmst);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, gwloc_tmst_dequeue(&fine_timestamp_queue, 255, &out));
    // A slot that was already freed is refused like the out-of-range 255, and neither call changes
    // the count.
    EXPECT_EQ(-1, gwloc_tmst_dequeue(&fine_timestamp_queue, 254, &out)); // already free
    EXPECT_EQ("gwloc_tmst_dequeue:ERROR: invalid parameter\ngwloc_tmst_dequeue:ERROR: invalid parameter\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(254, fine_timestamp_queue.num_tmst);

    gwloc_tmst_queue_init(&fine_timestamp_queue);
    EXPECT_TRUE(gwloc_tmst_queue_is_empty(&fine_timestamp_queue));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, gwloc_tmst_dequeue(&fine_timestamp_queue, 0, &out));
    EXPECT_EQ("gwloc_tmst_dequeue:ERROR: cannot dequeue packet, queue is empty\n",
              testing::internal::GetCapturedStdout());
    // A null queue reads as empty and sets ERR_NULL_POINTER.
    EXPECT_TRUE(gwloc_tmst_queue_is_empty(nullptr));
    EXPECT_EQ(ERR_NULL_POINTER, sx1301ar_errno);
}

TEST_F(Geolocation, PurgeFreesTimestampsOlderThanTheirRatesLimit)
{
    struct Case {
        sx1301ar_modr_t modrate;
        uint64_t age_us;
        bool purged;
    };
    // The ages bracket each rate's purge limit: SF7 between 390 ms and 410 ms, SF9 between 650 ms
    // and 700.1 ms, SF12 between 2.9 s and 3.0001 s. SF11 at 1.4 s stays in.
    const Case cases[] = {
        {MR_SF7, 390000, false},  {MR_SF7, 410000, true},    {MR_SF9, 650000, false},   {MR_SF9, 700100, true},
        {MR_SF12, 2900000, false}, {MR_SF12, 3000100, true}, {MR_SF11, 1400000, false},
    };
    uint64_t now = sx1301ar_timestamp();
    for (const Case &c : cases) {
        gwloc_dsp_tmst_t t;
        memset(&t, 0, sizeof t);
        t.modrate = c.modrate;
        ASSERT_EQ(0, gwloc_tmst_enqueue(&fine_timestamp_queue, &t));
    }
    // On a freshly initialised queue the enqueues fill slots 0 to 6 in order. That lets each
    // slot's systime be backdated to its case's age.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        fine_timestamp_queue.nodes[i].systime = now - cases[i].age_us;
    // Purge returns the number of entries it freed, marks them is_sent and leaves 7 − 3 = 4 in the
    // queue.
    EXPECT_EQ(3, gwloc_tmst_purge(&fine_timestamp_queue));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        EXPECT_EQ(cases[i].purged, fine_timestamp_queue.nodes[i].is_sent) << i;
        if (!cases[i].purged) {
            // Kept entries get their age recomputed from systime, so it is at least the backdated
            // age.
            EXPECT_GE(fine_timestamp_queue.nodes[i].age_us, cases[i].age_us);
        }
    }
    EXPECT_EQ(4, fine_timestamp_queue.num_tmst);
}

TEST_F(Geolocation, TimestampMatchesItsPacketWithinFifteenCounts)
{
    set_reference();
    // (6000000 + 114 - 33024 toa - 4992000) / 8 = 121886
    struct Case {
        uint32_t ls_int;
        uint8_t chan;
        sx1301ar_modr_t modrate;
        bool diversity;
        bool match;
    };
    // Matching needs the count within ±15 of 121886, the same rate and the same channel. With
    // diversity, channel 19 (3 + 16) also matches but 4 does not.
    const Case cases[] = {
        {121886, 3, MR_SF7, false, true},  {121886 + 15, 3, MR_SF7, false, true}, {121886 - 15, 3, MR_SF7, false, true},
        {121886 + 16, 3, MR_SF7, false, false}, {121886, 3, MR_SF8, false, false}, {121886, 19, MR_SF7, false, false},
        {121886, 19, MR_SF7, true, true},  {121886, 4, MR_SF7, true, false},
    };
    sx1301ar_rx_pkt_t p = packet(6000000);
    for (const Case &c : cases) {
        gwloc_dsp_tmst_t t;
        memset(&t, 0, sizeof t);
        t.ts_lsp_ls_int = c.ls_int;
        t.chan = c.chan;
        t.modrate = c.modrate;
        EXPECT_EQ(c.match, gwloc_match_timestamps(&p, &t, c.diversity)) << c.ls_int << " " << int(c.chan);
    }
    // The second antenna's channel counts when the first saw nothing.
    p.rsig[0].is_valid = false;
    p.rsig[1].is_valid = true;
    p.rsig[1].chan = 19;
    gwloc_dsp_tmst_t t;
    memset(&t, 0, sizeof t);
    t.ts_lsp_ls_int = 121886;
    t.chan = 19;
    t.modrate = MR_SF7;
    EXPECT_TRUE(gwloc_match_timestamps(&p, &t, false));
    p.rsig[1].is_valid = false;
    EXPECT_FALSE(gwloc_match_timestamps(&p, &t, false));
}

TEST_F(Geolocation, PeekFindsAtMostTwoMatchesInSlotOrder)
{
    set_reference();
    gwloc_dsp_tmst_t t;
    memset(&t, 0, sizeof t);
    t.chan = 3;
    t.modrate = MR_SF7;
    // The timestamps land in slots 0 to 3. Slot 0 is far off, while slots 1, 2 and 3 are all
    // within 15 counts of 121886.
    const uint32_t counts[] = {500, 121886, 121880, 121890};
    for (uint32_t c : counts) {
        t.ts_lsp_ls_int = c;
        ASSERT_EQ(0, gwloc_tmst_enqueue(&fine_timestamp_queue, &t));
    }
    sx1301ar_rx_pkt_t p = packet(6000000);
    // Sentinel 9s show that peek overwrites both indexes and the count.
    int16_t index[2] = {9, 9};
    uint8_t matches = 9;
    testing::internal::CaptureStdout();
    // Only the first two matching slots in slot order are reported, and the third match only
    // triggers the warning.
    ASSERT_EQ(0, gwloc_tmst_peek(&fine_timestamp_queue, &p, false, index, &matches));
    EXPECT_EQ("WARNING: more than 2 fine timestamps have been found\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(2, matches);
    EXPECT_EQ(1, index[0]);
    EXPECT_EQ(2, index[1]);

    gwloc_tmst_queue_init(&fine_timestamp_queue);
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, gwloc_tmst_peek(&fine_timestamp_queue, &p, false, index, &matches));
    EXPECT_EQ("gwloc_tmst_peek:INFO: cannot peek packet, queue is empty\n", testing::internal::GetCapturedStdout());
    // On an empty queue, peek still returns 0, with no matches and index[0] set to −1.
    EXPECT_EQ(0, matches);
    EXPECT_EQ(-1, index[0]);
}

TEST_F(Geolocation, WithoutAReferenceNothingMatches)
{
    // SetUp left the reference invalid, so the count cannot be converted and the match fails with
    // ERR_UNSPECIFIED.
    sx1301ar_rx_pkt_t p = packet(8 * 100);
    gwloc_dsp_tmst_t t;
    memset(&t, 0, sizeof t);
    t.chan = 3;
    t.modrate = MR_SF7;
    t.ts_lsp_ls_int = 121886;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(gwloc_match_timestamps(&p, &t, false));
    EXPECT_EQ("gwloc_cnt2ls:ERROR: invalid high speed time reference\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
}

TEST_F(Geolocation, ReferenceIsReadAgainWhenAPpsFellBetweenTheReads)
{
    sim_fpga_poke(0, BREG_HIGH_SPEED_TIMESTAMP, 11);
    sim_fpga_poke(0, BREG_HIGH_SPEED_TIMESTAMP_GPS, 22);
    sim_fpga_poke(0, BREG_HIGH_SPEED_TIMESTAMP_SAMPLE, 33);
    sim_fpga_poke(0, BREG_LATCHED_SAMPLE_CNT, 0x12345678);
    const uint32_t moved[] = {100, 200, 300};
    // The chip 0 counter is scripted to read 100, 200 and 300. Because the first two reads
    // disagree, the reference is read again and the third value, 300, is kept.
    sim_script_chip0_timestamps(0, moved, 3);
    ASSERT_EQ(0, gwloc_update_ref_counter(0));
    EXPECT_TRUE(gwloc_hstime_ref.isvalid);
    EXPECT_EQ(300u, gwloc_hstime_ref.sx1301pps);
    EXPECT_EQ(11u, gwloc_hstime_ref.hs);
    EXPECT_EQ(22u, gwloc_hstime_ref.hspps);
    EXPECT_EQ(33u, gwloc_hstime_ref.hsapps);
    // Only the low 24 bits of the latched sample count are kept: 0x12345678 becomes 0x345678.
    EXPECT_EQ(0x345678u, gwloc_hstime_ref.sapps);

    const uint32_t steady[] = {100, 100, 300};
    // When the first two reads agree, their value, 100, is kept.
    sim_script_chip0_timestamps(0, steady, 3);
    ASSERT_EQ(0, gwloc_update_ref_counter(0));
    EXPECT_EQ(100u, gwloc_hstime_ref.sx1301pps);

    uint32_t hs = 0;
    ASSERT_EQ(0, sx1301ar_get_trighs(0, &hs));
    // The trigger time read back is the value in the GPS high-speed register.
    EXPECT_EQ(22u, hs);

    // Failing every access from this point on makes the update fail. The update then marks the
    // reference invalid.
    sim_faults.fail_all_from = static_cast<int32_t>(sim_log_count());
    EXPECT_EQ(-1, gwloc_update_ref_counter(0));
    EXPECT_FALSE(gwloc_hstime_ref.isvalid);
}

} // namespace
