#pragma once
// A frame as one gateway received it, with the radio metadata of its `rxpk`
// object. Built by the packet-forwarder JSON receiver, read by uplink
// processing, destroyed after that. A plain value: copies are deep (the JSON
// document too); no locking.

#include <netinet/in.h>

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Lora/Frame.h"
#include "Utilities/DateTime.h"

// One antenna's reading of a geolocation gateway (one element of `rsig`).
// Absent keys leave their field 0.
struct AntennaReception {
    uint8_t ant = 0;         // antenna number
    int16_t rssic = 0;       // channel RSSI, dBm
    uint16_t chan = 0;       // IF channel
    int16_t lsnr = 0;        // SNR in tenths of dB; 0 for FSK
    int32_t ftime = 0;       // fine timestamp
    uint16_t dbg1 = 0;
    uint16_t dbg2 = 0;
    int16_t rssis = 0;       // signal RSSI
    uint16_t rssisd = 0;     // RSSI standard deviation
    int16_t foff = 0;        // frequency offset
    uint8_t ftver = 0;       // fine-timestamp version
    uint8_t ftstat = 0;      // bits 4..0 of `ftstat`
    int16_t ftdelta = 0;
    int32_t ftstatHigh = 0;  // bits 7..6 of `ftstat`
    int32_t ftstatBit5 = 0;  // bit 5 of `ftstat`
};

namespace Lora {

class ReceivedFrame : public Frame {
public:
    // The refusal of one received frame: the reason, a number that goes with
    // it, and a copy of the frame without its radio metadata. Thrown by value,
    // caught by reference; no base class.
    class MessageRejectException {
    public:
        // A null `text` is read as "". The frame's bytes are cut to 255.
        MessageRejectException(const Frame& frame, const char* text, uint16_t code);
        MessageRejectException(const Frame& frame, const std::string& text, uint16_t code);

        std::string message;
        uint16_t code = 0;
        Frame frame;
    };

    // Every field at its "nothing received" value; `receivedAtMs` is the
    // monotonic time of construction.
    ReceivedFrame();
    ReceivedFrame(const ReceivedFrame& other);
    ReceivedFrame& operator=(const ReceivedFrame& other);

    // Bit 4 of FCtrl (byte 5) as 0 or 1; 0 when the frame is shorter than 6 bytes.
    uint8_t IsClassB() const;

    // Makes the entry of `antennas` with the highest `rssic` (the first on ties)
    // the best antenna and copies its rssic, chan and lsnr into rssi, channel
    // and snr. Does nothing when the list is empty.
    void SelectBestAntenna();

    sockaddr_in gatewayAddress{};  // sender of the PUSH_DATA datagram
    uint64_t gatewayEui = 0;
    uint64_t tmst = 0;  // gateway counter, µs
    uint64_t tmms = 0;  // GPS time, ms; 0 when absent
    DateTime rxTime;    // invalid until set
    std::vector<std::string> requiredKeys;
    int16_t rssi = -32768;      // dBm
    int16_t channel = -1;
    int16_t snr = -32768;       // tenths of dB
    uint32_t bandwidthKhz = 125;
    int32_t spreadingFactor = 12;  // 13 for FSK
    uint16_t codingRateLow = 0;    // "4/5" gives 4 and 5
    uint16_t codingRateHigh = 0;
    uint32_t frequencyHz = 0;
    int16_t rfChain = 0;
    int32_t isFsk = 0;
    // When the frame reached the server (monotonic ms): the receiver sets the
    // arrival of its datagram; MonotonicMs at construction until then.
    uint64_t receivedAtMs = 0;
    // A deep copy of the `rxpk` object (null until set). Strings added by
    // reference (rapidjson::StringRef) are shared by copies, so they must be
    // constants.
    rapidjson::Document rxpkDocument;
    // The compact JSON text of the `rxpk` object as received; empty until set.
    std::string rxpkText;
    std::vector<AntennaReception> antennas;
    uint8_t bestAntenna = 0;
    uint8_t board = 0;
    uint8_t aesKeyIndex = 0;
    uint8_t jsonVersion = 1;
};

}  // namespace Lora
