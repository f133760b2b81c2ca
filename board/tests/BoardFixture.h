// Fixture of the board tests: a fresh simulated board with board 0 bound as a
// master (and board 1 as a slave) to its SPI callbacks.
#ifndef BOARD_FIXTURE_H
#define BOARD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>

#include "sim_board.h"
#include "sorrel.h"
#include "sx1301ar_board.h"
#include "sx1301ar_hal.h"
#include "sx1301ar_lbt.h"
#include "sx1301ar_err.h"

class SimulatedBoard : public ::testing::Test {
protected:
    // A board of two chips on the simulated SPI, receiving 7 MHz around `rx_freq_hz`.
    static sx1301ar_board_cfg_t board_cfg(sx1301ar_btype_t type, uint32_t rx_freq_hz)
    {
        sx1301ar_board_cfg_t cfg = sx1301ar_init_board_cfg();
        cfg.spi_read = sim_spi_read;
        cfg.spi_write = sim_spi_write;
        cfg.board_type = type;
        cfg.rx_freq_hz = rx_freq_hz;
        cfg.rx_bw_hz = 7000000;
        cfg.nb_chip = 2;
        return cfg;
    }

    void SetUp() override
    {
        sim_reset();
        sx1301ar_errno = ERR_NO_ERROR;
        // The library's boards as at program start: stopped, nothing configured.
        memset(brd_state, 0, sizeof brd_state);
        sx1301ar_lbt_cfg_t no_lbt;
        memset(&no_lbt, 0, sizeof no_lbt);
        sx1301ar_i_conf_lbt(0, &no_lbt);
        sx1301ar_i_conf_lbt(1, &no_lbt);
        ASSERT_EQ(0, sorrel_setup(0, BRD_MASTER, sim_spi_read, sim_spi_write));
        ASSERT_EQ(0, sorrel_setup(1, BRD_SLAVE, sim_spi_read, sim_spi_write));
        ASSERT_EQ(0, sorrel_reset(0));
        ASSERT_EQ(0, sorrel_reset(1));
        sim_log_clear();
    }

    // Accesses in the log that match.
    static unsigned count_accesses(uint8_t header, uint16_t address, bool write)
    {
        unsigned n = 0;
        for (uint32_t i = 0; i < sim_log_count(); i++) {
            const sim_access_t *a = sim_log_at(i);
            n += a->header == header && a->address == address && a->write == write;
        }
        return n;
    }
};

#endif
