/*
 * Simulates a fleet of packet forwarders over loopback UDP. The constructor opens and binds one
 * socket per gateway with kernel receive timestamps. Connect starts the receive thread and repeats
 * PULL_DATA until each gateway's PULL_ACK has set its flag, while SendUplink and SendJoinRequest
 * send PUSH_DATA from the caller's thread. The receive thread polls every socket, sends keep-alive
 * PULL_DATA and routes each datagram through Handle; HandlePullResp sorts each PULL_RESP into a
 * receive window by matching its tmst against the join map or the device's last uplink. The tally
 * and join map are shared by both threads under mutex_.
 */
#include "GatewayFleet.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cstring>
#include <stdexcept>

#include "ForwarderDatagram.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"

namespace {

constexpr uint32_t KeepAliveMs = 5000;
// 8 MiB per socket, so bursts of PULL_RESP wait in the kernel queue instead of being dropped while
// the receive thread is busy.
constexpr int ReceiveBufferBytes = 8 << 20;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// How long the datagram whose control data is in `message` waited in the
// socket's queue, µs: the kernel stamps its arrival, so the receive thread's
// own delays do not count against the server.
uint32_t QueuedUs(msghdr& message) {
    // Only an SCM_TIMESTAMPNS message counts; without one, the datagram is taken to have waited 0
    // µs.
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec arrived{};
        std::memcpy(&arrived, CMSG_DATA(control), sizeof arrived);
        timespec now{};
        // CLOCK_REALTIME because SO_TIMESTAMPNS stamps on that clock: arrived 10.000200000 s and
        // now 10.000450000 s give 250 µs.
        clock_gettime(CLOCK_REALTIME, &now);
        const int64_t waited = (static_cast<int64_t>(now.tv_sec) - arrived.tv_sec) * 1000000 +
                               (static_cast<int64_t>(now.tv_nsec) - arrived.tv_nsec) / 1000;
        return waited > 0 ? static_cast<uint32_t>(waited) : 0;
    }
    return 0;
}

}  // namespace

// The number of flags is fixed here: std::atomic cannot be moved, so acknowledged_ cannot grow
// afterwards.
GatewayFleet::GatewayFleet(uint32_t count, SimulatedDevices& devices, uint16_t upstreamPort, uint16_t downstreamPort)
    : devices_(devices),
      upstream_(Loopback(upstreamPort)),
      downstream_(Loopback(downstreamPort)),
      start_(std::chrono::steady_clock::now()),
      acknowledged_(count) {
    for (uint32_t i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) throw std::runtime_error("gateway socket");
        // Root may pass the system limit; others get what the limit allows.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ReceiveBufferBytes, sizeof ReceiveBufferBytes) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBufferBytes, sizeof ReceiveBufferBytes);
        const int stamp = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
        sockaddr_in local = Loopback(0);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            throw std::runtime_error("gateway bind");
        }
        sockets_.push_back(fd);
        acknowledged_[i] = false;
    }
}

GatewayFleet::~GatewayFleet() {
    Stop();
    for (int fd : sockets_) close(fd);
}

// Microseconds since construction plus 1 000 000, cut to 32 bits: 2.5 s after construction gives 3
// 500 000, and the counter wraps after 2^32 µs, about 71.6 minutes.
uint32_t GatewayFleet::NowTmst() const {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const uint64_t us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    return static_cast<uint32_t>(1000000 + us);
}

void GatewayFleet::SendPullData(uint32_t gateway) {
    // Every datagram takes the next 16-bit token, which wraps after 65 535; the atomic lets both
    // threads draw tokens at once.
    Send(gateway, downstream_, ForwarderDatagram::Header(EuiOf(gateway), token_.fetch_add(1), ForwarderDatagram::PullData));
}

bool GatewayFleet::Connect(uint32_t timeoutMs) {
    // A second Connect reuses the running thread. Each 100 ms round resends PULL_DATA only to
    // unacknowledged gateways, and success needs a round that finds none missing; waited counts
    // rounds, not clock time, so sending time lengthens the real timeout.
    if (!receiver_.joinable()) receiver_ = std::thread([this] { ReceiveLoop(); });
    for (uint32_t waited = 0; waited <= timeoutMs; waited += 100) {
        bool all = true;
        for (uint32_t i = 0; i < Count(); ++i) {
            if (acknowledged_[i]) continue;
            all = false;
            SendPullData(i);
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void GatewayFleet::Stop() {
    // The receive thread sees the flag within poll's 50 ms timeout; a later call, as from the
    // destructor, finds the thread already joined.
    stop_ = true;
    if (receiver_.joinable()) receiver_.join();
}

uint32_t GatewayFleet::SendUplink(uint32_t gateway, const std::vector<uint8_t>& phyPayload, uint32_t channel) {
    const uint32_t tmst = NowTmst();
    Send(gateway, upstream_, ForwarderDatagram::PushUplink(EuiOf(gateway), token_.fetch_add(1), phyPayload, tmst, channel));
    ++sent_;
    return tmst;
}

void GatewayFleet::SendJoinRequest(uint32_t gateway, uint32_t index) {
    const std::vector<uint8_t> request = devices_.JoinRequest(index);
    // The map entry is made before the request goes, so the accept always finds it.
    const uint32_t tmst = NowTmst();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        joinsByTmst_[tmst] = index;
    }
    Send(gateway, upstream_, ForwarderDatagram::PushUplink(EuiOf(gateway), token_.fetch_add(1), request, tmst, 0));
    ++sent_;
}

void GatewayFleet::Send(uint32_t gateway, const sockaddr_in& to, const std::vector<uint8_t>& datagram) {
    sendto(sockets_[gateway], datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

DownlinkTally GatewayFleet::Tally() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Copied under the lock, lead vectors included, so the caller gets a consistent snapshot while
    // the receive thread goes on.
    return tally_;
}

void GatewayFleet::ReceiveLoop() {
    std::vector<pollfd> waiting;
    for (int fd : sockets_) waiting.push_back(pollfd{fd, POLLIN, 0});
    std::vector<uint8_t> buffer(65536);
    auto nextKeepAlive = std::chrono::steady_clock::now() + std::chrono::milliseconds(KeepAliveMs);
    while (!stop_) {
        if (std::chrono::steady_clock::now() >= nextKeepAlive) {
            for (uint32_t i = 0; i < Count(); ++i) SendPullData(i);
            // Advancing by a fixed step keeps rounds on a 5 s grid; if the loop fell several
            // intervals behind, it sends one catch-up round per pass.
            nextKeepAlive += std::chrono::milliseconds(KeepAliveMs);
        }
        if (poll(waiting.data(), waiting.size(), 50) <= 0) continue;
        for (uint32_t i = 0; i < waiting.size(); ++i) {
            if ((waiting[i].revents & POLLIN) == 0) continue;
            // Reads the ready socket until recvmsg fails (EAGAIN under MSG_DONTWAIT), so one poll
            // wake-up empties its queue.
            for (;;) {
                iovec data{buffer.data(), buffer.size()};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr message{};
                message.msg_iov = &data;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                const ssize_t length = recvmsg(sockets_[i], &message, MSG_DONTWAIT);
                if (length <= 0) break;
                // The arrival time is now minus the time queued: now 5 000 000 with 300 µs queued
                // gives 4 999 700.
                Handle(i, buffer.data(), static_cast<size_t>(length), NowTmst() - QueuedUs(message));
            }
        }
    }
}

void GatewayFleet::Handle(uint32_t gateway, const uint8_t* bytes, size_t length, uint32_t arrivedTmst) {
    if (length < 4) return;
    switch (bytes[3]) {
        case ForwarderDatagram::PushAck:
            ++pushAcks_;
            return;
        case ForwarderDatagram::PullAck:
            acknowledged_[gateway] = true;
            return;
        case ForwarderDatagram::PullResp:
            HandlePullResp(gateway, bytes, length, arrivedTmst);
            return;
        default:
            return;
    }
}

void GatewayFleet::HandlePullResp(uint32_t gateway, const uint8_t* bytes, size_t length, uint32_t now) {
    // TX_ACK echoes the token from bytes 1–2 and goes before parsing, so even an unparsable body
    // is acknowledged.
    Send(gateway, downstream_, ForwarderDatagram::Header(EuiOf(gateway), ReadU16BigEndian(bytes + 1), ForwarderDatagram::TxAck));

    rapidjson::Document document;
    document.Parse(reinterpret_cast<const char*>(bytes + 4), length - 4);
    std::lock_guard<std::mutex> guard(mutex_);
    ++tally_.pullResps;
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("txpk")) return;
    const rapidjson::Value& txpk = document["txpk"];
    if (!txpk.IsObject() || !txpk.HasMember("data") || !txpk["data"].IsString()) return;
    if (txpk.HasMember("imme") && txpk["imme"].IsBool() && txpk["imme"].GetBool()) {
        ++tally_.immediate;
        return;
    }
    if (!txpk.HasMember("tmst") || !txpk["tmst"].IsUint()) return;
    const uint32_t at = txpk["tmst"].GetUint();
    // Read as signed 32-bit so the difference survives tmst wrap: at 6 000 000 and now 5 700 000
    // give 300 000 µs; a deadline 1 000 µs past gives -1 000.
    const int64_t lead = static_cast<int32_t>(at - now);
    std::vector<uint8_t> frame(256);
    frame.resize(Base64Decode(txpk["data"].GetString(), frame.data(), static_cast<uint16_t>(frame.size())));
    if (frame.empty()) return;

    if (frame[0] == 0x20) {
        ++tally_.joinAccepts;
        for (uint32_t window = 0; window < 2; ++window) {
            // Inverts the window: a request sent at tmst 2 000 000 is due an RX1 accept at 7 000
            // 000 and an RX2 accept at 8 000 000.
            auto request = joinsByTmst_.find(at - JoinDelayUs - window * Rx2AfterRx1Us);
            if (request == joinsByTmst_.end()) continue;
            (window == 0 ? tally_.leadRx1Us : tally_.leadRx2Us).push_back(lead);
            ++(window == 0 ? tally_.rx1 : tally_.rx2);
            if (devices_.AcceptJoin(request->second, frame)) ++tally_.joinAcceptsValid;
            joinsByTmst_.erase(request);
            return;
        }
        ++tally_.other;
        return;
    }
    // A data frame has at least MHDR, DevAddr, FCtrl, FCnt and MIC, 12 bytes; frame[5] is FCtrl,
    // with the ACK bit 0x20 and the FOpts length in its low four bits.
    if (frame.size() < 12) return;
    if ((frame[5] & 0x20) != 0) ++tally_.acks;
    // Bytes beyond 12 plus the FOpts length hold FPort: with 3 FOpts bytes, 15 bytes carry no
    // FPort and 16 do.
    if (frame.size() > 12u + (frame[5] & 0x0Fu)) ++tally_.withPayload;
    const int64_t index = devices_.IndexOfDevAddr(ReadU32LittleEndian(frame.data() + 1));
    if (index < 0) {
        ++tally_.other;
        return;
    }
    // Only the device's latest uplink is compared, and the match must be exact to the microsecond:
    // an uplink at 10 000 000 answered at 11 000 000 is RX1, at 12 000 000 RX2.
    const uint32_t sinceUplink = at - devices_.At(static_cast<uint32_t>(index)).lastUplinkTmst.load();
    if (sinceUplink == Rx1DelayUs) {
        ++tally_.rx1;
        tally_.leadRx1Us.push_back(lead);
    } else if (sinceUplink == Rx1DelayUs + Rx2AfterRx1Us) {
        ++tally_.rx2;
        tally_.leadRx2Us.push_back(lead);
    } else {
        ++tally_.other;
    }
}
