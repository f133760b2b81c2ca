#pragma once
// The JSON body of a PUSH_DATA datagram: every `rxpk` object becomes one
// Lora::ReceivedFrame handed to uplink processing (GatewayLinks::HandleFrame),
// the `stat` object updates the gateway's status, a `spectral_scan` object
// goes to the spectral-scan schedule, and a `command` object is refused.
//
// Before the frames are built, the per-antenna readings of geolocation
// gateways (jver 2) are merged into one reading per element and copies of one
// frame that the same body carries more than once are dropped (the copy with
// the higher `lsnr` stays). A field that fails its check ends the whole body
// with one MessageRejectException, which ParsePushData logs and drops: what
// was done before stays done, nothing after it is looked at.
//
// Thread-safe: bodies are parsed on several receive workers at once. Before
// the first frame is handed on, a body tells the uplink order
// (UplinkOrder.h) which devices' data uplinks it carries, so that a receive
// worker checks each device's uplinks in the order their datagrams came.

#include <netinet/in.h>

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <utility>

namespace Lora {
class ReceivedFrame;
}

namespace JSON {

class Receive {
public:
    // The member of a body relayed by the redundant peer that says how long
    // (ms) the datagram waited in the peer's socket before it was relayed.
    static constexpr const char* RelayWaitMember = "relay_wait_ms";

    // The rejection of a body. No base class: caught by its own type.
    class MessageRejectException {
    public:
        MessageRejectException(std::string text, std::string reason)
            : text(std::move(text)), reason(std::move(reason)) {}

        std::string text;    // compact JSON of the object that failed
        std::string reason;  // what failed
    };

    // Parses and hands on one body of a datagram that reached the server at
    // `arrivalMs` (monotonic): the frames' reception time, the gateway's
    // counter and GPS references and the forwarder's last sign of life are
    // that time, or, for a body from the redundant peer that carries
    // RelayWaitMember, that time less the wait (a member from anyone else
    // changes nothing). Rejections are logged here ("Message rejected - <reason>",
    // then " <text>", both WARNING); exceptions of uplink processing other
    // than frame rejections pass through.
    static void ParsePushData(const std::string& body, const sockaddr_in& sender, uint64_t gatewayEui,
                              uint64_t arrivalMs);

    // One `rxpk` element: recorded in RecentPackets, counted as a CRC error
    // when its `stat` is not 1, else checked, built into a frame received at
    // `arrivalMs` and handed on.
    static void ParseRxpk(const rapidjson::Value& rxpk, const sockaddr_in& sender, uint64_t gatewayEui,
                          uint64_t arrivalMs);

    // jver 1 radio fields: `rssi`, `chan`, `rfch`, `lsnr`.
    static void CheckRadioValues(const rapidjson::Value& rxpk, Lora::ReceivedFrame& frame);
    // jver 2 radio fields: `brd`, `aesk` and the antennas of `rsig`.
    static void ParseRsig(const rapidjson::Value& rxpk, Lora::ReceivedFrame& frame);

    // (bandwidth, spreading factor) of a `datr` text: "SF7BW125" gives
    // (125, 7), "50000" gives FSK (50000, 13); a text of another form gives
    // the defaults (125, 12).
    static std::pair<uint32_t, uint32_t> ParseDatarate(const char* text);
    // (numerator, denominator) of a `codr` text: "4/5" gives (4, 5), a missing
    // number 65535, a text without "/" in its place (0, 0).
    static std::pair<uint16_t, uint16_t> ParseCodingRate(const char* text);

    // The gateway's `stat` object: status sums, position, database.
    static void ParseStat(const rapidjson::Value& stat, uint64_t gatewayEui);
    static void ParseSpectralScan(const rapidjson::Value& scan, uint64_t gatewayEui);
    // Always rejects: the protocol carries no commands.
    [[noreturn]] static void ParseCommand(const rapidjson::Value& command);
};

}  // namespace JSON
