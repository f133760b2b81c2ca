// The board library's receive fetch (sx1301ar_fetch) against the simulated
// board: the chips' packet FIFOs, the DSP message FIFOs and the FPGA's
// fine-timestamp FIFOs are filled from the input, then one fetch runs.
//
// Input: a 6-byte head, then records.
//   head[0] bit 0: fetch a slave (board 1, behind a master) instead of a master;
//           bit 1: fine timestamps also for packets with a bad CRC;
//           bit 2: chips 0 and 1 on the same chain (no antenna merge);
//           bits 3..4: DSPs on the board (at most what its FPGA map reads);
//   head[1]: the AD9361 temperature code; head[2..5]: the chains' RSSI
//   temperature coefficients a and b (int16, least significant byte first).
// Each record is a kind byte, a length byte and that many bytes, except for
// a packet, whose length byte counts its payload alone:
//   kind & 3 == 0, bit 3 clear: a packet in chip (kind >> 2) & 1: FIFO status
//                  byte, 16 metadata bytes, then the payload (up to 255 bytes);
//   kind & 3 == 0, bit 3 set: the IF rounding residues (Hz) of the board's
//                  chips and channels, int16 least significant byte first:
//                  chip 0, its channels 0..9, chip 1, its channels 0..9;
//   kind & 3 == 1: raw bytes in the message FIFO of DSP (kind >> 2) % 3;
//   kind & 3 == 2: raw bytes in the fine-timestamp FIFO of DSP (kind >> 2) % 3;
//   kind & 3 == 3: a message type byte and its payload, framed with a valid
//                  checksum, into the fine-timestamp FIFO (bit 2 clear) or the
//                  message FIFO (bit 2 set) of DSP (kind >> 3) % 3.
// A failed fetch is an answer; a sanitizer report or a crash is a fault.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "marrow.h"
#include "sim_board.h"
#include "sorrel.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_board.h"
#include "sx1301ar_hal.h"

// The fetch waits 65 ms for the DSPs; the simulated board needs no wait.
extern "C" void __wrap_sx1301ar_wait_us(uint32_t delay_us) { (void)delay_us; }

namespace {

constexpr size_t HeadSize = 6;
constexpr size_t MetadataSize = 16;
constexpr uint32_t RxFreqHz = 866500000;
constexpr uint32_t ChipFreqHz = 867500000;

struct Head {
    bool slave;
    bool matchCrcError;
    bool sameChain;
    uint8_t dsps;
    uint8_t temperature;
    int16_t coeffA, coeffB;
};

Head ReadHead(const uint8_t* data) {
    Head head;
    head.slave = (data[0] & 1) != 0;
    head.matchCrcError = (data[0] & 2) != 0;
    head.sameChain = (data[0] & 4) != 0;
    head.dsps = static_cast<uint8_t>((data[0] >> 3) & 3);
    head.temperature = data[1];
    head.coeffA = static_cast<int16_t>(data[2] | (data[3] << 8));
    head.coeffB = static_cast<int16_t>(data[4] | (data[5] << 8));
    return head;
}

// Board `brd` with chips 0 and 1 at 867.5 MHz and all ten channels of each.
bool Configure(uint8_t brd, sx1301ar_btype_t type, const Head& head, uint8_t dsps) {
    sx1301ar_board_cfg_t cfg = sx1301ar_init_board_cfg();
    cfg.spi_read = sim_spi_read;
    cfg.spi_write = sim_spi_write;
    cfg.board_type = type;
    cfg.rx_freq_hz = RxFreqHz;
    cfg.rx_bw_hz = 7000000;
    cfg.nb_chip = 2;
    cfg.nb_dsp = dsps;
    cfg.match_tmst_crc_err = head.matchCrcError;
    for (sx1301ar_rfchain_t& chain : cfg.rf_chain) {
        chain.rx_enable = true;
        chain.rssi_offset_coeff_a = head.coeffA;
        chain.rssi_offset_coeff_b = head.coeffB;
    }
    // The simulator has just been reset: so is the library's page of each chip.
    if (sx1301ar_conf_board(brd, &cfg) != 0 || sorrel_reset(brd) != 0) return false;
    for (uint8_t chip = 0; chip < 2; chip++) {
        sx1301ar_chip_cfg_t c = sx1301ar_init_chip_cfg();
        c.enable = true;
        c.freq_hz = ChipFreqHz;
        c.rf_chain = head.sameChain ? 0 : chip;
        if (sx1301ar_conf_chip(brd, chip, &c) != 0) return false;
        for (uint8_t cx = 0; cx < 10; cx++) {
            sx1301ar_chan_cfg_t ch = sx1301ar_init_chan_cfg();
            ch.enable = true;
            ch.freq_hz = 866900000 + 100000u * cx;
            if (cx == 8) {
                ch.bandwidth = BW_250K;
                ch.modrate = MR_SF9;
            }
            if (sx1301ar_conf_chan(brd, static_cast<uint8_t>(chip * 16 + cx), &ch) != 0) return false;
        }
    }
    for (int cx = 0; cx < 10; cx++) brd_channel_diversity_table[brd][cx] = !head.sameChain;
    brd_state[brd].rf_diversity = !head.sameChain;
    brd_state[brd].is_started = true;
    return true;
}

void PushFramed(uint8_t brd, uint8_t kind, const uint8_t* bytes, size_t size) {
    if (size < 1) return;
    std::vector<uint8_t> frame = {0xBF, 0xA1, bytes[0], static_cast<uint8_t>((size - 1) >> 8),
                                  static_cast<uint8_t>(size - 1)};
    frame.insert(frame.end(), bytes + 1, bytes + size);
    uint8_t a = 0, b = 0;
    sx1301ar_calculate_fletcher_checksum(bytes + 1, static_cast<uint32_t>(size - 1), &a, &b);
    frame.push_back(a);
    frame.push_back(b);
    const uint8_t dsp = static_cast<uint8_t>((kind >> 3) % 3);
    if (kind & 4)
        sim_dsp_fifo_push(brd, dsp, frame.data(), static_cast<uint32_t>(frame.size()));
    else
        sim_crypto_fifo_push(brd, dsp, frame.data(), static_cast<uint32_t>(frame.size()));
}

// The residues that start would have computed for the board's two chips.
void SetResidues(uint8_t brd, const uint8_t* bytes, size_t size) {
    constexpr size_t PerChip = 1 + SX1301AR_CHIP_CHAN_NB;
    for (size_t i = 0; i < 2 * PerChip && 2 * i + 1 < size; i++) {
        const int16_t residue = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        const size_t chip = i / PerChip, slot = i % PerChip;
        if (slot == 0)
            brd_chip_if_bias[brd][chip] = residue;
        else
            brd_chan_if_bias[brd][chip * SX1301AR_CHIP_CHAN_NB + slot - 1] = residue;
    }
}

// Pushes the record at `data` (kind and length bytes first, `size` bytes in
// all); returns the bytes it took.
size_t PushRecord(uint8_t brd, const uint8_t* data, size_t size) {
    const uint8_t kind = data[0];
    const uint8_t* bytes = data + 2;
    const size_t available = size - 2;
    if ((kind & 3) == 0 && (kind & 8) == 0) {
        if (available < 1 + MetadataSize) return size;
        const size_t payload = std::min<size_t>(data[1], available - 1 - MetadataSize);
        sim_chip_push_packet(brd, (kind >> 2) & 1, bytes[0], bytes + 1 + MetadataSize,
                             static_cast<uint8_t>(payload), bytes + 1);
        return 2 + 1 + MetadataSize + payload;
    }
    const size_t length = std::min<size_t>(data[1], available);
    const uint8_t dsp = static_cast<uint8_t>((kind >> 2) % 3);
    switch (kind & 3) {
        case 0: SetResidues(brd, bytes, length); break;
        case 1: sim_dsp_fifo_push(brd, dsp, bytes, static_cast<uint32_t>(length)); break;
        case 2: sim_crypto_fifo_push(brd, dsp, bytes, static_cast<uint32_t>(length)); break;
        default: PushFramed(brd, kind, bytes, length); break;
    }
    return 2 + length;
}

// One packet fetched before the input's, so that every input meets the same
// history of the previous fetch.
void PrimeHistory(uint8_t brd) {
    static const uint8_t payload[1] = {0};
    uint8_t metadata[MetadataSize] = {0x00, 0x72};
    sim_chip_push_packet(brd, 0, 5, payload, sizeof payload, metadata);
    static sx1301ar_rx_pkt_t packets[SX1301AR_MAX_PKT_NB];
    uint8_t n = 0;
    sx1301ar_fetch(brd, packets, SX1301AR_MAX_PKT_NB, &n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library reports on standard output; libFuzzer on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HeadSize) return 0;
    const Head head = ReadHead(data);
    // Nothing of the previous input carries over, in the simulator or in the library.
    sim_reset();
    std::memset(brd_state, 0, sizeof brd_state);
    std::memset(brd_chip_if_bias, 0, sizeof brd_chip_if_bias);
    std::memset(brd_chan_if_bias, 0, sizeof brd_chan_if_bias);
    const uint8_t brd = head.slave ? 1 : 0;
    const sx1301ar_btype_t type = head.slave ? BRD_SLAVE : BRD_MASTER;
    const uint8_t dsps = head.dsps < gwloc_dsp_nb_max(type) ? head.dsps : gwloc_dsp_nb_max(type);
    if ((head.slave && !Configure(0, BRD_MASTER, head, 0)) || !Configure(brd, type, head, dsps)) return 0;
    // The temperature comes from the master's chip 0; the time reference as the tests use it.
    sim_chip_set_agc_ram(0, 0, 33, head.temperature);
    sim_fpga_poke(brd, BREG_LATCHED_SAMPLE_CNT, 1000);
    sim_chip_poke(brd, 0, CREG_TIMESTAMP, 5000000);
    gwloc_tmst_queue_init(&fine_timestamp_queue);
    PrimeHistory(brd);

    for (size_t at = HeadSize; at + 2 <= size;) at += PushRecord(brd, data + at, size - at);
    static sx1301ar_rx_pkt_t packets[SX1301AR_MAX_PKT_NB];
    uint8_t n = 0;
    if (sx1301ar_fetch(brd, packets, SX1301AR_MAX_PKT_NB, &n) == 0 && n > SX1301AR_MAX_PKT_NB) __builtin_trap();
    return 0;
}
