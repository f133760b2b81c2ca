// Named registers, paging and the AD9361 bridge against the simulated board.
#include "BoardFixture.h"

namespace {

using RegisterLayer = SimulatedBoard;

// Each bad argument on its own makes setup return -1 with its own code. Board 2 is past the two
// boards the tests use, an unknown type is refused, and a null read callback is refused even when
// the write callback is given.
TEST_F(RegisterLayer, SetupRefusesBadBoardTypeAndCallbacks)
{
    EXPECT_EQ(-1, sorrel_setup(2, BRD_MASTER, sim_spi_read, sim_spi_write));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
    EXPECT_EQ(-1, sorrel_setup(0, BRD_TYPE_UNKNOWN, sim_spi_read, sim_spi_write));
    EXPECT_EQ(ERR_BAD_BOARD_TYPE, sx1301ar_errno);
    EXPECT_EQ(-1, sorrel_setup(0, BRD_MASTER, nullptr, sim_spi_write));
    EXPECT_EQ(ERR_NULL_POINTER, sx1301ar_errno);
}

TEST_F(RegisterLayer, RegistersOutsideTheBoardsListAreRefused)
{
    struct Case {
        uint8_t brd;
        int idx;
    };
    // Besides named registers that belong only to the other board type, the list has raw indices
    // 323, 324 and -1 cast into the enum, so both ends of the index range are checked.
    const Case cases[] = {{0, BREG_DSP_3_FIFO_RD_DATA}, {1, BREG_AD9361_SPI_SEL}, {1, BREG_START_LBT},
                          {0, BREG_SX1301_2_FREQ_BASE}, {0, 323}, {0, 324}, {0, -1}};
    for (const Case &c : cases) {
        int32_t value = 0;
        // The error is cleared before each case, so a code left over from the previous case cannot
        // make the check pass.
        sx1301ar_errno = ERR_NO_ERROR;
        EXPECT_EQ(-1, sorrel_brd_r(c.brd, static_cast<sx1301ar_breg_t>(c.idx), &value)) << c.idx;
        EXPECT_EQ(ERR_BAD_BOARD_REG, sx1301ar_errno) << c.idx;
    }
    // No bus access is logged at all, so every refusal happens before anything is sent to the
    // board.
    EXPECT_EQ(0u, sim_log_count());
}

// Read-only fields are refused with ERR_UNSPECIFIED, both for single-field writes and for burst
// writes, and none of the three calls reaches the bus.
TEST_F(RegisterLayer, ReadOnlyFieldsAreNotWritten)
{
    EXPECT_EQ(-1, sorrel_brd_w(0, BREG_VERSION, 1));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    EXPECT_EQ(-1, sorrel_chip_w(0, 0, CREG_VERSION, 1));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    uint8_t byte = 0;
    EXPECT_EQ(-1, sorrel_brd_wb(0, BREG_DSP_1_FIFO_RD_DATA, &byte, 1));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    EXPECT_EQ(0u, sim_log_count());
}

// The checks run in argument order: board number, then chip number (6 is refused), then field
// index (326 is refused), then the null result pointer. Each one reports its own code.
TEST_F(RegisterLayer, ChipAccessChecks)
{
    int32_t value = 0;
    EXPECT_EQ(-1, sorrel_chip_r(2, 0, CREG_VERSION, &value));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
    EXPECT_EQ(-1, sorrel_chip_r(0, 6, CREG_VERSION, &value));
    EXPECT_EQ(ERR_BAD_CHIP_NB, sx1301ar_errno);
    EXPECT_EQ(-1, sorrel_chip_r(0, 0, static_cast<sx1301ar_creg_t>(326), &value));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    EXPECT_EQ(-1, sorrel_chip_r(0, 0, CREG_VERSION, nullptr));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
}

TEST_F(RegisterLayer, SignedMultiByteFieldIsSignExtendedFromItsTopBit)
{
    // The register holds the 13-bit pattern of its reset value, -384.
    ASSERT_EQ(0x80, sim_fpga_byte(0, 0x0080));
    // Little-endian: address 0x0080 holds the low byte and 0x0081 the high byte, giving 0x1E80.
    // Bit 12 is set, so the read value is 0x1E80 - 0x2000 = -384.
    ASSERT_EQ(0x1E, sim_fpga_byte(0, 0x0081));
    int32_t value = 0;
    ASSERT_EQ(0, sorrel_brd_r(0, BREG_IF_FREQ_0, &value));
    EXPECT_EQ(-384, value);
    ASSERT_EQ(0, sorrel_brd_w(0, BREG_IF_FREQ_0, -128));
    ASSERT_EQ(0, sorrel_brd_r(0, BREG_IF_FREQ_0, &value));
    EXPECT_EQ(-128, value);
    // The same sign rule holds for the chip's IF field: -4096 survives a write and a read on chip
    // 1.
    ASSERT_EQ(0, sorrel_chip_w(0, 1, CREG_IF_FREQ_0, -4096));
    ASSERT_EQ(0, sorrel_chip_r(0, 1, CREG_IF_FREQ_0, &value));
    EXPECT_EQ(-4096, value);
}

TEST_F(RegisterLayer, BitFieldWriteKeepsTheOtherBitsOfItsByte)
{
    // PLL_RESET, PLL_LOCKED, DSP_PLL_RESET and DSP_PLL_LOCKED share one byte.
    ASSERT_EQ(0x05, sim_fpga_byte(0, 0x0185));
    ASSERT_EQ(0, sorrel_brd_w(0, BREG_PLL_RESET, 0));
    EXPECT_EQ(0x06, sim_fpga_byte(0, 0x0185)); // reset released, PLL locked
    int32_t locked = 0;
    ASSERT_EQ(0, sorrel_brd_r(0, BREG_PLL_LOCKED, &locked));
    EXPECT_EQ(1, locked);
    // DSP_PLL_RESET still reads 1 because the write above changed only its own bit. It left bit 2
    // of 0x05 in place, which is why the byte becomes 0x06 and not 0x02.
    ASSERT_EQ(0, sorrel_brd_r(0, BREG_DSP_PLL_RESET, &locked));
    EXPECT_EQ(1, locked);
}

// Page switches show up as writes to chip address 0x00. Four accesses that leave the page alone
// cost one switch. After sorrel_reset the cached page is forgotten, so the next access switches
// again.
TEST_F(RegisterLayer, PageSwitchOnlyWhenThePageChangesAndAfterReset)
{
    int32_t value = 0;
    ASSERT_EQ(0, sorrel_chip_r(0, 0, CREG_TX_STATUS, &value));
    ASSERT_EQ(0, sorrel_chip_w(0, 0, CREG_TX_TRIG_ALL, 0));
    ASSERT_EQ(0, sorrel_chip_r(0, 0, CREG_CHIP_ID, &value));
    ASSERT_EQ(0, sorrel_chip_r(0, 0, CREG_TX_STATUS, &value));
    EXPECT_EQ(1u, count_accesses(0, 0x00, true));
    ASSERT_EQ(0, sorrel_reset(0));
    ASSERT_EQ(0, sorrel_chip_r(0, 0, CREG_TX_STATUS, &value));
    EXPECT_EQ(2u, count_accesses(0, 0x00, true));
    // The chips of a slave board are addressed from header 8.
    ASSERT_EQ(0, sorrel_chip_r(1, 3, CREG_TX_STATUS, &value));
    // Header 8 + chip 3 = 11 on board 1.
    EXPECT_EQ(1u, count_accesses(11, 0x00, true));
}

TEST_F(RegisterLayer, FailedPageSwitchAbandonsTheAccess)
{
    // fail_access_at counts accesses from 0, so the very first access fails, and that access is
    // the page write.
    sim_faults.fail_access_at = 0;
    int32_t value = 0;
    EXPECT_EQ(-1, sorrel_chip_r(0, 0, CREG_TX_STATUS, &value));
    EXPECT_EQ(ERR_WRITE_SPI, sx1301ar_errno);
    EXPECT_EQ(1u, sim_log_count());
    // The cached page is unchanged, so the next access switches again.
    ASSERT_EQ(0, sorrel_chip_r(0, 0, CREG_TX_STATUS, &value));
    // The count of 2 includes the failed page write, which is still logged, plus the retried one.
    EXPECT_EQ(2u, count_accesses(0, 0x00, true));
}

// The bridge answer is the last byte shifted in. The first and last logged accesses are 3 bytes
// long: 2 command bytes out plus 1 byte in.
TEST_F(RegisterLayer, BridgeMovesOutPlusInBytesAndReturnsTheLastOnes)
{
    sim_ad9361_set_byte(0x123, 0x5C);
    const uint8_t command[2] = {0x01, 0x23};
    uint8_t answer = 0;
    ASSERT_EQ(0, sx1301ar_spibdg_w_r(0, command, 2, &answer, 1));
    EXPECT_EQ(0x5C, answer);
    EXPECT_EQ(3u, sim_log_at(0)->size);
    EXPECT_EQ(3u, sim_log_at(sim_log_count() - 1)->size);
}

TEST_F(RegisterLayer, StuckBridgeFailsAfterFiftyReads)
{
    // With the select bit never clearing, the poll gives up and the call returns -1 instead of
    // hanging.
    sim_faults.bridge_stuck = true;
    const uint8_t command[2] = {0x00, 0x37};
    uint8_t answer = 0;
    EXPECT_EQ(-1, sx1301ar_spibdg_w_r(0, command, 2, &answer, 1));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    // One read belongs to the write that set the select bit.
    EXPECT_EQ(51u, count_accesses(2, 0x0044, false));
}

TEST_F(RegisterLayer, BridgeRefusesMoreThanSixteenBytes)
{
    uint8_t out[16] = {0}, in[2];
    // 15 out plus 2 in is 17 bytes, one over the limit, so it is refused. A null out buffer is
    // also refused, and neither call touches the bus.
    EXPECT_EQ(-1, sx1301ar_spibdg_w_r(0, out, 15, in, 2));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_spibdg_w_r(0, nullptr, 2, in, 1));
    EXPECT_EQ(0u, sim_log_count());
}

TEST_F(RegisterLayer, TransceiverFieldWriteMergesIntoItsByte)
{
    sim_ad9361_set_byte(0x014, 0x0B);
    // The field write reads the byte and merges in the field: 0x0B | 0x10 = 0x1B, so this field is
    // bit 4 and the other bits stay.
    ASSERT_EQ(0, sx1301ar_ad9361_w(0, RREG_ENSM_CONFIG_1__ENABLE_ENSM_PIN_CTRL, 1));
    EXPECT_EQ(0x1B, sim_ad9361_byte(0x014));
    uint8_t value = 0;
    ASSERT_EQ(0, sx1301ar_ad9361_r(0, RREG_ENSM_CONFIG_1__LEVEL_MODE, &value));
    EXPECT_EQ(1, value);
    // RREG_NB is refused as a field index, and board 2 is refused before any transceiver access.
    EXPECT_EQ(-1, sx1301ar_ad9361_r(0, RREG_NB, &value));
    EXPECT_EQ(ERR_UNSPECIFIED, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_ad9361_w(2, RREG_SPI_CONF, 0));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
}

TEST_F(RegisterLayer, InitChecksFpgaAndChipVersions)
{
    int16_t version = 0;
    // The master's FPGA reports version 61 and the slave's (board 1) reports 8. Each init performs
    // one soft reset, which is why the count goes up by two over the fixture's own.
    ASSERT_EQ(0, sorrel_init(0, 2, &version));
    EXPECT_EQ(61, version);
    ASSERT_EQ(0, sorrel_init(1, 6, &version));
    EXPECT_EQ(8, version);
    EXPECT_EQ(2u, sim_fpga_soft_resets(0) - 1); // the fixture's reset, then two

    struct Case {
        void (*fault)();
        sx1301ar_rcode_t code;
    };
    const Case cases[] = {
        {[] { sim_faults.fpga_version[0] = 0; }, ERR_FPGA_VZERO},
        {[] { sim_faults.fpga_version[0] = 60; }, ERR_FPGA_VERSION},
        {[] { sim_faults.chip_version = 0; }, ERR_CHIP_VZERO},
        {[] { sim_faults.chip_version = 102; }, ERR_CHIP_VERSION},
        {[] { sim_faults.chip_id = 2; }, ERR_CHIP_ID},
        {[] { sim_faults.fail_access_at = 1; }, ERR_WRITE_SPI},
    };
    // Each case starts from a fresh simulation and a fresh setup, so only its own fault is in
    // play.
    for (const Case &c : cases) {
        sim_reset();
        c.fault();
        ASSERT_EQ(0, sorrel_setup(0, BRD_MASTER, sim_spi_read, sim_spi_write));
        EXPECT_EQ(-1, sorrel_init(0, 2, &version));
        EXPECT_EQ(c.code, sx1301ar_errno);
    }
}

} // namespace
