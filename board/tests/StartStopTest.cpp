// Board start and stop, and the run-time queries, against the simulated board.
#include "BoardFixture.h"

#include <limits>
#include <string>
#include <vector>

#include "sx1301ar_aux.h"
#include "sx1301ar_board.h"
#include "sorrel_tables.h"
#include "sx1301ar_hal.h"

namespace {

class StartStop : public SimulatedBoard {
protected:
    void SetUp() override
    {
        SimulatedBoard::SetUp();
        // Board state is zeroed so nothing from an earlier test, such as a started flag, carries
        // over.
        memset(brd_state, 0, sizeof brd_state);
        sx1301ar_lbt_cfg_t no_lbt = sx1301ar_init_lbt_cfg();
        // Both boards get a disabled LBT config, which the start path needs before it runs.
        ASSERT_EQ(0, sx1301ar_conf_lbt(0, &no_lbt));
        ASSERT_EQ(0, sx1301ar_conf_lbt(1, &no_lbt));
        configure(0, BRD_MASTER);
    }

    // Chips 0 and 1 at 867.5 MHz on different chains with the same channels.
    static void configure(uint8_t brd, sx1301ar_btype_t type)
    {
        // The radio is at 866.5 MHz. Only the master transmits, and only on chain 0.
        sx1301ar_board_cfg_t cfg = board_cfg(type, 866500000);
        cfg.rf_chain[0].rx_enable = true;
        cfg.rf_chain[1].rx_enable = true;
        cfg.rf_chain[0].tx_enable = type == BRD_MASTER;
        cfg.loramac_public = true;
        ASSERT_EQ(0, sx1301ar_conf_board(brd, &cfg));
        const uint32_t multi[8] = {866900000, 867150000, 867300000, 867500000,
                                   867700000, 867900000, 868100000, 868300000};
        for (uint8_t chip = 0; chip < 2; chip++) {
            sx1301ar_chip_cfg_t c = sx1301ar_init_chip_cfg();
            c.enable = true;
            c.freq_hz = 867500000;
            c.rf_chain = chip;
            ASSERT_EQ(0, sx1301ar_conf_chip(brd, chip, &c));
            for (uint8_t cx = 0; cx < 10; cx++) {
                sx1301ar_chan_cfg_t ch = sx1301ar_init_chan_cfg();
                ch.enable = true;
                // Channels 0 to 7 are the multi-SF list, channel 8 is the 250 kHz SF7 channel at
                // the chip's centre, and channel 9 is at 868.8 MHz.
                ch.freq_hz = cx < 8 ? multi[cx] : cx == 8 ? 867500000 : 868800000;
                if (cx == 8) {
                    ch.bandwidth = BW_250K;
                    ch.modrate = MR_SF7;
                }
                // Chip N's channels start at index N * 16, so chip 1 uses 16 to 25.
                ASSERT_EQ(0, sx1301ar_conf_chan(brd, static_cast<uint8_t>(chip * 16 + cx), &ch));
            }
        }
    }

    static int32_t chip_field(uint8_t brd, uint8_t chip, sx1301ar_creg_t idx)
    {
        int32_t value = 0;
        // A failed read is reported as a test failure, and 0 is then returned.
        EXPECT_EQ(0, sorrel_chip_r(brd, chip, idx, &value));
        return value;
    }

    static sx1301ar_bstat_t status(uint8_t brd)
    {
        sx1301ar_bstat_t s = BRD_STATUS_UNKNOWN;
        EXPECT_EQ(0, sx1301ar_brd_status(brd, &s));
        return s;
    }
};

TEST_F(StartStop, MasterStartsRunsAndStops)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, sx1301ar_start(1)) << sx1301ar_err_message(sx1301ar_errno);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char *line : {"Configuring radio...\n", "Configuring DSP...\n", "INFO: [BRD0] enabling chip 0\n",
                             "INFO: [BRD0] enabling chip 1\n",
                             "INFO: [BRD0] channel diversity table: { 1 1 1 1 1 1 1 1 1 1 }\n",
                             "--> board 0 started\n"})
        EXPECT_NE(std::string::npos, out.find(line)) << line;
    // Radio setup must be printed before DSP setup.
    EXPECT_LT(out.find("Configuring radio..."), out.find("Configuring DSP..."));
    EXPECT_EQ(BRD_STARTED, status(0));
    EXPECT_TRUE(brd_state[0].rf_diversity);
    EXPECT_EQ(61, brd_state[0].fpga_version);

    EXPECT_EQ(1, sim_fpga_peek(0, BREG_DSP_CFG_DIVERSITY_PARAM));
    EXPECT_EQ(3, sim_fpga_peek(0, BREG_ENABLE_SX1301_PATH));
    EXPECT_EQ(2, sim_fpga_peek(0, BREG_RF_PATH_SELECT));
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_SX1301_CLK_32M_EN));
    EXPECT_EQ(3, sim_fpga_peek(0, BREG_SX1301_CLK_HS_EN));
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_DSP_PLL_LOCKED));
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_DSP_CFG_SYNC_WORD));
    EXPECT_EQ(2, sim_fpga_peek(0, BREG_DSP_CFG_SPARE)); // main_tmst_version 1
    EXPECT_EQ(1, sim_fpga_peek(0, BREG_TX_EN));
    // Chip IF: 866.5 - 867.5 MHz = -512 steps; base 867 MHz; 867.15 MHz is 15 steps of 10 kHz above.
    EXPECT_EQ(-512, static_cast<int16_t>(sim_fpga_peek(0, BREG_IF_FREQ_0)));
    EXPECT_EQ(867, sim_fpga_peek(0, BREG_SX1301_0_FREQ_BASE));
    EXPECT_EQ(15, sim_fpga_peek(0, BREG_SX1301_0_CH1_FREQ_OFFSET));
    // Chip 1 also uses base 867 MHz: 866.9 - 867.0 = -100 kHz, which is -10 steps.
    EXPECT_EQ(static_cast<int16_t>(-10), static_cast<int16_t>(sim_fpga_peek(0, BREG_SX1301_1_CH0_FREQ_OFFSET)));
    // The expected channel IFs are the chip frequency minus the channel frequency, passed through
    // the same conversion the unit uses: +600 kHz for chip 0 channel 0, and -1.3 MHz for chip 1
    // channel 9.
    EXPECT_EQ(chan_if_freq2reg(867500000 - 866900000, nullptr), chip_field(0, 0, CREG_IF_FREQ_0));
    EXPECT_EQ(chan_if_freq2reg(867500000 - 868800000, nullptr), chip_field(0, 1, CREG_IF_FREQ_9));
    // Drift values for 866.5 MHz: 9 and 37.
    EXPECT_EQ(9, chip_field(0, 0, CREG_FREQ_TO_TIME_DRIFT));
    EXPECT_EQ(37, chip_field(0, 1, CREG_MBWSSF_FREQ_TO_TIME_DRIFT));
    EXPECT_EQ(30, chip_field(0, 1, CREG_CORR3_DETECT_EN));
    EXPECT_EQ(1, chip_field(0, 0, CREG_MBWSSF_MODEM_BW)); // 250 kHz
    EXPECT_EQ(7, chip_field(0, 0, CREG_MBWSSF_RATE_SF));
    EXPECT_EQ(500, chip_field(0, 0, CREG_FSK_BR_RATIO));  // 32 MHz / 64 kbit/s
    EXPECT_EQ(1494, chip_field(0, 0, CREG_TX_START_DELAY));
    EXPECT_EQ(3, chip_field(0, 0, CREG_TX_FRAME_SYNCH_PEAK1_POS));
    EXPECT_EQ(1, chip_field(0, 0, CREG_GPS_EN));

    uint8_t code = 0;
    int16_t celsius = 0;
    ASSERT_EQ(0, sx1301ar_get_temperature(0, &code, &celsius));
    // Code 77 is the formula's reference point, so it gives exactly 22 degrees.
    EXPECT_EQ(77, code);
    EXPECT_EQ(22, celsius);
    sx1301ar_tstat_t tx = TX_STATUS_UNKNOWN;
    ASSERT_EQ(0, sx1301ar_tx_status(0, &tx));
    EXPECT_EQ(TX_FREE, tx);

    testing::internal::CaptureStdout();
    // Starting an already started board fails with ERR_BOARD_STATE; its output is captured and
    // discarded.
    EXPECT_EQ(-1, sx1301ar_start(1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ERR_BOARD_STATE, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_conf_board(0, nullptr));

    uint32_t resets = sim_fpga_soft_resets(0);
    ASSERT_EQ(0, sx1301ar_stop(1));
    EXPECT_EQ(BRD_STOPPED, status(0));
    // Stopping performs exactly one more FPGA soft reset, after which the transmitter reports
    // TX_OFF.
    EXPECT_EQ(resets + 1, sim_fpga_soft_resets(0));
    ASSERT_EQ(0, sx1301ar_tx_status(0, &tx));
    EXPECT_EQ(TX_OFF, tx);
    // A second stop is refused because the board is no longer started.
    EXPECT_EQ(-1, sx1301ar_stop(1));
    EXPECT_EQ(ERR_BOARD_STATE, sx1301ar_errno);
}

// A register write of the log, with the SX1301 page it landed on.
struct LoggedWrite {
    uint8_t header;
    int8_t page;
    uint16_t address;
};

// The writes of the simulated board's log; a write to address 0 of a chip sets its page.
std::vector<LoggedWrite> logged_writes()
{
    std::vector<LoggedWrite> writes;
    // One cached page per header, starting at 0 as after a reset. A write to chip address 0 sets
    // it from the low two bits of the data. Each write is recorded with the page in force before
    // it, so a switch write carries the old page.
    int8_t page[16] = {0};
    for (uint32_t i = 0; i < sim_log_count(); i++) {
        const sim_access_t *a = sim_log_at(i);
        if (!a->write)
            continue;
        // Headers 2 and 14 are the FPGA ones, matching the two-byte address framing.
        bool chip = a->header != 2 && a->header != 14;
        writes.push_back({a->header, chip ? page[a->header & 15] : int8_t(-1), a->address});
        if (chip && a->address == 0)
            page[a->header & 15] = static_cast<int8_t>(a->data[0] & 3);
    }
    return writes;
}

constexpr size_t kAbsent = std::numeric_limits<size_t>::max();

// Index of the first write at or after `from` to chip `chip` of the master's field `idx`.
size_t chip_write(const std::vector<LoggedWrite> &writes, uint8_t chip, sx1301ar_creg_t idx, size_t from)
{
    // A page below zero matches writes on any page. Chip headers equal the chip number on the
    // master board.
    const reg &r = creg[idx];
    for (size_t i = from; i < writes.size(); i++)
        if (writes[i].header == chip && writes[i].address == r.addr && (r.page < 0 || writes[i].page == r.page))
            return i;
    return kAbsent;
}

// Index of the first write at or after `from` to the master FPGA's field `idx`.
size_t fpga_write(const std::vector<LoggedWrite> &writes, sx1301ar_breg_t idx, size_t from)
{
    uint16_t address = 0xFFFF;
    // The table ends at the BREG_ row. If idx is not found, the address stays 0xFFFF and no write
    // matches.
    for (const brd_reg *row = breg_master; row->breg_idx != BREG_; row++)
        if (row->breg_idx == idx)
            address = row->breg.addr;
    for (size_t i = from; i < writes.size(); i++)
        if (writes[i].header == 2 && writes[i].address == address)
            return i;
    // kAbsent is the largest size_t, so a missing step also fails the ordering check against the
    // step after it.
    return kAbsent;
}

TEST_F(StartStop, EachChipIsSetUpStepByStep)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, sx1301ar_start(1)) << sx1301ar_err_message(sx1301ar_errno);
    testing::internal::GetCapturedStdout();
    const std::vector<LoggedWrite> writes = logged_writes();
    const sx1301ar_breg_t chip_if[2] = {BREG_IF_FREQ_0, BREG_IF_FREQ_1};
    const sx1301ar_breg_t base[2] = {BREG_SX1301_0_FREQ_BASE, BREG_SX1301_1_FREQ_BASE};
    const sx1301ar_breg_t last_offset[2] = {BREG_SX1301_0_CH7_FREQ_OFFSET, BREG_SX1301_1_CH7_FREQ_OFFSET};
    for (uint8_t chip = 0; chip < 2; chip++) {
        // Each chip's sequence is anchored at its FPGA IF write, and every later step is searched
        // from there.
        size_t start = fpga_write(writes, chip_if[chip], 0);
        ASSERT_NE(kAbsent, start) << int(chip);
        // Chip IF; chip registers; sync word and drift; channel IFs; base
        // frequency and offsets; modems.
        const struct {
            const char *what;
            size_t at;
        } steps[] = {
            {"chip IF", start},
            {"first chip register", chip_write(writes, chip, CREG_RX_EDGE_SELECT, start)},
            {"last chip register", chip_write(writes, chip, CREG_FSK_PATTERN_TIMEOUT_CFG, start)},
            {"sync word", chip_write(writes, chip, CREG_FRAME_SYNCH_PEAK1_POS, start)},
            {"drift", chip_write(writes, chip, CREG_FREQ_TO_TIME_DRIFT, start)},
            {"single-SF drift", chip_write(writes, chip, CREG_MBWSSF_FREQ_TO_TIME_DRIFT, start)},
            {"first channel IF", chip_write(writes, chip, CREG_IF_FREQ_0, start)},
            {"last channel IF", chip_write(writes, chip, CREG_IF_FREQ_9, start)},
            {"base frequency", fpga_write(writes, base[chip], start)},
            {"last channel offset", fpga_write(writes, last_offset[chip], start)},
            {"modems", chip_write(writes, chip, CREG_CORR0_DETECT_EN, start)},
        };
        // The loop starts at 1 so each step is compared with the one before it. The first step's
        // presence is already checked by the ASSERT above.
        for (size_t i = 1; i < sizeof steps / sizeof steps[0]; i++) {
            EXPECT_NE(kAbsent, steps[i].at) << int(chip) << " " << steps[i].what;
            EXPECT_LT(steps[i - 1].at, steps[i].at) << int(chip) << ": " << steps[i - 1].what << " before "
                                                    << steps[i].what;
        }
    }
    ASSERT_EQ(0, sx1301ar_stop(1));
}

TEST_F(StartStop, MasterAndSlaveStartTogether)
{
    configure(1, BRD_SLAVE);
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, sx1301ar_start(2)) << sx1301ar_err_message(sx1301ar_errno);
    std::string out = testing::internal::GetCapturedStdout();
    // The slave board's started line is printed before the master's.
    EXPECT_LT(out.find("--> board 1 started"), out.find("--> board 0 started"));
    EXPECT_EQ(BRD_STARTED, status(0));
    EXPECT_EQ(BRD_STARTED, status(1));
    EXPECT_EQ(8, brd_state[1].fpga_version);
    EXPECT_EQ(3, sim_fpga_peek(1, BREG_ENABLE_SX1301_PATH));
    EXPECT_EQ(0, sim_fpga_peek(1, BREG_DSP_CFG_DIVERSITY_PARAM)); // diversity is the master's
    // Points the AGC RAM debug address at 32 and reads 13 back on the slave's chip 1, the value
    // the AGC version check expects.
    EXPECT_EQ(13, [] {
        int32_t v = 0;
        sorrel_chip_w(1, 1, CREG_DBG_AGC_MCU_RAM_ADDR, 32);
        sorrel_chip_r(1, 1, CREG_DBG_AGC_MCU_RAM_DATA, &v);
        return v;
    }());
    ASSERT_EQ(0, sx1301ar_stop(2));
    EXPECT_EQ(BRD_STOPPED, status(1));
}

TEST_F(StartStop, BoardCountsAndStates)
{
    // Only 1 or 2 boards can be started, so 0 and 3 are refused.
    EXPECT_EQ(-1, sx1301ar_start(0));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_start(3));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_stop(1));
    EXPECT_EQ(ERR_BOARD_STATE, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_brd_status(0, nullptr));
    EXPECT_EQ(ERR_NULL_POINTER, sx1301ar_errno);
    // The board number is checked before the pointer, so board 2 reports ERR_BAD_BOARD_NB even
    // with a null pointer.
    EXPECT_EQ(-1, sx1301ar_brd_status(2, nullptr));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
}

TEST_F(StartStop, TransmitStatusAndTemperatureOfARunningBoard)
{
    // Marking the board started without running start lets the queries read poked simulator values
    // directly.
    brd_state[0].is_started = true;
    struct Case {
        int32_t raw;
        sx1301ar_tstat_t status;
    };
    const Case cases[] = {{0x30, TX_EMITTING}, {0x50, TX_EMITTING}, {0x10, TX_SCHEDULED}, {0x80, TX_FREE}, {0x00, TX_FREE}};
    for (const Case &c : cases) {
        sim_chip_poke(0, 0, CREG_TX_STATUS, c.raw);
        sx1301ar_tstat_t status = TX_STATUS_UNKNOWN;
        ASSERT_EQ(0, sx1301ar_tx_status(0, &status));
        EXPECT_EQ(c.status, status) << c.raw;
    }
    EXPECT_EQ(-1, sx1301ar_tx_status(0, nullptr));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    // With chain 0's transmitter disabled, the query refuses with ERR_NO_TX_ENABLE.
    brd_state[0].rf_chain[0].tx_enable = false;
    sx1301ar_tstat_t status;
    EXPECT_EQ(-1, sx1301ar_tx_status(0, &status));
    EXPECT_EQ(ERR_NO_TX_ENABLE, sx1301ar_errno);

    // Celsius = (code - 77) * 909 / 1024 + 22, rounded.
    const struct {
        uint8_t code;
        int16_t celsius;
    } temperatures[] = {{77, 22}, {87, 31}, {67, 13}, {0, -46}};
    for (const auto &t : temperatures) {
        sim_chip_set_agc_ram(0, 0, 33, t.code);
        uint8_t code = 0;
        int16_t celsius = 0;
        ASSERT_EQ(0, sx1301ar_get_temperature(0, &code, &celsius));
        EXPECT_EQ(t.code, code);
        EXPECT_EQ(t.celsius, celsius) << int(t.code);
    }
    brd_state[0].is_started = false;
}

TEST_F(StartStop, StopGivesUpOnATransmitterThatNeverFrees)
{
    brd_state[0].is_started = true;
    // 0x30 reads as emitting, so stop waits for a free transmitter that never comes.
    sim_chip_poke(0, 0, CREG_TX_STATUS, 0x30);
    EXPECT_EQ(-1, sx1301ar_stop(1));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    // After giving up, TX_TRIG_ALL reads 0 on chip 0.
    EXPECT_EQ(0, chip_field(0, 0, CREG_TX_TRIG_ALL));
    brd_state[0].is_started = false;
}

struct StartFault {
    const char *what;
    void (*inject)();
    sx1301ar_rcode_t code;
    // When set, this text must appear in the captured output.
    const char *line = nullptr; // printed on the way
};

class StartFailure : public StartStop, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFailure, EndsWithItsCodeAndTheBoardStopped)
{
    // The fault is injected after SetUp has configured the master, so it only affects the start
    // itself.
    GetParam().inject();
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, sx1301ar_start(1));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetParam().code, sx1301ar_errno) << sx1301ar_err_message(sx1301ar_errno) << "\n" << out;
    EXPECT_EQ(BRD_STOPPED, status(0));
    // A failed start must not print the started line, and it must leave the board stopped.
    EXPECT_EQ(std::string::npos, out.find("--> board 0 started"));
    if (GetParam().line != nullptr) {
        EXPECT_NE(std::string::npos, out.find(GetParam().line)) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailure,
    ::testing::Values(
        StartFault{"FpgaVersion", [] { sim_faults.fpga_version[0] = 60; }, ERR_FPGA_VERSION},
        StartFault{"ChipVersion", [] { sim_faults.chip_version = 0; }, ERR_CHIP_VZERO},
        StartFault{"BridgeSelectWrite", [] { sim_faults.fail_access_at = 7; }, ERR_READ_SPI},
        StartFault{"Transceiver", [] { sim_faults.ad9361_product_id = 0; }, ERR_AD9361_VERSION},
        StartFault{"FpgaPll", [] { sim_faults.fpga_pll_unlocked = true; }, ERR_FPGA_PLL},
        StartFault{"FirmwareReadBack", [] { sim_faults.prom_corrupt = true; }, ERR_UNSPECIFIED,
                   "ERROR: Failed to load fw 1 on chip 0\n"},
        StartFault{"DspPll", [] { sim_faults.dsp_pll_unlocked = true; }, ERR_FPGA_DSP_PLL},
        StartFault{"AgcVersion", [] { sim_faults.agc_version = 12; }, ERR_AGC_VERSION,
                   "INFO: [BRD0][CHIP0] AGC firmware version: 12 (expecting 13)\n"},
        StartFault{"ArbiterVersion", [] { sim_faults.arb_version = 2; }, ERR_ARB_VERSION},
        StartFault{"ScanTime",
                   [] {
                       sx1301ar_lbt_cfg_t lbt = sx1301ar_init_lbt_cfg();
                       lbt.enable = true;
                       lbt.nb_channel = 1;
                       lbt.channels[0].freq_hz = 867100000;
                       lbt.channels[0].scan_time_us = 1000;
                       sx1301ar_conf_lbt(0, &lbt);
                   },
                   ERR_LBT_SCAN_TIME, "ERROR: LBT scan time 1000 is not supported (channel 0)\n"}),
    [](const ::testing::TestParamInfo<StartFault> &info) { return std::string(info.param.what); });

} // namespace
