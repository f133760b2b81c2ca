/*
 * Copying, the class-B test and the antenna choice for a received frame. A copy is made member by
 * member, because rapidjson::Document cannot be copied by assignment; its document is rebuilt
 * through CopyFrom. Any member added to the class must be listed in both the copy constructor and
 * operator=, or copies silently lose it. SelectBestAntenna overwrites rssi, channel and snr with
 * the values of the chosen antenna entry, so whatever they held before is replaced.
 */
#include "Lora/ReceivedFrame.h"

#include "Utilities/Time.h"

namespace Lora {

namespace {

// FCtrl is byte 5 of a data frame, because the MHDR takes byte 0 and the DevAddr takes bytes 1 to
// 4.
constexpr size_t FCtrlIndex = 5;
constexpr uint8_t FCtrlClassBBit = 0x10;

}  // namespace

// Only the Frame part of `rejected` is kept; a ReceivedFrame passed here loses its radio metadata
// in the copy.
ReceivedFrame::MessageRejectException::MessageRejectException(const Frame& rejected, const char* text,
                                                              uint16_t reasonCode)
    : message(text != nullptr ? text : ""), code(reasonCode), frame(rejected) {}

ReceivedFrame::MessageRejectException::MessageRejectException(const Frame& rejected, const std::string& text,
                                                              uint16_t reasonCode)
    : message(text), code(reasonCode), frame(rejected) {}

// Every other member takes its in-class initializer; only the arrival time is read from the clock.
ReceivedFrame::ReceivedFrame() : receivedAtMs(MonotonicMs()) {}

ReceivedFrame::ReceivedFrame(const ReceivedFrame& other)
    : Frame(other),
      gatewayAddress(other.gatewayAddress),
      gatewayEui(other.gatewayEui),
      tmst(other.tmst),
      tmms(other.tmms),
      rxTime(other.rxTime),
      requiredKeys(other.requiredKeys),
      rssi(other.rssi),
      channel(other.channel),
      snr(other.snr),
      bandwidthKhz(other.bandwidthKhz),
      spreadingFactor(other.spreadingFactor),
      codingRateLow(other.codingRateLow),
      codingRateHigh(other.codingRateHigh),
      frequencyHz(other.frequencyHz),
      rfChain(other.rfChain),
      isFsk(other.isFsk),
      receivedAtMs(other.receivedAtMs),
      rxpkText(other.rxpkText),
      antennas(other.antennas),
      bestAntenna(other.bestAntenna),
      board(other.board),
      aesKeyIndex(other.aesKeyIndex),
      jsonVersion(other.jsonVersion) {
    // The document copies into its own allocator, so the new frame owns its values and does not
    // depend on `other` staying alive.
    rxpkDocument.CopyFrom(other.rxpkDocument, rxpkDocument.GetAllocator());
}

ReceivedFrame& ReceivedFrame::operator=(const ReceivedFrame& other) {
    // Assigning a frame to itself changes nothing and skips rebuilding the document.
    if (this == &other) {
        return *this;
    }
    Frame::operator=(other);
    gatewayAddress = other.gatewayAddress;
    gatewayEui = other.gatewayEui;
    tmst = other.tmst;
    tmms = other.tmms;
    rxTime = other.rxTime;
    requiredKeys = other.requiredKeys;
    rxpkText = other.rxpkText;
    rssi = other.rssi;
    channel = other.channel;
    snr = other.snr;
    bandwidthKhz = other.bandwidthKhz;
    spreadingFactor = other.spreadingFactor;
    codingRateLow = other.codingRateLow;
    codingRateHigh = other.codingRateHigh;
    frequencyHz = other.frequencyHz;
    rfChain = other.rfChain;
    isFsk = other.isFsk;
    receivedAtMs = other.receivedAtMs;
    // A fresh document, so that the old one's memory pool is released.
    rapidjson::Document copy;
    copy.CopyFrom(other.rxpkDocument, copy.GetAllocator());
    // Swap hands the old document and its pool to `copy`, which frees them when it leaves scope,
    // while `rxpkDocument` takes the new values.
    rxpkDocument.Swap(copy);
    antennas = other.antennas;
    bestAntenna = other.bestAntenna;
    board = other.board;
    aesKeyIndex = other.aesKeyIndex;
    jsonVersion = other.jsonVersion;
    return *this;
}

uint8_t ReceivedFrame::IsClassB() const {
    // A frame of 5 bytes or fewer has no FCtrl. For example, length 5 returns 0, and length 6
    // reads byte 5.
    if (length <= FCtrlIndex) {
        return 0;
    }
    // FCtrl 0x90 has bit 4 set and gives 1; FCtrl 0x80 gives 0.
    return (bytes[FCtrlIndex] & FCtrlClassBBit) != 0 ? 1 : 0;
}

void ReceivedFrame::SelectBestAntenna() {
    if (antennas.empty()) {
        return;
    }
    size_t best = 0;
    // The strict > keeps the earliest of equal readings. For rssic values -110, -95, -95, index 1
    // is selected.
    for (size_t i = 1; i < antennas.size(); ++i) {
        if (antennas[i].rssic > antennas[best].rssic) {
            best = i;
        }
    }
    bestAntenna = static_cast<uint8_t>(best);
    rssi = antennas[best].rssic;
    channel = static_cast<int16_t>(antennas[best].chan);
    snr = antennas[best].lsnr;
}

}  // namespace Lora
