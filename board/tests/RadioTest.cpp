// AD9361 bring-up end to end against the simulated transceiver.
#include "BoardFixture.h"

#include <chrono>

#include "sx1301ar_radio.h"

namespace {

// Fixture whose start() brings up the board 0 transceiver at 866.5 MHz with a chosen receive
// bandwidth, 7 MHz by default.
class Radio : public SimulatedBoard {
protected:
    int start(uint32_t rx_bw_hz = 7000000)
    {
        return ad9361_start(0, 866500000, rx_bw_hz, 3, 1, false);
    }

    static uint8_t field(sx1301ar_rreg_t idx)
    {
        // A failed register read is recorded as a test failure and returns 0, so the caller's
        // comparison also fails.
        uint8_t value = 0;
        EXPECT_EQ(0, sx1301ar_ad9361_r(0, idx, &value));
        return value;
    }
};

TEST_F(Radio, BringsTheTransceiverUpInFdd)
{
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(0, start()) << sx1301ar_err_message(sx1301ar_errno);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Bring-up takes at least 1.03 seconds of wall-clock time.
    EXPECT_GE(seconds, 1.03);

    // The state machine ends in state 10.
    EXPECT_EQ(10, field(RREG_STATE__ENSM_STATE));
    // Receive LO for 866.5 MHz: n_int 108, n_frac 2621435 (0x27FFFB).
    EXPECT_EQ(0xFB, field(RREG_RX_FRACT_BYTE_0));
    EXPECT_EQ(0xFF, field(RREG_RX_FRACT_BYTE_1));
    EXPECT_EQ(0x27, field(RREG_RX_FRACT_BYTE_2__SYNTH_FRACT_WORD));
    EXPECT_EQ(108, field(RREG_RX_INTEGER_BYTE_0));
    EXPECT_EQ(0, field(RREG_RX_INTEGER_BYTE_1__SYNTH_INTEGER_WORD));
    EXPECT_EQ(112, field(RREG_TX_INTEGER_BYTE_0));
    // The transmit synthesizer got the receive block's settings.
    EXPECT_EQ(130, sim_ad9361_byte(0x23E + 0x40));
    EXPECT_EQ(sim_ad9361_byte(0x23A), sim_ad9361_byte(0x27A));
    EXPECT_EQ(0, field(RREG_ENSM_CONFIG_2__DUAL_SYNTH_MODE));
    // 7 MHz: B 3500 kHz.
    EXPECT_EQ(24, field(RREG_RX_BBF_TUNE_DIVIDE));
    EXPECT_EQ(3, field(RREG_RX_BBBW_MHZ__RX_TUNE_BBBW_MHZ));
    EXPECT_EQ(64, field(RREG_RX_BBBW_KHZ__RX_TUNE_BBBW_KHZ));
    EXPECT_EQ(3, field(RREG_RX_TIA_CONFIG__TIA_SEL_CC));
    // C3 660 fF and R 54900 Ω from the tune: CTIA 5797 fF.
    EXPECT_EQ(17, field(RREG_TIA1_C_MSB));
    EXPECT_EQ(17, field(RREG_TIA2_C_MSB));
    EXPECT_EQ(0, field(RREG_TIA1_C_LSB));
    // Every register from 0x200 to 0x227 is written exactly once.
    for (uint16_t address = 0x200; address <= 0x227; address++)
        EXPECT_EQ(1u, sim_ad9361_writes(address)) << address;
    // Both receivers hold the two gain rows.
    for (uint8_t rx = 0; rx < 2; rx++) {
        uint8_t row[3];
        sim_ad9361_gain_row(rx, 1, row);
        EXPECT_EQ((3 << 5) | 7, row[0]);
        EXPECT_EQ((1 << 5) | 16, row[1]);
        EXPECT_EQ(1 << 5, row[2]);
    }
    // Both receive FIR banks hold the 7 MHz table, and the transmit bank holds the transmit table.
    const int16_t *rx_taps = ad9361_rx_fir_coefficients(7000000);
    const int16_t *tx_taps = ad9361_tx_fir_coefficients();
    for (uint8_t i = 0; i < SX1301AR_FIR_TAPS; i++) {
        EXPECT_EQ(rx_taps[i], sim_ad9361_rx_tap(0, i));
        EXPECT_EQ(rx_taps[i], sim_ad9361_rx_tap(1, i));
        EXPECT_EQ(tx_taps[i], sim_ad9361_tx_tap(1, i));
    }
    int32_t locked = 0;
    // The FPGA PLL reports lock at the end of bring-up.
    ASSERT_EQ(0, sorrel_brd_r(0, BREG_PLL_LOCKED, &locked));
    EXPECT_EQ(1, locked);
}

TEST_F(Radio, NarrowBandSelectsTheLargestTiaCapacitor)
{
    // The transmit filter calibration hangs, so the run ends right after the TIA set-up.
    sim_faults.stuck_calibrations = 0x40;
    // With 4 MHz the half bandwidth is 2000 kHz. The divider is 1024000000 / (2000 × 12691) + 1 =
    // 40 + 1 = 41, using integer division.
    EXPECT_EQ(-1, start(4000000));
    EXPECT_EQ(ERR_AD9361_TXFILT_CAL, sx1301ar_errno);
    EXPECT_EQ(7, field(RREG_RX_TIA_CONFIG__TIA_SEL_CC));
    EXPECT_EQ(2, field(RREG_RX_BBBW_MHZ__RX_TUNE_BBBW_MHZ));
    EXPECT_EQ(0, field(RREG_RX_BBBW_KHZ__RX_TUNE_BBBW_KHZ));
    EXPECT_EQ(1024000000 / (2000 * 12691) + 1, field(RREG_RX_BBF_TUNE_DIVIDE));
}

TEST_F(Radio, WrongProductStopsBeforeAnythingElseIsTouched)
{
    // An unexpected product ID ends the start with ERR_AD9361_VERSION.
    sim_faults.ad9361_product_id = 11;
    EXPECT_EQ(-1, start());
    EXPECT_EQ(ERR_AD9361_VERSION, sx1301ar_errno);
    // No register from 1 to 0x3FF is written after the product ID check fails.
    for (uint16_t address = 1; address < 0x400; address++)
        ASSERT_EQ(0u, sim_ad9361_writes(address)) << address;
}

// A named fault: its injector sets simulator faults before start(), and code is the error start()
// must leave.
struct Fault {
    const char *what;
    void (*inject)();
    sx1301ar_rcode_t code;
};

class RadioFault : public Radio, public ::testing::WithParamInterface<Fault> {};

TEST_P(RadioFault, EndsWithItsCode)
{
    GetParam().inject();
    EXPECT_EQ(-1, start());
    EXPECT_EQ(GetParam().code, sx1301ar_errno) << sx1301ar_err_message(sx1301ar_errno);
}

// Each case is named after its what field. A stuck bridge and callbacks failing from the first
// access both surface as the version error. Failures from access 300 on first surface at the BBPLL
// lock.
INSTANTIATE_TEST_SUITE_P(
    Faults, RadioFault,
    ::testing::Values(
        Fault{"BbpllUnlocked", [] { sim_faults.bbpll_unlocked = true; }, ERR_AD9361_BBPLL_LOCK},
        Fault{"NoAlert", [] { sim_faults.alert_refused = true; }, ERR_AD9361_ALERT},
        Fault{"ChargePump", [] { sim_faults.cp_cal_invalid = true; }, ERR_AD9361_PLL_CAL},
        Fault{"RxPll", [] { sim_faults.rx_pll_unlocked = true; }, ERR_AD9361_RXPLL_LOCK},
        Fault{"TxPll", [] { sim_faults.tx_pll_unlocked = true; }, ERR_AD9361_TXPLL_LOCK},
        Fault{"RxFilterNeverEnds", [] { sim_faults.stuck_calibrations = 0x80; }, ERR_AD9361_RXFILT_CAL},
        Fault{"GainTable", [] { sim_faults.gain_table_corrupt = true; }, ERR_AD9361_GAIN_TABLE},
        Fault{"RxFir", [] { sim_faults.rx_fir_corrupt = true; }, ERR_AD9361_RX_FIR},
        Fault{"TxFir", [] { sim_faults.tx_fir_corrupt = true; }, ERR_AD9361_TX_FIR},
        Fault{"BbDcNeverEnds", [] { sim_faults.stuck_calibrations = 0x01; }, ERR_AD9361_BBDC_CAL},
        Fault{"RfDcNeverEnds", [] { sim_faults.stuck_calibrations = 0x02; }, ERR_AD9361_RFDC_CAL},
        Fault{"FpgaPll", [] { sim_faults.fpga_pll_unlocked = true; }, ERR_FPGA_PLL},
        Fault{"NoFdd", [] { sim_faults.fdd_refused = true; }, ERR_AD9361_TDD},
        Fault{"BridgeStuck", [] { sim_faults.bridge_stuck = true; }, ERR_AD9361_VERSION},
        Fault{"CallbacksFailFromTheStart", [] { sim_faults.fail_all_from = 0; }, ERR_AD9361_VERSION},
        Fault{"CallbacksFailMidway", [] { sim_faults.fail_all_from = 300; }, ERR_AD9361_BBPLL_LOCK}),
    [](const ::testing::TestParamInfo<Fault> &info) { return std::string(info.param.what); });

TEST(FirTables, LowPassDesignsOfTheStatedShape)
{
    struct Case {
        uint32_t bw;
        int16_t peak;
    };
    // Each listed bandwidth has its own receive table and expected centre tap. 7 MHz and 8 MHz
    // share a peak.
    const Case cases[] = {{4000000, 4352}, {7000000, 7424}, {8000000, 7424}, {13000000, 13568}};
    for (const Case &c : cases) {
        const int16_t *taps = ad9361_rx_fir_coefficients(c.bw);
        ASSERT_NE(nullptr, taps);
        int32_t sum = 0;
        for (int i = 0; i < SX1301AR_FIR_TAPS; i++) {
            sum += taps[i];
            // No tap exceeds the centre tap at index 64.
            EXPECT_LE(taps[i], taps[64]);
        }
        for (int k = 1; k < SX1301AR_FIR_TAPS; k++)
            EXPECT_EQ(taps[k], taps[128 - k]) << k;
        EXPECT_EQ(0, taps[0]);
        EXPECT_EQ(c.peak, taps[64]);
        // The taps sum to about 32768, within 16.
        EXPECT_NEAR(32768, sum, 16);
    }
    const int16_t *tx = ad9361_tx_fir_coefficients();
    int32_t sum = 0;
    for (int i = 0; i < SX1301AR_FIR_TAPS; i++)
        sum += tx[i];
    // The transmit table sums to exactly 43690 and has 1024 at its centre.
    EXPECT_EQ(43690, sum);
    EXPECT_EQ(1024, tx[64]);
    // 5 MHz has no table and returns nullptr.
    EXPECT_EQ(nullptr, ad9361_rx_fir_coefficients(5000000));
    // 7 MHz and 8 MHz return identical coefficients.
    for (int i = 0; i < 128; i++)
        EXPECT_EQ(ad9361_rx_fir_coefficients(7000000)[i], ad9361_rx_fir_coefficients(8000000)[i]);
}

} // namespace
