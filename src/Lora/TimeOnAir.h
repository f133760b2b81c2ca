#pragma once
// How long a frame occupies the air, and the datarate forms of a modulation:
// the regional datarate index (through the process-wide channel plan) and the
// packet forwarder's `datr` text of a received frame. Stateless.

#include <cstdint>
#include <string>

#include "Lora/Modulation.h"
#include "Lora/ReceivedFrame.h"

// LoRa time on air in whole milliseconds (coding rate 4/5, explicit header,
// CRC on). `bandwidth` is a code (0 = 125 kHz, 1 = 250 kHz, 2 = 500 kHz) or in
// kHz (125, 250, 500, and 812 for the 2.4 GHz band); any other value gives 0.
// Spreading factor 13 is FSK at 50 kbit/s, whatever the bandwidth.
uint32_t TimeOnAirMs(uint32_t spreadingFactor, uint32_t bandwidth, int32_t preambleSymbols, int32_t payloadBytes);

// The airtime the scheduler books: TimeOnAirMs with an 8-symbol preamble and
// the low 8 bits of `payloadBytes`, plus SchedulePaddingMs. A spreading factor
// of 6 or less is a 0-based code (SF7 + code), except at 812 kHz, where SF5 and
// SF6 are real spreading factors.
uint64_t AirtimeWithPaddingMs(uint32_t spreadingFactor, uint32_t payloadBytes, uint32_t bandwidth);

// The process-wide plan's datarate of a modulation; 0 without a plan.
uint8_t DatarateOfModulation(Lora::Modulation modulation, bool uplink);

// "50000" for an FSK frame, else "SF<sf>BW<bandwidth kHz>" (SF7BW125).
std::string DatarateText(const Lora::ReceivedFrame& frame);
