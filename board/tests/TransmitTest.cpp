// Transmission and listen-before-talk against the simulated board.
#include "BoardFixture.h"

#include <string>
#include <vector>

#include "sx1301ar_aux.h"
#include "sx1301ar_board.h"
#include "sx1301ar_hal.h"
#include "sx1301ar_lbt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stands for "now" in every timestamp check. run() writes it into chip 1's CREG_TIMESTAMP on board
// 0, and the deadlines below are set relative to it.
constexpr uint32_t kNow = 1000000; // chip 1's counter

// Each test starts on board 0 configured as a master at 868 MHz. Only RF chain 0 can transmit, the
// power table has three steps, listen-before-talk is off and the board is marked running without a
// real start.
class Transmit : public SimulatedBoard {
protected:
    void SetUp() override
    {
        SimulatedBoard::SetUp();
        // Clears the shared board state, so settings made by an earlier test, such as an enabled
        // LBT, do not carry over.
        memset(brd_state, 0, sizeof brd_state);
        sx1301ar_board_cfg_t cfg = board_cfg(BRD_MASTER, 868000000);
        cfg.rf_chain[0].tx_enable = true;
        cfg.rf_chain[0].tx_lut.size = 3;
        // Step i gets digital gain i+1, attenuation 100+i and auxdac word 500+i, so the FPGA
        // registers show which step was chosen. For example, 14 dBm is step 1: gain 2, atten 101,
        // auxdac 501.
        const int8_t powers[3] = {10, 14, 20};
        for (int i = 0; i < 3; i++) {
            sx1301ar_tx_gain_t &g = cfg.rf_chain[0].tx_lut.lut[i];
            g.rf_power = powers[i];
            g.fpga_dig_gain = static_cast<uint8_t>(i + 1);
            g.ad9361_gain.atten = static_cast<uint16_t>(100 + i);
            g.ad9361_gain.auxdac_vref = 2;
            g.ad9361_gain.auxdac_word = static_cast<uint16_t>(500 + i);
        }
        ASSERT_EQ(0, sx1301ar_conf_board(0, &cfg));
        // set_lbt leaves is_started cleared around sx1301ar_conf_lbt, so run() has to follow
        // before anything is sent.
        set_lbt(false);
        run();
    }

    // A running board without the second-long start: the counters and the
    // AGC's temperature word are set directly.
    static void run(uint8_t temperature_code = 77)
    {
        // Only the flag is set. The timestamp is written straight into the simulated register, and
        // the temperature goes to AGC RAM address 33, where the simulator's AGC reports it. The
        // default 77 equals the simulator's own temperature_code default.
        brd_state[0].is_started = true;
        sim_chip_poke(0, 1, CREG_TIMESTAMP, kNow);
        sim_chip_set_agc_ram(0, 0, 33, temperature_code);
    }

    static void set_lbt(bool enable)
    {
        // Channel 0 scans for 128 µs and channels 1 and 2 for 5000 µs.
        // ScannerIsProgrammedFromTheConfiguration reads this back as time mode 6, bits 1 and 2.
        // The target of -80 with shift 4 reaches the FPGA as -76, and the 4000 ms transmit time
        // limits how long a channel must have been free.
        sx1301ar_lbt_cfg_t lbt = sx1301ar_init_lbt_cfg();
        lbt.enable = enable;
        lbt.rssi_target = -80;
        lbt.rssi_shift = 4;
        lbt.nb_channel = 3;
        const uint32_t freqs[3] = {868100000, 868300000, 868500000};
        for (int i = 0; i < 3; i++) {
            lbt.channels[i].freq_hz = freqs[i];
            lbt.channels[i].scan_time_us = i == 0 ? 128 : 5000;
            lbt.channels[i].transmit_time_ms = 4000;
        }
        brd_state[0].is_started = false;
        ASSERT_EQ(0, sx1301ar_conf_lbt(0, &lbt));
    }

    static sx1301ar_tx_pkt_t lora(uint32_t freq = 868100000)
    {
        // The base packet is an immediate LoRa SF9, 125 kHz, 4/5 transmission of three known
        // payload bytes at 14 dBm, the middle step of the power table. Tests change single fields
        // of it.
        sx1301ar_tx_pkt_t p = sx1301ar_init_tx_pkt();
        p.tx_mode = TX_IMMEDIATE;
        p.freq_hz = freq;
        p.rf_power = 14;
        p.modulation = MOD_LORA;
        p.bandwidth = BW_125K;
        p.modrate = MR_SF9;
        p.coderate = CR_4_5;
        p.size = 3;
        p.payload[0] = 0xA1;
        p.payload[1] = 0xB2;
        p.payload[2] = 0xC3;
        return p;
    }

    static Bytes sent(size_t size)
    {
        // Reads chip 0's transmit buffer on board 0, where the library writes the descriptor
        // followed by the payload.
        const uint8_t *buffer = sim_chip_tx_buffer(0, 0);
        return Bytes(buffer, buffer + size);
    }

    static uint8_t last_trigger()
    {
        uint8_t bits = 0;
        // Passing a non-null pointer also returns the low three bits of the last nonzero
        // TX_TRIG_ALL write. The tests expect 1 for an immediate packet and 2 for a timestamped
        // one.
        sim_chip_tx_triggers(0, 0, &bits);
        return bits;
    }

    static int32_t chip0(sx1301ar_creg_t idx)
    {
        int32_t value = 0;
        // Reads through the library's chip access rather than the simulator. EXPECT lets a failed
        // read still return 0 and keep the test running.
        EXPECT_EQ(0, sorrel_chip_r(0, 0, idx, &value));
        return value;
    }
};

TEST_F(Transmit, LoraDescriptorPayloadAndTrigger)
{
    sx1301ar_tx_pkt_t p = lora();
    p.invert_pol = true;
    ASSERT_EQ(0, sx1301ar_send(0, &p)) << sx1301ar_err_message(sx1301ar_errno);
    // 868.1 MHz: n_int 108, n_frac 4299153 (0x419991).
    Bytes expected = {0x41, 0x99, 0x91, 0, 0, 0, 0, sent(8)[7], 0, 0x99, 3, 0x10, 0x00, 0x08, 0, 0, 0xA1, 0xB2, 0xC3};
    // Byte 7 holds the modulation and chain bits together with a counter that changes on every
    // send, so the expected vector copies it from the buffer. The payload starts at byte 16.
    EXPECT_EQ(expected, sent(19));
    EXPECT_EQ(0, sent(8)[7] & 0x30); // LoRa, chain 0
    // This LoRa setup needs a start delay of 1491 µs.
    // TimestampedPacketMustLeaveTimeForTheStartDelay relies on the same number.
    EXPECT_EQ(1491, chip0(CREG_TX_START_DELAY));
    EXPECT_EQ(1, last_trigger());
    EXPECT_EQ(108, sim_fpga_peek(0, BREG_TX_LUT_FREQ_INTEGER_0));
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_TX_NOTCH_EN));
    // The 14 dBm step.
    EXPECT_EQ(2, sim_fpga_peek(0, BREG_TX_GAIN));
    // Attenuation 101 is split across two registers, 101 in the low byte and 0 above. The auxdac
    // word 501 is split into its top 8 bits (501 >> 2 = 125) and its low 2 bits (1).
    EXPECT_EQ(101, sim_fpga_peek(0, BREG_TX_LUT_AD_ATTEN_8LSB));
    EXPECT_EQ(0, sim_fpga_peek(0, BREG_TX_LUT_AD_ATTEN_MSB));
    EXPECT_EQ(501 >> 2, sim_fpga_peek(0, BREG_TX_LUT_AUXDAC_8MSB));
    EXPECT_EQ(501 & 3, sim_fpga_peek(0, BREG_TX_LUT_AUXDAC_2LSB));
    EXPECT_EQ(2, sim_fpga_peek(0, BREG_TX_LUT_AUXDAC_VREF));

    // The counter in the low bits moves on with every send.
    uint8_t tag = sent(8)[7];
    // Sending the same packet again moves the low nibble of byte 7 on by one, wrapping modulo 16.
    ASSERT_EQ(0, sx1301ar_send(0, &p));
    EXPECT_EQ((tag + 1) & 0x0F, sent(8)[7] & 0x0F);
}

TEST_F(Transmit, PowerStepIsTheHighestNotAboveTheRequest)
{
    struct Case {
        int8_t power;
        int gain; // the chosen step's digital gain, 0 for none
    };
    // A request picks the highest table step at or below it. 16 dBm falls back to the 14 dBm step
    // (gain 2), 30 dBm caps at 20 dBm (gain 3), and 9 dBm is below the lowest step, so it is
    // refused.
    const Case cases[] = {{16, 2}, {14, 2}, {20, 3}, {30, 3}, {10, 1}, {9, 0}};
    for (const Case &c : cases) {
        sx1301ar_tx_pkt_t p = lora();
        p.rf_power = c.power;
        // Resets errno so that an error left by the previous case cannot satisfy the check.
        sx1301ar_errno = ERR_NO_ERROR;
        if (c.gain == 0) {
            EXPECT_EQ(-1, sx1301ar_send(0, &p));
            EXPECT_EQ(ERR_INVALID_LUT, sx1301ar_errno);
        } else {
            ASSERT_EQ(0, sx1301ar_send(0, &p)) << int(c.power);
            EXPECT_EQ(c.gain, sim_fpga_peek(0, BREG_TX_GAIN)) << int(c.power);
        }
    }
}

TEST_F(Transmit, FskDescriptor)
{
    sx1301ar_tx_pkt_t p = lora();
    p.modulation = MOD_FSK;
    // For FSK, modrate carries the bit rate itself, 50000, not one of the enum's values.
    p.modrate = static_cast<sx1301ar_modr_t>(50000);
    p.bandwidth = BW_250K;
    p.f_dev = 25;
    p.size = 2;
    p.rf_power = 20;
    ASSERT_EQ(0, sx1301ar_send(0, &p));
    Bytes head = sent(19);
    // Bits 0x30 of byte 7 become 0x10 for FSK, against 0 for LoRa. Byte 9 carries the frequency
    // deviation.
    EXPECT_EQ(0x10, head[7] & 0x30);
    EXPECT_EQ(25, head[9]);
    EXPECT_EQ(3, head[10]);
    EXPECT_EQ(11, head[11]);
    EXPECT_EQ((Bytes{0x00, 0x05, 0x02, 0x80, 2, 0xA1, 0xB2}), Bytes(head.begin() + 12, head.end()));
    // FSK at 250 kHz needs 1494 µs and, unlike LoRa at 125 kHz, leaves the notch filter off.
    EXPECT_EQ(1494, chip0(CREG_TX_START_DELAY));
    EXPECT_EQ(0, sim_fpga_peek(0, BREG_TX_NOTCH_EN));
    // Turning off the CRC, narrowing to 125 kHz and shortening the preamble change descriptor
    // bytes 11 and 13 and shorten the delay to 1493 µs.
    p.no_crc = true;
    p.bandwidth = BW_125K;
    p.preamble = 2;
    ASSERT_EQ(0, sx1301ar_send(0, &p));
    EXPECT_EQ(9, sent(12)[11]);
    EXPECT_EQ(3, sent(14)[13]);
    EXPECT_EQ(1493, chip0(CREG_TX_START_DELAY));
}

TEST_F(Transmit, TimestampedPacketMustLeaveTimeForTheStartDelay)
{
    sx1301ar_tx_pkt_t p = lora();
    p.tx_mode = TX_TIMESTAMPED;
    // One microsecond short of the 1491 µs start delay, so the library reports -1µs and refuses.
    p.count_us = kNow + 1490;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sx1301ar_send(0, &p));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("WARNING: it is already too late to send this packet (-1µs)"));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    // A deadline a second and a microsecond ahead is refused as well. Its printed output is
    // captured only so that it is discarded.
    p.count_us = kNow + 1000001;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sx1301ar_send(0, &p));
    testing::internal::GetCapturedStdout();

    p.count_us = kNow + 1491;
    ASSERT_EQ(0, sx1301ar_send(0, &p));
    EXPECT_EQ(2, last_trigger());
    // The trigger time is the deadline minus the start delay: kNow + 1491 - 1491 = kNow. It
    // appears big-endian in descriptor bytes 3 to 6.
    uint32_t trigger = kNow; // count_us - 1491
    Bytes head = sent(7);
    EXPECT_EQ((Bytes{static_cast<uint8_t>(trigger >> 24), static_cast<uint8_t>(trigger >> 16),
                     static_cast<uint8_t>(trigger >> 8), static_cast<uint8_t>(trigger)}),
              Bytes(head.begin() + 3, head.end()));
}

TEST_F(Transmit, AttenuationFollowsTheTemperature)
{
    struct Case {
        uint8_t t, t_ref;
        int16_t a, b;
        int8_t quarter_db;
    };
    const Case cases[] = {
        {77, 77, 1000, 1000, 0},
        {87, 77, 0, 16384, 10}, // 2.5 dB in quarter dB
        {67, 77, 0, 16384, -10},
        {12, 10, 16384, 0, 44}, // (144 - 100) * 16384 / 65536 * 4
        // More than the 8-bit step holds is clamped to its ends.
        {255, 0, 32767, 32767, 127},
        {255, 0, -32768, -32768, -128},
        {0, 255, 32767, 32767, -128},
        {255, 0, 0, 8224, 127}, // rounds to 128
        {255, 0, 0, -8224, -128},
    };
    // The result is in quarter dB and clamped to the int8 range.
    for (const Case &c : cases)
        EXPECT_EQ(c.quarter_db, sx1301ar_ad9361_temp2atten(c.t, c.t_ref, c.a, c.b))
            << int(c.t) << " " << int(c.t_ref) << " " << c.a << " " << c.b;
    // Step 1 (14 dBm) gets the 16384 slope. At temperature 87 this adds 10 quarter-dB to its
    // attenuation, as in the table's second row.
    brd_state[0].rf_chain[0].tx_lut.lut[1].ad9361_tcomp.coeff_b = 16384;
    brd_state[0].rf_chain[0].tx_lut.lut[1].ad9361_gain.atten = 355;
    // 355 + 10 = 365 is above the 359 ceiling, so the library clips it and warns. 359 needs the
    // high attenuation bit, 1, plus a low byte of 359 & 0xFF.
    run(87);
    sx1301ar_tx_pkt_t p = lora();
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, sx1301ar_send(0, &p));
    EXPECT_EQ("WARNING: TX gain 'atten' is out of range (365), clipping to 359\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_TX_LUT_AD_ATTEN_MSB));
    EXPECT_EQ(359 & 0xFF, sim_fpga_peek(0, BREG_TX_LUT_AD_ATTEN_8LSB));
    brd_state[0].rf_chain[0].tx_lut.lut[1].ad9361_gain.atten = 5;
    // At 67 the same slope subtracts 10, and 5 - 10 = -5 clips to 0.
    run(67);
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, sx1301ar_send(0, &p));
    EXPECT_EQ("WARNING: TX gain 'atten' is out of range (-5), clipping to 0\n", testing::internal::GetCapturedStdout());
}

TEST_F(Transmit, RefusedPackets)
{
    sx1301ar_tx_pkt_t p = lora();
    struct Case {
        const char *what;
        void (*spoil)(sx1301ar_tx_pkt_t &);
        sx1301ar_rcode_t code;
    };
    // Each case copies the good packet and spoils one field. Chain 1 exists but has tx_enable
    // cleared, and chain 2 lies outside the board's chains.
    const Case cases[] = {
        {"chain without transmitter", [](sx1301ar_tx_pkt_t &q) { q.rf_chain = 1; }, ERR_NO_TX_ENABLE},
        {"third chain", [](sx1301ar_tx_pkt_t &q) { q.rf_chain = 2; }, ERR_BAD_RFCHAIN_NB},
        {"coding rate", [](sx1301ar_tx_pkt_t &q) { q.coderate = CR_UNDEFINED; }, ERR_UNSPECIFIED},
        {"spreading factor range", [](sx1301ar_tx_pkt_t &q) { q.modrate = MR_SF7_8; }, ERR_UNSPECIFIED},
        {"bandwidth", [](sx1301ar_tx_pkt_t &q) { q.bandwidth = BW_62K5; }, ERR_UNSPECIFIED},
        {"modulation", [](sx1301ar_tx_pkt_t &q) { q.modulation = MOD_UNDEFINED; }, ERR_UNSPECIFIED},
        {"FSK without a bit rate", [](sx1301ar_tx_pkt_t &q) { q.modulation = MOD_FSK; q.modrate = MR_UNDEFINED; },
         ERR_UNSPECIFIED},
    };
    for (const Case &c : cases) {
        sx1301ar_tx_pkt_t q = p;
        c.spoil(q);
        sx1301ar_errno = ERR_NO_ERROR;
        EXPECT_EQ(-1, sx1301ar_send(0, &q)) << c.what;
        EXPECT_EQ(c.code, sx1301ar_errno) << c.what;
    }
    // None of the refused packets reached the trigger register.
    EXPECT_EQ(0u, sim_chip_tx_triggers(0, 0, nullptr));
    EXPECT_EQ(-1, sx1301ar_send(0, nullptr));
    EXPECT_EQ(ERR_NULL_POINTER, sx1301ar_errno);
    // A board not marked started refuses even a valid packet.
    brd_state[0].is_started = false;
    EXPECT_EQ(-1, sx1301ar_send(0, &p));
    EXPECT_EQ(ERR_BOARD_STATE, sx1301ar_errno);
}

TEST_F(Transmit, ScannerIsProgrammedFromTheConfiguration)
{
    set_lbt(true);
    // 868 MHz is the centre the channel offsets are taken from. The test expects -100 kHz for the
    // 868.1 MHz channel and -500 kHz for 868.5 MHz.
    ASSERT_EQ(0, sx1301ar_i_init_lbt(0, 868000000));
    // Three configured channels are written as 2, the count minus one.
    EXPECT_EQ(2, sim_fpga_peek(0, BREG_LBT_NB_CHANNEL));
    EXPECT_EQ(chip_if_freq2reg(-100000, nullptr), static_cast<int16_t>(sim_fpga_peek(0, BREG_LBT_CHANNEL_0_IF_FREQ)));
    EXPECT_EQ(chip_if_freq2reg(-500000, nullptr), static_cast<int16_t>(sim_fpga_peek(0, BREG_LBT_CHANNEL_2_IF_FREQ)));
    EXPECT_EQ(6, sim_fpga_peek(0, BREG_LBT_CHANNEL_TIME_MODE));
    EXPECT_EQ(0xFFFF, sim_fpga_peek(0, BREG_LBT_CHANNEL_ENABLE));
    EXPECT_EQ(-76, static_cast<int8_t>(sim_fpga_peek(0, BREG_LBT_RSSI_TARGET)));
    EXPECT_EQ(500, sim_fpga_peek(0, BREG_LBT_NB_READ_RSSI_TIME2));
    ASSERT_EQ(0, sx1301ar_i_start_lbt(0));
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_START_LBT));
    ASSERT_EQ(0, sx1301ar_i_stop_lbt(0));
    EXPECT_EQ(0, sim_fpga_peek(0, BREG_START_LBT));
}

TEST_F(Transmit, ListenBeforeTalkAcceptsAFreeChannelAndRefusesABusyOne)
{
    set_lbt(true);
    run();
    sx1301ar_tx_pkt_t p = lora();
    p.tx_mode = TX_TIMESTAMPED;
    p.count_us = kNow + 12000;
    // A timestamp 100 ms before the start of transmission means the channel has been free for that
    // long, which the library accepts.
    sim_set_lbt_timestamp(0, 0, p.count_us - 100000); // free for the last 100 ms
    ASSERT_EQ(0, sx1301ar_send(0, &p)) << sx1301ar_err_message(sx1301ar_errno);
    EXPECT_EQ(2, last_trigger());
    EXPECT_EQ(1u, sim_lbt_selections(0, 0));

    // Saved so that it can be shown afterwards that no refused attempt triggered a transmission.
    uint32_t triggers = sim_chip_tx_triggers(0, 0, nullptr);
    sim_set_lbt_timestamp(0, 0, 0); // busy
    EXPECT_EQ(-1, sx1301ar_send(0, &p));
    EXPECT_EQ(ERR_LBT_FORBIDDEN, sx1301ar_errno);
    // Free, but not for long enough: 4 s minus the air time.
    sim_set_lbt_timestamp(0, 0, p.count_us - 4000000);
    EXPECT_EQ(-1, sx1301ar_send(0, &p));
    EXPECT_EQ(triggers, sim_chip_tx_triggers(0, 0, nullptr));

    // 250 kHz at 868.4 MHz uses the 868.3 and 868.5 MHz scanner channels.
    p.freq_hz = 868400000;
    p.bandwidth = BW_250K;
    sim_set_lbt_timestamp(0, 1, p.count_us - 100000);
    sim_set_lbt_timestamp(0, 2, p.count_us - 200000);
    // The send passes only because both channels 1 and 2 report a free period, and each was
    // selected once.
    ASSERT_EQ(0, sx1301ar_send(0, &p));
    EXPECT_EQ(1u, sim_lbt_selections(0, 1));
    EXPECT_EQ(1u, sim_lbt_selections(0, 2));
}

TEST_F(Transmit, ListenBeforeTalkFindsA250kHzPairListedInEitherOrder)
{
    struct Case {
        const char *what;
        uint32_t first, second;
    };
    const Case cases[] = {{"ascending", 868300000, 868500000}, {"descending", 868500000, 868300000}};
    for (const Case &c : cases) {
        sx1301ar_lbt_cfg_t lbt = sx1301ar_init_lbt_cfg();
        lbt.enable = true;
        lbt.nb_channel = 3;
        // The last two channels are listed in the order given by the case, so the library must
        // find the pair covering 868.4 MHz in either order.
        const uint32_t freqs[3] = {868100000, c.first, c.second};
        for (int i = 0; i < 3; i++) {
            lbt.channels[i].freq_hz = freqs[i];
            lbt.channels[i].scan_time_us = 5000;
            lbt.channels[i].transmit_time_ms = 4000;
        }
        brd_state[0].is_started = false;
        ASSERT_EQ(0, sx1301ar_conf_lbt(0, &lbt));
        run();
        sx1301ar_tx_pkt_t p = lora();
        p.tx_mode = TX_TIMESTAMPED;
        p.count_us = kNow + 12000;
        p.freq_hz = 868400000;
        p.bandwidth = BW_250K;
        sim_set_lbt_timestamp(0, 1, p.count_us - 100000);
        sim_set_lbt_timestamp(0, 2, p.count_us - 200000);
        // The selection counts are taken before sending because each pass runs on the same board
        // state and the counters carry over.
        uint32_t first = sim_lbt_selections(0, 1), second = sim_lbt_selections(0, 2);
        ASSERT_EQ(0, sx1301ar_send(0, &p)) << c.what << ": " << sx1301ar_err_message(sx1301ar_errno);
        EXPECT_EQ(first + 1, sim_lbt_selections(0, 1)) << c.what;
        EXPECT_EQ(second + 1, sim_lbt_selections(0, 2)) << c.what;
        // Busy on one of the two: refused.
        sim_set_lbt_timestamp(0, 2, 0);
        EXPECT_EQ(-1, sx1301ar_send(0, &p)) << c.what;
        EXPECT_EQ(ERR_LBT_FORBIDDEN, sx1301ar_errno) << c.what;
    }
}

TEST_F(Transmit, ListenBeforeTalkRefusesWhatItCannotCheck)
{
    set_lbt(true);
    run();
    sim_set_lbt_timestamp(0, 0, kNow);
    sx1301ar_tx_pkt_t p = lora();
    // An immediate packet gives no known start time to check against, so it is refused.
    EXPECT_EQ(-1, sx1301ar_send(0, &p)); // immediate
    EXPECT_EQ(ERR_LBT_FORBIDDEN, sx1301ar_errno);
    p.tx_mode = TX_TIMESTAMPED;
    // Only 5000 µs ahead is too little time for the check, while the 12000 µs used elsewhere is
    // enough.
    p.count_us = kNow + 5000;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sx1301ar_send(0, &p));
    EXPECT_EQ("ERROR: too late for LBT check, rejecting TX request (sx1301_now=1000000, tx_start_time=1005000, "
              "diff=5000)\n",
              testing::internal::GetCapturedStdout());
    p.count_us = kNow + 12000;
    // No scanner channel covers 867.1 MHz, so nothing can vouch for it.
    p.freq_hz = 867100000; // no scanner channel
    EXPECT_EQ(-1, sx1301ar_send(0, &p));
    EXPECT_EQ(ERR_LBT_FORBIDDEN, sx1301ar_errno);
    p.freq_hz = 868100000;
    // FSK is refused on a scanned frequency too.
    p.modulation = MOD_FSK;
    p.modrate = static_cast<sx1301ar_modr_t>(50000);
    EXPECT_EQ(-1, sx1301ar_send(0, &p));
    EXPECT_EQ(ERR_LBT_FORBIDDEN, sx1301ar_errno);
    EXPECT_EQ(0u, sim_chip_tx_triggers(0, 0, nullptr));
}

} // namespace
