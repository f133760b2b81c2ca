/*
 * Works out airtime in two branches. FSK airtime counts bytes at 50 bits per millisecond. LoRa
 * airtime uses the symbol-count formula with coding rate 4/5, explicit header and CRC on.
 * AirtimeWithPaddingMs maps spreading-factor codes to real values, fixes the preamble, masks the
 * length and adds padding before calling TimeOnAirMs. The datarate helpers read only the
 * process-wide channel plan or the frame's own fields.
 */
#include "Lora/TimeOnAir.h"

#include <cmath>

#include "Lora/ChannelPlanFactory.h"
#include "Utilities/StartupValues.h"

namespace {

// 812 is the kHz value that selects the 812.5 kHz bandwidth of the 2.4 GHz band;
// AirtimeWithPaddingMs compares against it directly.
constexpr uint32_t Ism2400BandwidthKhz = 812;
constexpr double Ism2400BandwidthHz = 812500.0;
// 50 kbit/s is 50 bits per millisecond.
constexpr uint32_t FskBitsPerMs = 50;
constexpr uint32_t SchedulerPreambleSymbols = 8;
// AirtimeWithPaddingMs reads spreading factors up to this value as 0-based codes.
constexpr uint32_t HighestSpreadingFactorCode = 6;

// Bandwidth in Hz of a code or a kHz value; 0 when neither.
double BandwidthHz(uint32_t bandwidth) {
    switch (bandwidth) {
        case 0:
        case 125:
            return 125000.0;
        case 1:
        case 250:
            return 250000.0;
        case 2:
        case 500:
            return 500000.0;
        case Ism2400BandwidthKhz:
            return Ism2400BandwidthHz;
        default:
            return 0.0;
    }
}

}  // namespace

uint32_t TimeOnAirMs(uint32_t spreadingFactor, uint32_t bandwidth, int32_t preambleSymbols, int32_t payloadBytes) {
    if (spreadingFactor == Lora::FskSpreadingFactor) {
        // Preamble, sync word, length byte, payload and CRC, 8 bits each.
        const int64_t bytes = (static_cast<int64_t>(preambleSymbols) + 1) + 1 + payloadBytes + 2;
        // A negative preamble or payload can make the byte count zero or less, and then the result
        // is 0.
        if (bytes <= 0) return 0;
        return static_cast<uint32_t>((bytes * 8 + FskBitsPerMs - 1) / FskBitsPerMs);
    }
    const double hz = BandwidthHz(bandwidth);
    if (hz == 0.0) return 0;
    // Low datarate optimisation applies where a symbol lasts 16.384 ms: SF11 and SF12 at 125 kHz,
    // and SF12 at 250 kHz.
    const bool lowDatarateOptimize =
        (hz == 125000.0 && (spreadingFactor == 11 || spreadingFactor == 12)) || (hz == 250000.0 && spreadingFactor == 12);
    const double symbolRate = hz / std::pow(2.0, static_cast<double>(spreadingFactor));
    if (symbolRate == 0.0) return 0;
    const double symbolTime = 1.0 / symbolRate;
    // The divisor is 4(SF - 2·DE), for example 28 for SF7 and 40 for SF12 with optimisation.
    const double divisor = 4.0 * spreadingFactor - (lowDatarateOptimize ? 8.0 : 0.0);
    if (divisor == 0.0) return 0;
    const double codedSymbols =
        std::ceil((8.0 * payloadBytes - 4.0 * spreadingFactor + 44.0) / divisor) * 5.0;
    // At least 8 payload symbols are counted, plus the coded symbols when the ceiling is positive.
    const double payloadSymbols = codedSymbols > 0.0 ? codedSymbols + 8.0 : 8.0;
    // For SF7 at 125 kHz with a preamble of 8 and 10 bytes: the symbol time is 1.024 ms, the coded
    // symbols are ceil(96/28)·5 = 20, and 12.25 + 28 symbols make about 41.2 ms, returned as 41.
    const double seconds = (preambleSymbols + 4.25) * symbolTime + payloadSymbols * symbolTime;
    // Adding 0.999 rounds a fractional microsecond up before flooring; the division below then
    // truncates to whole milliseconds.
    const double microseconds = std::floor(seconds * 1000000.0 + 0.999);
    if (!(microseconds > 0.0)) return 0;
    return static_cast<uint32_t>(microseconds / 1000.0);
}

uint64_t AirtimeWithPaddingMs(uint32_t spreadingFactor, uint32_t payloadBytes, uint32_t bandwidth) {
    // Codes 0 to 6 become SF7 to SF13, so code 5 is SF12. At 812 kHz the value is kept as it
    // stands.
    if (spreadingFactor <= HighestSpreadingFactorCode && bandwidth != Ism2400BandwidthKhz) spreadingFactor += 7;
    // Only the low byte of payloadBytes counts, so 300 bytes are timed as 44.
    return TimeOnAirMs(spreadingFactor, bandwidth, SchedulerPreambleSymbols, static_cast<int32_t>(payloadBytes & 0xFF)) +
           SchedulePaddingMs;
}

uint8_t DatarateOfModulation(Lora::Modulation modulation, bool uplink) {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    return plan == nullptr ? 0 : plan->ModulationToDatarate(modulation, uplink);
}

std::string DatarateText(const Lora::ReceivedFrame& frame) {
    // An FSK frame is recognised either by its flag or by spreading factor 13. Other frames read,
    // for example, SF9BW125.
    if (frame.isFsk != 0 || frame.spreadingFactor == static_cast<int32_t>(Lora::FskSpreadingFactor)) return "50000";
    return "SF" + std::to_string(frame.spreadingFactor) + "BW" + std::to_string(frame.bandwidthKhz);
}
