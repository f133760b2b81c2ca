// Board, chip, channel, listen-before-talk and transmit-gain configuration.
#include "BoardFixture.h"

#include <type_traits>

#include "sx1301ar_board.h"
#include "sx1301ar_hal.h"
#include "sx1301ar_lbt.h"

namespace {

// Before each test, board 0 is configured as a master from a record known to be accepted. cfg
// keeps that record so tests can change it and apply it again.
class Configuration : public SimulatedBoard {
protected:
    void SetUp() override
    {
        SimulatedBoard::SetUp();
        // brd_state is cleared again so that the accepted configuration starts from zeroed board
        // state.
        memset(brd_state, 0, sizeof brd_state);
        cfg = valid_board();
        ASSERT_EQ(0, sx1301ar_conf_board(0, &cfg));
    }

    // The smallest record that sx1301ar_conf_board accepts: a master with two chips, a 7 MHz band
    // centred on 866.5 MHz, and receive enabled on chain 0.
    static sx1301ar_board_cfg_t valid_board()
    {
        sx1301ar_board_cfg_t c = sx1301ar_init_board_cfg();
        c.spi_read = sim_spi_read;
        c.spi_write = sim_spi_write;
        c.board_type = BRD_MASTER;
        c.rx_freq_hz = 866500000;
        c.rx_bw_hz = 7000000;
        c.nb_chip = 2;
        c.rf_chain[0].rx_enable = true;
        return c;
    }

    // Chips 0 and 1 enabled at 867.5 and 868 MHz on a board that hears 865..869 MHz.
    void configure_chips()
    {
        // 867 MHz ± 2 MHz gives the 865..869 MHz band that the channel limit checks measure
        // against.
        cfg.rx_freq_hz = 867000000;
        cfg.rx_bw_hz = 4000000;
        ASSERT_EQ(0, sx1301ar_conf_board(0, &cfg));
        sx1301ar_chip_cfg_t chip = sx1301ar_init_chip_cfg();
        chip.enable = true;
        chip.freq_hz = 867500000;
        ASSERT_EQ(0, sx1301ar_conf_chip(0, 0, &chip));
        chip.freq_hz = 868000000;
        ASSERT_EQ(0, sx1301ar_conf_chip(0, 1, &chip));
    }

    // Unset modulation rate and bandwidth let sx1301ar_conf_chan choose its defaults, which the
    // stored-defaults test reads back.
    static sx1301ar_chan_cfg_t channel(uint32_t freq, sx1301ar_modr_t modrate = MR_UNDEFINED,
                                       sx1301ar_bandw_t bw = BW_UNDEFINED)
    {
        sx1301ar_chan_cfg_t c = sx1301ar_init_chan_cfg();
        c.enable = true;
        c.freq_hz = freq;
        c.modrate = modrate;
        c.bandwidth = bw;
        return c;
    }

    // The channel with a bandwidth code beyond the enumeration, as a C caller
    // can store it: the field holds the enumeration's integer.
    static sx1301ar_chan_cfg_t with_bandwidth_code(sx1301ar_chan_cfg_t c,
                                                   std::underlying_type_t<sx1301ar_bandw_t> code)
    {
        // A static_cast could not carry a code with no enumerator into the typed field from C++,
        // so the raw integer is copied in.
        static_assert(sizeof code == sizeof c.bandwidth, "the field is the enumeration's integer");
        memcpy(&c.bandwidth, &code, sizeof code);
        return c;
    }

    sx1301ar_board_cfg_t cfg;
};

// Defaults of the initialiser: -202.5 dB RSSI offset on both chains, temperature references 77 and
// 22, and an empty gain table. The SPI callbacks are null and there are no chips, so the default
// record alone fails the checks listed below.
TEST_F(Configuration, DefaultBoardRecord)
{
    sx1301ar_board_cfg_t d = sx1301ar_init_board_cfg();
    EXPECT_EQ(-202.5f, d.rf_chain[0].rssi_offset);
    EXPECT_EQ(-202.5f, d.rf_chain[1].rssi_offset);
    EXPECT_EQ(77, d.ad9361_temp_ref);
    EXPECT_EQ(22, d.room_temp_ref);
    EXPECT_EQ(1, d.main_tmst_version);
    EXPECT_EQ(0, d.rf_chain[0].tx_lut.size);
    EXPECT_EQ(nullptr, d.spi_read);
    EXPECT_EQ(0, d.nb_chip);
}

TEST_F(Configuration, InvalidBoardRecordsAreRefused)
{
    struct Case {
        const char *what;
        void (*spoil)(sx1301ar_board_cfg_t &);
    };
    // Each case spoils one field of a valid record. Only the four listed widths are accepted, so
    // 7000001 and 5 MHz both fail. A slave takes up to six chips, but a master takes at most two.
    const Case cases[] = {
        {"receive frequency", [](sx1301ar_board_cfg_t &c) { c.rx_freq_hz = 9999999; }},
        {"read callback", [](sx1301ar_board_cfg_t &c) { c.spi_read = nullptr; }},
        {"write callback", [](sx1301ar_board_cfg_t &c) { c.spi_write = nullptr; }},
        {"sync size", [](sx1301ar_board_cfg_t &c) { c.fsk_sync_size = 9; }},
        {"bandwidth", [](sx1301ar_board_cfg_t &c) { c.rx_bw_hz = 7000001; }},
        {"bandwidth 5 MHz", [](sx1301ar_board_cfg_t &c) { c.rx_bw_hz = 5000000; }},
        {"board type", [](sx1301ar_board_cfg_t &c) { c.board_type = BRD_TYPE_UNKNOWN; }},
        {"no chip", [](sx1301ar_board_cfg_t &c) { c.nb_chip = 0; }},
        {"seven chips", [](sx1301ar_board_cfg_t &c) { c.nb_chip = 7; }},
        // A master's third chip would answer to the FPGA's header.
        {"three chips on a master", [](sx1301ar_board_cfg_t &c) { c.nb_chip = 3; }},
    };
    for (const Case &c : cases) {
        sx1301ar_board_cfg_t spoilt = valid_board();
        c.spoil(spoilt);
        // Clearing the error first means a code left by an earlier case cannot satisfy the check.
        sx1301ar_errno = ERR_NO_ERROR;
        EXPECT_EQ(-1, sx1301ar_conf_board(0, &spoilt)) << c.what;
        EXPECT_EQ(ERR_BAD_CFG, sx1301ar_errno) << c.what;
        EXPECT_STREQ("Invalid configuration structure", sx1301ar_err_message(sx1301ar_errno));
    }
    // Boards are numbered 0 and 1, so board 2 is refused with its own error code before the record
    // is looked at.
    EXPECT_EQ(-1, sx1301ar_conf_board(2, &cfg));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
}

TEST_F(Configuration, DspCountIsBoundByTheBoardsFpgaMap)
{
    // A master's FPGA has the fine-timestamp FIFO of its first DSP only; a slave's those of all three.
    struct Case {
        sx1301ar_btype_t type;
        uint8_t nb_dsp;
        bool accepted;
        const char *line;
    };
    // A master reads at most one DSP and a slave at most three. A refusal prints one line naming
    // the board and the limit; accepted counts print nothing.
    const Case cases[] = {
        {BRD_MASTER, 0, true, ""},
        {BRD_MASTER, 1, true, ""},
        {BRD_MASTER, 2, false, "ERROR: [BRD0] 2 DSPs configured, a master board reads at most 1\n"},
        {BRD_SLAVE, 2, true, ""},
        {BRD_SLAVE, 3, true, ""},
        {BRD_SLAVE, 4, false, "ERROR: [BRD0] 4 DSPs configured, a slave board reads at most 3\n"},
    };
    for (const Case &c : cases) {
        sx1301ar_board_cfg_t board = valid_board();
        board.board_type = c.type;
        board.nb_dsp = c.nb_dsp;
        // Clearing the state on each pass lets a refused case prove that dsp_nb was left at zero,
        // rather than at a value stored by an earlier case.
        memset(brd_state, 0, sizeof brd_state);
        sx1301ar_errno = ERR_NO_ERROR;
        testing::internal::CaptureStdout();
        int result = sx1301ar_conf_board(0, &board);
        EXPECT_EQ(c.line, testing::internal::GetCapturedStdout()) << int(c.nb_dsp);
        if (c.accepted) {
            EXPECT_EQ(0, result) << int(c.nb_dsp);
            EXPECT_EQ(c.nb_dsp, brd_state[0].dsp_nb);
            continue;
        }
        EXPECT_EQ(-1, result) << int(c.nb_dsp);
        EXPECT_EQ(ERR_BAD_DSP_NB, sx1301ar_errno);
        EXPECT_STREQ("Invalid DSP number in function parameter", sx1301ar_err_message(sx1301ar_errno));
        EXPECT_EQ(0, brd_state[0].dsp_nb); // nothing stored
    }
}

TEST_F(Configuration, ValidBoardRecordsAreStored)
{
    // Each of the four accepted bandwidths is applied in turn to the running record.
    for (uint32_t bw : {4000000u, 7000000u, 8000000u, 13000000u}) {
        cfg.rx_bw_hz = bw;
        EXPECT_EQ(0, sx1301ar_conf_board(0, &cfg)) << bw;
    }
    sx1301ar_board_cfg_t slave = valid_board();
    slave.board_type = BRD_SLAVE;
    slave.nb_chip = 6;
    slave.nb_dsp = 1;
    slave.rx_freq_hz = 868000000;
    slave.full_duplex = true;
    slave.rf_chain[1].tx_enable = true;
    slave.fsk_sync_size = 3;
    // A 3-byte word is stored left-aligned in 64 bits: shifting 0xC194C1 left by (8 - 3) × 8 = 40
    // bits gives 0xC194C10000000000. Its upper half is 0xC194C100 and its lower half is 0.
    slave.fsk_sync_word = 0xC194C1;
    slave.aes_key[15] = 0x42;
    ASSERT_EQ(0, sx1301ar_conf_board(1, &slave));

    sx1301ar_board_cfg_t read = sx1301ar_init_board_cfg();
    ASSERT_EQ(0, sx1301ar_get_conf_board(1, &read));
    EXPECT_EQ(BRD_SLAVE, read.board_type);
    EXPECT_EQ(6, read.nb_chip);
    EXPECT_EQ(1, read.nb_dsp);
    EXPECT_EQ(868000000u, read.rx_freq_hz);
    // In other words, the bandwidth reads back as 7000000.
    EXPECT_EQ(13000000u, read.rx_bw_hz + 6000000u);
    EXPECT_TRUE(read.full_duplex);
    EXPECT_TRUE(read.rf_chain[0].rx_enable);
    EXPECT_TRUE(read.rf_chain[1].tx_enable);
    // The read-back leaves the callback fields as they were in the caller's record.
    EXPECT_EQ(nullptr, read.spi_read); // not filled
    EXPECT_EQ(0xC194C100u, brd_state[1].fsk_sync_msb);
    EXPECT_EQ(0u, brd_state[1].fsk_sync_lsb);
    EXPECT_EQ(0x42, brd_aes_key[1][15]);
    // Right after configuration, both versions read as -1.
    EXPECT_EQ(-1, brd_state[1].fpga_version);
    EXPECT_EQ(-1, brd_state[1].dsp_version);
    // The slave's FPGA is now bound: its version register reads through header 14.
    int32_t version = 0;
    // Configuring the slave binds its FPGA, whose version register then answers through header 14.
    ASSERT_EQ(0, sorrel_brd_r(1, BREG_VERSION, &version));
    EXPECT_EQ(8, version);
}

TEST_F(Configuration, RunningBoardIsNotConfigured)
{
    // Setting the flag by hand makes the board look started without going through a start. The
    // flag is cleared at the end.
    brd_state[0].is_started = true;
    sx1301ar_chip_cfg_t chip = sx1301ar_init_chip_cfg();
    sx1301ar_chan_cfg_t chan = sx1301ar_init_chan_cfg();
    sx1301ar_lbt_cfg_t lbt = sx1301ar_init_lbt_cfg();
    EXPECT_EQ(-1, sx1301ar_conf_board(0, &cfg));
    EXPECT_EQ(ERR_CANT_CFG, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_conf_chip(0, 0, &chip));
    EXPECT_EQ(ERR_CANT_CFG, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_conf_chan(0, 0, &chan));
    EXPECT_EQ(ERR_CANT_CFG, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_conf_lbt(0, &lbt));
    EXPECT_EQ(ERR_CANT_CFG, sx1301ar_errno);
    // Gain tables may change while the board runs.
    sx1301ar_tx_gain_lut_t lut = sx1301ar_init_tx_gain_lut();
    lut.size = 1;
    EXPECT_EQ(0, sx1301ar_conf_tx_gain(0, 0, &lut));
    brd_state[0].is_started = false;
}

TEST_F(Configuration, ChipRecords)
{
    sx1301ar_chip_cfg_t chip = sx1301ar_init_chip_cfg();
    chip.enable = true;
    // The frequency check fails first. Chip 6 is beyond the six chips, numbered 0..5, so it gives
    // the chip-number error.
    chip.freq_hz = 9999999;
    EXPECT_EQ(-1, sx1301ar_conf_chip(0, 0, &chip));
    EXPECT_EQ(ERR_BAD_CFG, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_conf_chip(0, 6, &chip));
    EXPECT_EQ(ERR_BAD_CHIP_NB, sx1301ar_errno);
    chip.freq_hz = 867500000;
    chip.rf_chain = 1;
    ASSERT_EQ(0, sx1301ar_conf_chip(0, 1, &chip));
    EXPECT_TRUE(brd_state[0].chip_en[1]);
    EXPECT_EQ(1, brd_state[0].chip_rf_chain[1]);
    EXPECT_EQ(867500000u, brd_state[0].chip_freq[1]);
    // A disabled chip keeps its frequency.
    chip.enable = false;
    chip.freq_hz = 0;
    ASSERT_EQ(0, sx1301ar_conf_chip(0, 1, &chip));
    EXPECT_FALSE(brd_state[0].chip_en[1]);
    EXPECT_EQ(867500000u, brd_state[0].chip_freq[1]);
}

TEST_F(Configuration, ChannelChecks)
{
    configure_chips();
    struct Case {
        const char *what;
        uint8_t chan;
        sx1301ar_chan_cfg_t cfg;
        sx1301ar_rcode_t code;
    };
    // Channel number = chip × 16 + IF channel, with IF 0..9. In the checks, IF 0..7 are multi-SF,
    // 8 is single-SF LoRa and 9 is FSK. 32 is chip 2, which is not enabled, and 96 is chip 6.
    // 868937501 Hz lies 1437501 Hz above chip 0 at 867.5 MHz, one Hz past the 125 kHz limit. 869.2
    // MHz is within reach of chip 1 at 868 MHz but outside the board's 865..869 MHz band. FSK
    // rates must lie between 300 and 250000 bit/s.
    const Case cases[] = {
        {"IF channel 10", 10, channel(867500000), ERR_BAD_CHAN_NB},
        {"channel 96", 96, channel(867500000), ERR_BAD_CHAN_NB},
        {"low frequency", 0, channel(9999999), ERR_BAD_CFG},
        {"disabled chip", 32, channel(867500000), ERR_CHIP_DISABLE},
        {"1437501 Hz above the chip", 0, channel(868937501, MR_UNDEFINED, BW_125K), ERR_IF_LIMIT},
        {"below the chip", 0, channel(865999999), ERR_IF_LIMIT},
        {"outside the board's band", 16, channel(869200000), ERR_IF_LIMIT},
        {"multi-SF at 250 kHz", 2, channel(867500000, MR_UNDEFINED, BW_250K), ERR_INVALID_BW},
        {"multi-SF with an FSK rate", 2, channel(867500000, MR_9600), ERR_INVALID_SF},
        {"single-SF at 62.5 kHz", 8, channel(867500000, MR_SF7, BW_62K5), ERR_INVALID_BW},
        {"single-SF with a range", 8, channel(867500000, MR_SF7_8), ERR_INVALID_SF},
        {"FSK bandwidth 8", 9, with_bandwidth_code(channel(867500000, static_cast<sx1301ar_modr_t>(50000)), 8),
         ERR_INVALID_BW},
        {"FSK at 299 bit/s", 9, channel(867500000, static_cast<sx1301ar_modr_t>(299)), ERR_INVALID_BR},
        {"FSK at 250001 bit/s", 9, channel(867500000, static_cast<sx1301ar_modr_t>(250001)), ERR_INVALID_BR},
    };
    for (const Case &c : cases) {
        sx1301ar_errno = ERR_NO_ERROR;
        EXPECT_EQ(-1, sx1301ar_conf_chan(0, c.chan, &c.cfg)) << c.what;
        EXPECT_EQ(c.code, sx1301ar_errno) << c.what;
    }
    // The enable flag is stored before the frequency is checked.
    EXPECT_TRUE(brd_state[0].chan_en[0][0]);
    EXPECT_EQ(0u, brd_state[0].chan_freq[0][0]);
}

TEST_F(Configuration, ChannelsAreStoredWithTheirDefaults)
{
    configure_chips();
    // Exactly 1437500 Hz above the chip is accepted, so the 125 kHz limit is inclusive.
    sx1301ar_chan_cfg_t edge = channel(867500000 + 1437500, MR_UNDEFINED, BW_125K);
    ASSERT_EQ(0, sx1301ar_conf_chan(0, 0, &edge));
    EXPECT_EQ(868937500u, brd_state[0].chan_freq[0][0]);
    // An unset rate on a multi-SF channel becomes SF7..SF10, whose bits sum to 30.
    EXPECT_EQ(MR_SF7_10, brd_state[0].multi_sf[0][0]);

    // SF7 | SF12 = 66 has a gap, yet a multi-SF channel stores it unchanged.
    sx1301ar_chan_cfg_t gaps = channel(867300000, static_cast<sx1301ar_modr_t>(MR_SF7 | MR_SF12));
    ASSERT_EQ(0, sx1301ar_conf_chan(0, 7, &gaps));
    EXPECT_EQ(MR_SF7 | MR_SF12, brd_state[0].multi_sf[0][7]);

    sx1301ar_chan_cfg_t lora = channel(867500000);
    ASSERT_EQ(0, sx1301ar_conf_chan(0, 8, &lora));
    // An unset single-SF LoRa channel defaults to 125 kHz and SF10.
    EXPECT_EQ(BW_125K, brd_state[0].lsa_bw[0]);
    EXPECT_EQ(10, brd_state[0].lsa_sf[0]);
    lora = channel(867500000, MR_SF12, BW_500K);
    ASSERT_EQ(0, sx1301ar_conf_chan(0, 8, &lora));
    EXPECT_EQ(BW_500K, brd_state[0].lsa_bw[0]);
    EXPECT_EQ(12, brd_state[0].lsa_sf[0]);

    sx1301ar_chan_cfg_t fsk = channel(867500000);
    ASSERT_EQ(0, sx1301ar_conf_chan(0, 9, &fsk));
    EXPECT_EQ(BW_125K, brd_state[0].fsk_bw[0]);
    // An unset FSK channel defaults to 125 kHz and 64000 bit/s.
    EXPECT_EQ(64000u, brd_state[0].fsk_br[0]);
    fsk = channel(867500000, MR_250K, BW_7K8);
    ASSERT_EQ(0, sx1301ar_conf_chan(0, 9, &fsk));
    EXPECT_EQ(BW_7K8, brd_state[0].fsk_bw[0]);

    // A disabled channel needs nothing else, not even an enabled chip.
    sx1301ar_chan_cfg_t off = sx1301ar_init_chan_cfg();
    // 16 × 5 + 9 = 89 is chip 5, IF 9. Chip 5 is disabled, but a disabled channel is accepted
    // anyway.
    ASSERT_EQ(0, sx1301ar_conf_chan(0, 16 * 5 + 9, &off));
    EXPECT_FALSE(brd_state[0].chan_en[5][9]);
}

TEST_F(Configuration, ListenBeforeTalkIsStoredWithAtMostSixteenChannels)
{
    sx1301ar_lbt_cfg_t lbt = sx1301ar_init_lbt_cfg();
    lbt.enable = true;
    // Sixteen channels is the maximum; 17 is refused below.
    lbt.nb_channel = 16;
    ASSERT_EQ(0, sx1301ar_conf_lbt(0, &lbt));
    EXPECT_TRUE(sx1301ar_i_lbt_is_enabled(0));
    lbt.nb_channel = 17;
    EXPECT_EQ(-1, sx1301ar_conf_lbt(0, &lbt));
    EXPECT_EQ(ERR_BAD_CFG, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_conf_lbt(0, nullptr));
    EXPECT_EQ(ERR_NULL_POINTER, sx1301ar_errno);
    EXPECT_EQ(-1, sx1301ar_conf_lbt(2, &lbt));
    EXPECT_EQ(ERR_BAD_BOARD_NB, sx1301ar_errno);
    lbt.enable = false;
    lbt.nb_channel = 0;
    ASSERT_EQ(0, sx1301ar_conf_lbt(0, &lbt));
    EXPECT_FALSE(sx1301ar_i_lbt_is_enabled(0));
}

TEST_F(Configuration, TransmitGainTables)
{
    sx1301ar_tx_gain_lut_t lut = sx1301ar_init_tx_gain_lut();
    // Each entry's power equals its index, so the test can tell which entries were copied.
    for (int i = 0; i < 32; i++)
        lut.lut[i].rf_power = static_cast<int8_t>(i);
    // More than 32 entries is refused before anything is copied, so the stored size stays 0. A
    // size of 0 is refused too.
    lut.size = 33;
    EXPECT_EQ(-1, sx1301ar_conf_tx_gain(0, 0, &lut));
    EXPECT_EQ(ERR_INVALID_LUT, sx1301ar_errno);
    EXPECT_EQ(0, brd_state[0].rf_chain[0].tx_lut.size);
    lut.size = 0;
    EXPECT_EQ(-1, sx1301ar_conf_tx_gain(0, 0, &lut));
    EXPECT_EQ(ERR_INVALID_LUT, sx1301ar_errno);
    lut.size = 3;
    // Chains are numbered 0 and 1.
    EXPECT_EQ(-1, sx1301ar_conf_tx_gain(0, 2, &lut));
    EXPECT_EQ(ERR_BAD_RFCHAIN_NB, sx1301ar_errno);

    // A bad entry stops the copy; what came before stays.
    lut.lut[2].fpga_dig_gain = 14;
    EXPECT_EQ(-1, sx1301ar_conf_tx_gain(0, 1, &lut));
    EXPECT_EQ(ERR_INVALID_LUT, sx1301ar_errno);
    EXPECT_EQ(3, brd_state[0].rf_chain[1].tx_lut.size);
    EXPECT_EQ(1, brd_state[0].rf_chain[1].tx_lut.lut[1].rf_power);
    lut.lut[2].fpga_dig_gain = 13;
    // The auxiliary DAC word has 10 bits, so 1023 is the largest value accepted.
    lut.lut[2].ad9361_gain.auxdac_word = 1024;
    EXPECT_EQ(-1, sx1301ar_conf_tx_gain(0, 1, &lut));
    lut.lut[2].ad9361_gain.auxdac_word = 1023;
    EXPECT_EQ(0, sx1301ar_conf_tx_gain(0, 1, &lut));
    EXPECT_EQ(2, brd_state[0].rf_chain[1].tx_lut.lut[2].rf_power);

    // A board record's bad table is reported and the board still configured.
    cfg.rf_chain[0].tx_lut = lut;
    cfg.rf_chain[0].tx_lut.lut[0].fpga_dig_gain = 20;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, sx1301ar_conf_board(0, &cfg));
    EXPECT_EQ("ERROR: failed to configure TX Gain LUT for RF chain 0 (Tx gain LUT is invalid (size or gain value))\n",
              testing::internal::GetCapturedStdout());
}

TEST(Conversions, SpreadingFactors)
{
    // Single factors map to 7..12; anything else is undefined.
    EXPECT_EQ(MR_SF7, sx1301ar_sf_nb2enum(7));
    EXPECT_EQ(MR_SF12, sx1301ar_sf_nb2enum(12));
    EXPECT_EQ(MR_UNDEFINED, sx1301ar_sf_nb2enum(6));
    EXPECT_EQ(9, sx1301ar_sf_enum2nb(MR_SF9));
    EXPECT_EQ(-1, sx1301ar_sf_enum2nb(MR_SF7_8));
    // The range conversion takes its bounds in either order: (9, 12) and (12, 9) both give 120 =
    // SF9..SF12.
    EXPECT_EQ(MR_SF9_12, sx1301ar_sf_range_nb2enum(12, 9));
    EXPECT_EQ(120, sx1301ar_sf_range_nb2enum(9, 12));
    EXPECT_EQ(MR_SF8, sx1301ar_sf_range_nb2enum(8, 8));
    EXPECT_EQ(MR_UNDEFINED, sx1301ar_sf_range_nb2enum(6, 9));
    struct Case {
        int modrate, low, high;
    };
    // Minimum and maximum are reported only for a contiguous run of bits. A gap (SF7 | SF9), zero,
    // bit 0 (value 1) and an FSK rate all give -1 for both.
    const Case cases[] = {{MR_SF7, 7, 7},       {MR_SF7_12, 7, 12}, {MR_SF10_11, 10, 11}, {MR_SF8_10, 8, 10},
                          {MR_SF7 | MR_SF9, -1, -1}, {0, -1, -1},    {MR_9600, -1, -1},   {1, -1, -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.low, sx1301ar_sf_min_enum2nb(static_cast<sx1301ar_modr_t>(c.modrate))) << c.modrate;
        EXPECT_EQ(c.high, sx1301ar_sf_max_enum2nb(static_cast<sx1301ar_modr_t>(c.modrate))) << c.modrate;
    }
}

TEST(Conversions, CodingRatesAndBandwidths)
{
    // Coding rates map 1..4 to the enumeration. CR_2_3 shares its value with CR_4_6, so its text
    // is "4/6".
    EXPECT_EQ(CR_4_5, sx1301ar_cr_nb2enum(1));
    EXPECT_EQ(CR_UNDEFINED, sx1301ar_cr_nb2enum(5));
    EXPECT_EQ(4, sx1301ar_cr_enum2nb(CR_4_8));
    EXPECT_EQ(-1, sx1301ar_cr_enum2nb(CR_UNDEFINED));
    EXPECT_STREQ("4/6", sx1301ar_cr_enum2str(CR_2_3));
    EXPECT_STREQ("???", sx1301ar_cr_enum2str(CR_UNDEFINED));
    struct Case {
        int32_t hz;
        sx1301ar_bandw_t bw;
    };
    // A width in hertz becomes the smallest bandwidth that is at least that wide: 7801 becomes
    // 15.6 kHz and 100000 becomes 125 kHz. Zero, negatives and anything above 500 kHz are
    // undefined.
    const Case cases[] = {{1, BW_7K8},         {7800, BW_7K8},       {7801, BW_15K6},   {31200, BW_31K2},
                          {100000, BW_125K},   {125000, BW_125K},    {125001, BW_250K}, {500000, BW_500K},
                          {500001, BW_UNDEFINED}, {0, BW_UNDEFINED}, {-5, BW_UNDEFINED}};
    for (const Case &c : cases)
        EXPECT_EQ(c.bw, sx1301ar_bw_nb2enum(c.hz)) << c.hz;
    EXPECT_EQ(31200, sx1301ar_bw_enum2nb(BW_31K2));
    EXPECT_EQ(500000, sx1301ar_bw_enum2nb(BW_500K));
    EXPECT_EQ(-1, sx1301ar_bw_enum2nb(BW_UNDEFINED));
}

TEST_F(Configuration, VersionTexts)
{
    int16_t fpga = 0, dsp = 0;
    // The library version text comes back for any board number. Before a start, the FPGA and DSP
    // versions are -1.
    EXPECT_STREQ("5.1.0", sx1301ar_version_info(0, &fpga, &dsp));
    EXPECT_EQ(-1, fpga);
    EXPECT_EQ(-1, dsp);
    testing::internal::CaptureStdout();
    // For an invalid board, an error line is printed but the text is still returned; the DSP
    // pointer may be null.
    EXPECT_STREQ("5.1.0", sx1301ar_version_info(2, &fpga, nullptr));
    EXPECT_EQ("ERROR (sx1301ar_version_info): Invalid board number (2)\n", testing::internal::GetCapturedStdout());
}

TEST_F(Configuration, TimeOnAir)
{
    sx1301ar_rx_pkt_t rx;
    memset(&rx, 0, sizeof rx);
    rx.modulation = MOD_LORA;
    rx.bandwidth = BW_125K;
    rx.modrate = MR_SF7;
    rx.coderate = CR_4_5;
    rx.size = 10;
    double preamble = 0, sync = 0, payload = 0;
    // At SF7 and 125 kHz a symbol lasts 2^7 / 125 kHz = 1.024 ms. That gives 8 preamble symbols =
    // 8.192 ms, 4.25 sync symbols = 4.352 ms and 28 payload symbols = 28.672 ms, 41.216 ms in all.
    EXPECT_NEAR(41.216, sx1301ar_rx_pkt_time_on_air(&rx, &preamble, &sync, &payload), 1e-9);
    EXPECT_NEAR(8.192, preamble, 1e-9);
    EXPECT_NEAR(4.352, sync, 1e-9);
    EXPECT_NEAR(28.672, payload, 1e-9);

    // SF12 uses the low data rate optimisation; 31.2 kHz counts as 31 kHz.
    sx1301ar_tx_pkt_t tx = sx1301ar_init_tx_pkt();
    tx.modulation = MOD_LORA;
    tx.bandwidth = BW_125K;
    tx.modrate = MR_SF12;
    tx.coderate = CR_4_5;
    tx.size = 20;
    tx.preamble = 8;
    tx.no_header = true;
    // At SF12 a symbol lasts 4096 / 125 kHz = 32.768 ms. Without a header, the payload takes 28
    // symbols.
    EXPECT_NEAR((8 + 4.25 + 28) * 32.768, sx1301ar_tx_pkt_time_on_air(0, &tx, nullptr, nullptr, nullptr), 1e-9);
    tx.bandwidth = BW_31K2;
    tx.modrate = MR_SF7;
    tx.no_header = false;
    // With 31 kHz the symbol lasts 128 / 31 ms. The payload takes 8 + 7 × 5 = 43 symbols.
    EXPECT_NEAR((8 + 4.25 + 8 + 7 * 5) * 128.0 / 31, sx1301ar_tx_pkt_time_on_air(0, &tx, nullptr, nullptr, nullptr),
                1e-9);

    // FSK counts preamble, the board's sync word, length, payload and CRC bytes.
    cfg.fsk_sync_size = 3;
    ASSERT_EQ(0, sx1301ar_conf_board(0, &cfg));
    tx.modulation = MOD_FSK;
    tx.modrate = static_cast<sx1301ar_modr_t>(50000);
    tx.preamble = 5;
    tx.size = 10;
    // 5 preamble + 3 sync + 1 length + 10 payload + 2 CRC = 21 bytes. At 50000 bit/s that is 21 ×
    // 8 / 50000 s = 3.36 ms, and the expected time adds 1 ms to it.
    EXPECT_NEAR(21 * 8 / 50000.0 * 1000 + 1.0, sx1301ar_tx_pkt_time_on_air(0, &tx, nullptr, nullptr, nullptr), 1e-9);

    // A null packet gives -1.0 and the null-pointer error, and the output pointers may be null.
    EXPECT_EQ(-1.0, sx1301ar_rx_pkt_time_on_air(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERR_NULL_POINTER, sx1301ar_errno);
    rx.modulation = MOD_FSK;
    testing::internal::CaptureStdout();
    // Receive time on air is computed only for LoRa. FSK prints its modulation code, 0x02, and
    // returns -1.0.
    EXPECT_EQ(-1.0, sx1301ar_rx_pkt_time_on_air(&rx, nullptr, nullptr, nullptr));
    EXPECT_EQ("ERROR: modulation not supported for RX time on air calculation (0x02)\n",
              testing::internal::GetCapturedStdout());
}

} // namespace
