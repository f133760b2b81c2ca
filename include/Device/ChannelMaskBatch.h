#pragma once
// The block of LinkADRReq commands that gives a device of a 72-channel plan
// (US915, AU915) its channel mask at the start of a session: first a command
// that switches all 125 kHz channels on (ChMaskCntl 6) or off (ChMaskCntl 7)
// and carries the 500 kHz channels, then one command per 16-channel block
// that the first one leaves wrong. Every command has NbTrans 1. Stateless.

#include <cstddef>
#include <cstdint>

constexpr size_t ChannelMaskBatchCapacity = 25;

// Writes the batch for the mask words `w0` (channels 0-31), `w1` (32-63) and
// `w2` (64-71 in its low byte) into `out` (ChannelMaskBatchCapacity bytes)
// and returns its length: with all 64 channels on, one command; with more
// than 32, the "all on" command and one per block that has a half switched
// off; else the "all off" command and one per block that has a half switched
// on. Each command's DataRate_TXPower is (datarate << 4) | txPowerIndex.
uint8_t BuildChannelMaskBatch(uint32_t w0, uint32_t w1, uint32_t w2, uint8_t datarate, uint8_t txPowerIndex,
                              uint8_t* out);
