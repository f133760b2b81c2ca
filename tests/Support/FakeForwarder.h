#pragma once
// A packet forwarder for black-box tests: one UDP socket on 127.0.0.1 (a free
// port) that sends PUSH_DATA, PULL_DATA and TX_ACK datagrams to a server port
// and reads what comes back, with a bounded wait.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class FakeForwarder {
public:
    using Bytes = std::vector<uint8_t>;

    explicit FakeForwarder(uint64_t gatewayEui);
    ~FakeForwarder();
    FakeForwarder(const FakeForwarder&) = delete;
    FakeForwarder& operator=(const FakeForwarder&) = delete;

    uint16_t Port() const { return port_; }
    uint64_t Eui() const { return eui_; }

    // [version][token high][token low][identifier][EUI, 8 bytes][body].
    Bytes Datagram(uint8_t identifier, uint16_t token, const std::string& body = std::string(),
                   uint8_t version = 2) const;
    Bytes PushData(const std::string& json, uint16_t token = 0x1234, uint8_t version = 2) const {
        return Datagram(0, token, json, version);
    }
    Bytes PullData(uint16_t token = 0x5678, uint8_t version = 2) const { return Datagram(2, token, "", version); }

    // PUSH_DATA of one frame (PHYPayload in hex) heard at concentrator time
    // `tmst` on 868.1 MHz, SF7BW125.
    Bytes Uplink(const std::string& phyPayload, uint32_t tmst) const;

    // A PULL_RESP's frame (PHYPayload in hex) and the concentrator time it is
    // to go out at.
    struct Downlink {
        uint32_t tmst = 0;
        std::string phyPayload;
    };
    // The next PULL_RESP's downlink, passing over other datagrams; nothing
    // once `timeoutMs` passed.
    std::optional<Downlink> ReceiveDownlink(uint32_t timeoutMs) const;

    // Sends raw bytes to 127.0.0.1:`port`.
    void Send(uint16_t port, const Bytes& datagram) const;
    // The next datagram, or nothing after `timeoutMs`; `fromPort` (may be
    // null) receives the port it came from.
    std::optional<Bytes> Receive(uint32_t timeoutMs = 1000, uint16_t* fromPort = nullptr) const;
    // Sends PULL_DATA to `downstreamPort` until something comes back (at most
    // 20 tries, 250 ms apart; a server just started may not read yet): the
    // first answer, or nothing.
    std::optional<Bytes> PullUntilAnswered(uint16_t downstreamPort, uint16_t token = 0x5678) const;
    // True when nothing arrives within `waitMs`.
    bool ReceivesNothing(uint32_t waitMs = 200) const { return !Receive(waitMs).has_value(); }

    // The loopback address of a port.
    static sockaddr_in Loopback(uint16_t port);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint64_t eui_;
};
