#include "Redundancy/RedundancyRelay.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "Gateway/MessageProtocol.h"
#include "NetworkServer/StopFlag.h"
#include "Redundancy/Redundancy.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/Logger.h"

namespace {

constexpr size_t MaximumDatagramBytes = 16384;
// After that the loop goes back to its socket's own receive, which sees a
// change of role.
constexpr int32_t PeerAnswerWaitMs = 100;
constexpr uint64_t StaleLogIntervalMs = 60000;

// The forwarder each loop relayed for last; each is used by its loop's thread only.
sockaddr_in& RememberedForwarder(bool upstream) {
    static sockaddr_in forwarders[2] = {};
    return forwarders[upstream ? 1 : 0];
}

bool FromPeer(const Redundancy& role, const sockaddr_in& sender) {
    return sender.sin_addr.s_addr == role.PeerAddress();
}

// What a forwarder sends (PUSH_DATA, PULL_DATA, TX_ACK) rather than a
// server's answer. From the peer it means that the peer relays too: nobody
// serves it, and returning it would hand a forwarder its own datagram.
bool IsForwardersDatagram(const uint8_t* data, size_t length) {
    if (length < MessageProtocol::AckSize) return false;
    const uint8_t identifier = data[3];
    return identifier == MessageProtocol::PushData || identifier == MessageProtocol::PullData ||
           identifier == MessageProtocol::TxAck;
}

bool SendTo(UdpSocket& socket, const sockaddr_in& to, const uint8_t* data, size_t length) {
    return length <= MaximumDatagramBytes && socket.Send(to, data, static_cast<uint16_t>(length));
}

// A forwarder's datagram that waited too long in the socket: logged once a
// minute, with how many since.
void DropStale(uint64_t waitedMs) {
    static std::mutex mutex;
    static uint64_t loggedMs = 0;
    static uint64_t dropped = 0;
    std::lock_guard<std::mutex> guard(mutex);
    ++dropped;
    const uint64_t now = MonotonicMs();
    if (loggedMs != 0 && now - loggedMs < StaleLogIntervalMs) return;
    LOG_WARNING("Forwarder datagram not relayed: it waited %llu ms in the socket, the peer would take it for new "
                "(%llu since the last line)",
                static_cast<unsigned long long>(waitedMs), static_cast<unsigned long long>(dropped));
    loggedMs = now;
    dropped = 0;
}

void ReturnToForwarder(Redundancy& role, UdpSocket& socket, const uint8_t* data, size_t length, bool upstream) {
    if (IsForwardersDatagram(data, length)) {
        LOG_DEBUG("Forwarder datagram relayed by the peer dropped: neither node serves it");
        return;
    }
    if (SendTo(socket, RememberedForwarder(upstream), data, length)) return;
    LOG_ERROR(upstream ? "Secondary|Upstream send to packet forwarder failed"
                       : "Secondary|Downstream send to packet forwarder failed");
    role.RelayFailed();
}

}  // namespace

bool IsRelayedInTime(uint64_t arrivalMs, uint64_t nowMs) {
    return nowMs <= arrivalMs || nowMs - arrivalMs <= NetworkLeadTimeMs;
}

void RelayForwarderDatagram(Redundancy& role, UdpSocket& socket, const uint8_t* data, size_t length,
                            const sockaddr_in& sender, bool upstream, uint64_t arrivalMs) {
    std::vector<uint8_t> datagram(data, data + length);
    sockaddr_in from = sender;
    while (!StopFlag.load()) {
        if (FromPeer(role, from)) {
            ReturnToForwarder(role, socket, datagram.data(), datagram.size(), upstream);
            return;
        }
        const uint64_t now = MonotonicMs();
        if (!IsRelayedInTime(arrivalMs, now)) {
            DropStale(now - arrivalMs);
            return;
        }
        RememberedForwarder(upstream) = from;
        if (!SendTo(socket, role.RelayAddress(upstream), datagram.data(), datagram.size())) {
            LOG_ERROR(upstream ? "Secondary|Redundancy upstream send on socket failed"
                               : "Secondary|Downstream send on socket failed");
            role.RelayFailed();
            return;
        }
        // The peer's answer comes next (within PeerAnswerWaitMs); another
        // forwarder's datagram that comes first is relayed in its turn.
        datagram.assign(MaximumDatagramBytes, 0);
        const int32_t received =
            socket.ReceiveWithin(&from, datagram.data(), datagram.size(), PeerAnswerWaitMs, &arrivalMs);
        if (received < 0) return;
        datagram.resize(static_cast<size_t>(received));
    }
}
