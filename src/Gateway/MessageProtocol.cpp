/*
 * Parses and answers packet-forwarder UDP datagrams, and builds the server's own datagrams to
 * gateways. A MessageProtocol wraps one received datagram. The constructor fixes its length and
 * reads the gateway EUI. ProcessDatagram then checks the EUI, size and version, sends PUSH_ACK or
 * PULL_ACK, and hands the body to the PUSH_DATA, PULL_DATA or TX_ACK handler. Every rejection goes
 * through Fail as a SyntaxError. SendToGateway is static and shares only the running request token
 * and the sockets with the receive side.
 */
#include "Gateway/MessageProtocol.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Database/NetworkStatistics.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/JsonReceive.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/Logger.h"

namespace {

// Token of server-originated requests other than PULL_RESP.
std::atomic<uint16_t> requestToken{0};

// The EUI field; bytes that lie past the end of a short datagram count as zero.
uint64_t ReadGatewayEui(const uint8_t* bytes, size_t length) {
    uint64_t eui = 0;
    // Reads bytes 4 to 11, most significant first. An 8-byte datagram whose bytes 4..7 are 01 02
    // 03 04 gives 0x0102030400000000. A length of 0 reads no byte and gives 0.
    for (size_t i = 4; i < MessageProtocol::HeaderSize; ++i) eui = (eui << 8) | (i < length ? bytes[i] : 0);
    return eui;
}

bool Send(UdpSocket* socket, const sockaddr_in& destination, const uint8_t* bytes, size_t length) {
    // A null socket makes the send report failure, so callers count a drop instead of
    // dereferencing it.
    return socket != nullptr && socket->Send(destination, bytes, static_cast<uint16_t>(length));
}

// The most of a forwarder's text that a TX_ACK log line shows.
constexpr size_t TxAckTextLimit = 64;

// A forwarder's text as a TX_ACK log line shows it (Utilities/TextUtilities.h).
std::string ForwarderText(const std::string& text) { return LogSafeText(text, TxAckTextLimit); }

// What a TX_ACK's body reports: empty when the frame went (no body, a
// `txpk_ack` without an error, or the error "NONE"); else the forwarder's
// error (or warning) text, or why the body could not be read.
std::string TxAckProblem(const std::string& body) {
    if (body.empty()) return std::string();
    Json::Value parsed;
    // A body that is not JSON, or whose top level or txpk_ack is not an object (for example "[]"),
    // is reported with its own text.
    if (!ParseJsonText(body, parsed) || !parsed.isObject() || !parsed["txpk_ack"].isObject())
        return "unreadable body: " + ForwarderText(body);
    const Json::Value& ack = parsed["txpk_ack"];
    const Json::Value& error = ack["error"];
    // An error field of any type other than string, such as a number or an object, makes the whole
    // body unreadable rather than being ignored.
    if (!error.isNull() && !error.isString()) return "unreadable body: " + ForwarderText(body);
    // An error other than "NONE" ends the check without looking at warn, so
    // {"txpk_ack":{"error":"TOO_LATE"}} gives "TOO_LATE".
    // {"txpk_ack":{"error":"NONE","warn":"TX_POWER"}} falls through and gives "warning TX_POWER".
    if (error.isString() && error.asString() != "NONE") return ForwarderText(error.asString());
    const Json::Value& warning = ack["warn"];
    if (warning.isNull()) return std::string();
    return warning.isString() ? "warning " + ForwarderText(warning.asString())
                              : "unreadable body: " + ForwarderText(body);
}

}  // namespace

// A null start, or a range that is empty or reversed, gives length 0, so nothing is read.
// gatewayEui_ is read with length_, which works because the header declares length_ before
// gatewayEui_.
MessageProtocol::MessageProtocol(const uint8_t* first, const uint8_t* last, const sockaddr_in* sender,
                                 uint64_t arrivalMs)
    : bytes_(first),
      length_(first != nullptr && last > first ? static_cast<size_t>(last - first) : 0),
      sender_(sender),
      arrivalMs_(arrivalMs),
      gatewayEui_(ReadGatewayEui(first, length_)) {}

std::string MessageProtocol::AddressText(const sockaddr_in& address) {
    return Ipv4ToText(HostOrderAddress(address)) + ":" + std::to_string(ntohs(address.sin_port));
}

// Fail never returns, so each check in ProcessDatagram may assume that the checks before it held.
void MessageProtocol::Fail(std::string text) const { throw SyntaxError(this, std::move(text)); }

void MessageProtocol::ProcessDatagram() {
    // This is checked before the length. Bytes missing from a short datagram count as zero, so a
    // datagram of 4 bytes or fewer has EUI 0 and is reported as an invalid gateway address, not as
    // too short.
    if (gatewayEui_ == 0 || gatewayEui_ == UINT64_MAX)
        Fail("Invalid gateway address " + U64ToHex(gatewayEui_, 16, '-') + " from " +
             Ipv4ToText(HostOrderAddress(*sender_)));
    // Four bytes are the least that hold version, token and identifier. The body-bearing types
    // also need HeaderSize, which each case below checks.
    if (length_ < AckSize) Fail("Packet too short");
    const uint8_t version = bytes_[0];
    if (version != 1 && version != 2) Fail("Incorrect version");

    const uint8_t identifier = bytes_[3];
    switch (identifier) {
        case PullData:
            if (length_ < HeaderSize) {
                // A PULL_DATA cut short before the end of its EUI still gets its PULL_ACK, which
                // needs only the first four bytes, before it is rejected.
                SendAck(PullAck, version);
                Fail("Negative length payload");
            }
            ProcessPullData(version);
            return;
        case TxAck:
            // A TX_ACK is never acknowledged, so a short one is only rejected.
            if (length_ < HeaderSize) Fail("Negative length payload");
            ProcessTxAck();
            return;
        case PushData:
            // PUSH_ACK goes out before the length check, so even a PUSH_DATA shorter than the
            // header is acknowledged.
            SendAck(PushAck, version);
            if (length_ < HeaderSize) Fail("Negative length payload");
            ProcessPushData();
            return;
        default: {
            // An 8-bit identifier has at most two hex digits, so 4 bytes hold them and the
            // terminating zero.
            char digits[4];
            snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(identifier));
            Fail(std::string("Unexpected message type 0x") + digits);
        }
    }
}

void MessageProtocol::SendAck(uint8_t identifier, uint8_t version) const {
    const uint8_t ack[AckSize] = {version, bytes_[1], bytes_[2], identifier};
    if (VDR::Logger::isPrintable(VDR::Logger::TRACE_LEVEL))
        LOG_TRACE("TX-ACK|%s %d bytes %s", AddressText(*sender_).c_str(), static_cast<int>(AckSize),
                  BytesToHex(ack, AckSize).c_str());
    // The outcome of the send is not reported to the caller.
    UdpSocket* socket = identifier == PushAck ? GatewayLinks::UpstreamSocket() : GatewayLinks::DownstreamSocket();
    Send(socket, *sender_, ack, AckSize);
}

std::string MessageProtocol::Body() const {
    // Only called after the length was checked to be at least HeaderSize, so begin never passes
    // end.
    const uint8_t* begin = bytes_ + HeaderSize;
    const uint8_t* end = bytes_ + length_;
    // The body ends at its first zero byte, if there is one. Twelve header bytes followed by
    // {}\0xyz give the text {}.
    const void* zero = std::memchr(begin, 0, static_cast<size_t>(end - begin));
    if (zero != nullptr) end = static_cast<const uint8_t*>(zero);
    return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

void MessageProtocol::ProcessPushData() {
    // A PUSH_DATA never adds or updates the gateway; only PULL_DATA does.
    if (VDR::Logger::isPrintable(VDR::Logger::TRACE_LEVEL))
        LOG_TRACE("GW:%s|SEEN|PUSH-DATA|%s", U64ToHex(gatewayEui_, 16, '-').c_str(), AddressText(*sender_).c_str());
    // The activity time is set before the body is parsed, so a PUSH_DATA whose body then fails
    // still counts as a sign of life.
    LastForwarderActivityMs = arrivalMs_;
    JSON::Receive::ParsePushData(Body(), *sender_, gatewayEui_, arrivalMs_);
}

void MessageProtocol::ProcessPullData(uint8_t version) {
    if (VDR::Logger::isPrintable(VDR::Logger::TRACE_LEVEL))
        LOG_TRACE("GW:%s|SEEN|PULL-DATA|%s", U64ToHex(gatewayEui_, 16, '-').c_str(), AddressText(*sender_).c_str());
    // Acknowledged once the downlink address is stored: a forwarder that
    // sends its frames after the PULL_ACK gets their answers through it.
    Gateways().UpdateGatewayInfo(gatewayEui_, version, sender_, [this, version] { SendAck(PullAck, version); });
}

void MessageProtocol::ProcessTxAck() {
    const std::string euiText = U64ToHex(gatewayEui_, 16, '-');
    // An empty problem means the frame went. Any text, including a warning, is logged at WARNING.
    const std::string problem = TxAckProblem(Body());
    if (problem.empty())
        LOG_INFO("GW:%s|TX-ACK|OK", euiText.c_str());
    else
        LOG_WARNING("GW:%s|TX-ACK|ERROR: %s", euiText.c_str(), problem.c_str());
}

void MessageProtocol::SendToGateway(uint8_t identifier, const sockaddr_in& destination, uint64_t gatewayEui,
                                    const uint8_t* body, uint16_t length) {
    // Rejected before anything is built. A body over 1500 bytes would not fit the 1512-byte
    // buffer, and a non-zero length needs a body to copy.
    if (length > MaxBodySize || (length > 0 && body == nullptr)) {
        ++networkStatistics.pkts_dropped;
        LOG_WARNING("Response packet dropped, body of %u bytes too long", static_cast<unsigned>(length));
        return;
    }
    uint8_t datagram[HeaderSize + MaxBodySize];
    const GatewayMemoryList::Pointer listed = Gateways().Find(gatewayEui);
    datagram[0] = listed ? static_cast<uint8_t>(listed->ProtocolVersion()) : 1;
    if (identifier == PullResp) {
        datagram[1] = datagram[2] = 0;
    } else {
        // The atomic increment gives concurrent senders distinct tokens; after 65535 it wraps to
        // 0.
        WriteU16BigEndian(datagram + 1, requestToken.fetch_add(1));
    }
    datagram[3] = identifier;
    // Size grows from the 4-byte header. A PULL_RESP with a 200-byte body is 204 bytes; PUSH_DATA
    // or PULL_DATA adds the 8-byte EUI, so with no body it is 12 bytes.
    size_t size = AckSize;
    if (identifier == PushData || identifier == PullData) {
        WriteU64BigEndian(datagram + size, gatewayEui);
        size += 8;
    }
    if (length > 0) std::memcpy(datagram + size, body, length);
    size += length;

    if (VDR::Logger::isPrintable(VDR::Logger::TRACE_LEVEL))
        LOG_TRACE("TX-MSG|%s %d bytes", AddressText(destination).c_str(), static_cast<int>(size));
    // Every server-originated datagram leaves on the downstream socket, whatever its identifier.
    if (Send(GatewayLinks::DownstreamSocket(), destination, datagram, size)) {
        ++networkStatistics.tx_pkts;
        LOG_TRACE("Transmitted message to %s:%d", Ipv4ToText(HostOrderAddress(destination)).c_str(),
                  static_cast<int>(ntohs(destination.sin_port)));
    } else {
        ++networkStatistics.pkts_dropped;
        LOG_WARNING("Response packet dropped, socket send failed");
    }
}
