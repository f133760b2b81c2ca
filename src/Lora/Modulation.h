#pragma once
// The radio modulation that a regional datarate stands for.

#include <cstdint>

namespace Lora {

// Bandwidth in kHz and LoRa spreading factor. FSK is bandwidth 0 with
// spreading factor 13.
struct Modulation {
    uint32_t bandwidth = 125;
    uint32_t spreadingFactor = 12;

    bool operator==(const Modulation& other) const {
        return bandwidth == other.bandwidth && spreadingFactor == other.spreadingFactor;
    }
    bool operator!=(const Modulation& other) const { return !(*this == other); }
};

constexpr uint32_t FskSpreadingFactor = 13;

// One row of a regional datarate table.
struct DatarateEntry {
    Modulation modulation;
    // False for a datarate the region does not use: its row only answers the
    // forward lookup and is never the result of a reverse one.
    bool used;
};

}  // namespace Lora
