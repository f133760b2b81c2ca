#pragma once
// Channel layout of the array card's two SX1301 chips. Each chip is one object
// of the forwarder document's `SX1301_conf` array; unlike the V1 card, every
// channel is given by its absolute receive frequency (`chan_rx_freq`) and each
// chip by its centre (`chip_center_freq`). Chip 0 and chip 1 differ in the
// centre settings they accept and in which single-SF and FSK channels they
// keep.

#include <json/json.h>

#include <cstdint>
#include <string>

#include "ForwarderConfig/ForwarderSources.h"

struct ChipLayoutSettings {
    std::string planName;
    // `frequencySubBand` (or `frequencySubBand2`) read as unsigned, cut to 8
    // bits; 0 when absent.
    uint8_t subBand = 0;
    // The key the sub-band was read from; a sub-band outside 1..8 is replaced
    // by 1, which is stored back under this key when `storesSubBand`.
    const char* subBandKey = "frequencySubBand";
    bool storesSubBand = true;
    // Outputs: the chip centre, the centre its second channel group is placed
    // around (US915, AU915, IN865; EU868 copies its setting), the transmit
    // range (0 to 0 when no region matched).
    uint32_t radio0Centre = 0;
    uint32_t radio1Centre = 0;
    uint32_t txMinimum = 0;
    uint32_t txMaximum = 0;
    // Centre settings in Hz, 0 when absent.
    uint32_t eu = 0;
    uint32_t as = 0;
    uint32_t in = 0;
    uint32_t kr = 0;
    uint32_t ru = 0;
};

// The settings of chip 0 (`frequencySubBand`, `frequencyEU`, ...) or of chip 1
// (the same keys with the suffix 2) from the configuration's `lora` section.
// Chip 1's sub-band fallback is not stored back: it must not overwrite the
// sub-band the server runs on.
ChipLayoutSettings ReadChipLayoutSettings(const Json::Value& configuration, const std::string& planName,
                                          uint32_t chipIndex);

// Lays `chip` out as chip `chipIndex` (0 or 1) of the plan in `settings`, and
// fills the settings' outputs. Out-of-range settings are logged and replaced.
// A plan name that matches no region only sets the FSK channel, the centre
// from the chip's channels 0 and 7 and the chip flags.
void SetChannelLayout(Json::Value& chip, ChipLayoutSettings& settings, uint32_t chipIndex,
                      const ForwarderSources& sources);

// Replaces the configuration's `packetForwarders` by one element whose 20
// channel entries describe chip A (0 to 9) and chip B (10 to 19).
void SetChannelList(Json::Value& configuration, const Json::Value& chipA, const Json::Value& chipB);
