#pragma once
// The packet-forwarder UDP protocol, versions 1 and 2.
//
// Datagram: [0] version 1 or 2, [1..2] token, [3] identifier, [4..11] gateway
// EUI (most significant byte first), [12..] JSON body. The server takes
// PUSH_DATA (answered with PUSH_ACK on the upstream socket), PULL_DATA
// (answered with PULL_ACK on the downstream socket; its sender becomes the
// gateway's downlink address) and TX_ACK (logged: "GW:<eui>|TX-ACK|OK" at
// INFO when the frame went, that is without a body, with an empty `txpk_ack`
// or the error "NONE"; else one WARNING "GW:<eui>|TX-ACK|ERROR: " with the
// forwarder's error, or why its body could not be read, at most 64 characters
// of its text shown), and sends PULL_RESP to a gateway's downlink address.
// Every malformed datagram ends in one SyntaxError.
//
// One object per datagram, built by the receive loop over the datagram's
// bytes. The object only reads them; they and the sender's address must stay
// valid while it is used. The sockets come from GatewayLinks. Thread-safe:
// any number of datagrams may be processed at once.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

class MessageProtocol {
public:
    enum Identifier : uint8_t {
        PushData = 0,
        PushAck = 1,
        PullData = 2,
        PullResp = 3,
        PullAck = 4,
        TxAck = 5,
        SpectralScanRequest = 6,
    };

    static constexpr size_t HeaderSize = 12;  // up to and with the gateway EUI
    static constexpr size_t AckSize = 4;
    static constexpr size_t MaxBodySize = 1500;

    // A malformed datagram. No base class: the receive loops catch it by type.
    class SyntaxError {
    public:
        SyntaxError(const MessageProtocol* protocol, std::string text) : protocol(protocol), message(std::move(text)) {}
        const char* what() const { return message.c_str(); }

        const MessageProtocol* protocol;
        std::string message;
    };

    // `first`..`last` are exactly the datagram's bytes: a terminating zero
    // that the receive buffer may hold after them is not part of the range
    // (the body is read up to its first zero byte or the end of the range).
    // `sender` (not null) is where the datagram came from, `arrivalMs` when
    // it reached the socket (monotonic): every time taken from the datagram
    // (the frames' reception, the gateway's counter reference, the
    // forwarder's last sign of life) is that one, however late it is read.
    MessageProtocol(const uint8_t* first, const uint8_t* last, const sockaddr_in* sender, uint64_t arrivalMs);

    // Checks and dispatches the datagram; throws SyntaxError for a malformed
    // one ("Invalid gateway address ...", "Packet too short", "Incorrect
    // version", "Negative length payload", "Unexpected message type 0x..").
    // PUSH_ACK and PULL_ACK go out before the body is looked at. Exceptions of
    // the layers below (Exception) pass through.
    void ProcessDatagram();

    // Sends a 4-byte acknowledgement of this datagram to its sender: version,
    // the datagram's token, `identifier`. PushAck goes out on the upstream
    // socket, any other identifier on the downstream socket.
    void SendAck(uint8_t identifier, uint8_t version) const;

    // Sends one server-originated datagram to a gateway on the downstream
    // socket: version = the gateway's recorded protocol version (1 when it is
    // not listed), then the body. PULL_RESP carries a zero token; other
    // identifiers carry a running 16-bit token, and PUSH_DATA and PULL_DATA
    // also the gateway EUI. A body longer than MaxBodySize is not sent.
    // Counts tx_pkts or, when the datagram could not go, pkts_dropped.
    static void SendToGateway(uint8_t identifier, const sockaddr_in& destination, uint64_t gatewayEui,
                              const uint8_t* body, uint16_t length);

    // "a.b.c.d:port".
    static std::string AddressText(const sockaddr_in& address);

    uint64_t GatewayEui() const { return gatewayEui_; }
    size_t Length() const { return length_; }

private:
    void ProcessPushData();
    void ProcessPullData(uint8_t version);
    void ProcessTxAck();
    std::string Body() const;
    [[noreturn]] void Fail(std::string text) const;

    const uint8_t* bytes_;
    size_t length_;
    const sockaddr_in* sender_;
    uint64_t arrivalMs_;
    uint64_t gatewayEui_;
};
