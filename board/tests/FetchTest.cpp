// Receive fetch: FIFO drain, RSSI and counter correction, repeats, antenna
// merge and fine timestamps, against the simulated board.
#include "BoardFixture.h"
#include "DspFrames.h"

#include <cmath>
#include <string>

#include "marrow.h"
#include "sx1301ar_board.h"
#include "sx1301ar_hal.h"

namespace {

// Defaults describe the packet the checks rely on: IF channel 3, SF7, coding rate 4/5, SNR 28 / 4
// = 7 dB, raw RSSI 100 (-83 dBm) and a chip stamp of 6000718, which the 718 µs correction turns
// into count 6000000.
struct Meta {
    uint8_t cx = 3;
    int sf = 7;
    int cr = 1;
    int8_t snr_x4 = 28;
    uint8_t rssi = 100;
    uint32_t timestamp = 6000718;
};

// Builds the 16-byte metadata record the simulated chip hands back with a packet: byte 0 the IF
// channel, byte 1 SF in the high nibble and coding rate shifted left one (SF7, CR1 give 0x72),
// byte 2 SNR in quarter dB, byte 5 raw RSSI, bytes 6 to 9 the chip stamp least significant byte
// first; the rest stay zero.
Bytes metadata(const Meta &m)
{
    Bytes out(16, 0);
    out[0] = m.cx;
    out[1] = static_cast<uint8_t>((m.sf << 4) | (m.cr << 1));
    out[2] = static_cast<uint8_t>(m.snr_x4);
    out[5] = m.rssi;
    for (int i = 0; i < 4; i++)
        out[6 + i] = static_cast<uint8_t>(m.timestamp >> (8 * i));
    return out;
}

// Packet status values for the simulated chip; the tests use them as good CRC, bad CRC and no CRC,
// and kCrcOk comes out as STAT_CRC_OK.
constexpr uint8_t kCrcOk = 5, kCrcError = 7, kNoCrc = 1;

// Fixture with a started master of two chips on chains 0 and 1, ten channels per chip, antenna
// diversity on, and DSP reading off until a test sets dsp_nb.
class Fetch : public SimulatedBoard {
protected:
    void SetUp() override
    {
        SimulatedBoard::SetUp();
        // Clears board state left by earlier tests, since the configuration and checks below
        // assume a board that has never run.
        memset(brd_state, 0, sizeof brd_state);
        sx1301ar_board_cfg_t cfg = board_cfg(BRD_MASTER, 866500000);
        // With no DSP configured, fetch reads no DSP FIFO unless a test sets dsp_nb afterwards.
        cfg.nb_dsp = 0;
        // The same key timestamp_payload encrypts with, so decrypted fine times equal the ns the
        // test set.
        memcpy(cfg.aes_key, kKey, 16);
        ASSERT_EQ(0, sx1301ar_conf_board(0, &cfg));
        for (uint8_t chip = 0; chip < 2; chip++) {
            sx1301ar_chip_cfg_t c = sx1301ar_init_chip_cfg();
            c.enable = true;
            c.freq_hz = 867500000;
            c.rf_chain = chip;
            ASSERT_EQ(0, sx1301ar_conf_chip(0, chip, &c));
            // IF channel cx sits at 866.9 MHz + cx × 100 kHz, so the default channel 3 is 867.2
            // MHz; the tests expect 8 to be the 250 kHz SF9 channel and 9 to come out as FSK.
            for (uint8_t cx = 0; cx < 10; cx++) {
                sx1301ar_chan_cfg_t ch = sx1301ar_init_chan_cfg();
                ch.enable = true;
                ch.freq_hz = 866900000 + 100000u * cx;
                if (cx == 8) {
                    ch.bandwidth = BW_250K;
                    ch.modrate = MR_SF9;
                }
                // Channels are numbered chip × 16 + IF, so chip 1's channel 3 is 19, the value the
                // merge tests check.
                ASSERT_EQ(0, sx1301ar_conf_chan(0, static_cast<uint8_t>(chip * 16 + cx), &ch));
            }
        }
        // Diversity on channels 0 to 9 lets copies of one packet heard by both chips merge into
        // one result.
        for (int cx = 0; cx < 10; cx++)
            brd_channel_diversity_table[0][cx] = true;
        brd_state[0].rf_diversity = true;
        // Marked started directly instead of through sx1301ar_start; fetch refuses a board not
        // started (see the ERR_BOARD_STATE case).
        brd_state[0].is_started = true;
        sim_chip_set_agc_ram(0, 0, 33, 77);
        // Empties the fine timestamp queue so entries left by another test cannot match these
        // packets.
        gwloc_tmst_queue_init(&fine_timestamp_queue);
        // Forget what earlier fetches returned.
        uint8_t n = 0;
        testing::internal::CaptureStdout();
        // A throwaway packet at stamp 1 is fetched so the library's record of the previous fetch,
        // used to drop repeats, holds it instead of a packet from an earlier test; its output is
        // discarded.
        sim_chip_push_packet(0, 0, kCrcOk, payload, 1, metadata(Meta{0, 7, 1, 0, 0, 1}).data());
        sx1301ar_fetch(0, packets, 96, &n);
        testing::internal::GetCapturedStdout();
    }

    uint8_t fetch(uint8_t max_nb = 96)
    {
        // Preset to 0xEE so a fetch that never writes the count shows up as a wrong value.
        uint8_t n = 0xEE;
        testing::internal::CaptureStdout();
        // Output printed during the fetch is kept in out for the tests that look for warnings and
        // errors.
        EXPECT_EQ(0, sx1301ar_fetch(0, packets, max_nb, &n)) << sx1301ar_err_message(sx1301ar_errno);
        out = testing::internal::GetCapturedStdout();
        return n;
    }

    // Queues one packet on board 0's given chip with the first size bytes of payload and the
    // metadata built from m.
    void push(uint8_t chip, uint8_t status, const Meta &m, uint8_t size = 10)
    {
        sim_chip_push_packet(0, chip, status, payload, size, metadata(m).data());
    }

    uint8_t payload[255] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // 96 is the largest count fetch accepts; 97 is refused in LimitsAndFailures.
    sx1301ar_rx_pkt_t packets[96];
    std::string out;
};

TEST_F(Fetch, LoraPacketWithItsMetadata)
{
    push(0, kCrcOk, Meta{});
    ASSERT_EQ(1, fetch());
    const sx1301ar_rx_pkt_t &p = packets[0];
    EXPECT_EQ(STAT_CRC_OK, p.status);
    EXPECT_EQ(MOD_LORA, p.modulation);
    EXPECT_EQ(BW_125K, p.bandwidth);
    EXPECT_EQ(MR_SF7, p.modrate);
    EXPECT_EQ(CR_4_5, p.coderate);
    // 866.9 MHz + 3 × 100 kHz for IF channel 3.
    EXPECT_EQ(867200000u, p.freq_hz);
    EXPECT_EQ(10, p.size);
    EXPECT_EQ(0, memcmp(payload, p.payload, 10));
    // 114 + (64 * 8 + 4 * 8) + 20 * ((24 - 7 + 6) % 7 + 1) = 718 µs before the chip's stamp.
    EXPECT_EQ(6000000u, p.count_us);
    EXPECT_TRUE(p.rsig[0].is_valid);
    // Only chip 0 heard it, so antenna 1's signal record stays invalid.
    EXPECT_FALSE(p.rsig[1].is_valid);
    EXPECT_EQ(3, p.rsig[0].chan);
    EXPECT_EQ(-83.0f, p.rsig[0].rssi_chan); // 100 - 202.5 + 19.5
    // The SNR field 28 divided by four.
    EXPECT_EQ(7.0f, p.rsig[0].snr);
    // The fetch drained the chip's FIFO.
    EXPECT_EQ(0u, sim_chip_packets_waiting(0, 0));
}

TEST_F(Fetch, CounterCorrectionAndRssiByChannelKind)
{
    struct Case {
        uint8_t chip, cx, status, size;
        int sf, cr;
        uint32_t correction;
        float rssi;
    };
    const Case cases[] = {
        // single-SF at 250 kHz, one byte without CRC, SF9: 2S <= SF - 7 -> 32 + 1328 + 112
        {0, 8, kNoCrc, 1, 9, 1, 32 + (2560 + 96) / 2 + 32 * 7 / 2, -103.0f}, /* -102.5 rounds away from zero */
        // multi-SF SF12 (ppm): 114 + (2048*13 + 3*256) + 32 * ((24 - 12 + 6) % 10 + 1)
        {1, 2, kCrcOk, 10, 12, 4, 114 + 26624 + 768 + 32 * 9, -83.0f},
        // FSK: no correction; 54.5494 + 1.5351 x + 0.003 x^2 with x = -102.5
        {0, 9, kCrcOk, 10, 0, 0, 0, -71.0f},
    };
    for (const Case &c : cases) {
        Meta m;
        m.cx = c.cx;
        m.sf = c.sf;
        m.cr = c.cr;
        m.timestamp = 5000000;
        push(c.chip, c.status, m, c.size);
        ASSERT_EQ(1, fetch()) << int(c.cx);
        // count_us is the chip stamp minus the case's correction; for SF12 that is 114 + 26624 +
        // 768 + 288 = 27794 µs, giving 4972206.
        EXPECT_EQ(5000000u - c.correction, packets[0].count_us) << int(c.cx);
        EXPECT_EQ(c.rssi, packets[0].rsig[c.chip].rssi_chan) << int(c.cx);
    }
    // These checks see only the last case, the FSK packet, which reports an SNR of -128.
    EXPECT_EQ(MOD_FSK, packets[0].modulation);
    EXPECT_EQ(-128.0f, packets[0].rsig[0].snr);
    EXPECT_EQ(64000, packets[0].modrate);
}

TEST_F(Fetch, CopiesOnBothAntennasMergeIntoTheBetterOne)
{
    Meta a, b;
    a.snr_x4 = 28; // SNR 7
    b.cx = 3;
    b.snr_x4 = 36; // SNR 9
    // 20 µs apart, inside the 24 µs window in which two antennas' copies count as one packet.
    b.timestamp = a.timestamp + 20;
    b.rssi = 110;
    push(0, kCrcOk, a);
    push(1, kCrcOk, b);
    // Both copies merge into one result whose channel, SNR and count come from chip 1's copy with
    // the higher SNR: 6000738 - 718 = 6000020.
    ASSERT_EQ(1, fetch());
    const sx1301ar_rx_pkt_t &p = packets[0];
    EXPECT_EQ(19, p.rsig[1].chan);
    EXPECT_EQ(9.0f, p.rsig[1].snr);
    EXPECT_EQ(6000020u, p.count_us);
    // The losing antenna's signal record is still filled in from its own copy.
    EXPECT_TRUE(p.rsig[0].is_valid);
    EXPECT_EQ(3, p.rsig[0].chan);
    EXPECT_EQ(7.0f, p.rsig[0].snr);
    EXPECT_EQ(-83.0f, p.rsig[0].rssi_chan);
}

TEST_F(Fetch, GoodCrcWinsWhateverTheSnr)
{
    Meta a, b;
    a.snr_x4 = 40;
    b.snr_x4 = 4;
    // Chip 0's copy has the better SNR (10 against 1) but a CRC error, so chip 1's good copy is
    // kept.
    push(0, kCrcError, a);
    push(1, kCrcOk, b);
    ASSERT_EQ(1, fetch());
    EXPECT_EQ(STAT_CRC_OK, packets[0].status);
    EXPECT_EQ(19, packets[0].rsig[1].chan);
    // Further apart than 24 µs: two packets.
    a.timestamp += 100000;
    b.timestamp = a.timestamp + 25;
    push(0, kCrcOk, a);
    push(1, kCrcOk, b);
    // 25 µs apart exceeds the window, so each copy is returned on its own.
    EXPECT_EQ(2, fetch());
}

TEST_F(Fetch, RepeatOfThePreviousFetchIsNotReturnedAgain)
{
    push(0, kCrcOk, Meta{});
    ASSERT_EQ(1, fetch());
    Meta late;
    late.timestamp += 10;
    // A copy 10 µs after the packet already returned, on the other chip, arriving in the next
    // fetch.
    push(1, kCrcOk, late);
    // It is taken as a repeat of the previous fetch's packet and not returned again.
    EXPECT_EQ(0, fetch());
}

TEST_F(Fetch, LimitsAndFailures)
{
    push(0, kCrcOk, Meta{});
    // A limit of zero returns no packet and leaves the FIFO untouched.
    EXPECT_EQ(0, fetch(0));
    EXPECT_EQ(1u, sim_chip_packets_waiting(0, 0));
    Meta second;
    second.timestamp += 5000;
    push(0, kCrcOk, second);
    // With a limit of one, the first packet is returned and the second stays in the FIFO for the
    // next call.
    EXPECT_EQ(1, fetch(1));
    EXPECT_EQ(1u, sim_chip_packets_waiting(0, 0));
    EXPECT_EQ(1, fetch());

    uint8_t n = 0;
    // One above the array's 96 entries is refused before any read.
    EXPECT_EQ(-1, sx1301ar_fetch(0, packets, 97, &n));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_fetch(0, nullptr, 1, &n));
    EXPECT_EQ(ERR_NULL_POINTER, sx1301ar_errno);
    Meta bad;
    // IF channel 12 is outside the ten channels configured, so the whole fetch fails with the
    // error line below.
    bad.cx = 12;
    push(0, kCrcOk, bad);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sx1301ar_fetch(0, packets, 96, &n));
    EXPECT_EQ("ERROR: [BRD0] Failed to fetch packets from SX1301s (error=-1)\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    // A board not marked started is refused with ERR_BOARD_STATE.
    brd_state[0].is_started = false;
    EXPECT_EQ(-1, sx1301ar_fetch(0, packets, 1, &n));
    EXPECT_EQ(ERR_BOARD_STATE, sx1301ar_errno);
}

TEST_F(Fetch, UnreadableFifoYieldsNoPacket)
{
    push(0, kCrcOk, Meta{});
    // Every simulated access from this point on fails; the fetch still returns success with no
    // packet and prints the temperature read error.
    sim_faults.fail_all_from = static_cast<int32_t>(sim_log_count());
    EXPECT_EQ(0, fetch());
    EXPECT_NE(std::string::npos, out.find("ERROR: [BRD0] Failed to read current temperature\n"));
}

TEST_F(Fetch, FineTimestampIsAttachedFromTheFpga)
{
    // One DSP, so this fetch reads the crypto and DSP FIFOs of DSP 0.
    brd_state[0].dsp_nb = 1;
    // Reference: sapps 1000, chip counter at PPS 5000000; the packet's 6000000
    // then falls on coarse count 121886.
    sim_fpga_poke(0, BREG_LATCHED_SAMPLE_CNT, 1000);
    sim_chip_poke(0, 0, CREG_TIMESTAMP, 5000000);
    TimestampFields f;
    f.sf = 7;
    f.chan = 3;
    f.ls_int = 121886;
    f.snr = 20;
    Bytes timestamp = frame(GWLOC_DSP_MSG_TYPE_TIMESTAMP, timestamp_payload(f));
    // Timestamp frames travel through the crypto FIFO; a timestamp in the DSP FIFO fails the
    // fetch, as the last test shows.
    sim_crypto_fifo_push(0, 0, timestamp.data(), static_cast<uint32_t>(timestamp.size()));
    Bytes status_payload;
    // Fourteen big-endian 32-bit words; the 2 and 5 in the seventh and eighth come back in the UPP
    // sync warning checked at the end.
    for (uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u, 2u, 5u, 0u, 0u, 0u, 0u, 0u, 0u})
        put_be(status_payload, v, 4);
    Bytes status = frame(GWLOC_DSP_MSG_TYPE_STATUS, status_payload);
    sim_dsp_fifo_push(0, 0, status.data(), static_cast<uint32_t>(status.size()));
    push(0, kCrcOk, Meta{});
    // Snapshots of global counters, compared after the fetch to show exactly one fine timestamp
    // was received and matched.
    uint32_t received = nb_fine_tmst_received, matched = nb_match;

    ASSERT_EQ(1, fetch());
    const gwloc_rx_pkt_rsig_t &r = packets[0].rsig[0];
    EXPECT_TRUE(r.fine_received);
    EXPECT_TRUE(r.sig_info_received);
    // The decrypted fine time round-trips the ns encrypted in the frame.
    EXPECT_EQ(123456789u, r.fine_tmst);
    EXPECT_EQ(0x3F, r.fine_tmst_status);
    EXPECT_EQ(1, r.fine_tmst_version);
    // The frame's delta field, -300.
    EXPECT_EQ(-300, r.fine_tmst_alt);
    EXPECT_EQ(15.0f, r.snr); // 20, limited
    // roundf(-202.5 + 61.5) = -141; then the DSP's -40 and -42.
    EXPECT_EQ(-181.0f, r.rssi_chan);
    EXPECT_EQ(-183.0f, r.rssi_sig);
    EXPECT_EQ(received + 1, nb_fine_tmst_received);
    EXPECT_EQ(matched + 1, nb_match);
    // The matched timestamp left the queue.
    EXPECT_TRUE(gwloc_tmst_queue_is_empty(&fine_timestamp_queue));
    EXPECT_NE(std::string::npos, out.find("WARNING: [BRD0][*DSP0*] UPP sync lost=2 (accumulated:5)\n")) << out;
}

TEST_F(Fetch, InvalidFineTimestampIsDroppedButItsSignalKept)
{
    brd_state[0].dsp_nb = 1;
    sim_fpga_poke(0, BREG_LATCHED_SAMPLE_CNT, 1000);
    sim_chip_poke(0, 0, CREG_TIMESTAMP, 5000000);
    TimestampFields f;
    f.sf = 7;
    f.chan = 3;
    f.ls_int = 121886;
    // A status the library rejects: the fine time is dropped while the signal fields of the same
    // frame still reach the packet.
    f.status = 0x40;
    Bytes timestamp = frame(GWLOC_DSP_MSG_TYPE_TIMESTAMP, timestamp_payload(f));
    sim_crypto_fifo_push(0, 0, timestamp.data(), static_cast<uint32_t>(timestamp.size()));
    push(0, kCrcOk, Meta{});
    uint32_t invalid = nb_invalid_fine_timestamp;
    ASSERT_EQ(1, fetch());
    EXPECT_FALSE(packets[0].rsig[0].fine_received);
    EXPECT_TRUE(packets[0].rsig[0].sig_info_received);
    // The drop is counted and logged with SF, channel, coarse count and status.
    EXPECT_EQ(invalid + 1, nb_invalid_fine_timestamp);
    EXPECT_NE(std::string::npos,
              out.find("ERROR: fine timestamp (SF=7,CH=3,ts_lsp_ls_int=121886) has been dropped, status=0x40\n"));

    // With nothing queued the packet says so.
    push(0, kCrcOk, Meta{0, 7, 1, 0, 0, 9000000});
    ASSERT_EQ(1, fetch());
    EXPECT_NE(std::string::npos, out.find("INFO: No fine timestamp available for matching\n"));
}

TEST_F(Fetch, FrequencyOffsetBeyondItsIntegerMarksTheFineTimestampNotValid)
{
    brd_state[0].dsp_nb = 1;
    sim_fpga_poke(0, BREG_LATCHED_SAMPLE_CNT, 1000);
    sim_chip_poke(0, 0, CREG_TIMESTAMP, 5000000);
    // Zero IF biases, so freq_offset is the DSP's fraction times 125 kHz alone.
    memset(brd_chip_if_bias, 0, sizeof brd_chip_if_bias);
    memset(brd_chan_if_bias, 0, sizeof brd_chan_if_bias);
    // The largest fraction of 125 kHz whose hertz still fit a 32-bit integer, and the next float.
    const float top = 17179.869140625f;
    // top × 125000 is 2147483642.578125, just under 2^31, while the next float up reaches it.
    ASSERT_LT(double(top) * 125000.0, 2147483648.0);
    ASSERT_GE(double(std::nextafter(top, INFINITY)) * 125000.0, 2147483648.0);
    struct Case {
        const char *what;
        float fraction;
        bool valid;
        int16_t hz;
    };
    // Out-of-range fractions keep the signal but drop the fine time with freq_offset 0; valid ones
    // keep the low 16 bits of the hertz, and 0.0625 × 125000 = 7812.5 ends as 7812.
    const Case cases[] = {
        {"nan", NAN, false, 0},
        {"plus infinity", INFINITY, false, 0},
        {"minus infinity", -INFINITY, false, 0},
        {"plus 1e30", 1e30f, false, 0},
        {"minus 1e30", -1e30f, false, 0},
        {"just above the range", std::nextafter(top, INFINITY), false, 0},
        {"just below the range", -std::nextafter(top, INFINITY), false, 0},
        {"top of the range", top, true, static_cast<int16_t>(2147483642 & 0xFFFF)},
        {"bottom of the range", -top, true, static_cast<int16_t>(-2147483642 & 0xFFFF)},
        {"an ordinary offset", 0.0625f, true, 7812},
    };
    for (const Case &c : cases) {
        TimestampFields f;
        f.sf = 7;
        f.chan = 3;
        f.ls_int = 121886;
        f.freq_offset = c.fraction;
        Bytes timestamp = frame(GWLOC_DSP_MSG_TYPE_TIMESTAMP, timestamp_payload(f));
        sim_crypto_fifo_push(0, 0, timestamp.data(), static_cast<uint32_t>(timestamp.size()));
        push(0, kCrcOk, Meta{});
        uint32_t invalid = nb_invalid_fine_timestamp;
        ASSERT_EQ(1, fetch()) << c.what;
        const gwloc_rx_pkt_rsig_t &r = packets[0].rsig[0];
        EXPECT_EQ(c.valid, r.fine_received) << c.what;
        EXPECT_TRUE(r.sig_info_received) << c.what;
        EXPECT_EQ(c.hz, r.freq_offset) << c.what;
        EXPECT_EQ(-181.0f, r.rssi_chan) << c.what;
        // A dropped fine time leaves fine_tmst at zero.
        EXPECT_EQ(c.valid ? 123456789u : 0u, r.fine_tmst) << c.what;
        EXPECT_EQ(invalid + (c.valid ? 0 : 1), nb_invalid_fine_timestamp) << c.what;
        const std::string line =
            "ERROR: fine timestamp (SF=7,CH=3,ts_lsp_ls_int=121886) has been dropped, frequency offset out of range\n";
        EXPECT_EQ(!c.valid, out.find(line) != std::string::npos) << c.what << "\n" << out;
        // Valid or not, the frame leaves the queue.
        EXPECT_TRUE(gwloc_tmst_queue_is_empty(&fine_timestamp_queue)) << c.what;
    }
}

TEST_F(Fetch, SlaveReadsTheFineTimestampsOfItsTwoDsps)
{
    // Board 1 as a slave with two DSPs and no chip packets, so both timestamps stay queued.
    sx1301ar_board_cfg_t cfg = board_cfg(BRD_SLAVE, 866500000);
    cfg.nb_dsp = 2;
    memcpy(cfg.aes_key, kKey, 16);
    ASSERT_EQ(0, sx1301ar_conf_board(1, &cfg));
    brd_state[1].is_started = true;
    for (uint8_t dsp = 0; dsp < 2; dsp++) {
        TimestampFields f;
        f.chan = 5;
        Bytes timestamp = frame(GWLOC_DSP_MSG_TYPE_TIMESTAMP, timestamp_payload(f));
        sim_crypto_fifo_push(1, dsp, timestamp.data(), static_cast<uint32_t>(timestamp.size()));
    }
    uint32_t received = nb_fine_tmst_received;
    uint8_t n = 0xEE;
    testing::internal::CaptureStdout();
    // Fetched directly instead of through fetch(), which reads board 0.
    EXPECT_EQ(0, sx1301ar_fetch(1, packets, 96, &n)) << sx1301ar_err_message(sx1301ar_errno);
    out = testing::internal::GetCapturedStdout();
    // No chip had a packet, yet both DSPs' frames are read into the queue.
    EXPECT_EQ(0, n);
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    EXPECT_EQ(received + 2, nb_fine_tmst_received);
    // DSP-local channel 5 of the slave's DSP 0 and DSP 1.
    ASSERT_EQ(2, fine_timestamp_queue.num_tmst);
    // The slave's channels start after the master's 32 and DSP 1 adds 32 more: local channel 5
    // becomes 37 for DSP 0 and 69 for DSP 1.
    EXPECT_EQ(37, fine_timestamp_queue.nodes[0].tmst.chan);
    EXPECT_EQ(69, fine_timestamp_queue.nodes[1].tmst.chan);
    // Leaves board 1 stopped as the fixture found it.
    brd_state[1].is_started = false;
}

TEST_F(Fetch, FrequencyOffsetIsCorrectedWithTheIfResiduesOfThePacketsOwnChip)
{
    // A master whose two chips share chain 1 and a slave of six chips behind
    // it, each chip hearing one channel. The rounding residues of the chip's
    // and the channel's IF registers (Hz, from the 1953.125 Hz and
    // 488.28125 Hz steps around 866.5 MHz) differ from chip to chip.
    struct Chip {
        uint8_t brd, chip, chain;
        uint32_t centre_hz;
        uint8_t cx;
        uint32_t channel_hz;
        int16_t residues_hz; // chip + channel
    };
    const Chip chips[] = {
        {0, 0, 1, 865620000, 6, 865900000, 859 - 98},  {0, 1, 1, 867240000, 7, 867430000, -234 + 175},
        {1, 0, 0, 864020000, 0, 864300000, 469 - 196}, {1, 1, 1, 865110000, 1, 865450000, 625 + 195},
        {1, 2, 0, 866060000, 2, 866100000, -547 + 97}, {1, 3, 1, 867170000, 3, 867300000, 78 - 196},
        {1, 4, 0, 868240000, 4, 868700000, -234 + 195}, {1, 5, 1, 869140000, 5, 869300000, -625 - 195},
    };
    // Drops the fixture's configuration so only the layout below is set.
    memset(brd_state, 0, sizeof brd_state);
    for (uint8_t brd = 0; brd < 2; brd++) {
        sx1301ar_board_cfg_t cfg = board_cfg(brd == 0 ? BRD_MASTER : BRD_SLAVE, 866500000);
        cfg.nb_chip = brd == 0 ? 2 : 6;
        // One DSP per pair of chips: the master's two chips share DSP 0, the slave's six use DSPs
        // 0 to 2.
        cfg.nb_dsp = brd == 0 ? 1 : 3;
        memcpy(cfg.aes_key, kKey, 16);
        ASSERT_EQ(0, sx1301ar_conf_board(brd, &cfg));
    }
    for (const Chip &c : chips) {
        sx1301ar_chip_cfg_t chip = sx1301ar_init_chip_cfg();
        chip.enable = true;
        chip.freq_hz = c.centre_hz;
        chip.rf_chain = c.chain;
        ASSERT_EQ(0, sx1301ar_conf_chip(c.brd, c.chip, &chip));
        sx1301ar_chan_cfg_t channel = sx1301ar_init_chan_cfg();
        channel.enable = true;
        channel.freq_hz = c.channel_hz;
        ASSERT_EQ(0, sx1301ar_conf_chan(c.brd, static_cast<uint8_t>(c.chip * 16 + c.cx), &channel));
    }
    testing::internal::CaptureStdout();
    // Starts both boards so the chips run with the IF settings whose rounding residues the test
    // expects.
    ASSERT_EQ(0, sx1301ar_start(2)) << sx1301ar_err_message(sx1301ar_errno);
    testing::internal::GetCapturedStdout();

    // Each chip's packet at counter 6000000, and its DSP's fine timestamp
    // with no offset of its own on DSP-local channel 16 * (chip % 2) + cx.
    for (uint8_t brd = 0; brd < 2; brd++) {
        // Each board gets its own coarse reference, so every packet at 6000000 maps to count
        // 121886.
        sim_fpga_poke(brd, BREG_LATCHED_SAMPLE_CNT, 1000);
        sim_chip_poke(brd, 0, CREG_TIMESTAMP, 5000000);
    }
    for (const Chip &c : chips) {
        Meta m;
        m.cx = c.cx;
        sim_chip_push_packet(c.brd, c.chip, kCrcOk, payload, 10, metadata(m).data());
        TimestampFields f;
        f.sf = 7;
        f.chan = static_cast<uint8_t>(16 * (c.chip % 2) + c.cx);
        f.ls_int = 121886;
        f.freq_offset = 0.0f;
        Bytes timestamp = frame(GWLOC_DSP_MSG_TYPE_TIMESTAMP, timestamp_payload(f));
        // Chip n's timestamp goes into the crypto FIFO of DSP n / 2.
        sim_crypto_fifo_push(c.brd, c.chip / 2, timestamp.data(), static_cast<uint32_t>(timestamp.size()));
    }
    for (uint8_t brd = 0; brd < 2; brd++) {
        uint8_t n = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, sx1301ar_fetch(brd, packets, 96, &n)) << sx1301ar_err_message(sx1301ar_errno);
        out = testing::internal::GetCapturedStdout();
        // Every chip's packet comes back separately, one per chip.
        ASSERT_EQ(brd_state[brd].chip_nb, n) << out;
        for (uint8_t i = 0; i < n; i++) {
            const sx1301ar_rx_pkt_t &p = packets[i];
            // Each packet is heard on exactly one antenna, its chip's chain.
            ASSERT_NE(p.rsig[0].is_valid, p.rsig[1].is_valid) << int(i);
            const int antenna = p.rsig[0].is_valid ? 0 : 1;
            const gwloc_rx_pkt_rsig_t &r = p.rsig[antenna];
            // A slave's channels follow the master's 32.
            const Chip *c = nullptr;
            // Global channel is 32 × board + 16 × chip + IF; the slave's chip 5 on IF 5 is 32 + 80
            // + 5 = 117.
            for (const Chip &candidate : chips)
                if (candidate.brd == brd && 32 * brd + 16 * candidate.chip + candidate.cx == r.chan)
                    c = &candidate;
            ASSERT_NE(nullptr, c) << "board " << int(brd) << " channel " << int(r.chan);
            const std::string where = "board " + std::to_string(brd) + " chip " + std::to_string(c->chip);
            EXPECT_EQ(c->chain, antenna) << where;
            EXPECT_EQ(c->channel_hz, p.freq_hz) << where;
            EXPECT_TRUE(r.fine_received) << where << "\n" << out;
            // The DSP reported no offset, so freq_offset is exactly the chip's and channel's IF
            // residues added.
            EXPECT_EQ(c->residues_hz, r.freq_offset) << where;
        }
    }
}

TEST_F(Fetch, SlavePacketsHeardAtOnceGetTheirOwnFineTimestampsWhateverTheMastersChipCount)
{
    // A slave whose chips 0 and 1 sit on chains 0 and 1 behind a master of
    // one or two chips. Its DSP 0 serves both chips and numbers their
    // channels 16 x (chip of its pair) + IF channel; packets and fine
    // timestamps both follow the master's chips.
    struct Layout {
        uint8_t master_chips;
        uint32_t count_us; // apart from layout to layout, so no fetch repeats another's packets
    };
    const Layout layouts[] = {{1, 7000000}, {2, 8000000}};
    for (const Layout &layout : layouts) {
        const std::string where = "master of " + std::to_string(layout.master_chips) + " chips";
        // Each layout starts from cleared state, so the master's chip count is the only
        // difference.
        memset(brd_state, 0, sizeof brd_state);
        for (uint8_t brd = 0; brd < 2; brd++) {
            sx1301ar_board_cfg_t cfg = board_cfg(brd == 0 ? BRD_MASTER : BRD_SLAVE, 866500000);
            cfg.nb_chip = brd == 0 ? layout.master_chips : 2;
            cfg.nb_dsp = 1;
            memcpy(cfg.aes_key, kKey, 16);
            ASSERT_EQ(0, sx1301ar_conf_board(brd, &cfg)) << where;
            for (uint8_t chip = 0; chip < cfg.nb_chip; chip++) {
                sx1301ar_chip_cfg_t c = sx1301ar_init_chip_cfg();
                c.enable = true;
                c.freq_hz = 866500000;
                c.rf_chain = chip;
                ASSERT_EQ(0, sx1301ar_conf_chip(brd, chip, &c)) << where;
                sx1301ar_chan_cfg_t ch = sx1301ar_init_chan_cfg();
                ch.enable = true;
                // The chip's single channel at IF 3: 866.1 MHz for chip 0 and 866.3 MHz for chip
                // 1, 400 and 200 kHz below the centre.
                ch.freq_hz = 866100000 + 200000u * chip;
                ASSERT_EQ(0, sx1301ar_conf_chan(brd, static_cast<uint8_t>(chip * 16 + 3), &ch)) << where;
            }
        }
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, sx1301ar_start(2)) << where << ": " << sx1301ar_err_message(sx1301ar_errno);
        testing::internal::GetCapturedStdout();

        // Reference: sapps 1000, chip counter at PPS 5000000; a packet at
        // 6000000 falls on coarse count 121886, 8 µs per count.
        sim_fpga_poke(1, BREG_LATCHED_SAMPLE_CNT, 1000);
        sim_chip_poke(1, 0, CREG_TIMESTAMP, 5000000);
        // 8 µs per coarse count: 7000000 gives 121886 + 125000 = 246886, and 8000000 gives 371886.
        const uint32_t ls_int = 121886 + (layout.count_us - 6000000) / 8;
        for (uint8_t chip = 0; chip < 2; chip++) {
            Meta m;
            // Adding the 718 µs correction makes the packet's count equal layout.count_us.
            m.timestamp = layout.count_us + 718;
            sim_chip_push_packet(1, chip, kCrcOk, payload, 10, metadata(m).data());
            TimestampFields f;
            f.sf = 7;
            // DSP-local channel 3 for chip 0 and 19 for chip 1; both frames go through DSP 0.
            f.chan = static_cast<uint8_t>(16 * chip + 3);
            f.ls_int = ls_int;
            f.ns = 100000000u * (chip + 1u); // tells the two fine timestamps apart
            f.freq_offset = 0.0f;
            Bytes timestamp = frame(GWLOC_DSP_MSG_TYPE_TIMESTAMP, timestamp_payload(f));
            sim_crypto_fifo_push(1, 0, timestamp.data(), static_cast<uint32_t>(timestamp.size()));
        }
        uint8_t n = 0;
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, sx1301ar_fetch(1, packets, 96, &n)) << where << ": " << sx1301ar_err_message(sx1301ar_errno);
        out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(2, n) << where << "\n" << out;
        bool seen[2] = {false, false};
        for (uint8_t i = 0; i < n; i++) {
            const sx1301ar_rx_pkt_t &p = packets[i];
            ASSERT_NE(p.rsig[0].is_valid, p.rsig[1].is_valid) << where << " packet " << int(i) << "\n" << out;
            const uint8_t chip = p.rsig[0].is_valid ? 0 : 1; // chip n sits on chain n
            seen[chip] = true;
            const gwloc_rx_pkt_rsig_t &r = p.rsig[chip];
            const std::string what = where + ", slave chip " + std::to_string(chip);
            // Global channel after the master's 16 per chip: a master of one chip gives 19 and 35,
            // of two 35 and 51.
            EXPECT_EQ(16 * layout.master_chips + 16 * chip + 3, r.chan) << what;
            EXPECT_EQ(866100000u + 200000u * chip, p.freq_hz) << what;
            EXPECT_TRUE(r.fine_received) << what << "\n" << out;
            EXPECT_EQ(100000000u * (chip + 1u), r.fine_tmst) << what;
            // The residue of the chip's own channel IF register: 400 kHz and
            // 200 kHz below the centre are 819.2 and 409.6 steps of 488.28125 Hz.
            EXPECT_EQ(chip == 0 ? 98 : -195, r.freq_offset) << what;
        }
        // Both slave chips produced a packet with its own fine timestamp, and the queue ended
        // empty.
        EXPECT_TRUE(seen[0] && seen[1]) << where;
        EXPECT_TRUE(gwloc_tmst_queue_is_empty(&fine_timestamp_queue)) << where;
        EXPECT_EQ(std::string::npos, out.find("ERROR")) << where << "\n" << out;
        testing::internal::CaptureStdout();
        // Stops both boards so the next layout configures them afresh.
        EXPECT_EQ(0, sx1301ar_stop(2)) << where << ": " << sx1301ar_err_message(sx1301ar_errno);
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(Fetch, TimestampInADspFifoFailsTheFetch)
{
    // DSP reading on, with a timestamp frame in the DSP FIFO where a status frame belongs.
    brd_state[0].dsp_nb = 1;
    TimestampFields f;
    Bytes timestamp = frame(GWLOC_DSP_MSG_TYPE_TIMESTAMP, timestamp_payload(f));
    sim_dsp_fifo_push(0, 0, timestamp.data(), static_cast<uint32_t>(timestamp.size()));
    uint8_t n = 0;
    testing::internal::CaptureStdout();
    // The fetch fails with ERR_UNSPECIFIED rather than skipping the frame.
    EXPECT_EQ(-1, sx1301ar_fetch(0, packets, 96, &n));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
}

} // namespace
